// Paging and self-tests inside the running daemon on the whole board (board_fixture.h): pages
// from the call-control stand-in against calls and their time-out, the controller's versions
// after start, the microphone and speaker test through the SOAP bridge with the controller
// stand-in's measurements, and the relay test through the relay thread.
#include "board_fixture.h"

#include <chrono>
#include <thread>

namespace {

// Runs the request program and strips every trailing line end, so replies compare exactly with
// texts such as "k" or "name=value". Only the printed output comes back: a request that fails or
// times out shows as a text that does not match.
std::string soap(const std::string &request, int wait_s = 8)
{
    std::string out =
        sim_program_output({SOAP_REQUEST_BIN, "--wait", std::to_string(wait_s), request});
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class PagingDaemon : public BoardFixture {
protected:
    void Configure() override
    {
        // Volume 12 is 0x0c, the byte the page test on channel 3 expects after a6.
        set_setting("multicast", "volume3", "12");
        set_setting("relay_one", "relay_mode", "1");
    }
    // Reads the setting until it matches, with tries 100 ms apart: 1 s gives 11 reads, 10 s gives
    // 101. Each read runs a program, so the real wait can be longer. A miss records a failure
    // here, with a fresh read in its message, so callers need no message of their own.
    bool setting_is(const std::string &name, const std::string &value, double seconds)
    {
        for (int i = 0; i < static_cast<int>(seconds * 10) + 1; i++) {
            if (soap(name) == name + "=" + value)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << name << " reads " << soap(name);
        return false;
    }
};

TEST_F(PagingDaemon, PageHoldsBackCallsUntilItEnds)
{
    ASSERT_TRUE(wait_registered());
    ASSERT_TRUE(callcontrol_ok(cc({"page", "start", "3"})));
    EXPECT_TRUE(cc_wait("VH", 1, 5000));
    EXPECT_TRUE(cc_wait("PK 3", 1, 5000));
    EXPECT_TRUE(cc_wait("SC", 1, 5000));
    EXPECT_TRUE(pic_received("a6 0c", 5));
    EXPECT_TRUE(pic_received("a9 04", 5)) << "the page did not become active";

    ASSERT_TRUE(callcontrol_ok(cc({"call", "1001"})));
    EXPECT_TRUE(cc_wait("CR", 1, 5000)) << "the call during the page was not refused";

    // This frame may already have been sent before the page ends, so the test looks for a rise
    // over the count taken here, for up to 5 s.
    int released = pic_count("a9 02");
    ASSERT_TRUE(callcontrol_ok(cc({"page", "end", "3"})));
    EXPECT_TRUE(cc_wait("PK *", 1, 5000));
    for (int i = 0; i < 100 && pic_count("a9 02") == released; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(pic_count("a9 02"), released);
}

class TimedPagingDaemon : public PagingDaemon {
protected:
    // Replaces the base class's settings without calling them, so volume3 and the relay mode are
    // not set for this test.
    void Configure() override
    {
        set_setting("multicast", "timeout", "1");
        set_setting("multicast", "timeout_value", "2");
    }
};

TEST_F(TimedPagingDaemon, PageOnChannelZeroEndsOnItsTimeOut)
{
    ASSERT_TRUE(wait_registered());
    ASSERT_TRUE(callcontrol_ok(cc({"page", "start", "0"})));
    ASSERT_TRUE(cc_wait("PK 0", 1, 5000));
    ASSERT_TRUE(pic_received("a9 04", 5));
    // The clock starts once the frame has been seen, a little after the page became active. The
    // measured time can thus fall below the configured 2 s, hence the lower bound of 1.5 s.
    auto active = std::chrono::steady_clock::now();
    ASSERT_TRUE(cc_wait("PK *", 1, 8000)) << "the page did not time out";
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - active).count();
    EXPECT_GT(after, 1.5);
    EXPECT_LT(after, 5.0);
}

TEST_F(PagingDaemon, SelfTests)
{
    ASSERT_TRUE(wait_registered());
    EXPECT_TRUE(setting_is("diagnostic.app_ver", "AP1.2.3", 10));
    EXPECT_TRUE(setting_is("diagnostic.bl_ver", "BL1.0.0", 1));

    // The simulated levels 1000 and 901 lie 99 apart, which must give "fail", with 901 reported as
    // the active level.
    ASSERT_TRUE(sim_ctl_ok(pic({"diag", "1000", "901", "500"})));
    EXPECT_EQ(soap("diag_thread.D1"), "k");
    EXPECT_TRUE(pic_received("ab 28 28", 1));
    EXPECT_TRUE(setting_is("diagnostic.pass_fail", "fail", 5));
    EXPECT_TRUE(setting_is("diagnostic.mic_spk_active", "901", 1));

    ASSERT_TRUE(sim_ctl_ok(pic({"diag", "error"})));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(soap("diag_thread.D1"), "k");
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_LT(after, 3.0) << "the error frame did not end the test at once";
    EXPECT_TRUE(setting_is("diagnostic.pass_fail", "n/a", 5));

    EXPECT_EQ(soap("diag_thread.activation_time=2"), "k");
    bool on = false;
    // Looks for the relay for about 1 s. The check 1.2 s after it was seen on must still find it
    // on, and the last loop then allows about 3 s for it to drop.
    for (int i = 0; i < 20 && !on; i++) {
        on = pic({"relay"}).rfind("OK on", 0) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(on) << "the relay test did not switch the relay on";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(pic({"relay"}).rfind("OK on", 0), 0u) << "off before 2 s";
    bool off = false;
    for (int i = 0; i < 60 && !off; i++) {
        off = pic({"relay"}).rfind("OK off", 0) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(off) << "the relay stayed on";
}

} // namespace
