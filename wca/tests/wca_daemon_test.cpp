// The wca daemon as a program inside the harness: its queues, its start-up lines, the ready
// chain and the router seen from outside through queue 10 and the spare queue 16, which no
// thread reads. The ready messages that start each row of the chain are also sent by the test
// itself, so the chain runs to its end whatever the threads of the build do in the harness.
#include "harness.h"
#include "message.h"
#include "wca_commands.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string queue_name(int n)
{
    char name[32];
    std::snprintf(name, sizeof name, WCA_QUEUE_NAME_FORMAT, n);
    return name;
}


class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        mark_ = harness_log_mark();
    }
    void TearDown() override
    {
        if (to_daemon_ != static_cast<mqd_t>(-1))
            mq_close(to_daemon_);
        if (pid_ > 0)
            harness_stop(pid_, SIGTERM, 5);
    }
    // Starts the daemon in DEVICE_ROOT, sends the ready message of each starter of the chain
    // and waits until every thread has been created.
    void start_daemon()
    {
        pid_ = harness_spawn({WCA_PROGRAM}, harness_device_root().c_str());
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(wait("creating thread 14$")) << "the first threads did not start";
        to_daemon_ = mq_open(queue_name(QUEUE_DAEMON).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_NE(static_cast<mqd_t>(-1), to_daemon_) << strerror(errno);
        const struct {
            uint32_t src;
            const char *text;
            int last;  // last thread its row starts
        } chain[] = {{QUEUE_CONFIG, "config", 1}, {QUEUE_TIMER, "timer", 10},
                     {QUEUE_ARCNET, "arcnet", 9}, {QUEUE_PIC, "pic", 12},
                     {QUEUE_PHONE, "phone", 6}, {QUEUE_STREAM, "stream", 11}};
        for (const auto &c : chain) {
            send(c.src, QUEUE_DAEMON, MSG_THREAD_READY, c.text);
            ASSERT_TRUE(wait("creating thread " + std::to_string(c.last) + "$")) << c.text;
        }
        for (int n = 0; n < 16; n++)
            ASSERT_TRUE(wait("creating thread " + std::to_string(n) + "$")) << n;
    }
    bool wait(const std::string &pattern, size_t count = 1)
    {
        return harness_wait_log_count(pattern, count, 10, mark_);
    }
    size_t count(const std::string &pattern)
    {
        return harness_log_matching(pattern, mark_).size();
    }
    void send(uint32_t src, uint32_t dst, uint32_t id, const std::string &data = "")
    {
        ASSERT_EQ(0, message_send_buffer(to_daemon_, 5, src, dst, id, data.data(),
                                         static_cast<uint32_t>(data.size())));
    }
    // Position of the first "creating thread n" line since the mark.
    int position(int n)
    {
        auto lines = harness_log_matching("creating thread [0-9]+$", mark_);
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].substr(lines[i].rfind(' ') + 1) == std::to_string(n))
                return static_cast<int>(i);
        return -1;
    }

    pid_t pid_ = -1;
    mqd_t to_daemon_ = static_cast<mqd_t>(-1);
    size_t mark_ = 0;
};

} // namespace

TEST_F(Daemon, CreatesItsQueuesAndRunsTheReadyChain)
{
    // A queue left by an earlier run, with the wrong mode and a record in it.
    struct mq_attr attr = {};
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 64;
    mq_unlink("/wca_mq5");
    mqd_t stale = mq_open("/wca_mq5", O_RDWR | O_CREAT, 0644, &attr);
    ASSERT_NE(static_cast<mqd_t>(-1), stale);
    fchmod(stale, 0644);
    ASSERT_EQ(0, mq_send(stale, "stale", 5, 0));
    mq_close(stale);

    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(wait("^<188>.*WCA\\[" + std::to_string(pid_) + "\\]: Starting WCA$"));
    for (int n = 1; n <= 18; n++) {
        SCOPED_TRACE(n);
        struct stat st;
        std::string file = std::string(getenv("WENDRO_MQUEUE")) + queue_name(n);
        ASSERT_EQ(0, stat(file.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777);
        mqd_t mq = mq_open(queue_name(n).c_str(), O_RDONLY);
        ASSERT_NE(static_cast<mqd_t>(-1), mq);
        struct mq_attr a = {};
        mq_getattr(mq, &a);
        EXPECT_EQ(64, a.mq_maxmsg);
        EXPECT_EQ(256, a.mq_msgsize);
        mq_close(mq);
    }
    EXPECT_TRUE(wait("WCA: create queue: /wca_mq5 = -1$"));
    EXPECT_EQ(0u, count("WCA: create queue: /wca_mq4 = -1$"));

    // The first four in their order, then each row of the chain in its order.
    EXPECT_EQ(0, position(8));
    EXPECT_EQ(1, position(2));
    EXPECT_EQ(2, position(13));
    EXPECT_EQ(3, position(14));
    EXPECT_EQ(4, position(1));
    int row[] = {0, 3, 4, 15, 10};
    for (int i = 1; i < 5; i++)
        EXPECT_LT(position(row[i - 1]), position(row[i]));
    EXPECT_LT(position(3), position(9));
    EXPECT_LT(position(7), position(12));
    EXPECT_LT(position(7), position(5));
    EXPECT_LT(position(5), position(6));
    EXPECT_LT(position(4), position(11));
}

TEST_F(Daemon, RoutesRecordsByDestination)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    mqd_t spare = mq_open(queue_name(QUEUE_SPARE).c_str(), O_RDONLY);
    ASSERT_NE(static_cast<mqd_t>(-1), spare);
    send(QUEUE_CONSOLE, QUEUE_SPARE, MSG_TEXT, "to the spare queue");
    std::string bytes(1, '\0');
    bytes += "\x25\xff";
    send(QUEUE_PHONE, QUEUE_SPARE, MSG_CONFIG_GET_KEYS, bytes);
    message_t r;
    ASSERT_EQ(0, message_timedreceive(spare, &r, 5000));
    EXPECT_EQ(3u, r.src);
    EXPECT_EQ(16u, r.dst);
    EXPECT_EQ(56u, r.id);
    EXPECT_STREQ("to the spare queue", r.data);
    ASSERT_EQ(0, message_timedreceive(spare, &r, 5000));
    EXPECT_EQ(5u, r.src);
    EXPECT_EQ(29u, r.id);
    EXPECT_EQ(bytes, std::string(r.data, r.len));
    mq_close(spare);
}

TEST_F(Daemon, DropsOutOfRangeFieldsAndRestartsOnRequest)
{
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    send(QUEUE_PHONE, 19, MSG_TEXT, "x");
    send(25, QUEUE_DAEMON, MSG_THREAD_READY, "pic");
    send(QUEUE_PIC, QUEUE_DAEMON, MSG_THREAD_RESTART, std::string(1, 16));
    EXPECT_TRUE(wait("dropping record from 5 id 56: no queue 19$"));
    EXPECT_TRUE(wait("dropping thread ready from 25: sender out of range$"));
    EXPECT_TRUE(wait("dropping thread restart from 2 for thread 16: out of range$"));

    // A repeated ready of the call-control link starts nothing twice.
    size_t soap = count("creating thread 9$");
    send(QUEUE_ARCNET, QUEUE_DAEMON, MSG_THREAD_READY, "arcnet");
    EXPECT_TRUE(wait("thread 9 : [0-9]+ exists$"));
    EXPECT_EQ(soap, count("creating thread 9$"));
    // A restart request starts the named thread again.
    size_t files = count("creating thread 13$");
    send(QUEUE_AUDIO_FILE_MGR, QUEUE_DAEMON, MSG_THREAD_RESTART, std::string(1, 13));
    EXPECT_TRUE(wait("creating thread 13$", files + 1));
}

TEST_F(Daemon, EndsWithTheErrorWhenQueuesCannotBeCreated)
{
    // No queue memory left for the daemon: every queue fails with EMFILE.
    struct rlimit saved;
    getrlimit(RLIMIT_MSGQUEUE, &saved);
    struct rlimit none = {0, saved.rlim_max};
    setrlimit(RLIMIT_MSGQUEUE, &none);
    pid_ = harness_spawn({WCA_PROGRAM}, harness_device_root().c_str());
    setrlimit(RLIMIT_MSGQUEUE, &saved);
    ASSERT_GT(pid_, 0);
    int status = harness_stop(pid_, 0, 10);  // signal 0: just wait for it to end
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(EMFILE, WEXITSTATUS(status));
    EXPECT_TRUE(wait("^<187>.*\\[24\\] \\(wca_create_queues src/wca:[0-9]+\\) "
                     "failed to create wca.queue\\[1\\] = /wca_mq1, retrying\\.\\.$"));
    EXPECT_EQ(3u, count("WCA: create queue: /wca_mq1 = -1$"));
    EXPECT_EQ(0u, count("/wca_mq2"));
    // No thread runs on an incomplete queue table.
    EXPECT_EQ(0u, count("creating thread"));
}

// Started from a script in the background, the daemon inherits SIGINT ignored (and may inherit
// either signal blocked); it still ends on SIGINT and on SIGTERM.
TEST_F(Daemon, EndsOnInterruptAndTerminateWhateverItInherited)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        size_t mark = harness_log_mark();
        struct sigaction ignore = {}, old_int = {}, old_term = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &old_int);
        sigaction(SIGTERM, &ignore, &old_term);
        sigset_t block, old_mask;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, &old_mask);
        pid_ = harness_spawn({WCA_PROGRAM}, harness_device_root().c_str());
        pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(harness_wait_log("creating thread 14$", 10, mark));
        kill(pid_, sig);
        int status = harness_stop(pid_, 0, 5);  // signal 0: wait only; SIGKILL after 5 s
        pid_ = -1;
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(sig, WTERMSIG(status));
    }
}
