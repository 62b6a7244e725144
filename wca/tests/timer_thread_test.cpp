// Timer thread inside the running daemon: requests injected as queue 3 through the console,
// expiries read back from "/console_out". Expiries come 0 to about 100 ms after their deadline
// by design (one look per 50 ms), so the upper bounds below leave room for a loaded machine.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "wca_client.h"

namespace {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

constexpr long SLACK_MS = 400;

long ms_since(clock_type::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(clock_type::now() - t).count());
}

class TimerThread : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(wca_daemon_start(&daemon_, WCA_PROGRAM), 0); }
    static void TearDownTestSuite() { wca_daemon_stop(&daemon_); }
    void SetUp() override { ASSERT_EQ(wca_client_open(&client_, false), 0); }
    void TearDown() override { wca_client_close(&client_); }

    int request(const std::string &text)
    {
        return wca_client_send_text(&client_, QUEUE_CONSOLE, QUEUE_TIMER, MSG_TIMER, text);
    }
    bool expiry(const char *value, double seconds)
    {
        return wca_client_wait(&client_, {.src = QUEUE_TIMER, .dst = QUEUE_CONSOLE,
                                          .id = MSG_TIMER, .data = value},
                               seconds);
    }

    // The expiry with this value, due `due_ms` after start: not before, and not much later.
    void expect_expiry_at(const char *value, clock_type::time_point start, long due_ms)
    {
        ASSERT_TRUE(expiry(value, 2));
        long elapsed = ms_since(start);
        EXPECT_GE(elapsed, due_ms);
        EXPECT_LE(elapsed, due_ms + SLACK_MS);
    }

    static wca_daemon_t daemon_;
    wca_client_t client_;
};

wca_daemon_t TimerThread::daemon_;

TEST_F(TimerThread, OneShotComesBackOnceWithItsValue)
{
    auto start = clock_type::now();
    ASSERT_EQ(request("300 7"), 0);
    expect_expiry_at("7", start, 300);
    EXPECT_FALSE(expiry("7", 0.6));
}

TEST_F(TimerThread, MillisecondsOnlyExpireWithValueZero)
{
    ASSERT_EQ(request("100"), 0);
    EXPECT_TRUE(expiry("0", 2));
}

TEST_F(TimerThread, ReArmedTimerFiresOnceAtTheNewTime)
{
    auto start = clock_type::now();
    ASSERT_EQ(request("1000 8"), 0);
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_EQ(request("400 8"), 0);
    expect_expiry_at("8", start, 600);
    // The first request's time (1000 ms) passes without a second expiry.
    EXPECT_FALSE(expiry("8", 1.0));
}

TEST_F(TimerThread, PeriodicRepeatsUntilReArmedAsOneShot)
{
    auto start = clock_type::now();
    ASSERT_EQ(request("200 9 1"), 0);
    auto last = start;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(expiry("9", 2));
        long gap = ms_since(last);
        last = clock_type::now();
        // One late delivery shortens the next gap seen here, so a single gap only shows that
        // the timer did not fire again at once.
        EXPECT_GE(gap, 100);
        EXPECT_LE(gap, 200 + SLACK_MS);
    }
    // Each period runs from the handling of the previous expiry, which comes before its delivery.
    EXPECT_GE(ms_since(start), 3 * 200 - 10);
    ASSERT_EQ(request("200 9"), 0);
    EXPECT_TRUE(expiry("9", 2));
    EXPECT_FALSE(expiry("9", 0.7));
}

TEST_F(TimerThread, TimersDueTogetherComeOnePerLookInRequestOrder)
{
    auto start = clock_type::now();
    ASSERT_EQ(request("200 21"), 0);
    ASSERT_EQ(request("200 22"), 0);
    message_t first, second;
    ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_TIMER, .id = MSG_TIMER}, 2, &first));
    ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_TIMER, .id = MSG_TIMER}, 2, &second));
    // The second is sent one look after the first, whenever the first was delivered here.
    EXPECT_GE(ms_since(start), 200 + 40);
    EXPECT_EQ(wca_client_data(first), "21");
    EXPECT_EQ(wca_client_data(second), "22");
}

TEST_F(TimerThread, ExpiriesComeWhileRequestsKeepArriving)
{
    auto start = clock_type::now();
    ASSERT_EQ(request("500 10"), 0);
    long arrived = -1;
    // A request every 20 ms for 1.5 s; each re-arms a far timer that never fires here.
    while (ms_since(start) < 1500) {
        ASSERT_EQ(request("5000 11"), 0);
        if (arrived < 0 && expiry("10", 0.02))
            arrived = ms_since(start);
        else if (arrived >= 0)
            std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_GE(arrived, 0) << "the expiry was held back by the stream of requests";
    EXPECT_GE(arrived, 500);
    EXPECT_LE(arrived, 500 + SLACK_MS);
    ASSERT_EQ(request("1 11"), 0); // end the far timer
    EXPECT_TRUE(expiry("11", 2));
}

TEST_F(TimerThread, EmptyRequestIsLoggedAndCreatesNothing)
{
    size_t mark = harness_log_mark();
    ASSERT_EQ(wca_client_send(&client_, QUEUE_CONSOLE, QUEUE_TIMER, MSG_TIMER, "", 0), 0);
    EXPECT_TRUE(harness_wait_log("^<187>.*WCA\\[[0-9]+\\]: \\[-1\\] \\([a-z_]+ src/timer:[0-9]+\\) "
                                 "Timer request contained no time from 3$",
                                 5, mark));
    EXPECT_FALSE(wca_client_wait(&client_, {.src = QUEUE_TIMER}, 0.3));
}

} // namespace
