// The configuration thread inside the running daemon, in the namespace harness: the key files
// it creates from the device's hardware description, the start modes, and reads by key number
// through the router. Replies are read on queue 16, which no thread reads, by sending the
// requests with 16 as their source.
#include "callcontrol_ctl.h"
#include "config.h"
#include "harness.h"
#include "message.h"
#include "test_files.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mqueue.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char READY_PATTERN[] = "creating thread 1$"; // the timer thread starts on "config"

class ConfigDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = harness_device_root();
        ASSERT_FALSE(root.empty()) << "runs inside tests/harness/ns-run";
        std::error_code ignored;
        fs::remove_all(root / "WendroCA/opt", ignored);
        fs::remove_all(root / "WendroCA/etc", ignored);
        fs::remove(root / "tmp/virtual_mib.conf", ignored);
        fs::remove_all(root / "var/run/UPGRADE_MODE", ignored);
        fs::create_directories(root / "WendroCA/opt");
        fs::create_directories(root / "WendroCA/etc");
        fs::copy(WENDRO_DEVICE_FIXTURE "/WendroCA", root / "WendroCA",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(WENDRO_DEVICE_FIXTURE "/sys", root / "sys",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // No camera in these runs: the stream side stays out.
        test_write_file(root / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED", "");
    }

    void TearDown() override
    {
        if (router != static_cast<mqd_t>(-1))
            mq_close(router);
        if (replies != static_cast<mqd_t>(-1))
            mq_close(replies);
        if (daemon > 0)
            harness_stop(daemon, SIGTERM, 5);
        if (service > 0)
            harness_stop(service, SIGTERM, 5);
    }

    // Starts the call-control service stand-in on its usual port, with its control socket.
    void start_service()
    {
        control = (root / "callcontrol.ctl").string();
        std::error_code ignored;
        fs::remove(control, ignored);
        service = harness_spawn({CALLCONTROL_BIN, "--control", control, "--greet", "off"});
        ASSERT_GT(service, 0);
        for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(control.c_str(), F_OK), 0) << "the call-control stand-in did not start";
    }

    void install_mibclient()
    {
        fs::create_directories(root / "usr/bin");
        fs::copy_file(MIBCLIENT_STAND_IN, root / "usr/bin/mibclient",
                      fs::copy_options::overwrite_existing);
        fs::remove_all(root / "var/lib/mibclient");
    }

    // Starts the daemon and waits for the configuration thread's ready message.
    void start()
    {
        mark = harness_log_mark();
        daemon = harness_spawn({WCA_PROGRAM}, root.c_str());
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(harness_wait_log(READY_PATTERN, 10, mark)) << "no ready message from config";
        router = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
        replies = mq_open("/wca_mq16", O_RDONLY | O_NONBLOCK);
        ASSERT_NE(router, static_cast<mqd_t>(-1));
        ASSERT_NE(replies, static_cast<mqd_t>(-1));
    }

    // Sends one read by key number with queue 16 as its source.
    void ask(const std::string &keys)
    {
        ASSERT_EQ(message_send_buffer(router, 12, QUEUE_SPARE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS,
                                      keys.data(), static_cast<uint32_t>(keys.size())),
                  0);
    }

    // The data of the next reply, or "<none>" after two seconds.
    std::string reply()
    {
        message_t record;
        if (message_timedreceive(replies, &record, 2000) != 0)
            return "<none>";
        EXPECT_EQ(record.id, MSG_CONFIG_VALUE);
        EXPECT_EQ(record.src, QUEUE_CONFIG);
        return std::string(record.data, record.len);
    }

    std::string file(const char *device_file) { return test_read_file(root / (device_file + 1)); }

    bool has_line(const std::string &text, const std::string &line)
    {
        return text.find("\n" + line + "\n") != std::string::npos ||
               text.rfind(line + "\n", 0) == 0;
    }

    fs::path root;
    pid_t daemon = -1;
    pid_t service = -1;
    std::string control;
    size_t mark = 0;
    mqd_t router = static_cast<mqd_t>(-1);
    mqd_t replies = static_cast<mqd_t>(-1);
};

} // namespace

TEST_F(ConfigDaemonTest, EmptyOptGetsEveryFileWithHardwareDefaults)
{
    start();
    for (const conf_param_t &row : conf_params) {
        SCOPED_TRACE(row.name);
        std::string text = file(row.filename);
        EXPECT_EQ(text.rfind(std::string("# @@") + row.filename +
                                 "@@\n# Wendro Electronics configuration file\n",
                             0),
                  0u);
        struct stat st;
        ASSERT_EQ(stat((root / (row.filename + 1)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    std::string wca = file("/WendroCA/opt/wca.conf");
    EXPECT_TRUE(has_line(wca, "spk_volume=12"));
    EXPECT_TRUE(has_line(wca, "mic_volume=7"));
    EXPECT_TRUE(has_line(wca, "uuid=57656e64-726f-1051-3730-02574400107a"));
    EXPECT_TRUE(has_line(wca, "access_code=508293"));
    std::string options = file("/WendroCA/opt/options.conf");
    EXPECT_TRUE(has_line(options, "model=Q-71"));
    EXPECT_TRUE(has_line(options, "led_brightness=75"));
    EXPECT_TRUE(has_line(options, "firmware=1.1"));
    EXPECT_TRUE(has_line(options, "hardware_has_no_camera=true"));
    EXPECT_TRUE(has_line(options, "hardware_has_keypad=true"));
    EXPECT_EQ(file("/tmp/virtual_mib.conf").find('='), std::string::npos);
    // Secrets are written to the files but never to the log.
    EXPECT_FALSE(harness_log_matching("using default value for phone.access_code=\\*\\*\\*\\*$",
                                      mark)
                     .empty());
    EXPECT_TRUE(harness_log_matching("508293|tarpon|plume!", mark).empty());
}

TEST_F(ConfigDaemonTest, ReadsByKeyNumber)
{
    start();
    ask("\x07"); // phone.loud_ring, "false": the key byte alone
    EXPECT_EQ(reply(), "\x07");
    ask("\x08"); // phone.auto_answer, "true": the key byte and 1
    EXPECT_EQ(reply(), "\x08\x01");
    ask("\x0e\x0c"); // two keys, answered in order
    EXPECT_EQ(reply(), "\x0erex");
    EXPECT_EQ(reply(), "\x0c" "12");
    // A setting held on the call-control service has no stored value: the request ends
    // without an answer, and the next request is served.
    size_t before = harness_log_mark();
    ask("\x6d\x0e");
    ASSERT_TRUE(harness_wait_log("failed to get value for virtual_mib:system_network\\.lan_ip_"
                                 "address_type$",
                                 5, before));
    ask("\x02");
    EXPECT_EQ(reply(), "\x02" "180");
}

TEST_F(ConfigDaemonTest, FirstBootResetsToDefaults)
{
    test_write_file(root / "WendroCA/opt/wca.conf", "[phone]\ncall_time=90\n");
    test_write_file(root / "WendroCA/opt/onvif/.profiles/profile_0", "x");
    test_write_file(root / "WendroCA/opt/.FIRST_BOOT", "");
    install_mibclient();
    start();
    EXPECT_FALSE(harness_log_matching("Factory Reset Detected, clearing configuration$", mark)
                     .empty());
    EXPECT_FALSE(fs::exists(root / "WendroCA/opt/.FIRST_BOOT"));
    EXPECT_FALSE(fs::exists(root / "WendroCA/opt/onvif/.profiles"));
    EXPECT_TRUE(has_line(file("/WendroCA/opt/wca.conf"), "call_time=180"));
    // The default SIP registrar, then the default SIP user, reached the MIB agent (the start
    // sequence runs the tool before the ready message).
    EXPECT_EQ(test_read_file(root / "var/lib/mibclient/calls.log"),
              "set\t254.19.4.1.2\t127.0.0.1\nset\t254.19.3.1.2\twendro\n");
}

TEST_F(ConfigDaemonTest, FirstBootCommandsReachTheCallControlService)
{
    test_write_file(root / "WendroCA/opt/.FIRST_BOOT", "");
    install_mibclient();
    start_service();
    start();
    // The commands wait in queue 1 until the call-control link has logged in.
    ASSERT_TRUE(callcontrol_ok(callcontrol_ctl(control, {"wait", "20000", "2", "ME=1"})))
        << callcontrol_ctl(control, {"log"});
    std::string log = callcontrol_ctl(control, {"log"});
    // The model and the MAC address of the hardware description, each followed by the save
    // of the service's environment, in this order.
    std::vector<std::string> commands;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t space = line.find(' ', line.find(' ') + 1);
        if (space == std::string::npos)
            continue;
        std::string bytes = line.substr(space + 1);
        if (bytes.rfind("MN", 0) == 0 || bytes.rfind("WM", 0) == 0 || bytes.rfind("ME", 0) == 0)
            commands.push_back(bytes);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"MN=Q-71", "ME=1", "WM0=025744001070", "ME=1"}))
        << log;
    // The service took both values.
    EXPECT_EQ(callcontrol_ctl(control, {"key", "MN"}), "OK Q-71\n");
    EXPECT_EQ(callcontrol_ctl(control, {"key", "WM0"}), "OK 025744001070\n");
}

struct upgrade_case {
    const char *code;      // the boot environment's MIB-UPGRADE
    const char *call_time; // phone.call_time after the start (the file held 90)
};

class ConfigDaemonUpgradeTest : public ConfigDaemonTest,
                                public ::testing::WithParamInterface<upgrade_case> {};

TEST_P(ConfigDaemonUpgradeTest, UpgradeStartReadsTheBootEnvironment)
{
    test_write_file(root / "WendroCA/opt/wca.conf", "[phone]\ncall_time=90\n");
    test_write_file(root / "var/run/UPGRADE_MODE", "");
    fs::create_directories(root / "sbin");
    fs::copy_file(PRINTBENV_STAND_IN, root / "sbin/printbenv",
                  fs::copy_options::overwrite_existing);
    test_write_file(root / "var/lib/printbenv/env", std::string("MIB-UPGRADE=") + GetParam().code + "\n");
    start();
    EXPECT_TRUE(has_line(file("/WendroCA/opt/wca.conf"),
                         std::string("call_time=") + GetParam().call_time));
}

INSTANTIATE_TEST_SUITE_P(Codes, ConfigDaemonUpgradeTest,
                         ::testing::Values(upgrade_case{"8747233", "90"},
                                           upgrade_case{"3332858", "180"},
                                           upgrade_case{"0", "90"}));

TEST_F(ConfigDaemonTest, RestoredMarkerIsClearedTenSecondsAfterAnUpgradeStart)
{
    test_write_file(root / "WendroCA/opt/.wendro_restored", "");
    test_write_file(root / "var/run/UPGRADE_MODE", "");
    start();
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(fs::exists(root / "WendroCA/opt/.wendro_restored"));
    ASSERT_TRUE(harness_wait_log("Clearing restore code$", 15, mark));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    // The line comes just before the removal.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fs::exists(root / "WendroCA/opt/.wendro_restored") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(root / "WendroCA/opt/.wendro_restored"));
}

TEST_F(ConfigDaemonTest, UpdatedControllerFirmwareIsChecked)
{
    test_write_file(root / "WendroCA/etc/update_pic", "");
    start();
    EXPECT_FALSE(harness_log_matching("Firmware has been Updated, checking PIC$", mark).empty());
    EXPECT_FALSE(fs::exists(root / "WendroCA/etc/update_pic"));
}

TEST_F(ConfigDaemonTest, UnparsableFileIsLeftAsideAndDefaultsServed)
{
    const std::string broken = "[phone]\ncall_time=90\nnot a key file line\n";
    test_write_file(root / "WendroCA/opt/wca.conf", broken);
    start();
    EXPECT_EQ(test_read_file(root / "WendroCA/opt/wca.conf.bad"), broken);
    EXPECT_FALSE(harness_log_matching("moved unreadable .*/WendroCA/opt/wca\\.conf to", mark).empty());
    ask("\x02");
    EXPECT_EQ(reply(), "\x02" "180");
    EXPECT_TRUE(has_line(file("/WendroCA/opt/wca.conf"), "call_time=180"));
}
