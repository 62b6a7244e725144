// Test fixture for the whole door station in the namespace harness: the device fixture and the
// mibclient stand-in under the root, the call-control stand-in (TCP 107) and the controller
// stand-in (on dev/ttymxc2) with their control sockets and command logs, then the daemon; SetUp
// returns once the phone thread has reported ready (the daemon then starts the touch-tone and
// relay threads).
//
//     class MyTest : public BoardFixture {
//     protected:
//         void Configure() override { set_setting("phone", "auto_answer", "true"); }
//     };
//     TEST_F(MyTest, Rings)
//     {
//         ASSERT_TRUE(wait_registered());
//         cc({"call", "1001"});
//         EXPECT_TRUE(cc_wait("CA", 1, 5000));
//         EXPECT_TRUE(pic_received("a9 04", 5));
//     }
//
// Files left under the root: callcontrol.ctl, callcontrol.log, controller.ctl, controller.log.
// Needs the compile definitions WCA_PROGRAM, CALLCONTROL_BIN, CONTROLLER_BIN, MIBCLIENT_STAND_IN
// and WENDRO_DEVICE_FIXTURE (wca/CMakeLists.txt: wca_board_test) and the wca_client library.
#pragma once

#include "callcontrol_ctl.h"
#include "harness.h"
#include "sim_ctl.h"
#include "test_files.h"
#include "wca_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

class BoardFixture : public ::testing::Test {
protected:
    // Runs after the device tree is in place and before anything starts: write settings
    // (set_setting), marker files or stand-in options (cc_args_, pic_args_) here.
    virtual void Configure() {}

    void SetUp() override
    {
        root_ = harness_device_root();
        ASSERT_FALSE(root_.empty()) << "runs inside tests/harness/ns-run";
        test_install_board(root_, WENDRO_DEVICE_FIXTURE, MIBCLIENT_STAND_IN);
        cc_control_ = (root_ / "callcontrol.ctl").string();
        pic_control_ = (root_ / "controller.ctl").string();
        Configure();
        mark_ = harness_log_mark();
        std::vector<std::string> pic = {CONTROLLER_BIN, "--root", root_.string(), "--control",
                                        pic_control_, "--log", (root_ / "controller.log").string()};
        pic.insert(pic.end(), pic_args_.begin(), pic_args_.end());
        controller_ = harness_spawn(pic);
        ASSERT_GT(controller_, 0);
        std::vector<std::string> cc = {CALLCONTROL_BIN, "--control", cc_control_, "--log",
                                       (root_ / "callcontrol.log").string()};
        cc.insert(cc.end(), cc_args_.begin(), cc_args_.end());
        callcontrol_ = harness_spawn(cc);
        ASSERT_GT(callcontrol_, 0);
        for (int i = 0; i < 500 && (access(pic_control_.c_str(), F_OK) != 0 ||
                                    access(cc_control_.c_str(), F_OK) != 0);
             i++)
            usleep(10000);
        ASSERT_EQ(0, access(pic_control_.c_str(), F_OK)) << "controller stand-in did not start";
        ASSERT_EQ(0, access(cc_control_.c_str(), F_OK)) << "call-control stand-in did not start";
        ASSERT_EQ(0, wca_daemon_start(&daemon_, WCA_PROGRAM, 20));
        if (open_client_) {
            ASSERT_EQ(0, wca_client_open(&client_, attach_client_));
            client_open_ = true;
        }
        // The phone's ready message starts the relay thread (thread 6).
        ASSERT_TRUE(harness_wait_log("creating thread 6$", 30, mark_)) << "the phone is not ready";
    }

    void TearDown() override
    {
        if (client_open_)
            wca_client_close(&client_);
        client_open_ = false;
        if (daemon_.pid > 0)
            wca_daemon_stop(&daemon_);
        if (callcontrol_ > 0)
            harness_stop(callcontrol_, SIGTERM, 5);
        if (controller_ > 0)
            harness_stop(controller_, SIGTERM, 5);
    }

    // Puts one setting into a key file before the daemon starts (call it from Configure): the
    // settings given so far are written as "[group]" sections of "key=value" lines; every
    // other setting keeps its default. `file` is relative to the root (wca.conf holds keys 1
    // to 82, smtp.conf the mail settings).
    void set_setting(const std::string &group, const std::string &key, const std::string &value,
                     const std::string &file = "WendroCA/opt/wca.conf")
    {
        settings_[file][group][key] = value;
        std::string text;
        for (const auto &[g, keys] : settings_[file]) {
            text += "[" + g + "]\n";
            for (const auto &[k, v] : keys)
                text += k + "=" + v + "\n";
        }
        test_write_file(root_ / file, text);
    }

    // One control command to the call-control stand-in; its answer.
    std::string cc(const std::vector<std::string> &args) { return callcontrol_ctl(cc_control_, args); }
    // Waits at most ms until COUNT commands containing text reached the call-control stand-in.
    bool cc_wait(const std::string &text, int count, int ms)
    {
        return callcontrol_ok(cc({"wait", std::to_string(ms), std::to_string(count), text}));
    }
    // One control command to the controller stand-in; its answer.
    std::string pic(const std::vector<std::string> &args) { return sim_ctl(CONTROLLER_BIN, pic_control_, args); }
    // Waits at most `seconds` until the controller has received a command line whose hex form
    // begins with `prefix` (e.g. "c3 01 00 03 45").
    bool pic_received(const std::string &prefix, double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 40) + 1; i++) {
            if (pic_count(prefix) > 0)
                return true;
            usleep(25000);
        }
        return false;
    }
    // How many command lines received so far begin with `prefix`.
    int pic_count(const std::string &prefix)
    {
        std::string lines = "\n" + pic({"received"});
        int n = 0;
        for (size_t at = lines.find("\n" + prefix); at != std::string::npos;
             at = lines.find("\n" + prefix, at + 1))
            n++;
        return n;
    }
    // Waits until the phone has left the not-registered state: the registration tone
    // (c3 01 00 01 45) after the stand-in's greeting.
    bool wait_registered(double seconds = 15) { return pic_received("c3 01 00 01 45", seconds); }

    std::filesystem::path root_;
    std::string cc_control_, pic_control_;
    std::vector<std::string> cc_args_, pic_args_;  // extra stand-in options (Configure)
    bool open_client_ = true;                       // a console client in client_
    bool attach_client_ = false;                    // attached: it sees broadcasts
    pid_t controller_ = -1, callcontrol_ = -1;
    wca_daemon_t daemon_ = {-1};
    wca_client_t client_ = {};
    bool client_open_ = false;
    size_t mark_ = 0;

private:
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> settings_;
};
