// The door relay inside the running daemon, in the namespace harness with a default route
// through the loopback (discovery broadcasts to 255.255.255.255 loop back to the stand-ins):
// the controller stand-in reads the local contact, two networked relay controllers (Digest on
// 127.0.0.2, Basic on 127.0.0.3) log what they are switched to. Phone events are injected with
// the test client as the phone would send them (source 5, destination 9).
#include "board_fixture.h"
#include "message.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char MAC_A[] = "00-1A-2B-3C-4D-5E";  // Digest, 127.0.0.2
const char MAC_B[] = "00-1A-2B-3C-4D-5F";  // Basic, 127.0.0.3

int count_lines(const fs::path &path, const std::string &line)
{
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);)
        n += l == line;
    return n;
}

bool wait_lines(const fs::path &path, const std::string &line, int count, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (count_lines(path, line) < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class RelayDaemon : public BoardFixture {
protected:
    // The settings of the run: strike time 5 s, the networked relay found by B's MAC although
    // A's address is configured.
    virtual void Settings()
    {
        set_setting("relay_one", "relay_mode", "1");
        set_setting("relay_one", "door_strike_time", "5");
        set_setting("network_relay", "enabled", "true");
        set_setting("network_relay", "mac_address", MAC_B);
        set_setting("network_relay", "ip_address", "127.0.0.2");
        set_setting("network_relay", "username", "door");
        set_setting("network_relay", "password", "relay-pass");
        set_setting("network_relay", "mirror_index", "1");
    }

    void Configure() override
    {
        Settings();
        start_relayctl("127.0.0.2", "door-a", MAC_A, "digest");
        start_relayctl("127.0.0.3", "door-b", MAC_B, "basic");
        for (const char *a : {"127.0.0.2", "127.0.0.3"}) {
            for (int i = 0; i < 500 && !relayctl_ready(a); i++)
                usleep(10000);
            ASSERT_TRUE(relayctl_ready(a)) << "relayctl on " << a << " did not start";
        }
    }

    void TearDown() override
    {
        BoardFixture::TearDown();
        for (pid_t pid : relayctl_)
            if (pid > 0)
                harness_stop(pid, SIGTERM, 5);
    }

    void start_relayctl(const std::string &address, const std::string &name, const char *mac,
                        const char *auth)
    {
        relayctl_.push_back(harness_spawn({RELAYCTL_BIN, "--address", address, "--http-port", "8080",
                                       "--name", name, "--mac", mac, "--auth", auth, "--user",
                                       "door", "--password", "relay-pass", "--log",
                                       log_of(address).string()}));
    }

    bool relayctl_ready(const std::string &address)
    {
        std::ifstream in(log_of(address));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("ready", 0) == 0)
                return true;
        return false;
    }

    fs::path log_of(const std::string &address) const { return root_ / ("relayctl-" + address + ".log"); }

    void phone_event(std::string bytes)
    {
        ASSERT_EQ(0, wca_client_send(&client_, QUEUE_PHONE, QUEUE_RELAY, MSG_PHONE_EVENT,
                                     bytes.data(), bytes.size(), 13));
    }

    std::string contact() { return pic({"relay"}); }

    // Waits until the controller stand-in's contact reads `prefix` ("OK on", "OK timed").
    bool wait_contact(const std::string &prefix, double seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (contact().rfind(prefix, 0) != 0) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The settings are read again at a settings update; the first switch after it may still
    // find the previous networked relay settings (the relay mode is answered before the
    // networked relay's chain), so the on code is repeated until the mirror shows it.
    bool switch_on_mirrored(const fs::path &log)
    {
        wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_RELAY, MSG_UPDATE_SETTINGS, nullptr, 0, 13);
        if (!wca_client_wait(&client_, {.src = QUEUE_RELAY, .id = MSG_UPDATE_SETTINGS}, 10))
            return false;
        int before = count_lines(log, "relay 1 on");
        for (int attempt = 0; attempt < 5; attempt++) {
            phone_event(std::string("\x0f\x02", 2));
            if (wait_lines(log, "relay 1 on", before + 1, 4))
                return true;
        }
        return false;
    }

    std::vector<pid_t> relayctl_;
};

TEST_F(RelayDaemon, CodesSwitchTheContactAndTheControllerChosenByMac)
{
    const fs::path a = log_of("127.0.0.2"), b = log_of("127.0.0.3");
    // The "S" at start is the relay thread's own; the contact is untouched until a code.
    ASSERT_TRUE(switch_on_mirrored(b)) << "B never switched on";
    EXPECT_TRUE(wait_contact("OK on", 5)) << contact();
    EXPECT_EQ(count_lines(a, "relay 1 on"), 0) << "A has the configured address, B the MAC";

    phone_event(std::string("\x0f\x03", 2));
    EXPECT_TRUE(wait_lines(b, "relay 1 off", 1, 10));
    EXPECT_TRUE(wait_contact("OK off", 5)) << contact();

    // The strike: 5 s = 10 half-seconds locally, 5 s on the mirror, then off on both.
    phone_event(std::string("\x0f\x01", 2));
    EXPECT_TRUE(wait_contact("OK timed", 5)) << contact();
    EXPECT_TRUE(wait_lines(b, "relay 1 time 5", 1, 10));
    EXPECT_TRUE(wait_contact("OK off", 10)) << contact();
    EXPECT_TRUE(wait_lines(b, "relay 1 off (time over)", 1, 10));
    // The speaker comes back after the strike's buzz, once the strike's timer has run out.
    EXPECT_EQ(pic_count("a1 03 0a 0d"), 1);
    EXPECT_TRUE(pic_received("a9 04 0d", 5)) << pic({"received"});
    EXPECT_EQ(count_lines(a, "relay 1 on") + count_lines(a, "relay 1 time 5"), 0);
    // No password reaches the log.
    EXPECT_TRUE(harness_log_matching("relay-pass", mark_).empty());
}

TEST_F(RelayDaemon, EmptyMacSelectsByAddress)
{
    const fs::path a = log_of("127.0.0.2"), b = log_of("127.0.0.3");
    ASSERT_TRUE(switch_on_mirrored(b));
    // Clearing the MAC: the configured address (A, Digest) is taken from now on.
    ASSERT_EQ(0, wca_client_send_text(&client_, QUEUE_CONSOLE, QUEUE_CONFIG, MSG_CONFIG_SET,
                                      "network_relay.mac_address=", 12));
    ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_CONFIG}, 10));
    ASSERT_TRUE(switch_on_mirrored(a)) << "A never switched on";
    EXPECT_TRUE(harness_log_matching("relay-pass", mark_).empty());
}

TEST_F(RelayDaemon, DiscoveryForTheBridgeListsBoth)
{
    // Wait for the SOAP bridge's queue before asking.
    ASSERT_TRUE(harness_wait_log("creating thread 9$", 30, mark_));
    std::string out;
    for (int attempt = 0; attempt < 20 && out.find("2,") != 0; attempt++) {
        out = sim_program_output({SOAP_REQUEST_BIN, "network_relay_thread.discover"});
        if (out.find("2,") != 0)
            std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(out.find("2,"), 0u) << out;
    EXPECT_NE(out.find(std::string("door-a:") + MAC_A + ":127.0.0.2"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("door-b:") + MAC_B + ":127.0.0.3"), std::string::npos) << out;
}

// Without a networked relay, the exit button opens the strike.
class RelayDaemonLocal : public RelayDaemon {
protected:
    void Settings() override
    {
        set_setting("relay_one", "relay_mode", "1");
        set_setting("relay_one", "door_strike_time", "1");
        set_setting("phone", "info_button_mode", "rex");
        // Mails go to a primary server where nothing listens: each attempt is logged with its
        // subject. Bits 5 and 6 of the flags: the exit-request and the info mails.
        const std::string smtp = "WendroCA/opt/smtp.conf";
        for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"primary_server", "127.0.0.1"}, {"primary_port", "1"},
                 {"primary_connection_security", "starttls"}, {"primary_authentication_method", "plain"},
                 {"primary_username", "door@site.test"}, {"primary_password", "cGFzcw=="},
                 {"primary_from_address", "door@site.test"}, {"primary_to_address", "desk@site.test"},
                 {"primary_to_name", "Front desk"}, {"primary_from_name", "Door station"}})
            set_setting("smtp", key, value, smtp);
        set_setting("notification_manager", "enabled", "true", smtp);
        set_setting("notification_manager", "notification_enabled_flags", "96", smtp);
    }
};

TEST_F(RelayDaemonLocal, ExitButtonOpensTheStrikeAndMails)
{
    // The manager mails only once it has sent its start mail, 15 s after its start.
    ASSERT_TRUE(harness_wait_log("Sending email to primary SMTP configuration: System started @ ",
                                 40, mark_));
    size_t before = harness_log_mark();
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "info"})));
    ASSERT_TRUE(sim_ctl_ok(pic({"release", "info"})));
    EXPECT_TRUE(harness_wait_log("Request to exit triggered from button press$", 10, before));
    EXPECT_TRUE(wait_contact("OK timed", 5)) << contact();
    EXPECT_TRUE(wait_contact("OK off", 5)) << contact();
    EXPECT_EQ(pic_count("a1 03 02 0d"), 1);
    EXPECT_TRUE(pic_received("a9 04 0d", 5)) << pic({"received"});
    EXPECT_TRUE(harness_wait_log("Sending email to primary SMTP configuration: REX Notification @ ",
                                 10, before));
    // Nothing is mirrored while no networked relay is enabled.
    EXPECT_EQ(count_lines(log_of("127.0.0.2"), "relay 1 time 1"), 0);
}

} // namespace

// The door code typed by the far end during a real call: the phone finds it among the touch
// tones and reports it, and the relay opens the strike for 1 s (2 half-seconds), then gives the
// speaker back with its volume.
class RelayDaemonCall : public RelayDaemon {
protected:
    void Settings() override
    {
        set_setting("relay_one", "relay_mode", "1");
        set_setting("relay_one", "door_strike_code", "12");
        set_setting("relay_one", "door_strike_time", "1");
    }
};

TEST_F(RelayDaemonCall, DoorCodeTypedInACallOpensTheStrike)
{
    ASSERT_TRUE(wait_registered());
    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    ASSERT_TRUE(cc_wait("CA", 1, 6000)) << "the call was not answered";
    ASSERT_TRUE(harness_wait_log("Access code configured$", 10, mark_));
    int restores = pic_count("a9 04");
    ASSERT_TRUE(callcontrol_ok(cc({"tones", "508293"})));
    ASSERT_TRUE(pic_received("c3 01 00 02 45", 5)) << "no grant tone";
    // The grant clears the collected digits a moment later; the caller pauses, as a person would.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(callcontrol_ok(cc({"tones", "12"})));
    EXPECT_TRUE(pic_received("a1 03 02 0d", 15)) << pic({"received"});
    // The speaker back after the strike: 0xA9 0x04 and the volume of phone.spk_volume (16).
    for (int i = 0; i < 200 && pic_count("a9 04") <= restores; i++)
        usleep(25000);
    EXPECT_GT(pic_count("a9 04"), restores) << pic({"received"});
    EXPECT_TRUE(wait_contact("OK off", 5)) << contact();
    EXPECT_TRUE(harness_log_matching("508293", mark_).empty());
}

// A doorbell pulse at the start of an outgoing call: its buzz tone goes out with the relay's
// queue as sender and takes the controller link's tone requester while the phone waits for its
// dial tone; the phone's bounded wait lets the call go on all the same.
class RelayDaemonDoorbell : public RelayDaemon {
protected:
    void Settings() override
    {
        set_setting("relay_one", "relay_mode", "4");
        set_setting("relay_one", "door_strike_time", "1");
        set_setting("phone", "speed_dial_numbers", "1001");
        pic_args_ = {"--tone-ms", "500", "--dial-ms", "300"};
    }
};

TEST_F(RelayDaemonDoorbell, PulseAtTheStartOfAnOutgoingCall)
{
    ASSERT_TRUE(wait_registered());
    ASSERT_TRUE(sim_ctl_ok(pic({"press", "call"})));
    EXPECT_TRUE(pic_received("a1 03 02 0d", 10)) << pic({"received"});
    EXPECT_TRUE(pic_received("c3 03 02 02 5a 0d", 1)) << "the buzz";
    EXPECT_TRUE(cc_wait("CS 1001", 1, 15000)) << "the call did not go on";
    EXPECT_TRUE(wait_contact("OK off", 5)) << contact();
}
