// velkor_log's two line forms and its truncation, read from the harness's syslog.
#include "harness.h"
#include "logging.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Sends messages through velkor_log and looks for the finished lines in the captured syslog. The
// pattern is anchored at both ends and carries this process's pid, so a line with extra text or
// from another process cannot match. Each test takes a log mark before its first message and
// passes it to every wait.
std::string line_of(const std::string &pri, const std::string &text)
{
    return "^<" + pri + ">.* kelpd\\[" + std::to_string(getpid()) + "\\]: " +
           harness_regex_escape(text) + "$";
}

TEST(VelkorLog, LineForms)
{
    if (harness_device_root().empty())
        GTEST_SKIP() << "runs inside the namespace harness";
    size_t mark = harness_log_mark();
    // A zero second argument gives the bare text; a nonzero one adds "[code] (function
    // module:line)" and is also the return value. 188 is 23 * 8 + 4, facility local7 with level 4.
    EXPECT_EQ(velkor_log(4, 0, "main", "wendro", 10, "Wendro kelpd v%d.%d", 1, 1), 0);
    EXPECT_EQ(velkor_log(3, 107, "soap_thread", "soap", 42, "%d attempts left..", 10), 107);
    EXPECT_EQ(velkor_log(3, -1, "main", "wendro", 7, "Velkor is shutting down"), -1);
    // The argument's "%s%n" must come out as plain text, which shows that the finished message is
    // not formatted a second time.
    EXPECT_EQ(velkor_log(3, 6, "f", "queue", 1, "response %s", "%s%n"), 6);
    EXPECT_TRUE(harness_wait_log(line_of("188", "Wendro kelpd v1.1"), 3, mark));
    EXPECT_TRUE(harness_wait_log(line_of("187", "[107] (soap_thread soap:42) 10 attempts left.."),
                                 3, mark));
    EXPECT_TRUE(harness_wait_log(line_of("187", "[-1] (main wendro:7) Velkor is shutting down"), 3,
                                 mark));
    EXPECT_TRUE(harness_wait_log(line_of("187", "[6] (f queue:1) response %s%n"), 3, mark));
}

TEST(VelkorLog, Truncation)
{
    if (harness_device_root().empty())
        GTEST_SKIP() << "runs inside the namespace harness";
    size_t mark = harness_log_mark();
    velkor_log(4, 0, "f", "queue", 1, "%s", std::string(2000, 'a').c_str());
    velkor_log(4, 0, "f", "queue", 1, "%s", std::string(1023, 'b').c_str());
    velkor_log(4, 0, "f", "queue", 1, "%s", std::string(1024, 'c').c_str());
    // 1023 characters pass whole. From 1024 on, 1012 are kept and the 11 of "<truncated>" bring
    // the line back to 1023.
    EXPECT_TRUE(harness_wait_log(line_of("188", std::string(1012, 'a') + "<truncated>"), 3, mark));
    EXPECT_TRUE(harness_wait_log(line_of("188", std::string(1023, 'b')), 3, mark));
    EXPECT_TRUE(harness_wait_log(line_of("188", std::string(1012, 'c') + "<truncated>"), 3, mark));
}

} // namespace
