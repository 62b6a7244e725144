// The call-control link thread against the call-control stand-in, inside the harness (port
// 107 of a private network namespace). The test plays the daemon: it creates the bus queues,
// starts the link thread on them and runs a small router on queue 10 that delivers directed
// records and keeps a copy of everything the link sends, so each test can wait for the
// records it expects. One link and one stand-in serve the whole suite (the link thread runs
// until the process ends); each test leaves the link connected and online.
#include "arcnet.h"
#include "callcontrol_ctl.h"
#include "harness.h"
#include "okv_interface.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct seen_t {
    uint32_t src, dst, id;
    std::string data;
};

mqd_t queues[WCA_QUEUE_TABLE_SIZE];
std::mutex seen_lock;
std::condition_variable seen_cv;
std::vector<seen_t> seen;  // everything that reached queue 10, in order
pid_t standin = -1;
std::string control;

// Queue 10's reader: keeps a copy of every record and delivers directed ones. Broadcasts and
// records for the daemon itself are only kept.
void *router(void *)
{
    for (;;) {
        message_t r;
        if (message_receive(queues[QUEUE_DAEMON], &r) != 0)
            continue;
        if (r.dst != QUEUE_BROADCAST && r.dst != QUEUE_DAEMON && r.dst <= WCA_QUEUE_COUNT)
            message_forward(queues[r.dst], 5, &r);
        std::lock_guard<std::mutex> g(seen_lock);
        seen.push_back({r.src, r.dst, r.id, std::string(r.data, r.len)});
        seen_cv.notify_all();
    }
}

std::string ctl(const std::vector<std::string> &args) { return callcontrol_ctl(control, args); }

class LinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        std::string root = harness_device_root();
        control = root + "/callcontrol.ctl";
        standin = harness_spawn({CALLCONTROL_BIN, "--control", control, "--greet", "off"});
        ASSERT_GT(standin, 0);
        for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(0, access(control.c_str(), F_OK)) << "stand-in did not start";

        struct mq_attr attr = {};
        attr.mq_maxmsg = 16;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        for (uint32_t n = 1; n < WCA_QUEUE_TABLE_SIZE; n++) {
            std::string name = "/arcnet_link_" + std::to_string(n);
            queues[n] = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
            ASSERT_NE(static_cast<mqd_t>(-1), queues[n]) << strerror(errno);
            mq_unlink(name.c_str());
        }
        pthread_t t;
        ASSERT_EQ(0, pthread_create(&t, nullptr, router, nullptr));
        pthread_detach(t);
        ASSERT_EQ(0, pthread_create(&t, nullptr, arcnet, queues));
        pthread_detach(t);
    }
    void TearDown() override
    {
        if (standin > 0)
            harness_stop(standin, SIGTERM, 5);
    }
};

::testing::Environment *const link_environment =
    ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(seen_lock);
        from_ = seen.size();
        mark_ = harness_log_mark();
    }

    // Waits until a record past this test's start (or past `after`) matches; its index.
    long await(uint32_t dst, uint32_t id, const std::string &data, double seconds = 5,
               size_t after = 0)
    {
        std::unique_lock<std::mutex> g(seen_lock);
        size_t begin = after ? after : from_;
        long found = -1;
        seen_cv.wait_for(g, std::chrono::duration<double>(seconds), [&] {
            for (size_t i = begin; i < seen.size(); i++)
                if (seen[i].dst == dst && seen[i].id == id && seen[i].data == data) {
                    found = static_cast<long>(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t count(uint32_t dst, uint32_t id, const std::string &data)
    {
        std::lock_guard<std::mutex> g(seen_lock);
        size_t n = 0;
        for (size_t i = from_; i < seen.size(); i++)
            n += seen[i].dst == dst && seen[i].id == id && seen[i].data == data;
        return n;
    }
    const seen_t at(long i)
    {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen[static_cast<size_t>(i)];
    }
    // A command as another thread sends it: through the router to queue 1.
    void command(uint32_t src, const std::string &text)
    {
        ASSERT_EQ(0, message_send_buffer(queues[QUEUE_DAEMON], 5, src, QUEUE_ARCNET, MSG_ARCNET,
                                         text.data(), static_cast<uint32_t>(text.size())));
    }
    bool ready(double seconds) { return await(QUEUE_DAEMON, MSG_THREAD_READY, "arcnet", seconds) >= 0; }
    bool standin_got(const std::string &text, int count = 1)
    {
        return callcontrol_ok(ctl({"wait", "5000", std::to_string(count), text}));
    }

    size_t from_ = 0;
    size_t mark_ = 0;
};

const std::string LED_UP("\x02\x00\x00", 3);
const std::string LED_LOST("\x02\x00\x0f", 3);

// Runs first (tests run in the order written): the link's first connection.
TEST_F(Link, LogsInAndAnnouncesItself)
{
    from_ = 0;
    long r = await(QUEUE_DAEMON, MSG_THREAD_READY, "arcnet", 20);
    ASSERT_GE(r, 0) << "no ready message";
    EXPECT_EQ(QUEUE_ARCNET, at(r).src);
    long led = await(QUEUE_LED, MSG_LED, LED_UP, 5);
    ASSERT_GE(led, 0);
    EXPECT_EQ(7u, at(led).src);
    EXPECT_TRUE(standin_got("login WDR_CTL ***"));
    EXPECT_TRUE(standin_got("set prompt off"));
    // The password never reaches the log.
    EXPECT_TRUE(harness_log_matching("zorbu").empty());
}

TEST_F(Link, NotificationsBecomeBroadcasts)
{
    const struct {
        const char *line;
        uint32_t id;
    } cases[] = {
        {"NC[INCOMING] 1001", MSG_CALL_INCOMING},
        {"NQ[ENABLED(3) ACTIVE(3)]", MSG_PAGE_ACTIVE},
        {"NF[STOPPED]", MSG_ARCNET},
        {"NV fmtp=96;profile-level-id=42801f;URI=127.0.0.1:5000:5002", MSG_VIDEO_PARAMS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ctl({"inject", c.line});
        long r = await(QUEUE_BROADCAST, c.id, c.line);
        ASSERT_GE(r, 0);
        EXPECT_EQ(QUEUE_ARCNET, at(r).src);
    }
    // A line cut across two writes is broadcast once, whole.
    ctl({"inject-split", "7", "300", "NC[INCOMING] 1002"});
    EXPECT_GE(await(QUEUE_BROADCAST, MSG_CALL_INCOMING, "NC[INCOMING] 1002"), 0);
    EXPECT_EQ(0u, count(QUEUE_BROADCAST, MSG_CALL_INCOMING, "NC[INCO"));
}

// The reports the service makes itself, in the forms the phone, paging and stream threads
// read, reach the broadcast with the id of their class and in the order they were sent.
TEST_F(Link, ServiceReportsBecomeTheirMessages)
{
    const struct {
        std::vector<std::string> control;
        uint32_t id;
        const char *line;
    } cases[] = {
        {{"call", "1001"}, MSG_CALL_INCOMING, "NC[INCOMING] 1001"},
        {{"tone", "7"}, MSG_REMOTE_TOUCH_TONE, "NT[7]"},
        {{"hangup"}, MSG_CALL_DISCONNECTED, "NC[NOT_CONNECTED]"},
        {{"register", "486"}, MSG_NOT_REGISTERED, "NR[NOT_REGISTERED CODE:486"},
        {{"register", "0"}, MSG_NOT_REGISTERED, "NR[NOT_REGISTERED]"},
        {{"register", "200"}, MSG_REGISTERED, "NR[REGISTERED]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(callcontrol_ok(ctl(c.control)));
        EXPECT_GE(await(QUEUE_BROADCAST, c.id, c.line), 0);
    }
    // "SR" is answered to its sender and followed by the report the phone acts on.
    command(QUEUE_PHONE, "SR\n");
    long reply = await(QUEUE_PHONE, MSG_ARCNET, "SR[200]");
    ASSERT_GE(reply, 0);
    EXPECT_GE(await(QUEUE_BROADCAST, MSG_REGISTERED, "NR[REGISTERED]", 5,
                    static_cast<size_t>(reply)), 0);
    // An answered outgoing call: ringing, the far end's video line, then the connect.
    ctl({"timing", "ring", "50"});
    ctl({"timing", "answer", "50"});
    command(QUEUE_PHONE, "CS 1002");
    EXPECT_GE(await(QUEUE_PHONE, MSG_ARCNET, "CS[1002]"), 0);
    long ringing = await(QUEUE_BROADCAST, MSG_CALL_RINGING, "NC[RINGING]");
    long video = await(QUEUE_BROADCAST, MSG_VIDEO_PARAMS,
                       "NV fmtp=96;profile-level-id=42801f;URI=127.0.0.1:5000:5002");
    long connected = await(QUEUE_BROADCAST, MSG_CALL_CONNECTED, "NC[CONNECTED]");
    ASSERT_GE(ringing, 0);
    EXPECT_LT(ringing, video);
    EXPECT_LT(video, connected);
    command(QUEUE_PHONE, "CE\n");
    EXPECT_GE(await(QUEUE_PHONE, MSG_ARCNET, "CE[OK]"), 0);
    EXPECT_GE(await(QUEUE_BROADCAST, MSG_CALL_DISCONNECTED, "NC[NOT_CONNECTED]", 5,
                    static_cast<size_t>(connected)), 0);
    ctl({"timing", "ring", "500"});
    ctl({"timing", "answer", "1500"});
}

TEST_F(Link, CommandGetsItsReplyBack)
{
    command(QUEUE_PHONE, "WI0");
    long r = await(QUEUE_PHONE, MSG_ARCNET, "WI0[127.0.0.1]");
    ASSERT_GE(r, 0);
    EXPECT_EQ(QUEUE_ARCNET, at(r).src);
    // Commands queued together are served one after the other, each reply to its sender.
    command(QUEUE_SOAP, "MN");
    command(QUEUE_MULTICAST, "VH");
    EXPECT_GE(await(QUEUE_SOAP, MSG_ARCNET, "MN[Q-70]"), 0);
    EXPECT_GE(await(QUEUE_MULTICAST, MSG_ARCNET, "VH[F]"), 0);
}

TEST_F(Link, ReplySplitAcrossWritesIsJoined)
{
    ctl({"next", "split", "4"});
    command(QUEUE_SOAP, "WI0");
    EXPECT_GE(await(QUEUE_SOAP, MSG_ARCNET, "WI0[127.0.0.1]"), 0);
    EXPECT_EQ(0u, count(QUEUE_SOAP, MSG_ARCNET, "WI0["));
}

TEST_F(Link, LostReplyTimesOutAndTheQueueGoesOn)
{
    ctl({"next", "none"});
    command(QUEUE_PHONE, "MN");
    command(QUEUE_SOAP, "MO");  // waits in queue 1 behind the silent command
    auto start = std::chrono::steady_clock::now();
    long r = await(QUEUE_PHONE, MSG_REPLY, "NE[no reply]", 15);
    ASSERT_GE(r, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    // The ready record goes to the router at a higher priority than the answer, so it may be
    // seen before it; any ready since the start of this test is the new connection's.
    EXPECT_GE(await(QUEUE_DAEMON, MSG_THREAD_READY, "arcnet", 25), 0)
        << "no new connection after the time-out";
    // The command that waited behind it met the lost connection: answered, never sent late.
    EXPECT_GE(await(QUEUE_SOAP, MSG_REPLY, "NE[arcnet disconnected]", 5), 0);
    command(QUEUE_SOAP, "MO");
    EXPECT_GE(await(QUEUE_SOAP, MSG_ARCNET, "MO[Entrance]", 25), 0);
    EXPECT_TRUE(harness_wait_log("no reply from arcnet for queue 5 within 10000 ms$", 2, mark_));
    EXPECT_EQ(1u, count(QUEUE_SOAP, MSG_ARCNET, "MO[Entrance]"));
}

// A slow service: a command that waited behind a slow one longer than its requester may
// wait is answered and never sent; one that came later and waited less is sent.
TEST_F(Link, CommandThatWaitedTooLongBehindAnotherIsNotSent)
{
    ctl({"log-clear"});
    ctl({"next", "delay " + std::to_string(ARCNET_COMMAND_MAX_AGE_MS + 1000)});
    command(QUEUE_PHONE, "MN");
    usleep(100 * 1000);
    command(QUEUE_SOAP, "CS 1234");
    usleep(2500 * 1000);
    command(QUEUE_CONSOLE, "MO");
    EXPECT_GE(await(QUEUE_PHONE, MSG_ARCNET, "MN[Q-70]", 15), 0);
    EXPECT_GE(await(QUEUE_SOAP, MSG_REPLY, "NE[no reply]", 5), 0);
    EXPECT_GE(await(QUEUE_CONSOLE, MSG_ARCNET, "MO[Entrance]", 5), 0);
    EXPECT_TRUE(harness_wait_log("command CS from queue 6 waited [0-9]+ ms behind others: not sent$", 5, mark_));
    EXPECT_EQ(std::string::npos, ctl({"log"}).find("CS 1234"));
}

// After ARCNET_WAIT_MS of quiet the link writes a lone line end; the service answers nothing,
// so no stray reply reaches a later requester, and the link serves commands as before.
TEST_F(Link, QuietConnectionGetsKeepAlives)
{
    ctl({"log-clear"});
    ASSERT_TRUE(callcontrol_ok(ctl({"wait", "15000", "1", "\\n"}))) << "no keep-alive within 15 s";
    std::string log = ctl({"log"});
    EXPECT_NE(std::string::npos, log.find(" \\n\nOK 1")) << log;
    command(QUEUE_SOAP, "MS");
    long r = await(QUEUE_SOAP, MSG_ARCNET, "MS[Q70-000001]");
    ASSERT_GE(r, 0);
    EXPECT_EQ(1u, count(QUEUE_SOAP, MSG_ARCNET, "MS[Q70-000001]"));
    EXPECT_TRUE(harness_log_matching("No destination for response", mark_).empty());
}

TEST_F(Link, DroppedConnectionReconnects)
{
    ctl({"drop"});
    EXPECT_GE(await(QUEUE_BROADCAST, MSG_ARCNET, "NE[arcnet disconnected]"), 0);
    EXPECT_GE(await(QUEUE_LED, MSG_LED, LED_LOST), 0);
    EXPECT_TRUE(ready(10));
    // A command whose connection closes under it is answered, and the next one is served.
    ctl({"next", "close"});
    command(QUEUE_PHONE, "MS");
    EXPECT_GE(await(QUEUE_PHONE, MSG_REPLY, "NE[arcnet disconnected]"), 0);
    command(QUEUE_PHONE, "MS");
    EXPECT_GE(await(QUEUE_PHONE, MSG_ARCNET, "MS[Q70-000001]", 10), 0);
}

// The registration report that shares the read with "prompt: off" is handled as the
// service's first line once the link has announced itself, not lost with the login text.
TEST_F(Link, LineSharingTheReadWithPromptOffIsHandled)
{
    ASSERT_TRUE(callcontrol_ok(ctl({"greet", "same"})));
    ASSERT_TRUE(callcontrol_ok(ctl({"register", "200", "quiet"})));
    ctl({"drop"});
    EXPECT_TRUE(ready(10));
    EXPECT_GE(await(QUEUE_BROADCAST, MSG_REGISTERED, "NR[REGISTERED]", 10), 0);
    ASSERT_TRUE(callcontrol_ok(ctl({"greet", "off"})));
}

TEST_F(Link, FifoNotReadyRestartsTheApplicationsOnce)
{
    std::string root = harness_device_root();
    std::string runs = root + "/restart_runs";
    std::string script = root + ARCNET_RESTART_SCRIPT;
    {
        std::ofstream f(script);
        f << "#!/bin/sh\necho run >> '" << runs << "'\n";
    }
    chmod(script.c_str(), 0755);
    unlink((root + ARCNET_FIFO_MARKER).c_str());
    unlink(runs.c_str());

    ctl({"next", "fifo"});
    command(QUEUE_PHONE, "MN");
    long first = await(QUEUE_PHONE, MSG_ARCNET, "ER[FIFO_NOT_READY]");
    ASSERT_GE(first, 0);
    EXPECT_TRUE(ready(10)) << "no new connection after the restart";
    ctl({"next", "fifo"});
    command(QUEUE_PHONE, "MN");
    long second = await(QUEUE_PHONE, MSG_ARCNET, "ER[FIFO_NOT_READY]", 5,
                        static_cast<size_t>(first) + 1);
    EXPECT_GE(second, 0);
    EXPECT_TRUE(harness_wait_log("already exists, avoiding bootloop$", 5, mark_));
    // The script runs unawaited: its line may come a little later on a loaded machine.
    std::string all;
    for (int i = 0; i < 500 && all.empty(); i++) {
        std::ifstream f(runs);
        all.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (all.empty())
            usleep(10000);
    }
    EXPECT_EQ("run\n", all);
    // The link still serves commands.
    command(QUEUE_PHONE, "MN");
    EXPECT_GE(await(QUEUE_PHONE, MSG_ARCNET, "MN[Q-70]"), 0);
}

TEST_F(Link, OfflineModeAnswersAtOnceAndLogonReconnects)
{
    command(QUEUE_CONSOLE, "logoff\n");
    long off = await(QUEUE_PIC, MSG_PIC_COMMAND, "\xA9\x04");
    ASSERT_GE(off, 0);
    EXPECT_EQ(QUEUE_CONSOLE, at(off).src);
    command(QUEUE_PHONE, "CA\n");
    EXPECT_GE(await(QUEUE_PHONE, MSG_REPLY, "NA[offline]"), 0);
    EXPECT_EQ(std::string::npos, ctl({"log"}).find("logoff")) << "the switch reached the service";
    command(QUEUE_CONSOLE, "logon\n");
    EXPECT_GE(await(QUEUE_PIC, MSG_PIC_COMMAND, "\xA9\x05"), 0);
    EXPECT_TRUE(ready(10));
}

TEST_F(Link, KeyExchangeTakesOnlyItsOwnAnswer)
{
    // A stale answer of an earlier unawaited command and a record of another thread wait in
    // the configuration thread's queue before the exchange starts.
    ASSERT_EQ(0, message_send(queues[QUEUE_CONFIG], 5, QUEUE_ARCNET, QUEUE_CONFIG, MSG_ARCNET, "%s",
                              "ME[1]"));
    ASSERT_EQ(0, message_send(queues[QUEUE_CONFIG], 5, QUEUE_PHONE, QUEUE_CONFIG,
                              MSG_CONFIG_GET_KEYS, "%s", "\x07"));
    static okv_held_t held;
    held.count = 0;
    char value[OKV_REPLY_SIZE];
    ASSERT_EQ(0, okv_interface_transfer(queues[QUEUE_DAEMON], queues[QUEUE_CONFIG], QUEUE_CONFIG,
                                        "WI0", nullptr, value, sizeof value, &held));
    EXPECT_STREQ("127.0.0.1", value);
    ASSERT_EQ(1u, held.count);
    message_t kept;
    ASSERT_TRUE(okv_interface_take_held(&held, &kept));
    EXPECT_EQ(MSG_CONFIG_GET_KEYS, kept.id);
    EXPECT_EQ(QUEUE_PHONE, kept.src);
    EXPECT_TRUE(harness_wait_log("Failed to receive response from queue\\.\\.\\. retrying 5 more times$",
                                 5, mark_));

    // A write, read back from the service's store.
    ASSERT_EQ(0, okv_interface_transfer(queues[QUEUE_DAEMON], queues[QUEUE_CONFIG], QUEUE_CONFIG,
                                        "WI1", "10.1.2.3", value, sizeof value, &held));
    EXPECT_STREQ("10.1.2.3", value);
    EXPECT_NE(std::string::npos, ctl({"key", "WI1"}).find("10.1.2.3"));

    // Failures: an error answer, empty brackets, a refused value, a silent service.
    const struct {
        const char *name;
        const char *mode;  // the stand-in's next reply, or null
        const char *value;
        int error;
    } cases[] = {
        {"error answer", "error", nullptr, EFAULT},
        {"empty brackets: an empty value", "empty", nullptr, 0},
        {"line end in the value", nullptr, "1.2.3.4\nCA", EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.mode)
            ctl({"next", c.mode});
        EXPECT_EQ(c.error, okv_interface_transfer(queues[QUEUE_DAEMON], queues[QUEUE_CONFIG],
                                                  QUEUE_CONFIG, "WI1", c.value, value,
                                                  sizeof value, &held));
        EXPECT_STREQ("", value);
    }
    EXPECT_EQ(0u, held.count);
}

TEST_F(Link, KeyExchangeWithASilentServiceIsBounded)
{
    ctl({"next", "none"});
    char value[OKV_REPLY_SIZE];
    auto start = std::chrono::steady_clock::now();
    // The link answers the silent command itself after its reply deadline.
    EXPECT_EQ(ETIMEDOUT, okv_interface_transfer(queues[QUEUE_DAEMON], queues[QUEUE_CONFIG],
                                             QUEUE_CONFIG, "WI0", nullptr, value, sizeof value,
                                             nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(OKV_WAIT_MS / 1000));
    EXPECT_TRUE(ready(10));
}

// A service that accepts the connection but never shows its prompt fails the attempt after the
// login read's bound; the next attempt follows the pause, with the orange LED again.
TEST_F(Link, SilentLoginFailsTheAttemptAndTheNextOneConnects)
{
    ASSERT_TRUE(callcontrol_ok(ctl({"login", "silent"})));
    ctl({"drop"});
    // A login that does not end within a second counts as the link being down: a command is
    // answered then, never sent later.
    EXPECT_GE(await(QUEUE_BROADCAST, MSG_ARCNET, "NE[arcnet disconnected]"), 0);
    usleep(200 * 1000);
    command(QUEUE_PHONE, "CS 1234");
    EXPECT_GE(await(QUEUE_PHONE, MSG_REPLY, "NE[arcnet disconnected]", 2), 0);
    EXPECT_TRUE(harness_wait_log("failed to read socket$", 15, mark_));
    EXPECT_TRUE(harness_wait_log("Failed to connect to arcnet, 10 retries left$", 5, mark_));
    ASSERT_TRUE(callcontrol_ok(ctl({"login", "normal"})));
    EXPECT_TRUE(ready(15));
    EXPECT_TRUE(harness_wait_log("Connected to arcnet$", 5, mark_));
    EXPECT_EQ(2u, count(QUEUE_LED, MSG_LED, LED_LOST));  // after the loss and after the failure
    EXPECT_EQ(std::string::npos, ctl({"log"}).find("CS 1234"));
}

} // namespace
