// wca_log's line forms and its cut at 1023 bytes.
#include "logging.h"

#include <gtest/gtest.h>
#include <string>

// Code 0 prints the message alone; the nonzero codes here put the code, function, file and line
// before it.
TEST(WcaLogFormat, LineForms)
{
    struct Case {
        const char *name;
        int code;
        const char *expected;
    } cases[] = {
        {"code 0 gives the bare text", 0, "hello 7"},
        {"code -1 shows the origin", -1, "[-1] (fn src/message:42) hello 7"},
        {"an errno shows the origin", 22, "[22] (fn src/message:42) hello 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[WCA_LOG_LINE_MAX];
        wca_log_format(buf, c.code, "fn", "src/message", 42, "hello %d", 7);
        EXPECT_STREQ(c.expected, buf);
    }
}

// 1023 characters still fit whole, and 1024 is the first length to be cut.
TEST(WcaLogFormat, CutAt1023)
{
    struct Case {
        size_t length;
        bool cut;
    } cases[] = {{1022, false}, {1023, false}, {1024, true}, {5000, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'x');
        char buf[WCA_LOG_LINE_MAX];
        wca_log_format(buf, 0, "fn", "src/x", 1, "%s", text.c_str());
        std::string line(buf);
        if (!c.cut) {
            EXPECT_EQ(text, line);
        } else {
            // The marker takes the last 11 characters, leaving 1023 - 11 = 1012 of the text.
            // ASSERT stops here on a shorter line, where substr(1012) could throw.
            ASSERT_EQ(1023u, line.size());
            EXPECT_EQ(std::string(1012, 'x'), line.substr(0, 1012));
            EXPECT_EQ("<truncated>", line.substr(1012));
        }
    }
}

// Percent signs in an argument must come out as they went in. Read as a format, %n would make
// printf write to memory.
TEST(WcaLogFormat, OutsideTextIsNeverAFormat)
{
    char buf[WCA_LOG_LINE_MAX];
    wca_log_format(buf, 0, "fn", "src/x", 1, "%s", "100%d %s %n");
    EXPECT_STREQ("100%d %s %n", buf);
}

// The code comes back unchanged, so a caller can log an error and return it in one statement.
TEST(WcaLog, ReturnsItsCode)
{
    EXPECT_EQ(22, wca_log(LOG_ERR, 22, __func__, "src/logging_test", __LINE__, "test line"));
    EXPECT_EQ(0, wca_log(LOG_WARNING, 0, __func__, "src/logging_test", __LINE__, "test line"));
}
