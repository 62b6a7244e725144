// Parsing of the MIB client program's output: one row per output shape.
#include "mibclient.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(MibclientParse, OutputShapes)
{
    // The value starts after the first "[" and loses its closing bracket, if there is one, and
    // trailing white space, so "[[a]" gives "[a". Result 22 is for an error report, even after a
    // value, or for text without a usable bracket; "[]" and output of white space alone are an
    // empty value with result 0.
    struct {
        const char *name;
        const char *output;
        int result;
        const char *value;
    } cases[] = {
        {"plain value", "254.43.6.3 = [200]\n", 0, "200"},
        {"value with blanks", "1.6 = [Front door]\n", 0, "Front door"},
        {"trailing white space in the brackets", "1.6 = [abc \t\r]\n", 0, "abc"},
        {"trailing white space after the brackets", "1.6 = [abc]  \r\n \n", 0, "abc"},
        {"no closing bracket", "1.6 = [abc  \n", 0, "abc"},
        {"several lines are joined", "1.6 =\n[abc\n]\n", 0, "abc"},
        {"empty brackets", "1.6 = []\n", 0, ""},
        {"empty output", "", 0, ""},
        {"white space only", " \n\r\n", 0, ""},
        {"agent has no instance", "1.6 = []; mibd: no such instance\n", 0, ""},
        {"error report", "Error: timeout\n", 22, ""},
        {"error after a value", "1.6 = [x]\nError: lost\n", 22, ""},
        {"only open brackets", "[[[\n", 22, ""},
        {"no bracket at all", "1.6 = abc\n", 22, ""},
        {"nothing after the bracket", "1.6 = [ \n", 22, ""},
        {"inner bracket kept", "1.6 = [[a]\n", 0, "[a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[128];
        // A filler that is not zero shows that the parser itself writes the terminator and the
        // empty string.
        std::memset(buffer, 'z', sizeof buffer);
        EXPECT_EQ(mibclient_parse_output("1.6", c.output, buffer, sizeof buffer), c.result);
        EXPECT_STREQ(buffer, c.value);  // cleared on failure as well
    }
}

TEST(MibclientParse, ValueMustFitTheBuffer)
{
    // 127 characters and the terminator fill the 128 bytes exactly; 128 characters would need 129.
    std::string fits(127, 'v'), too_long(128, 'v');
    char buffer[128];
    EXPECT_EQ(mibclient_parse_output("1.6", ("1.6 = [" + fits + "]\n").c_str(), buffer,
                                     sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), fits);
    // A value is refused rather than cut.
    EXPECT_EQ(mibclient_parse_output("1.6", ("1.6 = [" + too_long + "]\n").c_str(), buffer,
                                     sizeof buffer), 22);
    EXPECT_STREQ(buffer, "");
}

TEST(MibclientParse, MissingArguments)
{
    // Non-empty at first, so the check after the null object id shows that a usable buffer is
    // cleared even when another argument is missing.
    char buffer[8] = "x";
    EXPECT_EQ(mibclient_parse_output("1.6", "1.6 = [a]", nullptr, 8), 22);
    EXPECT_EQ(mibclient_parse_output(nullptr, "1.6 = [a]", buffer, sizeof buffer), 22);
    EXPECT_STREQ(buffer, "");
    // get and set refuse a null argument with the same 22 as the parser.
    EXPECT_EQ(mibclient_get_oid("1.6", nullptr, 8), 22);
    EXPECT_EQ(mibclient_get_oid(nullptr, buffer, sizeof buffer), 22);
    EXPECT_EQ(mibclient_set_oid(nullptr, "x"), 22);
    EXPECT_EQ(mibclient_set_oid("1.6", nullptr), 22);
}

} // namespace
