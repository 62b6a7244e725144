// The daemon's commands on queue 10 driven record by record: the ready chain in both orders
// of the controller board and call-control link, repeated readies, restarts and the bounds
// checks. The threads it starts are real (the stand-ins of the threads not built yet) and run
// on a private table of small queues, so the test alone decides the order of the records.
#include "harness.h"
#include "wca.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

class ReadyChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        std::memset(&wca_, 0, sizeof wca_);
        // Unnamed small queues: they live while the threads hold them, and the
        // threads of one test never see another test's records.
        struct mq_attr attr = {};
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        for (uint32_t n = 1; n < WCA_QUEUE_TABLE_SIZE; n++) {
            attr.mq_maxmsg = n == QUEUE_DAEMON ? 64 : 8;  // the ready messages pile up in 10
            std::string name = "/ready_chain_" + std::to_string(getpid()) + "_" + std::to_string(n);
            wca_.queue[n] = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
            ASSERT_NE(static_cast<mqd_t>(-1), wca_.queue[n]) << strerror(errno);
            mq_unlink(name.c_str());
        }
        mark_ = harness_log_mark();
    }

    void send(uint32_t src, uint32_t id, const std::string &data = "")
    {
        message_t r = {};
        r.src = src;
        r.dst = QUEUE_DAEMON;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        wca_commands(&r, &wca_);
    }
    void ready(uint32_t src) { send(src, MSG_THREAD_READY, "ready"); }

    // Which threads have been started, as a string of 16 '0'/'1'.
    std::string started()
    {
        std::string s;
        for (uint32_t n = 0; n < WCA_THREAD_COUNT; n++)
            s += wca_.thread[n] ? '1' : '0';
        return s;
    }

    // The order of "creating thread N" lines since the mark.
    std::string created()
    {
        std::string order;
        for (const std::string &line : harness_log_matching("creating thread [0-9]+$", mark_))
            order += (order.empty() ? "" : " ") + line.substr(line.rfind(' ') + 1);
        return order;
    }
    bool logged(const std::string &pattern, size_t count = 1)
    {
        return harness_wait_log_count(pattern, count, 5, mark_);
    }

    wca_t wca_;
    size_t mark_ = 0;
};

} // namespace

TEST_F(ReadyChain, ControllerBoardFirst)
{
    ready(QUEUE_CONFIG);
    ready(QUEUE_TIMER);
    ready(QUEUE_PIC);
    EXPECT_EQ(0u, wca_.thread[THREAD_PHONE]);
    ready(QUEUE_ARCNET);
    ready(QUEUE_PHONE);
    ready(QUEUE_STREAM);
    ASSERT_TRUE(logged("creating thread [0-9]+$", 12));
    EXPECT_EQ("1 0 3 4 15 10 9 7 12 5 6 11", created());
    EXPECT_EQ("1101111101111001", started());  // 2, 8, 13, 14 are the daemon's own first threads
}

TEST_F(ReadyChain, CallControlLinkFirst)
{
    ready(QUEUE_CONFIG);
    ready(QUEUE_TIMER);
    ready(QUEUE_ARCNET);
    EXPECT_NE(0u, wca_.thread[THREAD_SOAP]);
    EXPECT_EQ(0u, wca_.thread[THREAD_PHONE]);
    ready(QUEUE_PIC);
    ASSERT_TRUE(logged("creating thread 12$"));
    EXPECT_EQ("1 0 3 4 15 10 9 7 12", created());
}

TEST_F(ReadyChain, RepeatedReadyStartsNothingTwice)
{
    ready(QUEUE_ARCNET);
    pthread_t soap = wca_.thread[THREAD_SOAP];
    ASSERT_NE(0u, soap);
    ready(QUEUE_ARCNET);
    EXPECT_EQ(soap, wca_.thread[THREAD_SOAP]);
    EXPECT_EQ(2, wca_.ready_count[QUEUE_ARCNET]);
    ASSERT_TRUE(logged("^<187>.*\\[17\\] \\(wca_create_thread src/wca:[0-9]+\\) thread 9 : " +
                       std::to_string(static_cast<unsigned long>(soap)) + " exists$"));
    EXPECT_EQ("9", created());
}

TEST_F(ReadyChain, OtherSendersStartNothingButAreCounted)
{
    ready(QUEUE_LED);
    ready(QUEUE_NOTIFICATION);
    ready(QUEUE_CONSOLE);
    EXPECT_EQ(std::string(16, '0'), started());
    EXPECT_EQ(1, wca_.ready_count[QUEUE_LED]);
    EXPECT_EQ(1, wca_.ready_count[QUEUE_NOTIFICATION]);
}

TEST_F(ReadyChain, RestartStartsTheThreadAgainAndZeroesItsCount)
{
    ready(QUEUE_TIMER);
    ready(QUEUE_PIC);
    pthread_t old = wca_.thread[THREAD_PIC];
    ASSERT_NE(0u, old);
    ASSERT_EQ(1, wca_.ready_count[QUEUE_PIC]);
    send(QUEUE_PIC, MSG_THREAD_RESTART);  // empty data: thread 0
    EXPECT_EQ(0, wca_.ready_count[QUEUE_PIC]);
    EXPECT_NE(0u, wca_.thread[THREAD_PIC]);
    EXPECT_NE(old, wca_.thread[THREAD_PIC]);
    send(QUEUE_THERMAL, MSG_THREAD_RESTART, std::string(1, static_cast<char>(THREAD_THERMAL)));
    EXPECT_NE(0u, wca_.thread[THREAD_THERMAL]);
    ASSERT_TRUE(logged("creating thread 11$"));
    EXPECT_EQ("0 3 4 15 10 0 11", created());
}

TEST_F(ReadyChain, OutOfRangeFieldsAreDroppedWithoutTouchingTheTables)
{
    wca_t before;
    std::memcpy(&before, &wca_, sizeof before);
    send(QUEUE_PIC, MSG_THREAD_RESTART, std::string(1, 16));
    send(QUEUE_PIC, MSG_THREAD_RESTART, std::string(1, static_cast<char>(255)));
    send(20, MSG_THREAD_RESTART);
    send(20, MSG_THREAD_READY, "x");
    send(0xffffffffu, MSG_THREAD_READY, "x");
    EXPECT_EQ(0, std::memcmp(&before, &wca_, sizeof before));
    EXPECT_TRUE(logged("dropping thread restart from 2 for thread 16: out of range$"));
    EXPECT_TRUE(logged("dropping thread restart from 2 for thread 255: out of range$"));
    EXPECT_TRUE(logged("dropping thread restart from 20 for thread 0: out of range$"));
    EXPECT_TRUE(logged("dropping thread ready from 4294967295: sender out of range$"));
    EXPECT_EQ("", created());
    // Sender 19 is the last one the count table holds.
    send(19, MSG_THREAD_READY, "x");
    EXPECT_EQ(1, wca_.ready_count[19]);
}

TEST_F(ReadyChain, ConsoleAttachAndDetach)
{
    send(QUEUE_CONSOLE, MSG_CONSOLE_ATTACH);
    EXPECT_EQ(1, wca_.console_attached);
    send(QUEUE_CONSOLE, MSG_CONSOLE_DETACH);
    EXPECT_EQ(0, wca_.console_attached);
}

TEST_F(ReadyChain, UnknownThreadNumberIsRefused)
{
    EXPECT_EQ(EINVAL, wca_create_thread(&wca_, WCA_THREAD_COUNT));
    EXPECT_TRUE(logged("unknown start_routine: 16$"));
}
