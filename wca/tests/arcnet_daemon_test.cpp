// The call-control link inside the running daemon, in the namespace harness, with the
// call-control and mibclient stand-ins as its peers: the login starts the SOAP bridge through
// the ready chain, a reconnection announces the link again without starting the bridge a
// second time, the registration status reaches the MIB agent once per change, and a command
// sent through the router gets its reply back.
#include "callcontrol_ctl.h"
#include "harness.h"
#include "message.h"
#include "test_files.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mqueue.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ctl(const std::string &control, const std::vector<std::string> &args)
{
    return callcontrol_ctl(control, args);
}

bool ok(const std::string &answer) { return callcontrol_ok(answer); }

class ArcnetDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = harness_device_root();
        ASSERT_FALSE(root_.empty()) << "runs inside tests/harness/ns-run";
        test_install_board(root_, WENDRO_DEVICE_FIXTURE, MIBCLIENT_STAND_IN);
        // The service's password is a setting; both sides read the same one.
        test_write_file(root_ / "WendroCA/opt/arcnet_password", "qwert\n");
        test_write_file(root_ / "cc_password", "qwert\n");
        control_ = (root_ / "callcontrol.ctl").string();
        mark_ = harness_log_mark();
        standin_ = harness_spawn({CALLCONTROL_BIN, "--control", control_, "--greet", "off",
                                  "--password-file", (root_ / "cc_password").string()});
        ASSERT_GT(standin_, 0);
        for (int i = 0; i < 500 && access(control_.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(0, access(control_.c_str(), F_OK)) << "stand-in did not start";
        daemon_ = harness_spawn({WCA_PROGRAM}, root_.c_str());
        ASSERT_GT(daemon_, 0);
    }
    void TearDown() override
    {
        if (daemon_ > 0)
            harness_stop(daemon_, SIGTERM, 5);
        if (standin_ > 0)
            harness_stop(standin_, SIGTERM, 5);
    }
    std::string calls() { return test_read_file(root_ / "var/lib/mibclient/calls.log"); }

    fs::path root_;
    std::string control_;
    pid_t standin_ = -1, daemon_ = -1;
    size_t mark_ = 0;
};

TEST_F(ArcnetDaemon, LoginStartsTheBridgeOnceAcrossReconnections)
{
    ASSERT_TRUE(ok(ctl(control_, {"wait-login", "20000", "1"}))) << "the link did not log in";
    ASSERT_TRUE(harness_wait_log("creating thread 9$", 10, mark_)) << "the SOAP bridge did not start";

    // The registration status reaches the MIB agent once per change (a change that a newer
    // one overtakes before its write may be skipped: the latest wins).
    ctl(control_, {"register", "486"});
    ctl(control_, {"register", "486"});
    ctl(control_, {"register", "200"});
    std::string expected = "set\t254.43.6.3\t200\n";
    auto ends_with = [](const std::string &text, const std::string &end) {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    for (int i = 0; i < 200 && !ends_with(calls(), expected); i++)
        usleep(25000);
    EXPECT_TRUE(ends_with(calls(), expected)) << calls();
    std::string log = calls();
    size_t first = log.find("set\t254.43.6.3\t486\n");
    EXPECT_TRUE(first == std::string::npos || log.find("set\t254.43.6.3\t486\n", first + 1) == std::string::npos)
        << log;

    size_t before = harness_log_mark();
    ctl(control_, {"drop"});
    ASSERT_TRUE(ok(ctl(control_, {"wait-login", "20000", "2"}))) << "the link did not log in again";
    EXPECT_TRUE(harness_wait_log("thread 9 : [0-9]+ exists$", 5, before));
    EXPECT_EQ(1u, harness_log_matching("creating thread 9$", mark_).size());
    EXPECT_TRUE(harness_log_matching("qwert", mark_).empty()) << "the password was logged";
}

TEST_F(ArcnetDaemon, CommandThroughTheRouterGetsItsReply)
{
    ASSERT_TRUE(ok(ctl(control_, {"wait-login", "20000", "1"})));
    // Queue 16 is read by no thread: the test's replies wait there.
    mqd_t router = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
    mqd_t replies = mq_open("/wca_mq16", O_RDONLY | O_NONBLOCK);
    ASSERT_NE(static_cast<mqd_t>(-1), router);
    ASSERT_NE(static_cast<mqd_t>(-1), replies);
    ASSERT_EQ(0, message_send(router, 5, QUEUE_SPARE, QUEUE_ARCNET, MSG_ARCNET, "%s", "MN"));
    message_t reply;
    ASSERT_EQ(0, message_timedreceive(replies, &reply, 5000));
    EXPECT_EQ(MSG_ARCNET, reply.id);
    EXPECT_EQ(QUEUE_ARCNET, reply.src);
    EXPECT_STREQ("MN[Q-70]", reply.data);
    mq_close(router);
    mq_close(replies);
}

} // namespace
