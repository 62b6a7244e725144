// Parsers of setting values.
#include "config_utils.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using parse_int_fn = int (*)(const char *, int *);

// The stored result is a column apart from the error because a row can expect both an error and a
// written value.
struct WordCase {
    const char *name;
    parse_int_fn parse;
    const char *value;
    int error;
    int result;  // -99: output left untouched
};

} // namespace

TEST(ConfigUtils, Words)
{
    auto security = config_utils_parse_configuration_smtp_connection_security;
    auto method = config_utils_parse_configuration_smtp_authentication_method;
    auto auth = config_utils_parse_configuration_smtp_authentication;
    // An unknown word or null gives EINVAL, and the method words are case sensitive. The security
    // and method parsers then leave the output alone, but the authentication parser stores 1 along
    // with EINVAL. The integer parser takes leading digits and reports no error without them:
    // "42abc" gives 42, "abc" gives 0.
    WordCase cases[] = {
        {"tls", security, "tls", 0, 1},
        {"starttls", security, "starttls", 0, 0},
        {"unknown security", security, "ssl", EINVAL, -99},
        {"security null", security, nullptr, EINVAL, -99},
        {"hmac-md5", method, "hmac-md5", 0, 0},
        {"none", method, "none", 0, 1},
        {"plain", method, "plain", 0, 2},
        {"login", method, "login", 0, 3},
        {"PLAIN in capitals", method, "PLAIN", EINVAL, -99},
        {"method empty", method, "", EINVAL, -99},
        {"auth plain", auth, "plain", 0, 2},
        {"auth login", auth, "login", 0, 3},
        {"auth crammd5", auth, "crammd5", 0, 0},
        {"auth unknown writes 1", auth, "digest", EINVAL, 1},
        {"int", config_utils_parse_configuration_int, "587", 0, 587},
        {"int with trailing text", config_utils_parse_configuration_int, "42abc", 0, 42},
        {"int not a number", config_utils_parse_configuration_int, "abc", 0, 0},
    };
    for (const WordCase &c : cases) {
        SCOPED_TRACE(c.name);
        int result = -99;
        EXPECT_EQ(c.error, c.parse(c.value, &result));
        EXPECT_EQ(c.result, result);
    }
}

TEST(ConfigUtils, NotificationFlags)
{
    // The low ten bits survive: 1024 is 0x400 and leaves 0, 1025 is 0x401 and leaves 1.
    struct Case {
        const char *value;
        uint16_t flags;
    } cases[] = {{"1023", 0x3ff}, {"1024", 0}, {"5", 5}, {"1025", 1}, {"0", 0}, {"x", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // All bits start set, so an expected 0 passes only if the parser stored it.
        uint16_t flags = 0xffff;
        EXPECT_EQ(0, config_utils_parse_configuration_notification_flags_string(c.value, &flags));
        EXPECT_EQ(c.flags, flags);
    }
    EXPECT_EQ(EINVAL, config_utils_parse_configuration_notification_flags_string(nullptr, nullptr));
}

TEST(ConfigUtils, Bool)
{
    // Unrecognised text is false, not an error. The first row holds the single byte 1, not the
    // digit.
    struct Case {
        const char *value;
        uint8_t result;
    } cases[] = {{"\x01", 1}, {"1", 1}, {"true", 1}, {"10", 1},
                 {"True", 0}, {"enabled", 0}, {"0", 0}, {"", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        uint8_t result = 7;
        EXPECT_EQ(0, config_utils_parse_configuration_bool(c.value, &result));
        EXPECT_EQ(c.result, result);
    }
}

TEST(ConfigUtils, StringIsCutToTheField)
{
    // The size counts the terminator: size 4 keeps three characters of "abcdef", and size 1 leaves
    // room for the terminator alone.
    struct Case {
        const char *value;
        size_t size;
        const char *expected;
    } cases[] = {{"abcdef", 4, "abc"}, {"abc", 4, "abc"}, {"", 4, ""}, {"abc", 1, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        char field[8];
        // With no zero byte in the field beforehand, the terminator must come from the parser.
        std::memset(field, 'z', sizeof field);
        EXPECT_EQ(0, config_utils_parse_configuration_string(c.value, field, c.size));
        EXPECT_STREQ(c.expected, field);
    }
    char field[4];
    EXPECT_EQ(EINVAL, config_utils_parse_configuration_string(nullptr, field, sizeof field));
    // A size of 0 has no room even for the terminator, so it is refused.
    EXPECT_EQ(EINVAL, config_utils_parse_configuration_string("a", field, 0));
}
