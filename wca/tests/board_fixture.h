// Test fixture for the whole door station in the namespace harness (board.h): SetUp puts the
// device tree under the root, runs Configure, starts both stand-ins and the daemon, opens a
// console client and returns once the phone thread has reported ready.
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
// Build such a test with wca_board_test (wca/CMakeLists.txt).
#pragma once

#include "board.h"

#include <gtest/gtest.h>

class BoardFixture : public ::testing::Test {
protected:
    // Runs after the device tree is in place and before anything starts: write settings
    // (set_setting), marker files or stand-in options (cc_args_, pic_args_) here.
    virtual void Configure() {}

    void SetUp() override
    {
        std::string failed = board_.install();
        ASSERT_EQ("", failed);
        root_ = board_.root;
        cc_control_ = board_.cc_control;
        pic_control_ = board_.pic_control;
        Configure();
        if (HasFatalFailure())
            return;
        board_.cc_args = cc_args_;
        board_.pic_args = pic_args_;
        mark_ = harness_log_mark();
        failed = board_.start(mark_);
        controller_ = board_.controller;
        callcontrol_ = board_.callcontrol;
        ASSERT_EQ("", failed);
        if (open_client_) {
            ASSERT_EQ(0, wca_client_open(&client_, attach_client_));
            client_open_ = true;
        }
    }

    void TearDown() override
    {
        if (client_open_)
            wca_client_close(&client_);
        client_open_ = false;
        board_.stop();
    }

    void set_setting(const std::string &group, const std::string &key, const std::string &value,
                     const std::string &file = "WendroCA/opt/wca.conf")
    {
        board_.set_setting(group, key, value, file);
    }
    std::string cc(const std::vector<std::string> &args) { return board_.cc(args); }
    bool cc_wait(const std::string &text, int count, int ms) { return board_.cc_wait(text, count, ms); }
    std::string pic(const std::vector<std::string> &args) { return board_.pic(args); }
    int pic_count(const std::string &prefix) { return board_.pic_count(prefix); }
    bool pic_received(const std::string &prefix, double seconds) { return board_.pic_received(prefix, seconds); }
    bool wait_registered(double seconds = 15) { return board_.wait_registered(seconds); }

    board_t board_;
    std::filesystem::path root_;
    std::string cc_control_, pic_control_;
    std::vector<std::string> cc_args_, pic_args_;  // extra stand-in options (Configure)
    bool open_client_ = true;                       // a console client in client_
    bool attach_client_ = false;                    // attached: it sees broadcasts
    pid_t controller_ = -1, callcontrol_ = -1;
    wca_client_t client_ = {};
    bool client_open_ = false;
    size_t mark_ = 0;
};
