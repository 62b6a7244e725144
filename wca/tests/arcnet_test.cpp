// The call-control link's steps driven one by one on a state of their own, without a service:
// the classifier of notification lines, the registration status rule, the framing of reads
// into lines, the commands of queue 1 (offline switch, refusals, masking in log lines), and
// the answer parsing of the key exchange. What the link sends is read from a small private
// queue that stands in for the router.
#include "arcnet.h"
#include "harness.h"
#include "okv_interface.h"
#include "wca_commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(ArcnetClassify, EveryClassAndKeyword)
{
    const struct {
        const char *line;
        uint32_t id;
    } cases[] = {
        {"NC[INCOMING] 1001", MSG_CALL_INCOMING},
        {"NC[CANCELLED]", MSG_CALL_CANCELLED},
        {"NC[FAILED_IN_USE]", MSG_CALL_FAILED_IN_USE},
        {"NC[FAILED] 404 Not Found", MSG_CALL_FAILED},
        {"NC[CONNECTED]", MSG_CALL_CONNECTED},
        {"NC[NOT_CONNECTED]", MSG_CALL_DISCONNECTED},
        {"NC[RINGING]", MSG_CALL_RINGING},
        {"NC[BUSY]", MSG_CALL_BUSY},
        {"NC[HELD]", MSG_CALL_HELD},
        {"NC[SOMETHING]", MSG_ARCNET},
        // The first keyword of the list decides, wherever it stands in the line.
        {"NC[RINGING] INCOMING", MSG_CALL_INCOMING},
        {"NC[BUSY] FAIL", MSG_CALL_FAILED},
        {"NF[EOF]", MSG_FILE_ENDED},
        {"NF[SOF]", MSG_FILE_STARTED},
        {"NF[SOF EOF]", MSG_FILE_ENDED},
        {"NF[STOPPED]", MSG_ARCNET},
        {"NQ[START(3)]", MSG_PAGE_START},
        {"NQ[START(1:1A)]", MSG_PAGE_START},
        {"NQ[END(3)]", MSG_PAGE_END},
        {"NQ[ENABLED(3) ACTIVE(3)]", MSG_PAGE_ACTIVE},
        {"NQ[ENABLED(3)]", MSG_PAGE_ENABLED},
        {"NQ[DISABLED(3)]", MSG_PAGE_DISABLED},
        {"NQ[ACTIVE(3)]", MSG_PAGE_EVENT},
        {"NQ", MSG_PAGE_EVENT},
        {"NR[REGISTERED]", MSG_REGISTERED},
        {"NR[NOT_REGISTERED CODE:408]", MSG_NOT_REGISTERED},
        {"NR[UNKNOWN]", MSG_ARCNET},
        {"NT[5]", MSG_REMOTE_TOUCH_TONE},
        {"NT", MSG_REMOTE_TOUCH_TONE},
        {"NV fmtp=96;profile-level-id=42801f;URI=127.0.0.1:5000:5002", MSG_VIDEO_PARAMS},
        {"NX[whatever]", MSG_ARCNET},
        {"N", MSG_ARCNET},
        {"NE[arcnet disconnected]", MSG_ARCNET},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.id, arcnet_classify(c.line));
    }
}

TEST(ArcnetCommand, ControlCharactersOnlyAsOneFinalLineEnd)
{
    const struct {
        const char *name;
        std::string data;
        bool clean;
    } cases[] = {
        {"plain", "CS 1001", true},
        {"final LF", "CA\n", true},
        {"final CR (relayed MZ line)", "MZ=1\r", true},
        {"CR LF", "CA\r\n", false},
        {"two commands", "UP=x\nCA\n", false},
        {"inner CR", "WI0=1\r.2", false},
        {"NUL", std::string("AB\0C", 4), false},
        {"DEL", "AB\x7f", false},
        {"tab", "A\tB", false},
        {"empty", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.clean, arcnet_command_is_clean(c.data.data(), c.data.size(), true));
    }
    EXPECT_FALSE(arcnet_command_is_clean("CA\n", 3, false));
}

TEST(OkvReply, ParseAndMatch)
{
    const struct {
        const char *line;
        const char *key;
        int error;
        const char *value;
    } cases[] = {
        {"WI0[10.0.0.2]", "WI0", 0, "10.0.0.2"},
        {"WI0[10.0.0.2]", nullptr, 0, "10.0.0.2"},
        {"WI0[10.0.0.2", "WI0", 0, "10.0.0.2"},   // no closing bracket: the rest of the text
        {"WI0[a]b]", "WI0", 0, "a"},
        {"WI0[]", "WI0", 0, ""},                  // an empty list (no DNS servers) is empty
        {"WI0[", "WI0", EINVAL, ""},
        {"[x]", nullptr, EINVAL, ""},
        {"no bracket", nullptr, EINVAL, ""},
        {"ER[unknown key]", "WI0", EFAULT, ""},    // an error is never a value
        {"ER[FIFO_NOT_READY]", nullptr, EFAULT, ""},
        {"ME[1]", "WI0", EBADMSG, ""},             // a stale answer to another command
        {"WI[10.0.0.2]", "WI0", EBADMSG, ""},
        {"WI00[1]", "WI0", EBADMSG, ""},
        {"prompt: off", "WI0", EBADMSG, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        char value[OKV_REPLY_SIZE] = "x";
        EXPECT_EQ(c.error, okv_interface_parse_reply(c.line, c.key, value, sizeof value));
        EXPECT_STREQ(c.value, value);
    }
    char small[4];
    EXPECT_EQ(E2BIG, okv_interface_parse_reply("WI0[10.0.0.2]", "WI0", small, sizeof small));
}

// A state whose sends land in a small private queue, read back by the test.
class Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        struct mq_attr attr = {};
        attr.mq_maxmsg = 16;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        std::string name = "/arcnet_test_" + std::to_string(getpid());
        router_ = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        ASSERT_NE(static_cast<mqd_t>(-1), router_) << strerror(errno);
        mq_unlink(name.c_str());
        arcnet_init(&s_, router_);
        s_.set_oid = record_oid;
        oids().clear();
        mark_ = harness_log_mark();
    }
    void TearDown() override
    {
        if (s_.connection >= 0)
            close(s_.connection);
        mq_close(router_);
    }

    static std::vector<std::string> &oids()
    {
        static std::vector<std::string> v;
        return v;
    }
    static int record_oid(const char *oid, const char *value)
    {
        oids().push_back(std::string(oid) + "=" + value);
        return 0;
    }

    // Everything sent since the last call, as "dst id src data" strings.
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        message_t r;
        while (message_timedreceive(router_, &r, 0) == 0)
            out.push_back(std::to_string(r.dst) + " " + std::to_string(r.id) + " " +
                          std::to_string(r.src) + " " + std::string(r.data, r.len));
        return out;
    }
    void chunk(const std::string &text) { arcnet_handle_chunk(&s_, text.data(), text.size()); }
    void record(uint32_t src, const std::string &data, uint32_t dst = QUEUE_ARCNET,
                uint32_t id = MSG_ARCNET)
    {
        message_t r = {};
        r.src = src;
        r.dst = dst;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        arcnet_handle_record(&s_, &r);
    }
    // A small private queue of the test's own, unlinked at once.
    static mqd_t private_queue(const char *prefix, long depth)
    {
        struct mq_attr attr = {};
        attr.mq_maxmsg = depth;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        std::string name = std::string("/arcnet_test_") + prefix + "_" + std::to_string(getpid());
        mqd_t q = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        EXPECT_NE(static_cast<mqd_t>(-1), q) << strerror(errno);
        mq_unlink(name.c_str());
        return q;
    }
    // Log lines reach the harness's listener asynchronously.
    bool logged(const std::string &pattern) { return harness_wait_log(pattern, 5, mark_); }

    mqd_t router_ = static_cast<mqd_t>(-1);
    arcnet_t s_;
    size_t mark_ = 0;
};

using V = std::vector<std::string>;

TEST_F(Link, RegistrationStatusIsPublishedWhenItChanges)
{
    const struct {
        const char *line;
        const char *broadcast;  // dst id src data
        const char *published;  // "" when nothing is written
    } steps[] = {
        {"NR[REGISTERED]", "0 15 1 NR[REGISTERED]", "254.43.6.3=200"},
        {"NR[REGISTERED]", "0 15 1 NR[REGISTERED]", ""},
        {"NR[NOT_REGISTERED CODE:486]", "0 16 1 NR[NOT_REGISTERED CODE:486", "254.43.6.3=486"},
        {"NR[NOT_REGISTERED CODE:486]", "0 16 1 NR[NOT_REGISTERED CODE:486", ""},
        {"NR[NOT_REGISTERED]", "0 16 1 NR[NOT_REGISTERED]", "254.43.6.3=001"},
        {"NR[SOMETHING]", "0 45 1 NR[SOMETHING]", ""},
        // A code from outside is cut to the status's 15 characters.
        {"NR[NOT CODE:12345678901234567890]", "0 16 1 NR[NOT CODE:12345678901234567890",
         "254.43.6.3=123456789012345"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.line);
        oids().clear();
        chunk(std::string(step.line) + "\r\n");
        EXPECT_EQ(V{step.broadcast}, sent());
        ASSERT_TRUE(arcnet_status_wait_idle(5000));
        EXPECT_EQ(*step.published ? V{step.published} : V{}, oids());
    }
}

TEST_F(Link, FirstStatusIsAlwaysPublished)
{
    chunk("NR[NOT_REGISTERED CODE:]\r\n");
    ASSERT_TRUE(arcnet_status_wait_idle(5000));
    EXPECT_EQ(V{"254.43.6.3="}, oids());
}

// A MIB agent that takes its time never holds the link: the lines after a status change are
// broadcast at once, and of the statuses that came during a slow write only the latest is
// written after it.
TEST_F(Link, SlowStatusWriteNeverHoldsTheLink)
{
    static std::vector<std::string> slow;
    slow.clear();
    s_.set_oid = [](const char *oid, const char *value) {
        usleep(1500 * 1000);
        slow.push_back(std::string(oid) + "=" + value);
        return 0;
    };
    auto start = std::chrono::steady_clock::now();
    chunk("NR[NOT_REGISTERED CODE:408]\r\n");
    usleep(100 * 1000);  // the writer has taken 408
    chunk("NR[NOT_REGISTERED CODE:486]\r\nNR[REGISTERED]\r\nNC[INCOMING] 1001\r\n");
    EXPECT_EQ((V{"0 16 1 NR[NOT_REGISTERED CODE:408", "0 16 1 NR[NOT_REGISTERED CODE:486",
                 "0 15 1 NR[REGISTERED]", "0 2 1 NC[INCOMING] 1001"}),
              sent());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    ASSERT_TRUE(arcnet_status_wait_idle(10000));
    EXPECT_EQ((V{"254.43.6.3=408", "254.43.6.3=200"}), slow);
}

TEST_F(Link, ReadsAreJoinedIntoWholeLines)
{
    s_.pending = QUEUE_PHONE;
    chunk("NC[INCO");
    EXPECT_EQ(V{}, sent());
    chunk("MING] 1001\r\n\r\n\fWI0[10.0");
    EXPECT_EQ(V{"0 2 1 NC[INCOMING] 1001"}, sent());
    chunk(".0.2]\r");
    EXPECT_EQ(V{"5 45 1 WI0[10.0.0.2]"}, sent());
    EXPECT_EQ(0u, s_.pending);
    // A reply longer than a record carries is dropped whole; its requester is released.
    s_.pending = QUEUE_SOAP;
    chunk(std::string(ARCNET_CHUNK, 'x'));
    EXPECT_EQ(V{"6 0 1 NE[reply too long]"}, sent());
    EXPECT_EQ(0u, s_.pending);
    EXPECT_EQ(0u, s_.tail_len);
    EXPECT_TRUE(logged("dropping a line from arcnet of at least 255 bytes: longer than 240$"));
    chunk("yyy\r\nNT[1]\r\n");  // the end of the dropped line, then the next line
    EXPECT_EQ(V{"0 18 1 NT[1]"}, sent());
}

// A line too long for a record is dropped whole, wherever the reads cut it: its tail never
// becomes a notification of its own.
TEST_F(Link, OverlongLinesAreDroppedWhole)
{
    const std::string a253(253, 'A');
    const struct {
        const char *name;
        std::vector<std::string> reads;
        V broadcast;
    } cases[] = {
        {"hidden incoming call, cut by the read",
         {"NX" + a253, "NC[INCOMING] 6666\r\nNT[2]\n"}, {"0 18 1 NT[2]"}},
        {"overlong line in one read", {"NX" + std::string(245, 'B') + "\nNT[3]\n"}, {"0 18 1 NT[3]"}},
        {"longest line a record carries", {"NX" + std::string(238, 'C') + "\n"},
         {"0 45 1 NX" + std::string(238, 'C')}},
        {"one byte more", {"NX" + std::string(239, 'D') + "\n"}, {}},
        {"overlong rest across three reads",
         {"NQ" + std::string(200, 'E'), std::string(50, 'E'), std::string(100, 'E') + "\nNT[4]\n"},
         {"0 18 1 NT[4]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &r : c.reads)
            chunk(r);
        EXPECT_EQ(c.broadcast, sent());
        EXPECT_FALSE(s_.overlong);
        EXPECT_EQ(0u, s_.tail_len);
    }
    // One log line per dropped line.
    EXPECT_TRUE(harness_wait_log_count("dropping a line from arcnet", 4, 5, mark_));
    usleep(100 * 1000);
    EXPECT_EQ(4u, harness_log_matching("dropping a line from arcnet", mark_).size());
}

TEST_F(Link, TouchToneIsLoggedMaskedAndShortLinesAreSafe)
{
    chunk("NT[5]\nNT\n");
    EXPECT_EQ((V{"0 18 1 NT[5]", "0 18 1 NT"}), sent());
    // The digits may be an access or door code: never in the log.
    EXPECT_TRUE(logged("Touch Tone 'x' received$"));
    EXPECT_TRUE(harness_log_matching("Touch Tone '5'", mark_).empty());
}

TEST_F(Link, ReplyWithoutRequesterIsLoggedWithSecretsMasked)
{
    chunk("UP[hunter22]\r\nWI0[1.2.3.4]\r\n");
    EXPECT_EQ(V{}, sent());
    EXPECT_TRUE(logged("No destination for response: UP\\[\\*\\*\\*$"));
    EXPECT_TRUE(logged("No destination for response: WI0\\[1\\.2\\.3\\.4\\]$"));
    EXPECT_TRUE(harness_log_matching("hunter22", mark_).empty());
}

TEST_F(Link, OfflineSwitchNeedsTheExactLines)
{
    record(QUEUE_CONSOLE, "logoff\n");
    EXPECT_EQ(V{"2 38 3 \xA9\x04"}, sent());
    EXPECT_TRUE(s_.offline);
    EXPECT_EQ(0u, s_.pending);
    EXPECT_EQ(ARCNET_CLOSED, s_.connection);
    // While offline every command is answered at once, the secret masked in the log.
    record(QUEUE_PHONE, "UP=hunter22");
    EXPECT_EQ(V{"5 0 1 NA[offline]"}, sent());
    EXPECT_TRUE(logged("Arcnet offline mode, dropping message UP=\\*\\*\\*$"));
    EXPECT_TRUE(harness_log_matching("hunter22", mark_).empty());
    // "logoff" without the line end, or a beginning of it, is an ordinary command.
    for (const char *text : {"logoff", "logo", "logon"}) {
        SCOPED_TRACE(text);
        record(QUEUE_CONSOLE, text);
        EXPECT_EQ(V{"3 0 1 NA[offline]"}, sent());
    }
    s_.attempts_left = 3;
    record(QUEUE_CONSOLE, "logon\n");
    EXPECT_EQ(V{"2 38 3 \xA9\x05"}, sent());
    EXPECT_FALSE(s_.offline);
    EXPECT_EQ(ARCNET_ATTEMPTS, s_.attempts_left);
}

TEST_F(Link, CommandsThatCannotBeWrittenAreAnswered)
{
    // A line end inside the text is refused; only the key is logged.
    record(QUEUE_SOAP, "UP=secret\nCA\n");
    EXPECT_EQ(V{"6 0 1 NE[invalid command]"}, sent());
    EXPECT_TRUE(logged("refusing command UP from queue 6: control character$"));
    EXPECT_EQ(0u, s_.pending);
    // A connection whose peer is gone: the write fails and the requester hears of it.
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);
    s_.connection = pair[0];
    record(QUEUE_PHONE, "CA\n");
    EXPECT_EQ(V{"5 0 1 NE[write failed]"}, sent());
    EXPECT_EQ(ARCNET_CLOSED, s_.connection);
    // Broadcast records, senders out of range, the link's own queue as sender (its reply
    // would come back as a new command, for ever) and records that are not commands (an
    // answer to a forged request of "queue 1") never reach the service.
    record(QUEUE_PHONE, "CA\n", QUEUE_BROADCAST);
    record(0, "CA\n");
    record(99, "CA\n");
    record(QUEUE_ARCNET, "CS 1001");
    record(QUEUE_CONFIG, "phone.access_code=1234", QUEUE_ARCNET, MSG_CONFIG_VALUE);
    EXPECT_EQ(V{}, sent());
    EXPECT_EQ(0u, s_.pending);
    EXPECT_EQ(0u, s_.deferred_count);
    EXPECT_TRUE(logged("dropping record id 45 from queue 1: not a command for arcnet$"));
    EXPECT_TRUE(logged("dropping record id 28 from queue 11: not a command for arcnet$"));
    EXPECT_TRUE(harness_log_matching("1234", mark_).empty());
}

// While the link is down a command is answered at once and never sent later; one that
// nobody awaits (the daemon's, such as a factory reset's) waits for the connection.
TEST_F(Link, CommandsWhileDisconnected)
{
    record(QUEUE_SOAP, "CS 1234");
    EXPECT_EQ(V{"6 0 1 NE[arcnet disconnected]"}, sent());
    record(QUEUE_DAEMON, "MN=Q-71");
    record(QUEUE_DAEMON, "ME=1");
    EXPECT_EQ(V{}, sent());
    EXPECT_EQ(0u, s_.pending);
    EXPECT_EQ(2u, s_.deferred_count);

    mqd_t own = private_queue("down", 4);
    ASSERT_NE(static_cast<mqd_t>(-1), own);
    // The wait between connection attempts answers what comes meanwhile.
    s_.own = own;
    ASSERT_EQ(0, message_send_buffer(own, 5, QUEUE_PHONE, QUEUE_ARCNET, MSG_ARCNET, "CA", 2));
    auto start = std::chrono::steady_clock::now();
    arcnet_serve_disconnected(&s_, 300);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
    EXPECT_EQ(V{"5 0 1 NE[arcnet disconnected]"}, sent());

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    s_.connection = pair[0];
    char got[32] = {};
    for (const char *expected : {"MN=Q-71", "ME=1"}) {
        SCOPED_TRACE(expected);
        arcnet_serve(&s_, own);
        EXPECT_EQ(QUEUE_DAEMON, s_.pending);
        ssize_t n = read(pair[1], got, sizeof got - 1);
        ASSERT_GT(n, 0);
        got[n] = '\0';
        EXPECT_STREQ(expected, got);
        chunk(std::string(expected).substr(0, 2) + "[1]\r\n");
        EXPECT_EQ(V{"10 45 1 " + std::string(expected).substr(0, 2) + "[1]"}, sent());
    }
    EXPECT_EQ(0u, s_.deferred_count);
    close(pair[1]);
    mq_close(own);
}

TEST_F(Link, LostConnectionAnswersTheCommandInFlight)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    s_.connection = pair[0];
    record(QUEUE_PHONE, "CS 1001");
    char got[16] = {};
    ASSERT_EQ(7, read(pair[1], got, sizeof got));
    EXPECT_STREQ("CS 1001", got);  // written unchanged, no line end added
    EXPECT_EQ(QUEUE_PHONE, s_.pending);
    chunk("CS[10");
    arcnet_drop_connection(&s_);
    EXPECT_EQ(V{"5 0 1 NE[arcnet disconnected]"}, sent());
    EXPECT_EQ(0u, s_.pending);
    EXPECT_EQ(0u, s_.tail_len);  // half a line from the old connection is not kept
    close(pair[1]);
}

// A command that arrives in the same pass as the end of the connection waits in queue 1 for
// the next connection instead of being failed on the closed socket.
TEST_F(Link, CommandMeetingALostConnectionWaitsForTheNextOne)
{
    mqd_t own = private_queue("own", 4);
    ASSERT_NE(static_cast<mqd_t>(-1), own);
    ASSERT_EQ(0, message_send_buffer(own, 5, QUEUE_PHONE, QUEUE_ARCNET, MSG_ARCNET, "MN", 2));

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    s_.connection = pair[0];
    close(pair[1]);
    arcnet_serve(&s_, own);
    EXPECT_EQ(ARCNET_CLOSED, s_.connection);
    EXPECT_EQ(V{"0 45 1 NE[arcnet disconnected]"}, sent());
    EXPECT_EQ(0u, s_.pending);
    message_t left;
    EXPECT_EQ(0, message_timedreceive(own, &left, 0)) << "the command was taken";
    EXPECT_STREQ("MN", left.data);
    mq_close(own);
}

TEST_F(Link, FifoNotReadyRestartsOncePerBoot)
{
    std::string root = harness_device_root();
    std::string runs = root + "/restart_runs";
    std::string script = root + ARCNET_RESTART_SCRIPT;
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "#!/bin/sh\necho run >> '%s'\n", runs.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);
    std::string marker = root + ARCNET_FIFO_MARKER;
    unlink(marker.c_str());

    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    s_.connection = pair[0];
    s_.pending = QUEUE_PHONE;
    // Half a line after it belongs to the old connection: not carried to the next one.
    chunk("ER[FIFO_NOT_READY]\r\nNC[INCO");
    EXPECT_EQ(V{"5 45 1 ER[FIFO_NOT_READY]"}, sent());
    EXPECT_EQ(ARCNET_CLOSED, s_.connection);
    EXPECT_EQ(0u, s_.tail_len);
    EXPECT_TRUE(logged("FIFO NOT Ready error detected from arcnet$"));
    struct stat st;
    ASSERT_EQ(0, lstat(marker.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    for (int i = 0; i < 100 && access(runs.c_str(), F_OK) != 0; i++)
        usleep(20000);
    EXPECT_EQ(0, access(runs.c_str(), F_OK)) << "the restart script did not run";

    // Marker present: only logged, the connection stays.
    s_.connection = pair[0] = dup(pair[1]);
    s_.pending = QUEUE_SOAP;
    chunk("ER[FIFO_NOT_READY]\r\n");
    EXPECT_EQ(V{"6 45 1 ER[FIFO_NOT_READY]"}, sent());
    EXPECT_TRUE(logged("/tmp/arcnet_fifo_not_ready already exists, avoiding bootloop$"));
    EXPECT_GE(s_.connection, 0);
    close(pair[1]);
}

TEST_F(Link, PlantedMarkerLinkIsNeverFollowed)
{
    std::string root = harness_device_root();
    std::string victim = root + "/victim";
    FILE *f = fopen(victim.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("keep me\n", f);
    fclose(f);
    std::string marker = root + ARCNET_FIFO_MARKER;
    unlink(marker.c_str());
    ASSERT_EQ(0, symlink(victim.c_str(), marker.c_str()));
    chunk("ER[FIFO_NOT_READY]\r\n");
    EXPECT_TRUE(logged("avoiding bootloop$"));
    struct stat st;
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(8, st.st_size);
    unlink(marker.c_str());
}

TEST(ArcnetPassword, SettingFileOrDefault)
{
    ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
    std::string path = harness_device_root() + ARCNET_PASSWORD_FILE;
    const struct {
        const char *name;
        const char *content;  // null: no file
        int error;
        const char *password;
    } cases[] = {
        {"no file", nullptr, 0, "zorbu"},
        {"first line", "qwert\nsecond\n", 0, "qwert"},
        {"CR LF", "asdfg\r\n", 0, "asdfg"},
        {"empty", "", EINVAL, ""},
        {"blank inside", "ab cd\n", EINVAL, ""},
        {"control character", "ab\tcd\n", EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(path.c_str());
        if (c.content) {
            FILE *f = fopen(path.c_str(), "w");
            ASSERT_NE(nullptr, f);
            fputs(c.content, f);
            fclose(f);
        }
        char password[64] = "";
        EXPECT_EQ(c.error, arcnet_login_password(password, sizeof password));
        if (c.error == 0) {
            EXPECT_STREQ(c.password, password);
        }
    }
    unlink(path.c_str());
}

} // namespace

// The key exchange's own bound, and the answers it leaves behind: counted as late and
// discarded by the next exchange, so that an error answer only ever fails the command that
// asked for it. Key texts over 127 characters are refused before anything is sent.
TEST_F(Link, KeyExchangeTimeOutAndLateAnswers)
{
    mqd_t own = private_queue("okv", 8);
    ASSERT_NE(static_cast<mqd_t>(-1), own);
    static okv_held_t held;  // large: not on the stack
    std::memset(&held, 0, sizeof held);
    char value[OKV_REPLY_SIZE];
    auto answer = [&](uint32_t id, const std::string &text) {
        ASSERT_EQ(0, message_send_buffer(own, 5, QUEUE_ARCNET, QUEUE_CONFIG, id, text.data(),
                                         static_cast<uint32_t>(text.size())));
    };

    EXPECT_EQ(E2BIG, okv_interface_transfer(router_, own, QUEUE_CONFIG, "UC",
                                            std::string(125, 'n').c_str(), value, sizeof value, &held));
    EXPECT_EQ(V{}, sent());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, okv_interface_transfer(router_, own, QUEUE_CONFIG, "WI0", nullptr, value,
                                                sizeof value, &held));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(OKV_WAIT_MS - 50));
    EXPECT_EQ(V{"1 45 11 WI0"}, sent());
    EXPECT_EQ(1u, held.late);

    // The late answer is an error: it does not fail the next exchange, which takes its own.
    answer(MSG_ARCNET, "ER[busy]");
    answer(MSG_ARCNET, "WK0[255.0.0.0]");
    EXPECT_EQ(0, okv_interface_transfer(router_, own, QUEUE_CONFIG, "WK0", nullptr, value,
                                        sizeof value, &held));
    EXPECT_STREQ("255.0.0.0", value);
    EXPECT_EQ(0u, held.late);
    // With nothing late, the link's answers are the exchange's own: disconnected, no reply.
    const struct {
        uint32_t id;
        const char *text;
        int error;
    } cases[] = {
        {MSG_REPLY, "NE[arcnet disconnected]", ENOTCONN},
        {MSG_REPLY, "NA[offline]", ENOTCONN},
        {MSG_REPLY, "NE[no reply]", ETIMEDOUT},
        {MSG_REPLY, "NE[invalid command]", EFAULT},
        {MSG_ARCNET, "ER[unknown]", EFAULT},
        {MSG_ARCNET, "WD0[]", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        answer(c.id, c.text);
        EXPECT_EQ(c.error, okv_interface_transfer(router_, own, QUEUE_CONFIG, "WD0", nullptr, value,
                                                  sizeof value, &held));
        EXPECT_STREQ("", value);
    }
    // A late count that is off by one is put right by the exchange's own matching answer.
    held.late = 1;
    answer(MSG_ARCNET, "WD0[10.0.0.53]");
    EXPECT_EQ(0, okv_interface_transfer(router_, own, QUEUE_CONFIG, "WD0", nullptr, value,
                                        sizeof value, &held));
    EXPECT_STREQ("10.0.0.53", value);
    EXPECT_EQ(0u, held.late);
    mq_close(own);
}
