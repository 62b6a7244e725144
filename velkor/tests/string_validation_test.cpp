// String checks and white-space stripping of velkor.
#include "string_validation.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// A row carries the function it calls, so one loop serves all three validators. They share one
// convention: 0 accepts the text and 1 refuses it.
struct check_case {
    const char *name;
    int (*check)(const char *);
    std::string text;
    int expected;
};

TEST(StringValidation, Checks)
{
    // The IPv4 check wants four numbers somewhere in the text and lets printable characters
    // follow, so a fifth part or a trailing x passes. Control bytes are refused even behind a
    // complete address. The DNS check needs a dot, which an address also has.
    const check_case cases[] = {
        {"host my-host", string_validation_hostname, "my-host", 0},
        {"host a.b.c", string_validation_hostname, "a.b.c", 0},
        {"host leading dash", string_validation_hostname, "-host", 1},
        {"host trailing dash", string_validation_hostname, "host-", 1},
        {"host empty label", string_validation_hostname, "a..b", 1},
        {"host backslash", string_validation_hostname, "a\\b", 1},
        {"host line feed", string_validation_hostname, "a\nb", 1},
        {"host empty", string_validation_hostname, "", 1},
        {"ipv4 plain", string_validation_ipv4, "192.168.1.1", 0},
        {"ipv4 trailing text", string_validation_ipv4, "1.2.3.4x", 0},
        {"ipv4 five parts", string_validation_ipv4, "10.0.0.1.5", 0},
        {"ipv4 three parts", string_validation_ipv4, "x1.2.3", 1},
        {"ipv4 line feed", string_validation_ipv4, "1.2.3.4\nRB", 1},
        {"ipv4 delete byte", string_validation_ipv4, "1.2.3.4\x7f", 1},
        {"dns three parts", string_validation_dns, "pool.ntp.org", 0},
        {"dns address", string_validation_dns, "192.168.1.1", 0},
        {"dns no dot", string_validation_dns, "localhost", 1},
        {"dns CR LF", string_validation_dns, "pool.ntp.org\r\nME=1", 1},
        {"dns tab", string_validation_dns, "pool.ntp\t.org", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.check(c.text.c_str()), c.expected);
    }
}

TEST(StringValidation, PatternErrors)
{
    // Result 2 means the pattern itself is unusable, null or not compiling; a null text counts as
    // an ordinary mismatch, 1. Matching respects case.
    EXPECT_EQ(string_validate("x", nullptr), 2);
    EXPECT_EQ(string_validate("x", "a("), 2);
    EXPECT_EQ(string_validate(nullptr, "x"), 1);
    EXPECT_EQ(string_validate("abc", "^a.c$"), 0);
    EXPECT_EQ(string_validate("ABC", "^a.c$"), 1);
}

TEST(StringValidation, WhitespaceBytes)
{
    // The values sit on the borders of the ranges: 1 and 32 count as white space, 33 and 127 do
    // not, 128 and 255 do again. Zero does not count, although it lies below the space.
    EXPECT_EQ(string_validation_is_whitespace(0), 0);
    EXPECT_EQ(string_validation_is_whitespace(1), 1);
    EXPECT_EQ(string_validation_is_whitespace(' '), 1);
    EXPECT_EQ(string_validation_is_whitespace('!'), 0);
    EXPECT_EQ(string_validation_is_whitespace(127), 0);
    EXPECT_EQ(string_validation_is_whitespace(128), 1);
    EXPECT_EQ(string_validation_is_whitespace(255), 1);
}

struct strip_case {
    const char *name;
    size_t (*strip)(char *, size_t);
    const char *text;
    size_t maxlen;
    const char *expected;
    size_t removed;
};

TEST(StringValidation, Stripping)
{
    // Bytes from 128 up are stripped too, so two two-byte letters around x make 4 removed. With
    // maxlen 2, two of the four leading spaces go. With maxlen 4, "ab  cd" is treated as "ab  ",
    // and clearing its two spaces ends the string before cd.
    const strip_case cases[] = {
        {"both sides", string_validation_strip_whitespace, "  ab  ", 64, "ab", 4},
        {"all white", string_validation_strip_whitespace, "   ", 64, "", 3},
        {"empty", string_validation_strip_whitespace, "", 64, "", 0},
        {"nothing to strip", string_validation_strip_whitespace, "a b", 64, "a b", 0},
        {"leading only", string_validation_strip_leading_whitespace, "\t x ", 64, "x ", 2},
        {"trailing only", string_validation_strip_trailing_whitespace, " x\r\n", 64, " x", 2},
        {"high bytes", string_validation_strip_whitespace, "\xc3\xa9x\xc3\xa9", 64, "x", 4},
        {"leading within maxlen", string_validation_strip_leading_whitespace, "    x", 2, "  x",
         2},
        {"trailing within maxlen", string_validation_strip_trailing_whitespace, "ab  cd", 4,
         "ab", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[64];
        // The filler makes a byte that was not cleared, or a missing terminator, show up as Z.
        std::memset(buffer, 'Z', sizeof buffer);
        std::strcpy(buffer, c.text);
        EXPECT_EQ(c.strip(buffer, c.maxlen), c.removed);
        EXPECT_STREQ(buffer, c.expected);
        // Bytes freed within maxlen are cleared.
        for (size_t i = std::strlen(c.expected); i < std::min(std::strlen(c.text), c.maxlen); i++)
            EXPECT_EQ(buffer[i], '\0') << "at " << i;
    }
}

} // namespace
