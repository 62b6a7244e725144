// Notification manager handling without queues or servers: records go to a recording send
// function, mails to a recording mail function with scripted results per server.
#include "notification_manager.h"

#include "smtp.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One record the manager sent, held by value. The data is a counted string, so binary payloads
// such as a whole notification_t keep their zero bytes and can be copied back out.
struct sent_t {
    unsigned priority;
    uint32_t dst;
    uint32_t id;
    std::string data;
};

// One mail handed to the mail function. Its texts are copied, so the checks after the call do not
// depend on buffers the manager used while building it.
struct mail_t {
    std::string server;
    std::string subject;
    std::string body;
};

// The context that both fakes write to. Assigning fake_t{} empties the two lists and sets both
// results back to 0, so a table test must script its results after that reset.
struct fake_t {
    std::vector<sent_t> sent;
    std::vector<mail_t> mails;
    // 0 means the server took the mail; other values make the manager treat the attempt as failed.
    int primary_result = 0;
    int secondary_result = 0;
};

// Stands in for the bus: it stores the record and reports success. Nothing is delivered, so a
// record the manager sends to itself has to be fed back by the test through
// notification_manager_handle.
int fake_send(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
              uint32_t len)
{
    static_cast<fake_t *>(ctx)->sent.push_back(
        {priority, dst, id, std::string(static_cast<const char *>(data), len)});
    return 0;
}

// Stands in for the SMTP client. The result is chosen by server name: "primary.test" gets
// primary_result and any other name gets secondary_result, so the names given to fill_server
// matter.
int fake_mail(void *ctx, const smtp_config_t *server, const char *subject, const char *body)
{
    auto *f = static_cast<fake_t *>(ctx);
    f->mails.push_back({server->server, subject, body});
    return std::string(server->server) == "primary.test" ? f->primary_result
                                                          : f->secondary_result;
}

// Builds a record addressed to the manager as the bus would hand it over. Bytes past len are zero.
// The length is not checked here, so the caller must keep it within r.data.
message_t record(uint32_t src, uint32_t id, const void *data, uint32_t len)
{
    message_t r{};
    r.src = src;
    r.dst = QUEUE_NOTIFICATION;
    r.id = id;
    r.len = len;
    std::memcpy(r.data, data, len);
    return r;
}

message_t text_record(uint32_t src, uint32_t id, const std::string &text)
{
    return record(src, id, text.data(), static_cast<uint32_t>(text.size()));
}

// Builds a full-size notification record. The struct starts zeroed and strncpy leaves the last
// byte of the text alone, so the text ends in a NUL even when it is cut.
message_t notification(uint32_t src, uint32_t type, const char *text = "", uint32_t retry = 0)
{
    notification_t n{};
    n.type = type;
    std::strncpy(n.text, text, sizeof n.text - 1);
    n.retry_count = retry;
    return record(src, MSG_NOTIFICATION, &n, sizeof n);
}

// A setting as the configuration thread sends it: one key byte followed by the value without a
// terminator. Key 177 with "587" makes four bytes, and an empty value leaves the key byte alone.
message_t config_value(uint8_t key, const std::string &value)
{
    return text_record(QUEUE_CONFIG, MSG_CONFIG_VALUE, std::string(1, char(key)) + value);
}

// Feeds the ten settings of one server through the normal handler. The keys of the two servers
// alternate, so the step is 2: the primary uses 175, 177 to 193 and the secondary 176, 178 to 194.
// The order of values must follow the keys; for the primary, i = 4 gives key 183, the user name.
void fill_server(notification_manager_t *m, bool primary, const char *name)
{
    const uint8_t base = primary ? 175 : 176;
    const char *values[] = {name,        "587",          "starttls",       "plain",
                            "door",      "c2VjcmV0",     "door@site.test", "desk@site.test",
                            "Front desk", "Door station"};
    for (unsigned i = 0; i < 10; i++) {
        message_t r = config_value(uint8_t(base + 2 * i), values[i]);
        notification_manager_handle(m, &r);
    }
}

// Runs the manager with both fakes. Each test starts from a freshly initialised manager that is
// neither configured nor started; configure() brings it to the state in which it mails.
class NotificationManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        notification_manager_init(&m, fake_send, fake_mail, &fake);
    }

    // Enabled, started, wanted types as given, primary complete, secondary when asked.
    void configure(const std::string &wanted, bool secondary)
    {
        // A true boolean travels as the byte 1, not as the character "1", while the wanted types
        // below are decimal text.
        message_t r = config_value(196, std::string(1, '\x01'));
        notification_manager_handle(&m, &r);
        r = config_value(195, wanted);
        notification_manager_handle(&m, &r);
        r = config_value(77, "uuid-1");
        notification_manager_handle(&m, &r);
        fill_server(&m, true, "primary.test");
        if (secondary)
            fill_server(&m, false, "secondary.test");
        // Expiry of timer 2 is what marks the system as started. The manager then sends itself a
        // start notification, which is cleared here unhandled, so a test begins with no records
        // and no start mail.
        r = text_record(QUEUE_TIMER, MSG_TIMER, "2");
        notification_manager_handle(&m, &r);
        fake.sent.clear();
    }

    // Picks the replies to other components out of the sent records. A resend has the same id as
    // an answer but goes to QUEUE_NOTIFICATION, so the destination has to be checked as well as
    // the id.
    std::vector<sent_t> answers(uint32_t id) const
    {
        std::vector<sent_t> out;
        for (const sent_t &s : fake.sent)
            if (s.id == id && s.dst != QUEUE_TIMER && s.dst != QUEUE_NOTIFICATION)
                out.push_back(s);
        return out;
    }

    // The manager keeps the address of this object as its context. Tests may assign a new value to
    // it but must not replace the object while m is in use.
    fake_t fake;
    notification_manager_t m;
};

TEST_F(NotificationManager, StartAnnouncesAsksForSettingsAndArmsTheStartTimer)
{
    notification_manager_start(&m);
    // Both the number and the order are fixed: the ready message, the request to itself for the
    // settings, then the timer.
    ASSERT_EQ(fake.sent.size(), 3u);
    EXPECT_EQ(fake.sent[0].dst, QUEUE_DAEMON);
    EXPECT_EQ(fake.sent[0].id, MSG_THREAD_READY);
    EXPECT_EQ(fake.sent[0].data, "notification_mgr");
    EXPECT_EQ(fake.sent[0].priority, 13u);
    EXPECT_EQ(fake.sent[1].dst, QUEUE_NOTIFICATION);
    EXPECT_EQ(fake.sent[1].id, MSG_NOTIFICATION_CONFIG);
    EXPECT_EQ(fake.sent[2].dst, QUEUE_TIMER);
    // The text is the delay in milliseconds and the timer number. The same number comes back as
    // the data of MSG_TIMER, here "2" after 15 seconds.
    EXPECT_EQ(fake.sent[2].data, "15000 2");

    // Its own configuration request asks every key, one per record, and is not answered.
    fake.sent.clear();
    // The fake does not deliver the request the manager has just sent to itself, so the test plays
    // it back with the manager as the source.
    message_t self = text_record(QUEUE_NOTIFICATION, MSG_NOTIFICATION_CONFIG, "");
    notification_manager_handle(&m, &self);
    std::string keys;
    for (const sent_t &s : fake.sent) {
        EXPECT_EQ(s.dst, QUEUE_CONFIG);
        EXPECT_EQ(s.id, MSG_CONFIG_GET_KEYS);
        EXPECT_EQ(s.priority, 12u);
        ASSERT_EQ(s.data.size(), 1u);
        // The cast is needed where char is signed: key 175 would otherwise print as -81.
        keys += std::to_string(uint8_t(s.data[0])) + " ";
    }
    // The joined string checks the count, the order and the absence of duplicates in one
    // comparison: 175 to 197 and then 77, which is 24 records.
    EXPECT_EQ(keys, "175 176 177 178 179 180 181 182 183 184 185 186 187 188 189 190 191 192 "
                    "193 194 195 196 197 77 ");
}

TEST_F(NotificationManager, SettingsAreStoredByKey)
{
    configure("5", true);
    EXPECT_TRUE(m.system_started);
    EXPECT_EQ(m.enabled, 1);
    EXPECT_EQ(m.wanted, 5);
    EXPECT_STREQ(m.device_id, "uuid-1");
    EXPECT_STREQ(m.primary.server, "primary.test");
    EXPECT_STREQ(m.secondary.server, "secondary.test");
    EXPECT_STREQ(m.primary.password, "c2VjcmV0");
    EXPECT_STREQ(m.secondary.from_name, "Door station");

    // The rows run in order on one manager, and security and method are the primary's values after
    // that row. A refused value shows as 22 with the earlier value still in place: "ssl" leaves
    // the TLS set by the row before, and "PLAIN" in capitals leaves CRAM-MD5.
    struct {
        const char *name;
        uint8_t key;
        std::string value;
        int result;
        uint32_t security;
        uint32_t method;
    } cases[] = {
        {"tls", 179, "tls", 0, SMTP_SECURITY_TLS, SMTP_AUTH_PLAIN},
        {"unknown security unchanged", 179, "ssl", 22, SMTP_SECURITY_TLS, SMTP_AUTH_PLAIN},
        {"cram-md5", 181, "hmac-md5", 0, SMTP_SECURITY_TLS, SMTP_AUTH_CRAM_MD5},
        {"unknown method unchanged", 181, "PLAIN", 22, SMTP_SECURITY_TLS, SMTP_AUTH_CRAM_MD5},
        {"login", 181, "login", 0, SMTP_SECURITY_TLS, SMTP_AUTH_LOGIN},
        {"secondary is apart", 180, "tls", 0, SMTP_SECURITY_TLS, SMTP_AUTH_LOGIN},
        {"key 197 ignored", 197, "1", 0, SMTP_SECURITY_TLS, SMTP_AUTH_LOGIN},
        {"key of another component", 12, "x", 22, SMTP_SECURITY_TLS, SMTP_AUTH_LOGIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string data = std::string(1, char(c.key)) + c.value;
        EXPECT_EQ(notification_manager_parse_configuration_message(
                      &m, data.data(), uint32_t(data.size())),
                  c.result);
        EXPECT_EQ(m.primary.security, c.security);
        EXPECT_EQ(m.primary.authentication_method, c.method);
    }
    // Without any data there is no key byte to read, so the empty message is refused like an
    // unknown key.
    EXPECT_EQ(notification_manager_parse_configuration_message(&m, "", 0), 22);

    // A text is cut to one character less than its field; a false boolean is no byte at all.
    std::string long_port = std::string(1, char(177)) + "123456789";
    // Nine digits are sent and seven are kept. The call must cut the text rather than refuse it or
    // write past the field.
    notification_manager_parse_configuration_message(&m, long_port.data(),
                                                     uint32_t(long_port.size()));
    EXPECT_STREQ(m.primary.port, "1234567");
    std::string off(1, char(196));
    notification_manager_parse_configuration_message(&m, off.data(), 1);
    EXPECT_EQ(m.enabled, 0);
}

TEST_F(NotificationManager, NothingIsMailedBeforeStartOrWhenDisabled)
{
    // The primary is complete and the manager enabled, so the missing start is the one reason left
    // for not mailing.
    fill_server(&m, true, "primary.test");
    message_t on = config_value(196, std::string(1, '\x01'));
    notification_manager_handle(&m, &on);
    message_t n = notification(QUEUE_SOAP, NOTIFICATION_TEST);
    notification_manager_handle(&m, &n);  // not started yet: dropped without an answer
    EXPECT_TRUE(fake.mails.empty());
    EXPECT_TRUE(fake.sent.empty());

    // The start timer sets the started state even though no notification was handled before it.
    // The start mail is not sent directly but queued as an ordinary notification to the manager
    // itself.
    message_t started = text_record(QUEUE_TIMER, MSG_TIMER, "2");
    notification_manager_handle(&m, &started);
    ASSERT_EQ(fake.sent.size(), 1u);  // the manager's own start notification
    EXPECT_EQ(fake.sent[0].dst, QUEUE_NOTIFICATION);
    EXPECT_EQ(fake.sent[0].id, MSG_NOTIFICATION);
    EXPECT_EQ(fake.sent[0].priority, 0u);
    notification_t own;
    // The size must match before the copy below, which reads a whole notification_t.
    ASSERT_EQ(fake.sent[0].data.size(), sizeof own);
    std::memcpy(&own, fake.sent[0].data.data(), sizeof own);
    EXPECT_EQ(own.type, NOTIFICATION_SYSTEM_STARTED);

    // The key byte alone means false. The manager is now started but disabled, so the same
    // notification is dropped for the other reason, again without an answer.
    message_t off = config_value(196, "");
    notification_manager_handle(&m, &off);
    fake.sent.clear();
    notification_manager_handle(&m, &n);
    EXPECT_TRUE(fake.mails.empty());
    EXPECT_TRUE(fake.sent.empty());
}

// Checks which types are mailed, with what text, and what the sender is told. For types 14 to 21
// the wanted bit is 1 << (type - 12): type 14 needs 4 and type 21 needs 512. Types 10 and 12 are
// mailed even with no bit set. An unwanted type is answered "0" because nothing failed, while a
// type that has no mail is answered "1" even with all ten low bits set.
TEST_F(NotificationManager, TypesAndWantedBits)
{
    struct {
        const char *name;
        const char *wanted;
        uint32_t type;
        const char *subject;  // empty: no mail
        const char *body_start;
        const char *answer;
    } cases[] = {
        {"test email always", "0", 10, "Test Email Notification", "Test email", "0"},
        {"system started always", "0", 12, "System started @ uuid-1",
         "This is a notification of the system starting up at ", "0"},
        {"inbound unwanted", "0", 14, "", "", "0"},
        {"inbound wanted by 4", "4", 14, "Inbound Call Notification @ uuid-1",
         "Inbound Call detected from 2001 at ", "0"},
        {"outbound not wanted by 4", "4", 15, "", "", "0"},
        {"outbound", "8", 15, "Outbound Call Notification @ uuid-1", "Outbound Call started at ",
         "0"},
        {"registration lost", "16", 16, "SIP Registration Lost Notification @ uuid-1",
         "SIP registration loss detected at ", "0"},
        {"rex", "32", 17, "REX Notification @ uuid-1", "Request to Exit button pressed at ", "0"},
        {"info", "64", 18, "Info Notification @ uuid-1", "Info button pressed at ", "0"},
        {"mic", "128", 19, "Mic/Speaker Test Failure Notification @ uuid-1",
         "Mic/Speaker test failure detected at ", "0"},
        {"camera", "256", 20, "Camera Communication Test Failure Notification @ uuid-1",
         "Camera self test failure detected at ", "0"},
        {"system failure", "512", 21, "System Communication Test Failure Notification @ uuid-1",
         "System self test detected a failure at ", "0"},
        {"test call has no mail", "1023", 13, "", "", "1"},
        {"type 9 unknown", "1023", 9, "", "", "1"},
        {"type 22 unknown", "1023", 22, "", "", "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_t{};
        // Initialised again for each row, so settings, started state and resend list do not carry
        // over from the row before.
        notification_manager_init(&m, fake_send, fake_mail, &fake);
        configure(c.wanted, false);
        // The text is sent with every type, but among the expected openings it shows up just in
        // the inbound call's.
        message_t n = notification(QUEUE_PHONE, c.type, "2001");
        notification_manager_handle(&m, &n);
        if (c.subject[0]) {
            ASSERT_EQ(fake.mails.size(), 1u);
            EXPECT_EQ(fake.mails[0].server, "primary.test");
            EXPECT_EQ(fake.mails[0].subject, c.subject);
            // rfind with position 0 can match at the very start alone, so this is a prefix test.
            EXPECT_EQ(fake.mails[0].body.rfind(c.body_start, 0), 0u) << fake.mails[0].body;
            if (std::string(c.body_start).back() == ' ') {  // the local time follows
                EXPECT_GT(fake.mails[0].body.size(), std::strlen(c.body_start));
            }
        } else {
            EXPECT_TRUE(fake.mails.empty());
        }
        auto a = answers(MSG_NOTIFICATION);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].dst, QUEUE_PHONE);
        EXPECT_EQ(a[0].priority, 0u);
        EXPECT_EQ(a[0].data, c.answer);
        // Also holds for the rows answered "1": a type without a mail is an error for the sender
        // but is not kept for another attempt.
        EXPECT_TRUE(m.resend.empty()) << "no mail failed";
    }
}

TEST_F(NotificationManager, CallerTextWithControlCharactersIsLeftOut)
{
    configure("4", false);
    // The line break would otherwise reach the mail text. The whole caller text is dropped, not
    // just the control characters, which leaves the two spaces between "from" and "at" in the
    // expected body.
    message_t n = notification(QUEUE_PHONE, NOTIFICATION_INBOUND_CALL, "2001\r\nBcc: x@y");
    notification_manager_handle(&m, &n);
    ASSERT_EQ(fake.mails.size(), 1u);
    EXPECT_EQ(fake.mails[0].body.rfind("Inbound Call detected from  at ", 0), 0u);

    // A text without its NUL is ended at 127 characters.
    notification_t full{};
    full.type = NOTIFICATION_INBOUND_CALL;
    // Fills the field to its last byte, so reading it as a C string would run on past the field.
    std::memset(full.text, 'a', sizeof full.text);
    message_t r = record(QUEUE_PHONE, MSG_NOTIFICATION, &full, sizeof full);
    notification_manager_handle(&m, &r);
    ASSERT_EQ(fake.mails.size(), 2u);
    // The 127 counts the whole body. "Inbound Call detected from " takes 27 of it, which leaves at
    // most 100 characters for what follows.
    EXPECT_EQ(fake.mails[1].body.size(), 127u);
}

// Checks the choice of servers. Type 10 goes to the secondary when the primary has failed, and is
// queued when no server took it. Type 11 goes to both servers whatever the primary returns, is
// answered with the result of the last server tried, and is not queued. So with primary 0 and
// secondary 8 it is answered "1" although the primary sent it.
TEST_F(NotificationManager, ServersTriedByTypeAndResult)
{
    struct {
        const char *name;
        uint32_t type;
        bool secondary;
        int primary_result;
        int secondary_result;
        std::vector<std::string> servers;
        const char *answer;
        size_t queued;
    } cases[] = {
        {"primary sends", 10, true, 0, 0, {"primary.test"}, "0", 0},
        {"primary fails, secondary sends", 10, true, 5, 0, {"primary.test", "secondary.test"},
         "0", 0},
        {"both fail", 10, true, 5, 8, {"primary.test", "secondary.test"}, "1", 1},
        {"no secondary", 10, false, 5, 0, {"primary.test"}, "1", 1},
        {"test goes to both", 11, true, 0, 8, {"primary.test", "secondary.test"}, "1", 0},
        {"test answered by the secondary", 11, true, 8, 0, {"primary.test", "secondary.test"},
         "0", 0},
        {"test without secondary", 11, false, 0, 0, {"primary.test"}, "0", 0},
        {"failed test is not queued", 11, false, 5, 0, {"primary.test"}, "1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake = fake_t{};
        notification_manager_init(&m, fake_send, fake_mail, &fake);
        configure("0", c.secondary);
        // Set after the reset of fake above, which would put both results back to 0.
        fake.primary_result = c.primary_result;
        fake.secondary_result = c.secondary_result;
        message_t n = notification(QUEUE_SOAP, c.type);
        notification_manager_handle(&m, &n);
        std::vector<std::string> servers;
        for (const mail_t &mail : fake.mails)
            servers.push_back(mail.server);
        // Comparing the vectors checks the order of the attempts too, primary first.
        EXPECT_EQ(servers, c.servers);
        auto a = answers(MSG_NOTIFICATION);
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].data, c.answer);
        EXPECT_EQ(m.resend.size(), c.queued);
    }
}

TEST_F(NotificationManager, IncompletePrimaryFailsAndIsResent)
{
    // The mail function here returns the real validation result instead of a scripted one. The
    // lambda captures nothing, so it converts to the plain function pointer the manager takes.
    notification_manager_init(&m, fake_send, [](void *, const smtp_config_t *s, const char *,
                                                const char *) {
        return smtp_validate_config(s, true);
    }, &fake);
    configure("0", false);
    // Key 183 is the primary's user name, 175 + 2 * 4 in fill_server. The empty value overwrites
    // the name that configure() has just set.
    message_t clear_user = config_value(183, "");
    notification_manager_handle(&m, &clear_user);
    message_t n = notification(QUEUE_SOAP, NOTIFICATION_TEST_EMAIL);
    notification_manager_handle(&m, &n);
    EXPECT_EQ(answers(MSG_NOTIFICATION).at(0).data, "1");
    // A configuration error is treated like a failed delivery, so the mail is kept for a later
    // attempt.
    EXPECT_EQ(m.resend.size(), 1u);
}

// Plays the bus for one failing mail: handle the record, expire the resend timer, and feed the
// resent record back in. The pause is 60000 ms times the number of failures so far, so the first
// is 60000 and the ninth 540000. The tenth failure arms no timer and queues nothing, which ends
// the loop.
TEST_F(NotificationManager, FailuresAreResentWithGrowingPausesAtMostTenTimes)
{
    configure("0", false);
    fake.primary_result = 2;
    // The sender's record arrives with count 0; each resend comes back from the manager itself.
    message_t n = notification(QUEUE_DIAGNOSTICS, NOTIFICATION_TEST_EMAIL);
    std::vector<std::string> timers;
    // The bound lies above the expected ten attempts, so a manager that did not stop would give a
    // wrong mail count instead of an endless loop.
    for (int attempt = 1; attempt <= 12; attempt++) {
        SCOPED_TRACE(attempt);
        fake.sent.clear();
        notification_manager_handle(&m, &n);
        for (const sent_t &s : fake.sent)
            if (s.dst == QUEUE_TIMER)
                timers.push_back(s.data);
        message_t expiry = text_record(QUEUE_TIMER, MSG_TIMER, "3");
        // Cleared between the two calls, so what is left afterwards comes from the timer expiry
        // alone.
        fake.sent.clear();
        notification_manager_handle(&m, &expiry);
        // The expiry empties the list whether or not anything was resent; a mail that fails again
        // has to be queued anew.
        EXPECT_TRUE(m.resend.empty());
        if (fake.sent.empty())
            break;
        ASSERT_EQ(fake.sent.size(), 1u);
        EXPECT_EQ(fake.sent[0].dst, QUEUE_NOTIFICATION);
        EXPECT_EQ(fake.sent[0].id, MSG_NOTIFICATION);
        EXPECT_EQ(fake.sent[0].priority, 13u);
        // The bytes are passed on unchanged because the retry count travels inside the record.
        // Building a fresh notification here would start the count at 0 again and the pauses would
        // not grow.
        n = record(QUEUE_NOTIFICATION, MSG_NOTIFICATION, fake.sent[0].data.data(),
                   uint32_t(fake.sent[0].data.size()));
    }
    EXPECT_EQ(fake.mails.size(), 10u);
    EXPECT_EQ(timers, (std::vector<std::string>{"60000 3", "120000 3", "180000 3", "240000 3",
                                                "300000 3", "360000 3", "420000 3", "480000 3",
                                                "540000 3"}));
    // Only the sender's first record was answered; the manager's own resends are not.
    EXPECT_EQ(answers(MSG_NOTIFICATION).size(), 0u);
}

// Two failed mails stay in the order in which they failed, and a configuration request from
// another component empties the list.
TEST_F(NotificationManager, ResendListGoesOutOldestFirstAndAReloadDropsIt)
{
    configure("0", false);
    fake.primary_result = 2;
    message_t a = notification(QUEUE_DIAGNOSTICS, NOTIFICATION_TEST_EMAIL);
    // This type is mailed without a wanted bit, so it fails and is queued although configure() got
    // "0".
    message_t b = notification(QUEUE_DIAGNOSTICS, NOTIFICATION_SYSTEM_STARTED);
    notification_manager_handle(&m, &a);
    notification_manager_handle(&m, &b);
    ASSERT_EQ(m.resend.size(), 2u);
    EXPECT_EQ(m.resend[0].type, NOTIFICATION_TEST_EMAIL);
    EXPECT_EQ(m.resend[1].type, NOTIFICATION_SYSTEM_STARTED);
    EXPECT_EQ(m.resend[0].retry_count, 1u);

    message_t reload = text_record(QUEUE_SOAP, MSG_NOTIFICATION_CONFIG, "");
    fake.sent.clear();
    notification_manager_handle(&m, &reload);
    EXPECT_TRUE(m.resend.empty());
    auto acks = answers(MSG_NOTIFICATION_CONFIG);
    // Unlike the manager's own request at start, a request from another component is acknowledged,
    // with an empty record.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].dst, QUEUE_SOAP);
    EXPECT_EQ(acks[0].data, "");

    fake.sent.clear();
    // The resend timer may still expire after a reload. With the list empty it must send nothing.
    message_t expiry = text_record(QUEUE_TIMER, MSG_TIMER, "3");
    notification_manager_handle(&m, &expiry);
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(NotificationManager, ShortRecordReadsAsZerosPastItsLength)
{
    configure("0", false);
    // The type alone, low byte first, as a little-endian uint32_t. The text and the retry count
    // are left out of the record.
    const char type_only[4] = {NOTIFICATION_TEST_EMAIL, 0, 0, 0};
    message_t r = record(QUEUE_CONSOLE, MSG_NOTIFICATION, type_only, sizeof type_only);
    // If the handler copied a full notification_t regardless of len, these bytes would end up in
    // the fields after the type.
    std::memset(r.data + sizeof type_only, 'x', 64);  // bytes past len are not part of it
    notification_manager_handle(&m, &r);
    ASSERT_EQ(fake.mails.size(), 1u);
    EXPECT_EQ(fake.mails[0].subject, "Test Email Notification");
    EXPECT_EQ(answers(MSG_NOTIFICATION).at(0).data, "0");
}

// The source decides just whether an answer is sent. The mail still goes out, and a reload from
// such a source is not acknowledged.
TEST_F(NotificationManager, SenderOutsideTheBusGetsNoAnswer)
{
    configure("0", false);
    for (uint32_t src : {0u, 19u, 1000u}) {
        SCOPED_TRACE(src);
        // Both lists are cleared because one manager serves all three sources; otherwise the mail
        // count of 1 would fail in the second round.
        fake.sent.clear();
        fake.mails.clear();
        message_t n = notification(src, NOTIFICATION_TEST_EMAIL);
        notification_manager_handle(&m, &n);
        EXPECT_EQ(fake.mails.size(), 1u);
        message_t reload = text_record(src, MSG_NOTIFICATION_CONFIG, "");
        notification_manager_handle(&m, &reload);
        EXPECT_TRUE(answers(MSG_NOTIFICATION).empty());
        EXPECT_TRUE(answers(MSG_NOTIFICATION_CONFIG).empty());
    }
}

TEST_F(NotificationManager, OtherTimerValuesAndIdsChangeNothing)
{
    // The manager is initialised but not started, so a value wrongly taken for timer 2 would show
    // in system_started. "2x" checks that the whole text has to match, not just its leading digit.
    for (const char *value : {"7", "", "2x", "0"}) {
        SCOPED_TRACE(value);
        message_t t = text_record(QUEUE_TIMER, MSG_TIMER, value);
        notification_manager_handle(&m, &t);
        EXPECT_FALSE(m.system_started);
        EXPECT_TRUE(fake.sent.empty());
    }
    // A record with an id the manager does not handle is ignored without an answer, even from a
    // component on the bus.
    message_t other = text_record(QUEUE_PHONE, MSG_CONFIG_GET, "phone.call_time");
    notification_manager_handle(&m, &other);
    EXPECT_TRUE(fake.sent.empty());
}

// Empties one field at a time and expects the same result, 22, from the validation and from the
// real send function. The complete configuration must pass, which shows that the emptied field
// caused the refusal.
TEST(NotificationSendEmail, FirstMissingFieldFailsBeforeAnyConnection)
{
    smtp_config_t full{};
    std::strcpy(full.server, "127.0.0.1");
    std::strcpy(full.port, "1");
    std::strcpy(full.username, "u");
    std::strcpy(full.password, "cA==");
    std::strcpy(full.from_address, "a@b.test");
    std::strcpy(full.to_address, "c@d.test");
    std::strcpy(full.to_name, "C");
    std::strcpy(full.from_name, "A");
    const char *names[] = {"server",     "port",    "username", "password", "from address",
                           "to address", "to name", "from name"};
    for (size_t i = 0; i < std::size(names); i++) {
        SCOPED_TRACE(names[i]);
        // A fresh copy per round keeps the other seven fields filled. The pointers below must be
        // taken from this copy and follow the order of names, or the trace would report the wrong
        // field.
        smtp_config_t c = full;
        char *f[] = {c.server,     c.port,       c.username, c.password,
                     c.from_address, c.to_address, c.to_name,  c.from_name};
        f[i][0] = '\0';
        EXPECT_EQ(smtp_validate_config(&c, true), 22);
        EXPECT_EQ(notification_manager_send_email(&c, "s", "b"), 22);
    }
    EXPECT_EQ(smtp_validate_config(&full, true), 0);
}

} // namespace
