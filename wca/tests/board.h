// The whole door station in the namespace harness, without a test framework (tests use it
// through board_fixture.h, benchmarks directly): the device fixture and the mibclient stand-in
// under the root, the call-control stand-in (TCP 107) and the controller stand-in (on
// dev/ttymxc2) with their control sockets and command logs, then the daemon, ready once the
// phone thread has reported ready (the daemon then starts the touch-tone and relay threads).
//
// Files under the root: callcontrol.ctl, callcontrol.log, controller.ctl, controller.log.
// Needs the compile definitions WCA_PROGRAM, CALLCONTROL_BIN, CONTROLLER_BIN, MIBCLIENT_STAND_IN
// and WENDRO_DEVICE_FIXTURE (wca/CMakeLists.txt: wca_board_test) and the wca_client library.
#pragma once

#include "callcontrol_ctl.h"
#include "harness.h"
#include "sim_ctl.h"
#include "test_files.h"
#include "wca_client.h"

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

struct board_t {
    std::filesystem::path root;
    std::string cc_control, pic_control;
    std::vector<std::string> cc_args, pic_args;  // extra stand-in options
    pid_t controller = -1, callcontrol = -1;
    wca_daemon_t daemon = {-1};

    // Puts a fresh device tree under the root (harness_device_root()): what an earlier board
    // of the same run left there (key files, stand-in logs) is removed first. "" or what
    // failed.
    std::string install()
    {
        namespace fs = std::filesystem;
        root = harness_device_root();
        if (root.empty())
            return "runs inside tests/harness/ns-run";
        std::error_code ignored;
        fs::remove_all(root / "WendroCA", ignored);
        for (const char *dir : {"WendroCA/bin", "WendroCA/etc", "WendroCA/opt"})
            fs::create_directories(root / dir, ignored);
        for (const char *file : {"callcontrol.log", "controller.log", "tmp/virtual_mib.conf"})
            fs::remove(root / file, ignored);
        test_install_board(root, WENDRO_DEVICE_FIXTURE, MIBCLIENT_STAND_IN);
        cc_control = (root / "callcontrol.ctl").string();
        pic_control = (root / "controller.ctl").string();
        return "";
    }

    // Puts one setting into a key file before the start: the settings given so far are
    // written as "[group]" sections of "key=value" lines; every other setting keeps its
    // default. `file` is relative to the root (wca.conf holds keys 1 to 82, smtp.conf the mail
    // settings).
    void set_setting(const std::string &group, const std::string &key, const std::string &value,
                     const std::string &file = "WendroCA/opt/wca.conf")
    {
        settings[file][group][key] = value;
        std::string text;
        for (const auto &[g, keys] : settings[file]) {
            text += "[" + g + "]\n";
            for (const auto &[k, v] : keys)
                text += k + "=" + v + "\n";
        }
        test_write_file(root / file, text);
    }

    // Starts both stand-ins and the daemon and waits for the phone's ready (log lines past
    // `mark`). "" or what failed.
    std::string start(size_t mark)
    {
        std::vector<std::string> p = {CONTROLLER_BIN, "--root", root.string(), "--control",
                                      pic_control, "--log", (root / "controller.log").string()};
        p.insert(p.end(), pic_args.begin(), pic_args.end());
        controller = harness_spawn(p);
        std::vector<std::string> c = {CALLCONTROL_BIN, "--control", cc_control, "--log",
                                      (root / "callcontrol.log").string()};
        c.insert(c.end(), cc_args.begin(), cc_args.end());
        callcontrol = harness_spawn(c);
        if (controller <= 0 || callcontrol <= 0)
            return "a stand-in could not be started";
        for (int i = 0; i < 500 && (access(pic_control.c_str(), F_OK) != 0 ||
                                    access(cc_control.c_str(), F_OK) != 0);
             i++)
            usleep(10000);
        if (access(pic_control.c_str(), F_OK) != 0)
            return "controller stand-in did not start";
        if (access(cc_control.c_str(), F_OK) != 0)
            return "call-control stand-in did not start";
        if (wca_daemon_start(&daemon, WCA_PROGRAM, 20) != 0)
            return "the daemon did not start";
        // The phone's ready message starts the relay thread (thread 6).
        if (!harness_wait_log("creating thread 6$", 30, mark))
            return "the phone is not ready";
        return "";
    }

    void stop()
    {
        if (daemon.pid > 0)
            wca_daemon_stop(&daemon);
        daemon.pid = -1;
        if (callcontrol > 0)
            harness_stop(callcontrol, SIGTERM, 5);
        if (controller > 0)
            harness_stop(controller, SIGTERM, 5);
        callcontrol = controller = -1;
    }

    // One control command to the call-control stand-in; its answer.
    std::string cc(const std::vector<std::string> &args) { return callcontrol_ctl(cc_control, args); }
    // Waits at most ms until COUNT commands containing text reached the call-control stand-in.
    bool cc_wait(const std::string &text, int count, int ms)
    {
        return callcontrol_ok(cc({"wait", std::to_string(ms), std::to_string(count), text}));
    }
    // One control command to the controller stand-in; its answer.
    std::string pic(const std::vector<std::string> &args) { return sim_ctl(CONTROLLER_BIN, pic_control, args); }
    // How many command lines the controller received so far begin with `prefix` (hex form,
    // e.g. "c3 01 00 03 45").
    int pic_count(const std::string &prefix)
    {
        std::string lines = "\n" + pic({"received"});
        int n = 0;
        for (size_t at = lines.find("\n" + prefix); at != std::string::npos;
             at = lines.find("\n" + prefix, at + 1))
            n++;
        return n;
    }
    // Waits at most `seconds` until a received command line begins with `prefix`.
    bool pic_received(const std::string &prefix, double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 40) + 1; i++) {
            if (pic_count(prefix) > 0)
                return true;
            usleep(25000);
        }
        return false;
    }
    // Waits until the phone has left the not-registered state: the registration tone
    // (c3 01 00 01 45) after the stand-in's greeting, and the "DT" that ends it. Until that
    // "DT" is out, a button pressed next would start a dial tone that it seems to end.
    bool wait_registered(double seconds = 15)
    {
        if (!pic_received("c3 01 00 01 45", seconds))
            return false;
        for (int i = 0; i < static_cast<int>(seconds * 40) + 1; i++) {
            if (pic({"pending"}) == "OK 0\n")
                return true;
            usleep(25000);
        }
        return false;
    }

    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> settings;
};
