// The LED thread inside the running daemon, in the namespace harness: the brightness files are
// FIFOs under the root, opened for reading before the daemon starts, so every "255" and "0" the
// thread writes is seen in order. MSG_LED records go in through the router.
#include "harness.h"
#include "led.h"
#include "wca_client.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One LED's FIFO and the writes read from it so far ("255" as 1, "0" as 0).
struct led_fifo_t {
    int fd = -1;
    std::string pending;
    std::vector<int> writes;

    void drain()
    {
        char buffer[256];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            pending.append(buffer, static_cast<size_t>(n));
        // "255" and "0" never share a first character, so the stream splits without marks.
        for (;;) {
            if (pending.compare(0, 3, "255") == 0) {
                writes.push_back(1);
                pending.erase(0, 3);
            } else if (!pending.empty() && pending[0] == '0') {
                writes.push_back(0);
                pending.erase(0, 1);
            } else {
                break;
            }
        }
    }
};

class LedDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = harness_device_root();
        ASSERT_FALSE(root.empty()) << "runs inside tests/harness/ns-run";
        for (int i = 0; i < 2; i++) {
            fs::path dir = root / "sys/class/leds" / (i == 0 ? "green" : "orange");
            fs::create_directories(dir);
            std::string path = (dir / "brightness").string();
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            led[i].fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(led[i].fd, 0);
        }
    }

    void TearDown() override
    {
        if (daemon.pid > 0)
            wca_daemon_stop(&daemon);
        for (led_fifo_t &f : led)
            if (f.fd >= 0)
                close(f.fd);
    }

    // Reads both FIFOs until orange has `more` further writes; false after `seconds`.
    bool wait_orange(size_t more, double seconds)
    {
        size_t want = led[LED_ORANGE].writes.size() + more;
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (led_fifo_t &f : led)
                f.drain();
            if (led[LED_ORANGE].writes.size() >= want)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    void send_led(uint8_t flags, uint8_t green, uint8_t orange)
    {
        wca_client_t client;
        ASSERT_EQ(wca_client_open(&client, false), 0);
        led_command_t c{flags, green, orange};
        EXPECT_EQ(wca_client_send(&client, QUEUE_PHONE, QUEUE_LED, MSG_LED, &c, sizeof c, 5), 0);
        wca_client_close(&client);
    }

    fs::path root;
    led_fifo_t led[2];
    wca_daemon_t daemon{};
};

TEST_F(LedDaemon, TheLedsAlternateUntilARecordDarkensGreen)
{
    size_t mark = harness_log_mark();
    ASSERT_EQ(wca_daemon_start(&daemon, WCA_PROGRAM), 0);
    EXPECT_TRUE(harness_log_matching("Failed to open (green|orange) led", mark).empty());

    // At start the two alternate: each LED is lit and darkened again and again, never lit
    // together (orange's first write is its darkening, green's its darkening one step later).
    ASSERT_TRUE(wait_orange(6, 30)) << "orange does not blink";
    ASSERT_GE(led[LED_GREEN].writes.size(), 2u) << "green does not blink";
    for (const led_fifo_t &f : led)
        for (size_t i = 0; i < f.writes.size(); i++)
            EXPECT_EQ(f.writes[i], i % 2 == 0 ? 0 : 1) << "write " << i;

    // Green's pattern off: green goes dark and stays dark while orange goes on blinking.
    send_led(LED_FLAG_GREEN, 0x00, 0xFF);
    ASSERT_TRUE(wait_orange(8, 30)) << "orange stopped with green's record";
    size_t green_writes = led[LED_GREEN].writes.size();
    ASSERT_GE(green_writes, 1u);
    EXPECT_EQ(led[LED_GREEN].writes.back(), 0);
    ASSERT_TRUE(wait_orange(4, 30));
    EXPECT_EQ(led[LED_GREEN].writes.size(), green_writes);
}

} // namespace
