// Notification manager (thread 15, queue 18): the door station's events as e-mails through the
// SMTP client, with the settings read from the configuration thread by key number and failed
// notifications sent again after pauses of 60, 120, ... 540 seconds.
#include "notification_manager.h"

#include "config_utils.h"
#include "logging.h"
#include "smtp.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Turns notification records into mails: the table row of the type gives the texts and the wanted
// bit, the mail goes to the primary server, and if that fails to the secondary. Failed mails wait
// in m->resend until a timer sends them back through the thread's own queue, so a repeat takes the
// same path as a first attempt. handle_notification drops records while m->enabled is off and
// until the start timer has set system_started. Settings are requested at the start and on a
// configuration record, and return one key per record. notification_manager_init must come first,
// as it sets the functions for sending and mailing.
constexpr const char *FILE_NAME = "src/notification_manager";

constexpr unsigned CONFIG_PRIORITY = 12;
constexpr unsigned SELF_PRIORITY = 13;
constexpr unsigned ANSWER_PRIORITY = 0;
constexpr unsigned TIMER_PRIORITY = 5;

constexpr uint8_t KEY_DEVICE_ID = 77;
// Twenty keys: ten fields for each of the two servers.
constexpr uint8_t KEY_SMTP_FIRST = 175;
constexpr uint8_t KEY_SMTP_LAST = 194;
constexpr uint8_t KEY_WANTED = 195;
constexpr uint8_t KEY_ENABLED = 196;
constexpr uint8_t KEY_IGNORED = 197;

// One row per notification type with a mail. The subject's "%s" is the device identifier; a
// body with `caller` set takes the caller and then the time, every other body the time alone
// (or nothing when it has no "%s"). wanted_bit -1: always sent.
struct notification_row_t {
    uint32_t type;
    int wanted_bit;
    const char *subject;
    const char *body;
    bool caller;
};

// The compiler's format check is switched off where these texts are used, so a new row must keep
// to the pattern itself: at most one "%s" in the subject, two in the body when caller is set, and
// otherwise at most one.
const notification_row_t notification_rows[] = {
    {NOTIFICATION_TEST_EMAIL, -1, "Test Email Notification", "Test email", false},
    {NOTIFICATION_TEST, -1, "Unscheduled Test Notification @ %s",
     "This is a test email from the Wendro Control Application.", false},
    {NOTIFICATION_SYSTEM_STARTED, -1, "System started @ %s",
     "This is a notification of the system starting up at %s", false},
    {NOTIFICATION_INBOUND_CALL, 2, "Inbound Call Notification @ %s",
     "Inbound Call detected from %s at %s", true},
    {NOTIFICATION_OUTBOUND_CALL, 3, "Outbound Call Notification @ %s",
     "Outbound Call started at %s", false},
    {NOTIFICATION_SIP_REGISTRATION_LOST, 4, "SIP Registration Lost Notification @ %s",
     "SIP registration loss detected at %s", false},
    {NOTIFICATION_REX, 5, "REX Notification @ %s", "Request to Exit button pressed at %s", false},
    {NOTIFICATION_INFO, 6, "Info Notification @ %s", "Info button pressed at %s", false},
    {NOTIFICATION_MIC_SPEAKER_FAILURE, 7, "Mic/Speaker Test Failure Notification @ %s",
     "Mic/Speaker test failure detected at %s", false},
    {NOTIFICATION_CAMERA_FAILURE, 8, "Camera Communication Test Failure Notification @ %s",
     "Camera self test failure detected at %s", false},
    {NOTIFICATION_SYSTEM_FAILURE, 9, "System Communication Test Failure Notification @ %s",
     "System self test detected a failure at %s", false},
};

// Null means that the type has no mail.
const notification_row_t *notification_row(uint32_t type)
{
    for (const notification_row_t &row : notification_rows)
        if (row.type == type)
            return &row;
    return nullptr;
}

// Logs a failure and hands it back; callers that only need the log may ignore the result.
int send_to(notification_manager_t *m, unsigned priority, uint32_t dst, uint32_t id,
            const void *data, uint32_t len)
{
    int error = m->send(m->ctx, priority, dst, id, data, len);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__,
                "Failed to send message %u to queue %u", id, dst);
    return error;
}

int send_text(notification_manager_t *m, unsigned priority, uint32_t dst, uint32_t id,
              const std::string &text)
{
    return send_to(m, priority, dst, id, text.data(), static_cast<uint32_t>(text.size()));
}

// The request is the text "ms value", and the value comes back in the timer's record, where
// handle_timer tells the timers apart by it.
int request_timer(notification_manager_t *m, int ms, int value)
{
    return send_text(m, TIMER_PRIORITY, QUEUE_TIMER, MSG_TIMER,
                     std::to_string(ms) + " " + std::to_string(value));
}

// A caller text goes into an SMTP line: it is taken only when it holds no control character.
bool caller_text_ok(const char *text)
{
    // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 names, pass; as negative char
    // values they would count as below 0x20. Carriage return and line feed are refused, since they
    // could begin a new line of the mail.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// The SMTP fields of keys 175..194 in key order: primary and secondary alternate.
int store_smtp_value(notification_manager_t *m, uint8_t key, const char *value)
{
    // Even distances from 175 belong to the primary server and odd ones to the secondary, and half
    // the distance is the field. Key 187 is 12 away, so it is field 6 of the primary, the from
    // address; 188 is the same field of the secondary.
    smtp_config_t *c = ((key - KEY_SMTP_FIRST) % 2 == 0) ? &m->primary : &m->secondary;
    int field = (key - KEY_SMTP_FIRST) / 2;
    int number = 0;
    int error = 0;
    switch (field) {
    case 0: return config_utils_parse_configuration_string(value, c->server, sizeof c->server);
    case 1: return config_utils_parse_configuration_string(value, c->port, sizeof c->port);
    case 2:
        // The parsed number goes through a local and is stored only on success, so a bad value
        // leaves the previous setting in place.
        error = config_utils_parse_configuration_smtp_connection_security(value, &number);
        if (error == 0)
            c->security = static_cast<uint32_t>(number);
        return error;
    case 3:
        error = config_utils_parse_configuration_smtp_authentication_method(value, &number);
        if (error == 0)
            c->authentication_method = static_cast<uint32_t>(number);
        return error;
    case 4: return config_utils_parse_configuration_string(value, c->username, sizeof c->username);
    case 5: return config_utils_parse_configuration_string(value, c->password, sizeof c->password);
    case 6:
        return config_utils_parse_configuration_string(value, c->from_address,
                                                       sizeof c->from_address);
    case 7:
        return config_utils_parse_configuration_string(value, c->to_address, sizeof c->to_address);
    case 8: return config_utils_parse_configuration_string(value, c->to_name, sizeof c->to_name);
    // Only field 9, the keys 193 and 194, gets here, because the caller has checked the key range.
    default:
        return config_utils_parse_configuration_string(value, c->from_name, sizeof c->from_name);
    }
}

// Answers go to the sender's queue; a sender number outside the bus is logged, not answered.
bool answerable(uint32_t src)
{
    if (src >= 1 && src <= WCA_QUEUE_COUNT)
        return true;
    wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
            "Notification manager got a record from queue %u: no answer", src);
    return false;
}

// Makes one attempt at a mail, puts a failed one on the resend list and answers the sender. While
// notifications are off or the system has not started, the record is dropped without an answer and
// without a resend.
void handle_notification(notification_manager_t *m, const message_t *record)
{
    // Starts from zeros and copies at most the size of the structure, so a short record leaves the
    // remaining fields zero and a long one is cut. The text is then terminated here, whatever the
    // sender put in.
    notification_t n{};
    std::memcpy(&n, record->data, record->len < sizeof n ? record->len : sizeof n);
    n.text[sizeof n.text - 1] = '\0';
    // Counts this attempt, so a new notification has 1 from here on. The count travels with the
    // copy in the resend list and grows by one on each pass, which lengthens the pause and finally
    // ends the repeats.
    n.retry_count++;
    if (!m->enabled || !m->system_started)
        return;

    int error = notification_manager_process_send_email_request(m, &n);
    // A type without a mail fails the same way each time, so it is not repeated.
    bool has_mail = n.type != NOTIFICATION_TEST_CALL && notification_row(n.type) != nullptr;
    // NOTIFICATION_TEST is left out as well: its sender gets the result of the single attempt.
    if (error != 0 && has_mail && n.type != NOTIFICATION_TEST &&
        n.retry_count <= NOTIFICATION_MAX_RETRY) {
        // The pause grows with the count: with steps of 60 seconds, the third failed attempt waits
        // 180.
        int pause_s = static_cast<int>(n.retry_count) * (NOTIFICATION_RESEND_STEP_MS / 1000);
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                "Waiting for %d seconds to wait for network to come back up before attempting "
                "again",
                pause_s);
        m->resend.push_back(n);
        request_timer(m, static_cast<int>(n.retry_count) * NOTIFICATION_RESEND_STEP_MS,
                      NOTIFICATION_TIMER_RESEND);
    }
    // Resends and the start notification come from this thread's own queue. Answering them would
    // put another MSG_NOTIFICATION into it, to be served as a new notification. The answer "1"
    // tells that this attempt failed, even when a resend is planned.
    if (record->src != QUEUE_NOTIFICATION && answerable(record->src))
        send_text(m, ANSWER_PRIORITY, record->src, MSG_NOTIFICATION, error == 0 ? "0" : "1");
}

void handle_timer(notification_manager_t *m, const message_t *record)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it, so an old value has to be removed
    // first.
    errno = 0;
    long value = std::strtol(record->data, &end, 10);
    // Only a record that is a number as a whole counts: empty text, trailing characters and
    // overflow are all treated as an unknown timer.
    bool number = record->len > 0 && errno == 0 && end != record->data && *end == '\0';
    if (number && value == NOTIFICATION_TIMER_STARTED) {
        // Opens the gate in handle_notification. It must be set before the start notification
        // comes back through the queue, or that mail would be dropped too.
        m->system_started = true;
        notification_t n{};
        n.type = NOTIFICATION_SYSTEM_STARTED;
        send_to(m, ANSWER_PRIORITY, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &n, sizeof n);
    } else if (number && value == NOTIFICATION_TIMER_RESEND) {
        // The timer's value names no particular notification, so the whole list is sent again when
        // any resend timer ends. A later timer may then find the list empty and sends nothing.
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                "Resending previously failed notification(s)");
        // A record the router does not take is logged by the send and lost; the others go on.
        for (const notification_t &n : m->resend)
            send_to(m, SELF_PRIORITY, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &n, sizeof n);
        // Emptied once the copies are queued, otherwise the next timer would send them a second
        // time. Those that fail again are added anew by handle_notification.
        notification_manager_free_notification_list(m);
    } else {
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__, "Uknown timer elapsed");
    }
}

// Settings of the secondary server are tried quietly: an unset secondary is the usual case.
int send_with_secondary(notification_manager_t *m, const char *subject, const char *body,
                        int primary_result)
{
    if (smtp_validate_config(&m->secondary, true) != 0) {
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                "No valid secondary smtp server configured, skipping secondary");
        return primary_result;
    }
    wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
            "Sending email to secondary SMTP configuration: %s", subject);
    return m->mail(m->ctx, &m->secondary, subject, body);
}

// Router and SMTP client behind the seams of the running thread.
struct thread_ctx_t {
    mqd_t router;
};

// Marks every record with this thread's queue as its source, which is how the handlers recognise
// their own records when they come back.
int router_send(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
                uint32_t len)
{
    auto *t = static_cast<thread_ctx_t *>(ctx);
    return message_send_buffer(t->router, priority, QUEUE_NOTIFICATION, dst, id, data, len);
}

int smtp_mail_through(void *, const smtp_config_t *server, const char *subject, const char *body)
{
    return notification_manager_send_email(server, subject, body);
}

} // namespace

// The same ctx is handed to both send and mail, and it must stay valid as long as m is used.
void notification_manager_init(notification_manager_t *m, notification_send_fn send,
                               notification_mail_fn mail, void *ctx)
{
    *m = notification_manager_t{};
    m->send = send;
    m->mail = mail;
    m->ctx = ctx;
}

// The request for the settings goes through the thread's own queue and is served by
// notification_manager_handle like one from another thread. Notifications that arrive before the
// delay timer ends are dropped by handle_notification.
void notification_manager_start(notification_manager_t *m)
{
    const char *ready = wca_thread_table[THREAD_NOTIFICATION].ready_text;
    send_to(m, SELF_PRIORITY, QUEUE_DAEMON, MSG_THREAD_READY, ready,
            static_cast<uint32_t>(std::strlen(ready)));
    send_to(m, SELF_PRIORITY, QUEUE_NOTIFICATION, MSG_NOTIFICATION_CONFIG, "", 0);
    request_timer(m, NOTIFICATION_START_DELAY_MS, NOTIFICATION_TIMER_STARTED);
}

void notification_manager_handle(notification_manager_t *m, const message_t *record)
{
    switch (record->id) {
    case MSG_NOTIFICATION:
        handle_notification(m, record);
        break;
    case MSG_NOTIFICATION_CONFIG:
        // Reading the settings anew also discards the mails waiting for a resend. The answer to
        // the sender says only that the request was taken; the values arrive later, one record at
        // a time.
        notification_manager_request_configuration_keys(m);
        notification_manager_free_notification_list(m);
        if (record->src != QUEUE_NOTIFICATION && answerable(record->src))
            send_to(m, ANSWER_PRIORITY, record->src, MSG_NOTIFICATION_CONFIG, "", 0);
        break;
    case MSG_CONFIG_VALUE:
        if (notification_manager_parse_configuration_message(m, record->data, record->len) != 0)
            wca_log(LOG_ERR, EINVAL, __func__, FILE_NAME, __LINE__,
                    "Failed to parse configuration message");
        break;
    case MSG_TIMER:
        handle_timer(m, record);
        break;
    default:
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                "Notification manager dropped message %u from queue %u", record->id,
                record->src);
        break;
    }
}

// Returns false for a type without a mail and then leaves both buffers untouched. The time is
// passed in, so the same input gives the same texts. Subject and body are each cut to 127
// characters.
bool notification_manager_compose(const notification_manager_t *m, const notification_t *n,
                                  time_t now, char subject[128], char body[128])
{
    const notification_row_t *row = n->type == NOTIFICATION_TEST_CALL ? nullptr
                                                                      : notification_row(n->type);
    if (!row)
        return false;
    // Stays empty when the local time cannot be determined; the mail is then composed without a
    // time.
    char when[128] = "";
    struct tm local {};
    if (localtime_r(&now, &local))
        std::strftime(when, sizeof when, "%c", &local);
    // The formats are the fixed texts of the table above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-truncation"
    std::snprintf(subject, 128, row->subject, m->device_id);
    if (row->caller) {
        char caller[sizeof n->text];
        // Works on a copy because n is constant, and terminates it because a caller of this
        // function may not have done so.
        std::memcpy(caller, n->text, sizeof caller);
        caller[sizeof caller - 1] = '\0';
        // The mail still goes out, only with an empty place where the caller would stand.
        if (!caller_text_ok(caller)) {
            wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                    "Caller text with control characters left out of the mail");
            caller[0] = '\0';
        }
        std::snprintf(body, 128, row->body, caller, when);
    } else {
        // A body without "%s" simply ignores the extra argument, as printf functions do.
        std::snprintf(body, 128, row->body, when);
    }
#pragma GCC diagnostic pop
    return true;
}

// Returns 0 when the mail was sent or is not wanted, and otherwise the error that makes
// handle_notification plan a resend.
int notification_manager_process_send_email_request(notification_manager_t *m,
                                                    const notification_t *n)
{
    const notification_row_t *row = n->type == NOTIFICATION_TEST_CALL ? nullptr
                                                                      : notification_row(n->type);
    if (!row)
        return wca_log(LOG_ERR, EINVAL, __func__, FILE_NAME, __LINE__,
                       "Uknown notification type: %d", static_cast<int>(n->type));
    // An unwanted type counts as success, so nothing is repeated and the sender is answered "0".
    // Bit 2 for an inbound call is the mask 4. The sign is tested first because a shift by -1 is
    // undefined.
    if (row->wanted_bit >= 0 && !(m->wanted & (1u << row->wanted_bit)))
        return 0;

    char subject[128];
    char body[128];
    // The result needs no check, as the row was already found above.
    notification_manager_compose(m, n, time(nullptr), subject, body);
    wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
            "Sending email to primary SMTP configuration: %s", subject);
    int error = m->mail(m->ctx, &m->primary, subject, body);
    // NOTIFICATION_TEST goes on to the secondary even after the primary succeeded, so that one
    // test covers both servers.
    if (error == 0 && n->type != NOTIFICATION_TEST)
        return 0;
    return send_with_secondary(m, subject, body, error);
}

// Every text field must be filled; the first empty one ends the check with EINVAL. The security
// and the authentication method are numbers and are not looked at here.
int smtp_validate_config(const smtp_config_t *server, bool quiet)
{
    const struct {
        const char *value;
        const char *message;
    } fields[] = {
        {server->server, "SMTP server is empty"},
        {server->port, "SMTP port is empty"},
        {server->username, "SMTP username is empty"},
        {server->password, "SMTP password is empty"},
        {server->from_address, "SMTP from address is empty"},
        {server->to_address, "SMTP to address is empty"},
        {server->to_name, "SMTP to name is empty"},
        {server->from_name, "SMTP from name is empty"},
    };
    for (const auto &f : fields) {
        if (f.value[0] != '\0')
            continue;
        if (!quiet)
            wca_log(LOG_ERR, EINVAL, __func__, FILE_NAME, __LINE__, "%s", f.message);
        return EINVAL;
    }
    return 0;
}

// Runs one complete SMTP session: open, log in, sender, recipient, subject, body. The first
// failure is kept as the result and skips the remaining steps, but not the closing.
int notification_manager_send_email(const smtp_config_t *server, const char *subject,
                                    const char *body)
{
    int error = smtp_validate_config(server, false);
    if (error != 0)
        return error;

    smtp_session_t *session = nullptr;
    uint32_t opened = smtp_open(server->server, server->port, server->security, 0, nullptr,
                                &session);
    if (opened != 0) {
        // Says whether the server was unreachable or its certificate was refused (no secret
        // is part of the reason).
        const char *why = smtp_open_detail(session);
        // Every failed open returns the same code, SMTP_STATUS_SEND; the actual reason is only in
        // the log line, taken from the status text when the session gives no detail.
        error = wca_log(LOG_ERR, SMTP_STATUS_SEND, __func__, FILE_NAME, __LINE__,
                        "Failed to open SMTP client for %s:%s: %s", server->server, server->port,
                        why[0] ? why : smtp_status_code_errstr(opened));
    }
    // Turns a failed status into a logged error and keeps the first one.
    auto step = [&](uint32_t status, const char *message) {
        if (error == 0 && status != 0)
            error = wca_log(LOG_ERR, static_cast<int>(status), __func__, FILE_NAME, __LINE__,
                            "%s", message);
    };
    // The test is needed here although step also checks error: the arguments of step are evaluated
    // before it runs, so without it the SMTP call would still be made on a failed session.
    if (error == 0)
        step(smtp_auth(session, server->authentication_method, server->username,
                       server->password),
             "Failed to authenticate SMTP client");
    if (error == 0)
        step(smtp_address_add(session, SMTP_ADDRESS_FROM, server->from_address,
                              server->from_name),
             "Failed to set SMTP from address");
    if (error == 0)
        step(smtp_address_add(session, SMTP_ADDRESS_TO, server->to_address, server->to_name),
             "Failed to set SMTP to address");
    if (error == 0)
        step(smtp_header_add(session, "Subject", subject), "Failed to set SMTP subject");
    if (error == 0)
        step(smtp_mail(session, body), "Failed to process email with smtp_mail");
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to send SMTP email");
    // Closed on success and failure alike, also when the open failed but handed out a session.
    if (session)
        smtp_close(session);
    return error;
}

// The first byte is the key and the rest its value. A record with the key alone gives an empty
// value, while an empty record or an unknown key gives EINVAL.
int notification_manager_parse_configuration_message(notification_manager_t *m,
                                                     const char *data, uint32_t len)
{
    if (len == 0)
        return EINVAL;
    // The keys from 175 up do not fit a signed char, so without the cast they would compare as
    // negative numbers.
    uint8_t key = static_cast<uint8_t>(data[0]);
    // The copy adds the terminating zero that the parsers need, whether or not the record has one.
    std::string value(data + 1, len - 1);
    // This key is requested along with the others in the loop over the key range, so its answer is
    // accepted without effect instead of being logged as an error.
    if (key == KEY_IGNORED)
        return 0;
    if (key == KEY_DEVICE_ID)
        return config_utils_parse_configuration_string(value.c_str(), m->device_id,
                                                       sizeof m->device_id);
    if (key == KEY_WANTED)
        return config_utils_parse_configuration_notification_flags_string(value.c_str(),
                                                                          &m->wanted);
    if (key == KEY_ENABLED)
        return config_utils_parse_configuration_bool(value.c_str(), &m->enabled);
    if (key >= KEY_SMTP_FIRST && key <= KEY_SMTP_LAST)
        return store_smtp_value(m, key, value.c_str());
    return EINVAL;
}

void notification_manager_request_configuration_keys(notification_manager_t *m)
{
    // Sends 23 requests, for keys 175 to 197, one key byte each; the device identifier lies
    // outside that range and follows separately.
    for (unsigned key = KEY_SMTP_FIRST; key <= KEY_IGNORED; key++) {
        char byte = static_cast<char>(key);
        send_to(m, CONFIG_PRIORITY, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &byte, 1);
    }
    char byte = static_cast<char>(KEY_DEVICE_ID);
    send_to(m, CONFIG_PRIORITY, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &byte, 1);
}

// Timers already requested are not cancelled; they still end and then find nothing to send.
void notification_manager_free_notification_list(notification_manager_t *m)
{
    m->resend.clear();
}

void *notification_manager_thread(void *queue_table)
{
    const mqd_t *queue = wca_thread_queues(queue_table);
    // t and m live on this thread's stack, and m keeps a pointer to t. Both stay valid because the
    // loop below never ends.
    thread_ctx_t t{queue[QUEUE_DAEMON]};
    notification_manager_t m;
    notification_manager_init(&m, router_send, smtp_mail_through, &t);
    notification_manager_start(&m);
    message_t record;
    for (;;) {
        if (message_receive(queue[QUEUE_NOTIFICATION], &record) != 0) {
            wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                    "Notification failed to receive message");
            // A queue that keeps failing must not turn the loop into a flood of log lines.
            usleep(100 * 1000);
            continue;
        }
        notification_manager_handle(&m, &record);
    }
    return nullptr;
}
