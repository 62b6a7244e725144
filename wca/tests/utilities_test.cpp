// String helpers: utilities and string_validation.
#include "string_validation.h"
#include "utilities.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>

// Checks the text and number helpers with tables of independent rows, each run under a trace that
// shows the row's name or input value on failure. The helpers do not share one return convention:
// isInteger gives 0 for success and an errno value otherwise, string_validate_expression gives 0
// for a match, 1 for no match and a negative value for an error, and string_validate_is_empty
// gives 1 for empty.
TEST(Utilities, IsInteger)
{
    struct Case {
        const char *name;
        const char *str;
        // 0 selects the default limit. With 15 characters examined, the x in "123456789012345x" is
        // the sixteenth and goes unseen, while in "12345678901234x" it is the fifteenth and is
        // rejected.
        size_t maxlen;
        int expected;
    } cases[] = {
        {"digits", "12345", 0, 0},
        {"leading zeros", "000123", 0, 0},
        {"empty", "", 0, ENOENT},
        {"null", nullptr, 0, EINVAL},
        {"digits then a letter", "12a", 0, EBADMSG},
        {"letter first", "a12", 0, EBADMSG},
        {"sign is not a digit", "-12", 0, EBADMSG},
        {"past the default limit of 15 is not looked at", "123456789012345x", 0, 0},
        {"within the default limit", "12345678901234x", 0, EBADMSG},
        {"limit given", "123x", 3, 0},
        {"limit 256 for /proc names", "4194304", 256, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, isInteger(c.str, c.maxlen));
    }
}

TEST(Utilities, LinearMapInt)
{
    // Expected values follow (x - in_min) * (out_max - out_min) / (in_max - in_min) + out_min. The
    // first row gives 5 * 26 / 10 + 74 = 87; the falling range gives -5 * 100 / -10 = 50.
    struct Case {
        int x, in_min, in_max, out_min, out_max, expected;
    } cases[] = {
        {5, 0, 10, 74, 100, 87},
        {10, 0, 10, 74, 100, 100},
        {0, 0, 10, 74, 100, 74},
        {1, 0, 3, 0, 10, 3},     // 10/3 truncates
        {-1, 0, 3, 0, 10, -3},   // toward zero, not down
        {5, 10, 0, 0, 100, 50},  // falling input range
        // Ranges as wide as the int type: the differences themselves do not fit in 32 bits.
        {INT_MAX, INT_MIN, INT_MAX, 0, 100, 100},
        {INT_MIN, INT_MIN, INT_MAX, 0, 100, 0},
        {50, 0, 100, INT_MIN, INT_MAX, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        // In the last row 50 * 4294967295 / 100 truncates to 2147483647, and adding INT_MIN leaves
        // -1.
        EXPECT_EQ(c.expected, linear_map_int(c.x, c.in_min, c.in_max, c.out_min, c.out_max));
    }
    EXPECT_DOUBLE_EQ(87.0, linear_map_float(5, 0, 10, 74, 100));
}

TEST(Utilities, RemoveTrailingWhitespace)
{
    struct Case {
        const char *name;
        const char *in;
        size_t maxlen;
        const char *expected;
    } cases[] = {
        {"blank CR LF after a word", "word \r\n", 32, "word"},
        {"only CR and LF", "\r\n\r\n", 32, ""},
        {"tab, vertical tab, form feed", "a b\t\v\f", 32, "a b"},
        {"inner blanks stay", "a  b", 32, "a  b"},
        {"nothing to remove", "abc", 32, "abc"},
        {"empty", "", 32, ""},
        {"only the first maxlen characters", "ab  cd", 4, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[32];
        // The helper edits its argument in place, so the literal is copied into a writable buffer
        // first; a row's text must fit 32 bytes with its terminator.
        std::strcpy(buf, c.in);
        // With maxlen 4, "ab  cd" is judged as "ab  ", so the cut after "ab" also loses the "cd"
        // beyond the limit.
        utilities_remove_trailing_whitespace(buf, c.maxlen);
        EXPECT_STREQ(c.expected, buf);
    }
}

TEST(StringValidation, Expression)
{
    // The anchors make the whole string count: five hex pairs with a colon, then one without.
    const char *mac = "^([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}$";
    struct Case {
        const char *name;
        const char *pattern;
        const char *str;
        int expected;
    } cases[] = {
        {"MAC address matches", mac, "00:1a:2B:3c:4d:5e", 0},
        {"IP address does not", mac, "192.168.1.20", 1},
        {"pattern that does not compile", "([a-z", "abc", -2},
        {"null string", mac, nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, string_validate_expression(c.pattern, c.str));
    }
    // Null counts as empty here, whereas the expression check reports it as an error; a single
    // blank is not empty.
    EXPECT_EQ(1, string_validate_is_empty(nullptr));
    EXPECT_EQ(1, string_validate_is_empty(""));
    EXPECT_EQ(0, string_validate_is_empty(" "));
}
