// The SOAP bridge's handling without queues: requests routed by prefix, answers taken by their
// sender and written as reply texts, the time-out that answers only its own request.
#include "soap_connector.h"

#include "notification_manager.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct sent_t {
    unsigned priority;
    uint32_t dst;
    uint32_t id;
    std::string data;
};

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
    int write_failures = 0;
    int writes = 0;
    int closes = 0;
    int checks = 0;
};

int fake_send(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
              uint32_t len)
{
    auto *f = static_cast<fake_t *>(ctx);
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
    f->opened = name;
    return f->open_error;
}
int fake_write(void *ctx, const void *data, size_t len)
{
    auto *f = static_cast<fake_t *>(ctx);
    f->writes++;
    if (f->write_failures > 0) {
        f->write_failures--;
        return EAGAIN;
    }
    f->replies.emplace_back(static_cast<const char *>(data), len);
    return 0;
}
void fake_close(void *ctx) { static_cast<fake_t *>(ctx)->closes++; }
void fake_check(void *ctx) { static_cast<fake_t *>(ctx)->checks++; }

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

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { soap_bridge_init(&b_); }
    int request(const std::string &text)
    {
        return soap_handle_request(&b_, &io_, text.data(), text.size());
    }
    int answer(const message_t &r) { return soap_handle_record(&b_, &io_, &r); }
    std::string timer_answer(uint32_t value)
    {
        return std::to_string(value);
    }

    fake_t f_;
    soap_io_t io_{fake_send, fake_timer, fake_open, fake_write, fake_close, fake_check, &f_};
    soap_bridge_t b_;
};

const std::string kTimeout("timeout\0\0", 9);

TEST_F(Bridge, RequestsAreRoutedByPrefixAndCommandWord)
{
    struct row_t {
        const char *request;
        uint32_t dst;      // 0: nothing sent
        uint32_t id;
        std::string data;
        unsigned priority;
    };
    const row_t rows[] = {
        {"arcnet.WI", QUEUE_ARCNET, MSG_ARCNET, "WI", 13},
        {"arcnet.VB=1 2", QUEUE_ARCNET, MSG_ARCNET, "VB=1 2", 13},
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
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.request);
        f_ = fake_t{};
        soap_bridge_init(&b_);
        ASSERT_EQ(0, request(std::string("/wca_soap_mq1,") + row.request));
        EXPECT_EQ("/wca_soap_mq1", f_.opened);
        ASSERT_EQ(1u, f_.timers.size());
        EXPECT_EQ(5000, f_.timers[0].ms);
        EXPECT_NE(0u, f_.timers[0].value);
        EXPECT_EQ(0, f_.timers[0].periodic);
        EXPECT_TRUE(f_.replies.empty());
        EXPECT_EQ(1, b_.open);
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
    ASSERT_EQ(0, request("/q,notification_mgr_thread.send_test_notification"));
    ASSERT_EQ(1u, f_.sent.size());
    EXPECT_EQ(QUEUE_NOTIFICATION, f_.sent[0].dst);
    EXPECT_EQ(MSG_NOTIFICATION, f_.sent[0].id);
    ASSERT_EQ(sizeof(notification_t), f_.sent[0].data.size());
    notification_t n;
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
    const row_t rows[] = {
        {"no comma here", 0},
        {"wca_soap_mq1,phone.call_time", 0},        // not a queue name
        {"/a/b,phone.call_time", 0},
        {"/" + std::string(31, 'x') + ",phone.call_time", 0},
        {"/q\n,phone.call_time", 0},
        {",phone.call_time", 0},
        {"/missing,phone.call_time", ENOENT},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.text);
        f_ = fake_t{};
        f_.open_error = row.open_error;
        soap_bridge_init(&b_);
        EXPECT_NE(0, request(row.text));
        EXPECT_EQ(0, b_.open);
        EXPECT_TRUE(f_.sent.empty());
        EXPECT_TRUE(f_.timers.empty());
        EXPECT_TRUE(f_.replies.empty());
    }
}

TEST_F(Bridge, CallControlLineWithALineEndIsRefusedAtOnce)
{
    ASSERT_EQ(0, request("/q,arcnet.WI\r\nME=1"));
    EXPECT_TRUE(f_.sent.empty());
    ASSERT_EQ(1u, f_.replies.size());
    EXPECT_EQ("invalid command=null", f_.replies[0]);
    EXPECT_EQ(0, b_.open);
    EXPECT_EQ(1, f_.closes);
    // The time-out armed for it is cancelled.
    ASSERT_EQ(2u, f_.timers.size());
    EXPECT_EQ(0, f_.timers[1].ms);
    EXPECT_EQ(f_.timers[0].value, f_.timers[1].value);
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
        {"VB[]", "VB="},
        {"ER[bad key]", "bad key=null"},
        {"ER[]", nullptr},
        {"ER[open", nullptr},
        {"WI 10.0.0.5", nullptr},
        {"WI[10.0.0.5", nullptr},
        {"NA[offline]", nullptr},
        {"NE[write failed]", nullptr},
        {"NR[REGISTERED]", nullptr},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.line);
        f_ = fake_t{};
        soap_bridge_init(&b_);
        ASSERT_EQ(0, request("/q,arcnet.WI"));
        answer(record(QUEUE_ARCNET, row.line));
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

TEST_F(Bridge, AnswersAreTakenOnlyFromTheRequestsTarget)
{
    struct row_t {
        const char *request;
        uint32_t src;
        std::string data;
        bool taken;
    };
    const row_t rows[] = {
        {"phone.call_time", QUEUE_CONFIG, "phone.call_time=180", true},
        {"phone.call_time", QUEUE_CONFIG, "phone.call_time could not be read", true},
        // A late answer to an earlier read of another setting.
        {"phone.call_time", QUEUE_CONFIG, "smtp.primary_password=secret", false},
        {"phone.call_time", QUEUE_CONFIG, "phone.call_time_x=1", false},
        {"phone.call_time=60", QUEUE_CONFIG, "wca:phone.call_time=60", true},
        {"phone.call_time=6\x01", QUEUE_CONFIG, "phone.call_time has an invalid value", true},
        {"phone.nothing=1", QUEUE_CONFIG, "phone.nothing is not in /WendroCA/opt/wca.conf", true},
        {"phone.call_time=60", QUEUE_CONFIG, "phone.loud_ring=true", false},
        {"phone.call_time", QUEUE_PHONE, "", false},
        {"phone_thread.update_settings", QUEUE_PHONE, "", true},
        {"phone_thread.update_settings", QUEUE_RELAY, "", false},
        {"stream_thread.restart=1", QUEUE_STREAM, "stream_thread.restart=ok", true},
        {"stream_thread.snapshot", QUEUE_STREAM, "snapshot=/dev/shm/snapshots/a.jpg", true},
        {"audio_file_mgr.RD0", QUEUE_AUDIO_FILE_MGR, "chime.wsf\r\n5", true},
        {"notification_mgr_thread.send_test_notification", QUEUE_NOTIFICATION, "0", true},
        {"diag_thread.D1", QUEUE_DIAGNOSTICS, "D1=ok", true},
        {"arcnet.WI", QUEUE_CONFIG, "WI=1", false},
        {"phone_thread.reboot", QUEUE_PHONE, "", false},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.request + std::string(" <- ") + row.data);
        f_ = fake_t{};
        soap_bridge_init(&b_);
        ASSERT_EQ(0, request(std::string("/q,") + row.request));
        EXPECT_EQ(row.taken ? 1 : 0, answer(record(row.src, row.data)));
        if (row.taken) {
            ASSERT_EQ(1u, f_.replies.size());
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
    ASSERT_EQ(0, request("/q,phone_thread.update_settings"));
    EXPECT_EQ(0, answer(record(QUEUE_PHONE, "", QUEUE_BROADCAST)));
    EXPECT_EQ(0, answer(record(QUEUE_CONSOLE, "x")));
    EXPECT_EQ(0, answer(record(QUEUE_PIC, "x")));
    EXPECT_TRUE(f_.replies.empty());
    EXPECT_EQ(1, b_.open);
}

TEST_F(Bridge, OnlyTheOpenRequestsOwnTimeOutAnswersIt)
{
    ASSERT_EQ(0, request("/q,phone_thread.reboot"));
    const uint32_t first = f_.timers[0].value;
    // Another value (an earlier request's cancelled or late time-out) is ignored.
    EXPECT_EQ(0, answer(record(QUEUE_TIMER, std::to_string(first + 7), QUEUE_SOAP, MSG_TIMER)));
    EXPECT_EQ(1, b_.open);
    EXPECT_EQ(1, answer(record(QUEUE_TIMER, std::to_string(first), QUEUE_SOAP, MSG_TIMER)));
    ASSERT_EQ(1u, f_.replies.size());
    EXPECT_EQ(kTimeout, f_.replies[0]);
    EXPECT_EQ(0, b_.open);

    // The next request gets a value of its own; the first one's value coming again does
    // nothing, neither while idle nor while the next request is open.
    EXPECT_EQ(0, answer(record(QUEUE_TIMER, std::to_string(first), QUEUE_SOAP, MSG_TIMER)));
    ASSERT_EQ(0, request("/q,phone.call_time"));
    const uint32_t second = f_.timers.back().value;
    EXPECT_NE(first, second);
    EXPECT_NE(0u, second);
    EXPECT_EQ(0, answer(record(QUEUE_TIMER, std::to_string(first), QUEUE_SOAP, MSG_TIMER)));
    EXPECT_EQ(1, b_.open);
    EXPECT_EQ(1u, f_.replies.size());
}

TEST_F(Bridge, ReplyCancelsItsTimeOut)
{
    ASSERT_EQ(0, request("/q,phone_thread.update_settings"));
    const uint32_t value = f_.timers[0].value;
    ASSERT_EQ(1, answer(record(QUEUE_PHONE, "")));
    ASSERT_EQ(2u, f_.timers.size());
    EXPECT_EQ(0, f_.timers[1].ms);
    EXPECT_EQ(value, f_.timers[1].value);
    // Its expiry then comes back and is ignored.
    EXPECT_EQ(0, answer(record(QUEUE_TIMER, std::to_string(value), QUEUE_SOAP, MSG_TIMER)));
    EXPECT_EQ(1u, f_.replies.size());
    EXPECT_EQ("", f_.replies[0]);
}

TEST_F(Bridge, CheckTimerRunsTheVelkorCheck)
{
    EXPECT_EQ(0, answer(record(QUEUE_TIMER, "0", QUEUE_SOAP, MSG_TIMER)));
    EXPECT_EQ(1, f_.checks);
    EXPECT_TRUE(f_.replies.empty());
}

TEST_F(Bridge, AnswerWithNoRequestOpenGoesNowhere)
{
    EXPECT_EQ(0, answer(record(QUEUE_CONFIG, "smtp.primary_password=secret")));
    EXPECT_TRUE(f_.replies.empty());
    EXPECT_EQ(0, f_.writes);
}

TEST_F(Bridge, ReplyIsTriedFiveTimesThenTheRequestCloses)
{
    ASSERT_EQ(0, request("/q,phone_thread.update_settings"));
    f_.write_failures = 4;
    ASSERT_EQ(1, answer(record(QUEUE_PHONE, "")));
    EXPECT_EQ(5, f_.writes);
    EXPECT_EQ(1u, f_.replies.size());

    ASSERT_EQ(0, request("/q,phone_thread.update_settings"));
    f_.write_failures = 10;
    ASSERT_EQ(1, answer(record(QUEUE_PHONE, "")));
    EXPECT_EQ(10, f_.writes);
    EXPECT_EQ(1u, f_.replies.size());
    EXPECT_EQ(0, b_.open);
    EXPECT_EQ(2, f_.closes);
}

} // namespace
