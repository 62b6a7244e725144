// The daemon's router and its commands driven record by record: the ready chain in both
// orders of the controller board and call-control link, repeated readies, restarts, bounds
// checks, broadcasts and directed records. The threads are started from a table of parked
// entry functions on a private table of small real queues, so the test alone decides the
// order of the records and reads every worker queue itself.
#include "harness.h"
#include "wca.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

void *parked(void *)
{
    for (;;)
        pause();
}

wca_thread_row_t parked_table[WCA_THREAD_COUNT];

class Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        std::memset(&wca_, 0, sizeof wca_);
        for (uint32_t n = 0; n < WCA_THREAD_COUNT; n++) {
            parked_table[n] = wca_thread_table[n];
            parked_table[n].entry = parked;
        }
        wca_.threads = parked_table;
        // Unnamed small queues: they live while the threads hold them, and the
        // threads of one test never see another test's records.
        struct mq_attr attr = {};
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        for (uint32_t n = 1; n < WCA_QUEUE_TABLE_SIZE; n++) {
            attr.mq_maxmsg = 8;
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

    // Routes one record as the router does.
    void route(uint32_t src, uint32_t dst, uint32_t id, const std::string &data)
    {
        message_t r = {};
        r.src = src;
        r.dst = dst;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        wca_route(&r, &wca_);
    }
    // The ids waiting in worker queue n, in order, emptying it.
    std::string take(uint32_t n)
    {
        std::string ids;
        message_t r;
        while (message_timedreceive(wca_.queue[n], &r, 0) == 0)
            ids += (ids.empty() ? "" : " ") + std::to_string(r.id) + ":" + r.data;
        return ids;
    }

    wca_t wca_;
    size_t mark_ = 0;
};

} // namespace

TEST_F(Router, ControllerBoardFirst)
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

TEST_F(Router, CallControlLinkFirst)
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

TEST_F(Router, RepeatedReadyStartsNothingTwice)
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

TEST_F(Router, OtherSendersStartNothingButAreCounted)
{
    ready(QUEUE_LED);
    ready(QUEUE_NOTIFICATION);
    ready(QUEUE_CONSOLE);
    EXPECT_EQ(std::string(16, '0'), started());
    EXPECT_EQ(1, wca_.ready_count[QUEUE_LED]);
    EXPECT_EQ(1, wca_.ready_count[QUEUE_NOTIFICATION]);
}

TEST_F(Router, RestartStartsTheThreadAgainAndZeroesItsCount)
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

TEST_F(Router, OutOfRangeFieldsAreDroppedWithoutTouchingTheTables)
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

TEST_F(Router, ConsoleAttachAndDetach)
{
    send(QUEUE_CONSOLE, MSG_CONSOLE_ATTACH);
    EXPECT_EQ(1, wca_.console_attached);
    send(QUEUE_CONSOLE, MSG_CONSOLE_DETACH);
    EXPECT_EQ(0, wca_.console_attached);
}

TEST_F(Router, UnknownThreadNumberIsRefused)
{
    EXPECT_EQ(EINVAL, wca_create_thread(&wca_, WCA_THREAD_COUNT));
    EXPECT_TRUE(logged("unknown start_routine: 16$"));
}

TEST_F(Router, BroadcastReachesFourToNineAndTheConsoleOnlyWhileAttached)
{
    route(QUEUE_ARCNET, QUEUE_BROADCAST, MSG_CALL_INCOMING, "NC[INCO]");
    send(QUEUE_CONSOLE, MSG_CONSOLE_ATTACH);
    route(QUEUE_ARCNET, QUEUE_BROADCAST, MSG_NOT_REGISTERED, "NR[NOT]");
    send(QUEUE_CONSOLE, MSG_CONSOLE_DETACH);
    route(QUEUE_PIC, QUEUE_BROADCAST, MSG_CALL_BUTTON_PRESSED, "o");
    EXPECT_EQ("16:NR[NOT]", take(QUEUE_CONSOLE));
    for (uint32_t n = QUEUE_MULTICAST; n <= QUEUE_RELAY; n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ("2:NC[INCO] 16:NR[NOT] 21:o", take(n));
    }
    for (uint32_t n : {QUEUE_ARCNET, QUEUE_PIC, QUEUE_DAEMON, QUEUE_CONFIG, QUEUE_TIMER, QUEUE_SPARE,
                       QUEUE_NOTIFICATION})
        EXPECT_EQ("", take(n)) << n;
}

TEST_F(Router, DirectedRecordsReachTheirQueueOnly)
{
    route(QUEUE_PHONE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, "%");
    route(QUEUE_CONSOLE, QUEUE_SPARE, MSG_TEXT, "spare");
    route(QUEUE_PHONE, QUEUE_NOTIFICATION, MSG_NOTIFICATION, "n");
    EXPECT_EQ("29:%", take(QUEUE_CONFIG));
    EXPECT_EQ("56:spare", take(QUEUE_SPARE));
    EXPECT_EQ("79:n", take(QUEUE_NOTIFICATION));
    for (uint32_t n = 1; n <= QUEUE_RELAY; n++)
        EXPECT_EQ("", take(n)) << n;
}

TEST_F(Router, RecordsForNoQueueAreDropped)
{
    route(QUEUE_PHONE, 19, MSG_TEXT, "x");
    route(QUEUE_PHONE, 0xffffffffu, MSG_TEXT, "x");
    EXPECT_TRUE(logged("dropping record from 5 id 56: no queue 19$"));
    EXPECT_TRUE(logged("dropping record from 5 id 56: no queue 4294967295$"));
}

TEST_F(Router, RecordsForTheDaemonAreHandledNotForwarded)
{
    route(QUEUE_CONFIG, QUEUE_DAEMON, MSG_THREAD_READY, "config");
    EXPECT_NE(0u, wca_.thread[THREAD_TIMER]);
    EXPECT_EQ("", take(QUEUE_DAEMON));
}

namespace {

void *ends_at_once(void *) { return nullptr; }

} // namespace

// A queue whose thread is not running (never started, or ended, as stream control does
// without a camera) costs the router no waits and one log line, however many records come;
// the records of running threads are delivered as before.
TEST_F(Router, QueuesOfThreadsNotRunningAreNotWaitedOn)
{
    parked_table[THREAD_STREAM].entry = ends_at_once;
    ready(QUEUE_TIMER);  // starts pic, arcnet, stream, notification and LED threads
    ASSERT_TRUE(logged("thread stream ended: queue 7 is not read until it starts again$"));
    EXPECT_FALSE(wca_queue_read(&wca_, QUEUE_STREAM));
    EXPECT_TRUE(wca_queue_read(&wca_, QUEUE_PIC));
    EXPECT_FALSE(wca_queue_read(&wca_, QUEUE_PHONE));  // not started yet

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; i++)
        route(QUEUE_ARCNET, QUEUE_BROADCAST, MSG_CALL_INCOMING, "NC[INCO]");
    // Queues 4 to 9 take 8 records each here; the six unread ones drop the rest silently
    // after one line each. Five attempts per record would have cost about 10 ms each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    for (uint32_t q : {QUEUE_MULTICAST, QUEUE_PHONE, QUEUE_SOAP, QUEUE_STREAM, QUEUE_TT, QUEUE_RELAY})
        EXPECT_TRUE(logged("queue " + std::to_string(q) +
                           " is not read and cannot take more: records for it are dropped$"))
            << q;
    usleep(100 * 1000);
    EXPECT_EQ(6u, harness_log_matching("is not read and cannot take more", mark_).size());
    EXPECT_TRUE(harness_log_matching("mq_send for queue", mark_).empty());
    // A thread that starts is waited on again, and logged once more when its queue fills.
    route(QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, "a");
    EXPECT_EQ("38:a", take(QUEUE_PIC));
    take(QUEUE_PHONE);
    ready(QUEUE_PIC);
    ready(QUEUE_ARCNET);
    EXPECT_TRUE(wca_queue_read(&wca_, QUEUE_PHONE));
}

// The backup manager's wait: broadcasts are skipped, other records count, and the bound
// ends it with 14.
TEST_F(Router, BackupManagerWait)
{
    struct mq_attr attr = {};
    attr.mq_maxmsg = 16;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    std::string name = "/backup_wait_" + std::to_string(getpid());
    mqd_t q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
    ASSERT_NE(static_cast<mqd_t>(-1), q) << strerror(errno);
    mq_unlink(name.c_str());
    auto put = [&](uint32_t dst, uint32_t id, const std::string &data) {
        ASSERT_EQ(0, message_send_buffer(q, 5, QUEUE_CONFIG, dst, id, data.data(),
                                         static_cast<uint32_t>(data.size())));
    };
    message_t answer;
    // Broadcasts (calls, registration) in front of the answer.
    for (int i = 0; i < 6; i++)
        put(QUEUE_BROADCAST, MSG_REGISTERED, "NR[REGISTERED]");
    put(QUEUE_CONSOLE, MSG_CONFIG_BACKUP, "SUCCESS: Backup completed successfully");
    EXPECT_EQ(0, wca_backup_manager_wait(q, MSG_CONFIG_BACKUP, &answer, 2000));
    EXPECT_STREQ("SUCCESS: Backup completed successfully", answer.data);
    // No answer: the bound.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EFAULT, wca_backup_manager_wait(q, MSG_CONFIG_BACKUP, &answer, 300));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_TRUE(logged("Failed to get a response from WCA indicating restore completed$"));
    // Other records use up the count before the answer comes.
    for (uint32_t i = 0; i < WCA_BACKUP_RECORDS; i++)
        put(QUEUE_CONSOLE, MSG_TEXT, "other");
    put(QUEUE_CONSOLE, MSG_CONFIG_BACKUP, "late");
    EXPECT_EQ(EFAULT, wca_backup_manager_wait(q, MSG_CONFIG_BACKUP, &answer, 2000));
    mq_close(q);
}
