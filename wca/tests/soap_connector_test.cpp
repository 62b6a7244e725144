// The SOAP bridge's handling without queues: requests routed by prefix, answers taken only when
// they are the open request's own, the bridge's own deadline, refused reads of write-only
// settings and reply queues that are not the SOAP daemon's. Runs in the namespace harness so
// that its log lines can be read.
#include "soap_connector.h"

#include "harness.h"
#include "notification_manager.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mqueue.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "message.h"
#include "wca_threads.h"

namespace {

// One message the bridge handed to fake_send. The payload is copied into a string, so it can be
// checked after the bridge's own buffer has gone.
struct sent_t {
    unsigned priority;
    uint32_t dst;
    uint32_t id;
    std::string data;
};

// One timer request as fake_timer received it. The trailing underscore keeps the name apart from
// the POSIX type timer_t.
struct timer_t_ {
    int ms;
    uint32_t value;
    int periodic;
};

struct fake_t {
    std::vector<sent_t> sent;
    std::vector<timer_t_> timers;
    std::vector<std::string> replies;
    std::string opened;
    int open_error = 0;
    // How many of the coming writes fail; fake_write counts it down and then succeeds again.
    int write_failures = 0;
    int writes = 0;
    int closes = 0;
    int checks = 0;
    // Milliseconds. It moves only when a test moves it, so a five second deadline can be checked
    // to the millisecond without waiting.
    uint64_t now = 1000000;
};

int fake_send(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
              uint32_t len)
{
    auto *f = static_cast<fake_t *>(ctx);
    // Built from pointer and length, so zero bytes inside a payload survive; the test notification
    // is a binary record and would otherwise be cut at its first zero.
    f->sent.push_back({priority, dst, id, std::string(static_cast<const char *>(data), len)});
    return 0;
}
int fake_timer(void *ctx, int ms, uint32_t value, int periodic)
{
    static_cast<fake_t *>(ctx)->timers.push_back({ms, value, periodic});
    return 0;
}
int fake_open(void *ctx, const char *name)
{
    auto *f = static_cast<fake_t *>(ctx);
    // Recorded before the result is returned, so a failed open still leaves the name. An empty
    // name therefore proves that the bridge refused the request without trying to open anything.
    f->opened = name;
    return f->open_error;
}
int fake_write(void *ctx, const void *data, size_t len)
{
    auto *f = static_cast<fake_t *>(ctx);
    // Counts attempts, failed ones included, while replies holds successful writes only. The retry
    // test depends on the difference.
    f->writes++;
    if (f->write_failures > 0) {
        f->write_failures--;
        // The error a full non-blocking message queue gives.
        return EAGAIN;
    }
    f->replies.emplace_back(static_cast<const char *>(data), len);
    return 0;
}
void fake_close(void *ctx) { static_cast<fake_t *>(ctx)->closes++; }
void fake_check(void *ctx) { static_cast<fake_t *>(ctx)->checks++; }
uint64_t fake_now(void *ctx) { return static_cast<fake_t *>(ctx)->now; }

// Builds a record as if src had sent it. The defaults suit a direct answer to the SOAP queue; the
// text must fit in the data array, and its length is carried in len, with no terminator counted.
message_t record(uint32_t src, const std::string &data, uint32_t dst = QUEUE_SOAP,
                 uint32_t id = MSG_REPLY)
{
    message_t r{};
    r.src = src;
    r.dst = dst;
    r.id = id;
    r.len = static_cast<uint32_t>(data.size());
    memcpy(r.data, data.data(), data.size());
    return r;
}

// Drives one bridge through the recording callbacks. Nothing here runs in the background: a
// deadline passes only through pass(), and an answer arrives only through answer().
class Bridge : public ::testing::Test {
protected:
    void SetUp() override { soap_bridge_init(&b_); }
    // Returns 0 for a request the bridge dealt with, which includes unknown command words and
    // reads it refuses with a reply. Nonzero means it was dropped and nobody was told.
    int request(const std::string &text)
    {
        return soap_handle_request(&b_, &io_, text.data(), text.size());
    }
    // Returns 1 when the record was the open request's answer and closed it, 0 when it was
    // ignored.
    int answer(const message_t &r) { return soap_handle_record(&b_, &io_, &r); }
    // Lets ms pass on the fake clock and gives the bridge its look at the deadline.
    int pass(uint64_t ms)
    {
        // The clock moves before the check, so pass(5000) right after a request lands exactly on
        // its deadline.
        f_.now += ms;
        return soap_check_deadline(&b_, &io_);
    }
    // Gives each table row a fresh bridge and empty recordings. Without it a request left open, or
    // a late reply still expected, would leak into the next row. Assigning into f_ keeps its
    // address, so the pointer held in io_ stays valid.
    void reset()
    {
        f_ = fake_t{};
        soap_bridge_init(&b_);
    }

    fake_t f_;
    // Filled by position, so the callbacks must stand in the order of soap_io_t's fields, with the
    // context pointer last.
    soap_io_t io_{fake_send, fake_timer, fake_open, fake_write, fake_close, fake_check, fake_now,
                  &f_};
    soap_bridge_t b_;
};

// Seven letters and two zero bytes make 9. The explicit length is needed because a string made
// from the bare literal would stop at the first zero and hold 7.
const std::string kTimeout("timeout\0\0", 9);
const std::string kQueue = "/wca_soap_mq1804289383";

TEST_F(Bridge, RequestsAreRoutedByPrefixAndCommandWord)
{
    struct row_t {
        const char *request;
        uint32_t dst;      // 0: nothing sent
        uint32_t id;
        std::string data;
        unsigned priority;
    };
    // Text with no known thread prefix goes to the configuration queue, where an equals sign turns
    // a get into a set. An activation time travels as one raw byte after D3: 30 becomes 0x1e,
    // values over 255 are held at 0xff, and 0 sends D3 alone. Those rows also use priority 5
    // instead of 13.
    const row_t rows[] = {
        {"arcnet.WI", QUEUE_ARCNET, MSG_ARCNET, "WI", 13},
        {"arcnet.VB=1 2", QUEUE_ARCNET, MSG_ARCNET, "VB=1 2", 13},
        {"arcnet.UP=secret", QUEUE_ARCNET, MSG_ARCNET, "UP=secret", 13}, // writes stay
        {"phone_thread.update_settings", QUEUE_PHONE, MSG_UPDATE_SETTINGS, "", 13},
        {"phone_thread.reboot", 0, 0, "", 0},
        {"network_relay_thread.discover", QUEUE_RELAY, MSG_RELAY_DISCOVER, "", 13},
        {"network_relay_thread.update_settings_discover", QUEUE_RELAY, MSG_RELAY_DISCOVER, "", 13},
        {"network_relay_thread.update_settings", QUEUE_RELAY, MSG_UPDATE_SETTINGS, "", 13},
        {"network_relay_thread.other", 0, 0, "", 0},
        {"diag_thread.D1", QUEUE_DIAGNOSTICS, MSG_DIAG, "D1", 13},
        {"diag_thread.activation_time=30", QUEUE_DIAGNOSTICS, MSG_DIAG, "D3\x1e", 5},
        {"diag_thread.activation_time=255", QUEUE_DIAGNOSTICS, MSG_DIAG, "D3\xff", 5},
        // Above 255 is the longest test, not a value modulo 256.
        {"diag_thread.activation_time=300", QUEUE_DIAGNOSTICS, MSG_DIAG, "D3\xff", 5},
        {"diag_thread.activation_time=256", QUEUE_DIAGNOSTICS, MSG_DIAG, "D3\xff", 5},
        {"diag_thread.activation_time=0", QUEUE_DIAGNOSTICS, MSG_DIAG, "D3", 5},
        {"diag_thread.activation_time", 0, 0, "", 0},
        {"stream_thread.restart=1", QUEUE_STREAM, MSG_STREAM_RESTART, "restart", 13},
        {"stream_thread.snapshot", QUEUE_STREAM, MSG_STREAM_COMMAND, "s", 13},
        {"stream_thread.other", 0, 0, "", 0},
        {"notification_mgr_thread.update_configuration", QUEUE_NOTIFICATION,
         MSG_NOTIFICATION_CONFIG, "", 13},
        {"notification_mgr_thread.other", 0, 0, "", 0},
        {"audio_file_mgr.RD0", QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE, "RD0", 13},
        {"phone.call_time", QUEUE_CONFIG, MSG_CONFIG_GET, "phone.call_time", 13},
        {"wca.conf:phone.call_time", QUEUE_CONFIG, MSG_CONFIG_GET, "wca.conf:phone.call_time", 13},
        {"phone.call_time=60", QUEUE_CONFIG, MSG_CONFIG_SET, "phone.call_time=60", 13},
        {"smtp.primary_password=c2VjcmV0", QUEUE_CONFIG, MSG_CONFIG_SET,
         "smtp.primary_password=c2VjcmV0", 13},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.request);
        reset();
        // Rows with an unknown command word succeed here too: the request is opened although
        // nothing is sent for it.
        ASSERT_EQ(0, request(kQueue + "," + row.request));
        EXPECT_EQ(kQueue, f_.opened);
        // The deadline is the bridge's own: no timer is asked for.
        EXPECT_TRUE(f_.timers.empty());
        // The clock has not moved since the request, so the whole five seconds are left.
        EXPECT_EQ(5000, soap_wait_ms(&b_, &io_));
        EXPECT_TRUE(f_.replies.empty());
        EXPECT_EQ(1, b_.open);
        // Nobody will answer such a request, so it stays open until its deadline replies for it.
        if (row.dst == 0) {
            EXPECT_TRUE(f_.sent.empty());
            continue;
        }
        ASSERT_EQ(1u, f_.sent.size());
        EXPECT_EQ(row.dst, f_.sent[0].dst);
        EXPECT_EQ(row.id, f_.sent[0].id);
        EXPECT_EQ(row.data, f_.sent[0].data);
        EXPECT_EQ(row.priority, f_.sent[0].priority);
    }
}

TEST_F(Bridge, TestNotificationIsAZeroedRecordOfType11)
{
    ASSERT_EQ(0, request(kQueue + ",notification_mgr_thread.send_test_notification"));
    ASSERT_EQ(1u, f_.sent.size());
    EXPECT_EQ(QUEUE_NOTIFICATION, f_.sent[0].dst);
    EXPECT_EQ(MSG_NOTIFICATION, f_.sent[0].id);
    // The size is asserted before the copy below, which reads a full notification_t out of the
    // string.
    ASSERT_EQ(sizeof(notification_t), f_.sent[0].data.size());
    notification_t n;
    // Copied rather than cast, because a string's buffer need not be aligned for the struct.
    memcpy(&n, f_.sent[0].data.data(), sizeof n);
    EXPECT_EQ(NOTIFICATION_TEST, n.type);
    EXPECT_EQ(0u, n.retry_count);
    EXPECT_EQ('\0', n.text[0]);
}

TEST_F(Bridge, RequestsThatCannotBeAnsweredAreDropped)
{
    struct row_t {
        std::string text;
        int open_error;
    };
    // An acceptable name is "/wca_soap_mq" followed by at least one digit and nothing else, and
    // even an all-digit tail is refused at twenty digits. The last row has a good name whose queue
    // does not exist, so it fails one step later, at the open.
    const row_t rows[] = {
        {"no comma here", 0},
        {",phone.call_time", 0},
        {"/wca_soap_mq1\n,phone.call_time", 0},
        {"wca_soap_mq1,phone.call_time", 0},
        // The system's own queues and anything else that is not a reply queue of velkor's.
        {"/wca_mq10,phone.call_time", 0},
        {"/wca_mq11,phone.call_time", 0},
        {"/wca_mq_soap,phone.call_time", 0},
        {"/console_in,phone.call_time", 0},
        {"/kavund-server,phone.call_time", 0},
        {"/q,phone.call_time", 0},
        {"/wca_soap_mq,phone.call_time", 0},
        {"/wca_soap_mq12x,phone.call_time", 0},
        {"/wca_soap_mq-1,phone.call_time", 0},
        {"/wca_soap_mq1/a,phone.call_time", 0},
        {"/wca_soap_mq" + std::string(20, '1') + ",phone.call_time", 0},
        {"/wca_soap_mq77,phone.call_time", ENOENT},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.text);
        reset();
        f_.open_error = row.open_error;
        EXPECT_NE(0, request(row.text));
        // Ties the failure to its stage. For "/q" no open was tried and both sides are false; for
        // "/wca_soap_mq77" the open was tried and failed, and both are true.
        EXPECT_EQ(row.open_error != 0, !f_.opened.empty());
        EXPECT_EQ(0, b_.open);
        EXPECT_TRUE(f_.sent.empty());
        EXPECT_TRUE(f_.replies.empty());
    }
}

TEST_F(Bridge, ReadsOfWriteOnlySettingsAreRefusedAtOnce)
{
    // The same settings in several spellings: with a file name in front, with a final line end, in
    // lower case, with a trailing space. Each must be recognised, or the value would be fetched
    // and sent out in the reply. Writing them is still allowed, as the routing table shows for
    // "arcnet.UP=secret".
    const char *const reads[] = {
        "network_relay.password",
        "smtp.primary_password",
        "smtp.secondary_password",
        "smtp.conf:smtp.primary_password",
        "smtp.secondary_password\n",  // the configuration thread drops a final line end
        "arcnet.UP",
        "arcnet.up",
        "arcnet.UP ",
    };
    for (const char *read : reads) {
        SCOPED_TRACE(read);
        reset();
        ASSERT_EQ(0, request(kQueue + "," + read));
        EXPECT_TRUE(f_.sent.empty());
        ASSERT_EQ(1u, f_.replies.size());
        EXPECT_EQ("write-only setting=null", f_.replies[0]);
        // The refusal is itself the reply, so the request is closed and no deadline runs for it.
        EXPECT_EQ(0, b_.open);
    }
    // Neighbours that are not secrets are read as usual.
    for (const char *read : {"smtp.primary_server", "network_relay.password_x", "arcnet.UPX",
                             "arcnet.US"}) {
        SCOPED_TRACE(read);
        reset();
        ASSERT_EQ(0, request(kQueue + "," + read));
        // The match covers the whole name. A plain prefix comparison would also refuse
        // "network_relay.password_x" and "arcnet.UPX".
        EXPECT_EQ(1u, f_.sent.size());
        EXPECT_TRUE(f_.replies.empty());
    }
}

TEST_F(Bridge, CallControlLineWithALineEndIsRefusedAtOnce)
{
    // Passed on unchanged, this text would reach call control as two lines, the second being a
    // command of its own, "ME=1".
    ASSERT_EQ(0, request(kQueue + ",arcnet.WI\r\nME=1"));
    EXPECT_TRUE(f_.sent.empty());
    ASSERT_EQ(1u, f_.replies.size());
    EXPECT_EQ("invalid command=null", f_.replies[0]);
    EXPECT_EQ(0, b_.open);
    EXPECT_EQ(1, f_.closes);
    // With nothing open there is no deadline to wait for, which is reported as -1.
    EXPECT_EQ(-1, soap_wait_ms(&b_, &io_));
}

TEST_F(Bridge, CallControlLinesBecomeReplies)
{
    struct row_t {
        const char *line;
        const char *reply; // nullptr: no reply, the request stays open
    };
    const row_t rows[] = {
        {"WI[10.0.0.5]", "WI=10.0.0.5"},
        {"WI[10.0.0.5]junk", "WI=10.0.0.5"},
        {"WI[]", "WI="},
        {"ER[bad key]", "bad key=null"},
        {"ER[]", nullptr},
        {"ER[open", nullptr},
        {"WI 10.0.0.5", nullptr},
        {"WI[10.0.0.5", nullptr},
        {"NA[offline]", nullptr},
        {"NE[write failed]", nullptr},
        {"NR[REGISTERED]", nullptr},
        // Another command's reply.
        {"WI0[10.0.0.5]", nullptr},
        {"WM0[020000000001]", nullptr},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.line);
        reset();
        ASSERT_EQ(0, request(kQueue + ",arcnet.WI"));
        // The result is not checked here, since it differs by row; the replies and the open flag
        // below tell the outcome.
        answer(record(QUEUE_ARCNET, row.line, QUEUE_SOAP, MSG_ARCNET));
        if (!row.reply) {
            EXPECT_TRUE(f_.replies.empty());
            EXPECT_EQ(1, b_.open);
            continue;
        }
        ASSERT_EQ(1u, f_.replies.size());
        EXPECT_EQ(row.reply, f_.replies[0]);
        EXPECT_EQ(0, b_.open);
    }
}

TEST_F(Bridge, AnswersAreTakenOnlyWhenTheyAreTheOpenRequests)
{
    struct row_t {
        const char *request;
        uint32_t src;
        uint32_t id;
        std::string data;
        bool taken;
    };
    // For most targets the sender and the message id must both fit the request. Configuration
    // answers must also name the setting, ended by "=" or a space and optionally preceded by a
    // file name: "wca:phone.call_time=60" fits phone.call_time, "phone.call_time_x=1" does not. A
    // snapshot also checks the text, taking "snapshot=..." or "error" but not "ok".
    const row_t rows[] = {
        {"phone.call_time", QUEUE_CONFIG, MSG_CONFIG_VALUE, "phone.call_time=180", true},
        {"phone.call_time", QUEUE_CONFIG, MSG_TEXT, "phone.call_time could not be read", true},
        // A late answer to an earlier read of another setting.
        {"phone.call_time", QUEUE_CONFIG, MSG_CONFIG_VALUE, "smtp.primary_server=mx", false},
        {"phone.call_time", QUEUE_CONFIG, MSG_CONFIG_VALUE, "phone.call_time_x=1", false},
        {"phone.call_time=60", QUEUE_CONFIG, MSG_CONFIG_VALUE, "wca:phone.call_time=60", true},
        {"phone.call_time=6\x01", QUEUE_CONFIG, MSG_TEXT, "phone.call_time has an invalid value",
         true},
        {"phone.nothing=1", QUEUE_CONFIG, MSG_TEXT,
         "phone.nothing is not in /WendroCA/opt/wca.conf", true},
        {"phone.call_time=60", QUEUE_CONFIG, MSG_CONFIG_VALUE, "phone.loud_ring=true", false},
        {"phone.call_time", QUEUE_PHONE, MSG_UPDATE_SETTINGS, "", false},
        {"phone_thread.update_settings", QUEUE_PHONE, MSG_UPDATE_SETTINGS, "", true},
        {"phone_thread.update_settings", QUEUE_PHONE, MSG_REPLY, "", false},
        {"phone_thread.update_settings", QUEUE_RELAY, MSG_UPDATE_SETTINGS, "", false},
        {"network_relay_thread.discover", QUEUE_RELAY, MSG_RELAY_DISCOVER, "0", true},
        // A late acknowledgement of an earlier settings reload is no discovery answer.
        {"network_relay_thread.discover", QUEUE_RELAY, MSG_UPDATE_SETTINGS, "", false},
        {"stream_thread.restart=1", QUEUE_STREAM, MSG_THREAD_READY, "stream_thread.restart=ok",
         true},
        {"stream_thread.restart=1", QUEUE_STREAM, MSG_STREAM_COMMAND, "snapshot=a.jpeg", false},
        {"stream_thread.snapshot", QUEUE_STREAM, MSG_STREAM_COMMAND, "snapshot=a.jpeg", true},
        {"stream_thread.snapshot", QUEUE_STREAM, MSG_STREAM_COMMAND, "error", true},
        {"stream_thread.snapshot", QUEUE_STREAM, MSG_STREAM_COMMAND, "ok", false},
        {"stream_thread.snapshot", QUEUE_STREAM, MSG_THREAD_READY, "stream_thread.restart=ok",
         false},
        {"audio_file_mgr.RD0", QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE, "chime.wsf\r\n5", true},
        {"notification_mgr_thread.send_test_notification", QUEUE_NOTIFICATION, MSG_NOTIFICATION,
         "0", true},
        {"notification_mgr_thread.send_test_notification", QUEUE_NOTIFICATION,
         MSG_NOTIFICATION_CONFIG, "", false},
        {"notification_mgr_thread.update_configuration", QUEUE_NOTIFICATION,
         MSG_NOTIFICATION_CONFIG, "", true},
        {"notification_mgr_thread.update_configuration", QUEUE_NOTIFICATION, MSG_NOTIFICATION,
         "1", false},
        {"diag_thread.D1", QUEUE_DIAGNOSTICS, MSG_DIAG, "k", true},
        {"arcnet.WI", QUEUE_CONFIG, MSG_CONFIG_VALUE, "WI=1", false},
        {"phone_thread.reboot", QUEUE_PHONE, MSG_UPDATE_SETTINGS, "", false},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.request + std::string(" <- ") + row.data);
        reset();
        ASSERT_EQ(0, request(kQueue + "," + row.request));
        EXPECT_EQ(row.taken ? 1 : 0, answer(record(row.src, row.data, QUEUE_SOAP, row.id)));
        if (row.taken) {
            ASSERT_EQ(1u, f_.replies.size());
            // Apart from call control lines, an answer is passed on byte for byte, so an empty
            // acknowledgement becomes an empty reply.
            EXPECT_EQ(row.data, f_.replies[0]);
            EXPECT_EQ(0, b_.open);
        } else {
            EXPECT_TRUE(f_.replies.empty());
            EXPECT_EQ(1, b_.open);
        }
    }
}

TEST_F(Bridge, BroadcastsAndUnknownSendersAreIgnored)
{
    ASSERT_EQ(0, request(kQueue + ",phone_thread.update_settings"));
    // Sender and id are exactly what the open request waits for, so the broadcast destination
    // alone makes the bridge ignore it.
    EXPECT_EQ(0, answer(record(QUEUE_PHONE, "", QUEUE_BROADCAST, MSG_UPDATE_SETTINGS)));
    EXPECT_EQ(0, answer(record(QUEUE_CONSOLE, "x")));
    EXPECT_EQ(0, answer(record(QUEUE_PIC, "x")));
    EXPECT_TRUE(f_.replies.empty());
    EXPECT_EQ(1, b_.open);
}

TEST_F(Bridge, DeadlineAnswersTimeoutOnceAndOnlyAfterFiveSeconds)
{
    // An unknown command word sends nothing, which leaves the deadline as the one thing that can
    // end this request.
    ASSERT_EQ(0, request(kQueue + ",phone_thread.reboot"));
    EXPECT_EQ(0, pass(4999));
    // 5000 less the 4999 already passed leaves 1 ms.
    EXPECT_EQ(1, soap_wait_ms(&b_, &io_));
    EXPECT_TRUE(f_.replies.empty());
    // The limit is inclusive: at exactly 5000 ms the request has expired.
    EXPECT_EQ(1, pass(1));
    ASSERT_EQ(1u, f_.replies.size());
    EXPECT_EQ(kTimeout, f_.replies[0]);
    EXPECT_EQ(0, b_.open);
    EXPECT_EQ(-1, soap_wait_ms(&b_, &io_));
    // The first timeout closed the request, so later checks find nothing to answer, however much
    // time passes.
    EXPECT_EQ(0, pass(10000));
    EXPECT_EQ(1u, f_.replies.size());

    // An answer in time closes the request: its deadline then answers nothing.
    ASSERT_EQ(0, request(kQueue + ",phone_thread.update_settings"));
    ASSERT_EQ(1, answer(record(QUEUE_PHONE, "", QUEUE_SOAP, MSG_UPDATE_SETTINGS)));
    EXPECT_EQ(0, pass(6000));
    ASSERT_EQ(2u, f_.replies.size());
    EXPECT_EQ("", f_.replies[1]);
}

TEST_F(Bridge, TimerRecordsOnlyRunTheVelkorCheck)
{
    // Kept open throughout, so that a timer record wrongly taken for an answer would show up as a
    // reply.
    ASSERT_EQ(0, request(kQueue + ",phone_thread.reboot"));
    // Values other than the check's (an earlier bridge's time-outs) answer nothing.
    for (const char *value : {"1", "2", "77"})
        EXPECT_EQ(0, answer(record(QUEUE_TIMER, value, QUEUE_SOAP, MSG_TIMER)));
    EXPECT_EQ(0, f_.checks);
    EXPECT_EQ(0, answer(record(QUEUE_TIMER, "0", QUEUE_SOAP, MSG_TIMER)));
    EXPECT_EQ(1, f_.checks);
    EXPECT_TRUE(f_.replies.empty());
    EXPECT_EQ(1, b_.open);
}

TEST_F(Bridge, BurstOfUnansweredRequestsEachGetsOneTimeout)
{
    // 1500 requests to a target that never answers: every one is answered, none needs a timer,
    // and the bridge serves the next request afterwards.
    for (int i = 0; i < 1500; i++) {
        ASSERT_EQ(0, request(kQueue + ",arcnet.WI"));
        // Each round moves the fake clock by its full five seconds, so the 1500 deadlines cost no
        // real waiting. A result of 1 means this round's request was answered before the next is
        // made.
        ASSERT_EQ(1, pass(5000));
    }
    EXPECT_EQ(1500u, f_.replies.size());
    for (const std::string &r : f_.replies)
        ASSERT_EQ(kTimeout, r);
    EXPECT_TRUE(f_.timers.empty());
    ASSERT_EQ(0, request(kQueue + ",phone.call_time"));
    EXPECT_EQ(1, answer(record(QUEUE_CONFIG, "phone.call_time=180", QUEUE_SOAP,
                               MSG_CONFIG_VALUE)));
    EXPECT_EQ("phone.call_time=180", f_.replies.back());
}

TEST_F(Bridge, LateCallControlRepliesAreNotTakenForTheNextRequest)
{
    struct row_t {
        const char *name;
        const char *late;   // the late reply to "arcnet.WI", which timed out
        const char *second; // the next request
        const char *reply;  // the reply to the second, answered by its own line
        const char *own;
    };
    const row_t rows[] = {
        {"keyed reply of another key", "WI[127.0.0.1]", "arcnet.WM0", "WM0=020000000001",
         "WM0[020000000001]"},
        {"keyed reply of the same key", "WI[127.0.0.1]", "arcnet.WI", "WI=10.0.0.9",
         "WI[10.0.0.9]"},
        {"error line", "ER[unknown key]", "arcnet.WM0", "WM0=020000000001", "WM0[020000000001]"},
        {"error line, then an error of the second", "ER[unknown key]", "arcnet.XX",
         "unknown key=null", "ER[unknown key]"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        reset();
        ASSERT_EQ(0, request(kQueue + ",arcnet.WI"));
        ASSERT_EQ(1, pass(5000));
        ASSERT_EQ(0, request(kQueue + "," + row.second));
        EXPECT_EQ(0, answer(record(QUEUE_ARCNET, row.late, QUEUE_SOAP, MSG_ARCNET)));
        // The late line must be swallowed without closing the request that is now waiting.
        EXPECT_EQ(1, b_.open);
        EXPECT_EQ(1, answer(record(QUEUE_ARCNET, row.own, QUEUE_SOAP, MSG_ARCNET)));
        ASSERT_EQ(2u, f_.replies.size());
        EXPECT_EQ(row.reply, f_.replies[1]);
    }

    // The link's own answer (offline) settles the command it was for: the next request's
    // error line is then its own.
    reset();
    ASSERT_EQ(0, request(kQueue + ",arcnet.WI"));
    ASSERT_EQ(1, pass(5000));
    // Comes while nothing is open, so it returns 0, yet it still has an effect: the bridge stops
    // expecting a line for the timed-out WI. Otherwise the ER line below would be taken as that
    // late reply.
    EXPECT_EQ(0, answer(record(QUEUE_ARCNET, "NA[offline]", QUEUE_SOAP, MSG_REPLY)));
    ASSERT_EQ(0, request(kQueue + ",arcnet.XX"));
    EXPECT_EQ(1, answer(record(QUEUE_ARCNET, "ER[unknown key]", QUEUE_SOAP, MSG_ARCNET)));
    EXPECT_EQ("unknown key=null", f_.replies.back());

    // A reply the link never sends is waited for a minute at most.
    reset();
    ASSERT_EQ(0, request(kQueue + ",arcnet.WI"));
    ASSERT_EQ(1, pass(5000));
    // Counted from the timeout, a full minute goes by with no line for WI. After that the bridge
    // no longer holds the next error line back for it.
    f_.now += 60000;
    ASSERT_EQ(0, request(kQueue + ",arcnet.XX"));
    EXPECT_EQ(1, answer(record(QUEUE_ARCNET, "ER[unknown key]", QUEUE_SOAP, MSG_ARCNET)));
    EXPECT_EQ("unknown key=null", f_.replies.back());
}

TEST_F(Bridge, LogLinesMaskTheValues)
{
    // A late answer with nothing open, and one that is not the open request's.
    size_t mark = harness_log_mark();
    EXPECT_EQ(0, answer(record(QUEUE_CONFIG, "smtp.primary_password=hunter2", QUEUE_SOAP,
                               MSG_CONFIG_VALUE)));
    ASSERT_EQ(0, request(kQueue + ",phone.call_time"));
    EXPECT_EQ(0, answer(record(QUEUE_CONFIG, "network_relay.password=tarpon", QUEUE_SOAP,
                               MSG_CONFIG_VALUE)));
    // The patterns are regular expressions, and the closing $ demands that nothing follows the
    // four stars. The seven letters of one value and the six of the other give the same mask, so
    // its length reveals nothing.
    EXPECT_TRUE(harness_wait_log("nowhere to send msg=> smtp\\.primary_password=\\*\\*\\*\\*$", 5,
                                 mark));
    EXPECT_TRUE(harness_wait_log("not for the open request: network_relay\\.password=\\*\\*\\*\\*$",
                                 5, mark));
    EXPECT_TRUE(harness_log_matching("hunter2|tarpon", mark).empty());
    EXPECT_TRUE(f_.replies.empty());
}

TEST_F(Bridge, ReplyIsTriedFiveTimesThenTheRequestCloses)
{
    ASSERT_EQ(0, request(kQueue + ",phone_thread.update_settings"));
    // Four failures and then a success: the fifth and last attempt delivers the reply.
    f_.write_failures = 4;
    ASSERT_EQ(1, answer(record(QUEUE_PHONE, "", QUEUE_SOAP, MSG_UPDATE_SETTINGS)));
    EXPECT_EQ(5, f_.writes);
    EXPECT_EQ(1u, f_.replies.size());

    ASSERT_EQ(0, request(kQueue + ",phone_thread.update_settings"));
    // More failures than attempts. The bridge gives up after five, which brings the total to 5 + 5
    // = 10 writes and leaves the reply count at 1.
    f_.write_failures = 10;
    // Still 1: the record was the request's answer, even though the reply could not be delivered.
    ASSERT_EQ(1, answer(record(QUEUE_PHONE, "", QUEUE_SOAP, MSG_UPDATE_SETTINGS)));
    EXPECT_EQ(10, f_.writes);
    EXPECT_EQ(1u, f_.replies.size());
    EXPECT_EQ(0, b_.open);
    // One close for each request, whether or not its reply got through.
    EXPECT_EQ(2, f_.closes);
}

// The soap thread itself on private queues: start-up steps that fail are tried again. Last in
// this file: the thread keeps running until the test program ends.
TEST(BridgeThread, StartUpStepsThatFailAreTriedAgain)
{
    // Removes a queue left by an earlier run, so that finding the name at the end proves this
    // thread created it.
    mq_unlink(SOAP_REQUEST_QUEUE);
    mqd_t queues[WCA_QUEUE_TABLE_SIZE];
    for (uint32_t n = 1; n < WCA_QUEUE_TABLE_SIZE; n++) {
        struct mq_attr attr = {};
        // The router's queue holds just two messages, so the two fillers below are enough to block
        // it.
        attr.mq_maxmsg = n == QUEUE_DAEMON ? 2 : 8;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        std::string name = "/soap_thread_" + std::to_string(n);
        // Non-blocking, so a send to the full router queue fails at once and does not hang the
        // thread. O_EXCL makes a leftover name an error here.
        queues[n] = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        ASSERT_NE(static_cast<mqd_t>(-1), queues[n]) << strerror(errno);
        // The open descriptor keeps the queue alive without its name, so nothing is left behind if
        // the test stops early.
        mq_unlink(name.c_str());
    }
    // Slot 0 belongs to no queue; the loop starts at 1.
    queues[0] = static_cast<mqd_t>(-1);
    // The router's queue is full, so the check timer cannot be asked for; no queue can be
    // created, so the request queue cannot be either.
    const mqd_t router = queues[QUEUE_DAEMON];
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(0, message_send(router, 1, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "%s", "fill"));
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_MSGQUEUE, &saved));
    struct rlimit none = saved;
    // Must come after the queues above are made: the limit stops new queues but leaves open ones
    // working. Only the soft limit is lowered, so it can be raised again without special rights.
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_MSGQUEUE, &none));

    size_t mark = harness_log_mark();
    pthread_t t;
    ASSERT_EQ(0, pthread_create(&t, nullptr, soap, queues));
    pthread_detach(t);
    EXPECT_TRUE(harness_wait_log("could not request the velkor check timer; again in 1 s", 10,
                                 mark));
    // Three matches show that the creation is retried repeatedly and not given up after one more
    // try.
    EXPECT_TRUE(harness_wait_log_count("failed to create from_soap_mq, retrying", 3, 10, mark));
    EXPECT_TRUE(harness_wait_log("could not create /wca_mq_soap; again in 1 s", 10, mark));
    ASSERT_EQ(0, setrlimit(RLIMIT_MSGQUEUE, &saved));

    // Room again: the periodic check timer is asked for, and the request queue appears.
    message_t r;
    // Takes out the fillers. The thread may already have queued its timer request between two
    // reads, so the record that ended the loop is examined before waiting for another.
    while (message_get(router, &r) == 0 && r.id == MSG_TEXT) {
    }
    bool asked = r.id == MSG_TIMER && r.dst == QUEUE_TIMER;
    for (int i = 0; i < 100 && !asked; i++) {
        if (message_timedreceive(router, &r, 100) == 0)
            asked = r.id == MSG_TIMER && r.dst == QUEUE_TIMER;
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(QUEUE_SOAP, r.src);
    // Interval, value and periodic flag, as in the timer callback: every 5000 ms, value 0,
    // repeating. Value 0 is the one the bridge answers with its velkor check.
    EXPECT_EQ("5000 0 1", std::string(r.data, r.len));
    bool created = false;
    for (int i = 0; i < 100 && !created; i++) {
        // Linux shows POSIX queues as files under /dev/mqueue, so the name can be looked for
        // without opening the queue. 100 tries of 0.1 s allow about ten seconds, enough for the
        // thread's one second retry.
        created = std::filesystem::exists("/dev/mqueue/wca_mq_soap");
        usleep(100000);
    }
    EXPECT_TRUE(created);
}

} // namespace
