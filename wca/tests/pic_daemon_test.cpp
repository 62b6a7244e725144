// The controller board link inside the running daemon, in the namespace harness, with the
// controller stand-in on its pseudo-terminal (and the call-control stand-in, so that the
// ready chain can run past both links): the link reaches application mode and is ready, a
// button press becomes its message, and commands from another thread reach the controller,
// their answers come back, refused ones are never written, and a silent controller ends the
// link with a reset and a restart.
#include "firmware_image.h"
#include "harness.h"
#include "pic.h"
#include "message.h"
#include "sim_ctl.h"
#include "test_files.h"
#include "wca_client.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class PicDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = harness_device_root();
        ASSERT_FALSE(root_.empty()) << "runs inside tests/harness/ns-run";
        test_install_board(root_, WENDRO_DEVICE_FIXTURE, MIBCLIENT_STAND_IN);
        mark_ = harness_log_mark();
        control_ = (root_ / "controller.ctl").string();
        controller_ = harness_spawn({CONTROLLER_BIN, "--root", root_.string(), "--control",
                                     control_, "--log", (root_ / "controller.log").string(),
                                     "--model", model_});
        ASSERT_GT(controller_, 0);
        std::string cc_control = (root_ / "callcontrol.ctl").string();
        callcontrol_ = harness_spawn({CALLCONTROL_BIN, "--control", cc_control, "--greet", "off",
                                      "--log", (root_ / "callcontrol.log").string()});
        ASSERT_GT(callcontrol_, 0);
        for (int i = 0; i < 500 && (access(control_.c_str(), F_OK) != 0 ||
                                    access(cc_control.c_str(), F_OK) != 0);
             i++)
            usleep(10000);
        ASSERT_EQ(0, access(control_.c_str(), F_OK)) << "controller stand-in did not start";
        ASSERT_EQ(0, access(cc_control.c_str(), F_OK)) << "call-control stand-in did not start";
        before_daemon();
        ASSERT_EQ(0, wca_daemon_start(&daemon_, WCA_PROGRAM, 20));
        ASSERT_EQ(0, wca_client_open(&client_, true));
        client_open_ = true;
    }
    void TearDown() override
    {
        if (client_open_)
            wca_client_close(&client_);
        if (daemon_.pid > 0)
            wca_daemon_stop(&daemon_);
        if (callcontrol_ > 0)
            harness_stop(callcontrol_, SIGTERM, 5);
        if (controller_ > 0)
            harness_stop(controller_, SIGTERM, 5);
    }
    // Controls of the stand-in that must hold before the daemon starts.
    virtual void before_daemon() {}
    std::string ctl(const std::vector<std::string> &args) { return sim_ctl(CONTROLLER_BIN, control_, args); }
    // Waits until the controller has received a command line whose hex form begins with
    // `prefix` (e.g. "b6 0d").
    bool received(const std::string &prefix, double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 40); i++) {
            std::string lines = "\n" + ctl({"received"});
            if (lines.find("\n" + prefix) != std::string::npos)
                return true;
            usleep(25000);
        }
        return false;
    }
    bool application(double seconds = 20)
    {
        return harness_wait_log("PIC mode: UNKNOWN --> APPLICATION, version 1\\.2\\.3$", seconds,
                                mark_);
    }

    fs::path root_;
    std::string model_ = "DS-CTRL"; // the controller's answer to 0x9A
    std::string control_;
    pid_t controller_ = -1, callcontrol_ = -1;
    wca_daemon_t daemon_ = {-1};
    wca_client_t client_;
    bool client_open_ = false;
    size_t mark_ = 0;
};

TEST_F(PicDaemon, ReachesApplicationModeAndIsReady)
{
    ASSERT_TRUE(application()) << "the link did not reach application mode";
    // The phone gets its start command, and the brightness setting goes out.
    EXPECT_TRUE(received("b6 0d", 10));
    EXPECT_TRUE(received("c0 ", 10));
    // Both links ready: the phone and self-test threads start.
    EXPECT_TRUE(harness_wait_log("creating thread 7$", 20, mark_));
    EXPECT_TRUE(harness_wait_log("creating thread 12$", 20, mark_));
    EXPECT_TRUE(harness_log_matching("PIC thread exiting", mark_).empty());
}

TEST_F(PicDaemon, ButtonPressBecomesItsMessage)
{
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));  // no command left pending
    const struct {
        const char *word, *button;
        uint32_t id;
        char byte;
    } rows[] = {
        {"press", "info", MSG_INFO_BUTTON_PRESSED, 0x11},
        {"release", "info", MSG_INFO_BUTTON_RELEASED, 0x10},
        {"press", "call", MSG_CALL_BUTTON_PRESSED, 0x01},
        {"release", "call", MSG_CALL_BUTTON_RELEASED, 0x00},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.word) + " " + r.button);
        ASSERT_TRUE(sim_ctl_ok(ctl({r.word, r.button})));
        message_t got;
        ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_PIC, .dst = QUEUE_BROADCAST, .id = r.id},
                                    10, &got));
        EXPECT_EQ(std::string({'o', r.byte, '\0'}), wca_client_data(got));
    }
}

TEST_F(PicDaemon, CommandsFromAnotherThreadReachTheController)
{
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));
    // A refused command is never written; the link goes on serving the queue.
    size_t before = harness_log_mark();
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\x9b", 1, 10));
    EXPECT_TRUE(harness_wait_log("9b command not allowed from WCA$", 10, before));
    // A volume of 13 is the byte 0x0D: the stand-in reads it by length, not at the CR.
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa6\x0d", 2, 10));
    EXPECT_TRUE(received("a6 0d 0d", 10));
    message_t reply;
    ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_PIC, .dst = QUEUE_CONSOLE, .id = MSG_REPLY},
                                10, &reply));
    EXPECT_EQ("K\r", wca_client_data(reply));
    // A tone sequence: acknowledged, then its "DT" reaches the thread that asked.
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND,
                                 "\xc3\x01\x02\x03" "B", 5, 10));
    ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_PIC, .dst = QUEUE_CONSOLE, .id = MSG_TONE_DONE},
                                10, &reply));
    EXPECT_EQ("DT\r", wca_client_data(reply));
    std::string lines = ctl({"received"});
    EXPECT_EQ(std::string::npos, ("\n" + lines).find("\n9b")) << lines;
}

TEST_F(PicDaemon, SilentControllerEndsTheLinkWithResetAndRestart)
{
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));
    size_t before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"mode", "silent"})));
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa4", 1, 10));
    EXPECT_TRUE(harness_wait_log("PIC read timeout$", 10, before));
    EXPECT_TRUE(harness_wait_log("PIC thread exiting$", 10, before));
    EXPECT_TRUE(harness_wait_log("creating thread 0$", 20, before)) << "no restart";
    EXPECT_TRUE(harness_wait_log("PIC stuck in unknown mode$", 20, before));
    std::string resets = ctl({"resets"});
    EXPECT_NE("OK 0\n", resets);
    // Back in application mode once the controller answers again.
    size_t again = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"mode", "application"})));
    EXPECT_TRUE(harness_wait_log("PIC mode: UNKNOWN --> APPLICATION, version 1\\.2\\.3$", 30, again));
}

TEST_F(PicDaemon, ResetButtonShortAndLongPress)
{
    // The device's password program: records its arguments.
    test_write_file(root_ / "bin/passwd",
                    "#!/bin/sh\necho \"$@\" >> \"" + (root_ / "passwd.log").string() + "\"\n");
    fs::permissions(root_ / "bin/passwd", fs::perms::owner_all);
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));

    size_t before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"send", "4b", "00", "01", "00", "31", "0d"})));  // 4.9 s
    EXPECT_TRUE(harness_wait_log("Reset user's password to default value successful$", 10, before));
    EXPECT_EQ("admin\n", test_read_file(root_ / "passwd.log"));
    bool reset = false;
    for (int i = 0; i < 400 && !reset; i++, usleep(25000))
        reset = ctl({"resets"}) != "OK 0\n";
    EXPECT_TRUE(reset) << "the controller was not reset";

    before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"send", "4b", "00", "01", "00", "32", "0d"})));  // 5.0 s
    // The call-control link writes the line to the service and its answer comes back, where
    // it ends.
    EXPECT_TRUE(harness_wait_log("answer 45 from 1 dropped$", 20, before));
    EXPECT_NE(std::string::npos, test_read_file(root_ / "callcontrol.log").find("MZ=1"));
    EXPECT_EQ("admin\n", test_read_file(root_ / "passwd.log"));
}

TEST_F(PicDaemon, ResetCommandThroughTheBootloaderBackToTheApplication)
{
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));
    size_t before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"mode", "bootloader"})));
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "i", 1, 10));
    EXPECT_TRUE(harness_wait_log("Resetting PIC, PIC mode: APPLICATION --> UNKNOWN$", 10, before));
    EXPECT_TRUE(harness_wait_log("PIC mode: UNKNOWN --> BOOTLOADER, version 1\\.0\\.0$", 10, before));
    EXPECT_TRUE(harness_wait_log("PIC mode: BOOTLOADER --> APPLICATION, version 1\\.2\\.3$", 10, before));
    EXPECT_TRUE(received("57 0d", 10));
    EXPECT_TRUE(harness_log_matching("PIC thread exiting", before).empty());
}

TEST_F(PicDaemon, EventsDoNotExtendTheWaitForAnAcknowledgement)
{
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));
    size_t before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"ack", "off"})));
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa4", 1, 10));
    ASSERT_TRUE(received("a4 0d", 10));
    // Button frames keep coming while the command waits; the second still runs out.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        ctl({"press", "info"});
        usleep(100000);
        ended = !harness_log_matching("PIC read timeout$", before).empty();
    }
    EXPECT_TRUE(ended) << "the wait for the acknowledgement did not end";
    ctl({"ack", "on"});
}

// A door command sent while the controller is away is never written when it comes back more
// than a few seconds later (the restart back-off alone may take longer); commands sent once
// it is back are written as ever.
TEST_F(PicDaemon, CommandsThatWaitedTooLongAreDroppedWhenTheLinkReturns)
{
    ASSERT_TRUE(application());
    ASSERT_TRUE(received("c0 ", 10));
    size_t before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(ctl({"mode", "silent"})));
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa4", 1, 10));
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND,
                                 "\xa1\x01\x00", 3, 10));
    ASSERT_TRUE(harness_wait_log("PIC thread exiting$", 10, before));
    usleep((PIC_COMMAND_MAX_AGE_MS + 1500) * 1000);
    ASSERT_TRUE(sim_ctl_ok(ctl({"clear"})));
    ASSERT_TRUE(sim_ctl_ok(ctl({"mode", "application"})));
    EXPECT_TRUE(harness_wait_log("PIC mode: UNKNOWN --> APPLICATION", 30, before));
    EXPECT_TRUE(harness_wait_log("dropping command a1 from queue 3: it waited too long for the "
                                 "controller", 5, before));
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND,
                                 "\xa1\x00\x00", 3, 10));
    EXPECT_TRUE(received("a1 00 00", 10));
    std::string lines = "\n" + ctl({"received"});
    EXPECT_EQ(std::string::npos, lines.find("\na1 01 00")) << lines;
}

// A system upgrade left the marker and an image with another version: the configuration thread
// orders the check, the link downloads the image into the stand-in through its bootloader.
class PicFirmwareDaemon : public PicDaemon {
protected:
    void SetUp() override
    {
        fs::path root = harness_device_root();
        ASSERT_FALSE(root.empty()) << "runs inside tests/harness/ns-run";
        image_.blocks = {{0x01, 0x02, 0x03, 0x04}, {0xA0, 0x0D, 0x0D}};
        test_write_file(root / "WendroCA/etc/pic_fw.bin", test_image_xml(image_));
        test_write_file(root / "WendroCA/etc/update_pic", "");
        PicDaemon::SetUp();
    }
    void TearDown() override
    {
        PicDaemon::TearDown();
        fs::remove(root_ / "WendroCA/etc/pic_fw.bin");
        fs::remove(root_ / "WendroCA/etc/update_pic");
    }
    test_image_t image_;
};

TEST_F(PicFirmwareDaemon, SystemUpgradeDownloadsTheImage)
{
    EXPECT_TRUE(harness_wait_log("PIC Firmware Upgrade required, current version \\{1\\.2\\.3\\}, "
                                 "new version \\{1\\.2\\.4\\}$", 30, mark_));
    ASSERT_TRUE(harness_wait_log("Successfully upgrade PIC firmware to version 1\\.2\\.4$", 60,
                                 mark_));
    EXPECT_FALSE(fs::exists(root_ / "WendroCA/etc/update_pic"));
    // Model, chip and versions checked, then into the bootloader, both blocks, and back.
    std::string lines = "\n" + ctl({"received"});
    for (const char *command : {"\n9a 0d", "\n54 0d", "\n9b 0d", "\n57 0d"})
        EXPECT_NE(std::string::npos, lines.find(command)) << command << lines;
    std::string blocks = ctl({"blocks"});
    EXPECT_NE(std::string::npos, blocks.find("| 01 02 03 04 00 00 00 00\n")) << blocks;
    EXPECT_NE(std::string::npos, blocks.find("| a0 0d 0d 00 00 00 00 00\n")) << blocks;
    EXPECT_NE(std::string::npos, blocks.find("OK 2")) << blocks;
    // The link goes on serving: a command from another thread is still answered.
    size_t before = harness_log_mark();
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa4", 1, 10));
    EXPECT_TRUE(received("a4 0d", 10));
    EXPECT_TRUE(harness_log_matching("PIC thread exiting", before).empty());
}

// The same upgrade with a controller of another model: the image is refused before the switch
// into the bootloader, so there is no forced retry and the link goes on serving.
class PicRefusedFirmwareDaemon : public PicFirmwareDaemon {
protected:
    void SetUp() override
    {
        model_ = "XY-OTHER";
        PicFirmwareDaemon::SetUp();
    }
};

TEST_F(PicRefusedFirmwareDaemon, OtherModelIsRefusedWithoutForcedRetry)
{
    ASSERT_TRUE(harness_wait_log("firmware device XY-OTHER does not match DS-CTRL$", 30, mark_));
    EXPECT_TRUE(harness_wait_log("Firmware update failed$", 10, mark_));
    size_t before = harness_log_mark();
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa4", 1, 10));
    EXPECT_TRUE(received("a4 0d", 10));
    std::string lines = "\n" + ctl({"received"});
    EXPECT_EQ(std::string::npos, lines.find("\n9b")) << lines;
    EXPECT_TRUE(harness_log_matching("retrying with a force", mark_).empty());
    EXPECT_TRUE(harness_log_matching("PIC thread exiting", before).empty());
    EXPECT_TRUE(sim_ctl_ok(ctl({"blocks"})));
}

// The image fails the bootloader's check once ("EM" after the download): the controller stays
// in its bootloader, the link retries with force, and the second download brings it back to
// its application; the link goes on serving.
class PicForcedRetryDaemon : public PicFirmwareDaemon {
protected:
    void before_daemon() override { ASSERT_TRUE(sim_ctl_ok(ctl({"em", "once"}))); }
};

TEST_F(PicForcedRetryDaemon, FailedCheckIsRetriedWithForce)
{
    ASSERT_TRUE(harness_wait_log("Firmware update failed, retrying with a force$", 60, mark_));
    // The retry skips the checks and the switch: one more "W" after the blocks, no "9b".
    ASSERT_TRUE(harness_wait_log("PIC mode: (UNKNOWN|BOOTLOADER) --> APPLICATION", 60, mark_));
    EXPECT_TRUE(harness_log_matching("SYSTEM FAULT", mark_).empty());
    std::string lines = "\n" + ctl({"received"});
    size_t first_switch = lines.find("\n9b 0d");
    ASSERT_NE(std::string::npos, first_switch) << lines;
    EXPECT_EQ(std::string::npos, lines.find("\n9b 0d", first_switch + 1)) << lines;
    size_t first_w = lines.find("\n57 0d");
    ASSERT_NE(std::string::npos, first_w) << lines;
    EXPECT_NE(std::string::npos, lines.find("\n57 0d", first_w + 1)) << lines;
    EXPECT_NE(std::string::npos, ctl({"blocks"}).find("OK 2")) << "the forced download's blocks";
    size_t before = harness_log_mark();
    ASSERT_EQ(0, wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "\xa4", 1, 10));
    EXPECT_TRUE(received("a4 0d", 10));
    EXPECT_TRUE(harness_log_matching("PIC thread exiting", before).empty());
}

} // namespace
