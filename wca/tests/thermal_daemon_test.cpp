// The thermal thread inside the running daemon, in the namespace harness: it starts once stream
// control is ready (the stand-in camera bus answers "busy"), reads its settings through the
// configuration thread (a 1 s interval from the key file) and checks the zone file under the
// root, which the test replaces by rename. Each change of level reaches the MIB stand-in's call
// log as a set of 254.43.6.4 and stream control as a level it takes.
#include "harness.h"
#include "test_files.h"
#include "wca_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

class ThermalDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = harness_device_root();
        ASSERT_FALSE(root.empty()) << "runs inside tests/harness/ns-run";
        for (const char *dir : {"WendroCA", "sys", "dev"})
            fs::copy(fs::path(WENDRO_DEVICE_FIXTURE) / dir, root / dir,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        test_write_file(root / "dev/i2c-2", "busy\n");
        fs::create_directories(root / "usr/bin");
        fs::copy_file(MIBCLIENT_STAND_IN, root / "usr/bin/mibclient",
                      fs::copy_options::overwrite_existing);
        fs::permissions(root / "usr/bin/mibclient", fs::perms(0755));
        test_write_file(root / "WendroCA/opt/wca.conf",
                        "[thermal]\ncheck_interval=1\nthreshold_limits=80,85\nhystersis_temp=5\n");
        zone = root / "sys/devices/virtual/thermal/thermal_zone0/temp";
        reading("45000\n");
    }
    void TearDown() override
    {
        if (daemon.pid > 0)
            wca_daemon_stop(&daemon);
    }
    // Replaces the zone file as a whole, so a check never reads half a value.
    void reading(const std::string &text)
    {
        fs::path next = zone.string() + ".next";
        test_write_file(next, text);
        fs::rename(next, zone);
    }
    // Waits at most `seconds` for the MIB stand-in's call log to hold line.
    bool wait_mib(const std::string &line, double seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::string log = "\n" + test_read_file(root / "var/lib/mibclient/calls.log");
            if (log.find("\n" + line + "\n") != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    fs::path root, zone;
    wca_daemon_t daemon{};
};

TEST_F(ThermalDaemon, LevelChangesReachStreamControlAndTheMibAgent)
{
    size_t mark = harness_log_mark();
    ASSERT_EQ(wca_daemon_start(&daemon, WCA_PROGRAM), 0);

    // The first check publishes level 0 with an empty status text.
    ASSERT_TRUE(harness_wait_log("Thermal state changing to 0 from 0$", 60, mark));
    EXPECT_TRUE(wait_mib("set\t254.43.6.4\t", 30));

    // Above the last of two thresholds: level 5 at once.
    reading("86000\n");
    ASSERT_TRUE(harness_wait_log("Thermal state changing to 5 from 0$", 30, mark));
    EXPECT_TRUE(harness_wait_log("Dangerous temperature reached, video streaming will not be "
                                 "available until temperature is reduced to safe levels$",
                                 10, mark));
    EXPECT_TRUE(wait_mib("set\t254.43.6.4\tTemperature 86 exceeded, video is unavailable", 30));

    // Left at 85 - 5, straight down to 0.
    reading("80000\n");
    ASSERT_TRUE(harness_wait_log("Thermal state changing to 0 from 5$", 30, mark));
    EXPECT_TRUE(harness_log_matching("Thermal state changing to [1-4] ", mark).empty());
    // Stream control took every level.
    EXPECT_TRUE(harness_log_matching("dropping thermal level", mark).empty());
    EXPECT_TRUE(harness_log_matching("Failed to send thermal state change", mark).empty());
}

} // namespace
