// Notification manager (thread 15, queue 18): turns the door station's events into e-mails.
// Any thread sends a notification_t as MSG_NOTIFICATION; the manager keeps the mail settings it
// reads from the configuration thread by key number, composes subject and body by type, mails
// them through the primary SMTP server (and the secondary one for a test or when the primary
// fails), answers the sender with "0" or "1", and sends failed notifications again later with
// growing pauses through the timer service.
//
// The handling is a function from (manager, record) to records sent through an injected send
// function, and mails go out through an injected mail function, so it runs without queues or
// SMTP servers in unit tests; the thread entry wires both to the router and the SMTP client.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mqueue.h>

enum notification_type : uint32_t {
    NOTIFICATION_TEST_EMAIL = 10,
    NOTIFICATION_TEST = 11,
    NOTIFICATION_SYSTEM_STARTED = 12,
    NOTIFICATION_TEST_CALL = 13,
    NOTIFICATION_INBOUND_CALL = 14,
    NOTIFICATION_OUTBOUND_CALL = 15,
    NOTIFICATION_SIP_REGISTRATION_LOST = 16,
    NOTIFICATION_REX = 17,
    NOTIFICATION_INFO = 18,
    NOTIFICATION_MIC_SPEAKER_FAILURE = 19,
    NOTIFICATION_CAMERA_FAILURE = 20,
    NOTIFICATION_SYSTEM_FAILURE = 21,
};

// The data of MSG_NOTIFICATION. A shorter record reads as zeros past its length.
struct notification_t {
    uint32_t type;
    char text[128];        // the caller for an inbound call; empty otherwise
    uint32_t retry_count;  // senders send 0; raised by one each time the record arrives
};
static_assert(sizeof(notification_t) == 136, "notification_t layout");

// One SMTP server's settings, as the settings store holds them; each text holds at most one
// character less than its size. The password is Base64 (the SMTP client decodes it).
struct smtp_config_t {
    char server[128];
    char port[8];
    uint32_t security;               // SMTP_SECURITY_*
    uint32_t authentication_method;  // SMTP_AUTH_*
    char username[64];
    char password[64];
    char from_address[128];
    char to_address[128];
    char to_name[128];
    char from_name[128];
};

// Timer values the manager asks for.
enum : int {
    NOTIFICATION_TIMER_STARTED = 2,
    NOTIFICATION_TIMER_RESEND = 3,
};
constexpr int NOTIFICATION_START_DELAY_MS = 15000;
constexpr int NOTIFICATION_RESEND_STEP_MS = 60000;
constexpr uint32_t NOTIFICATION_MAX_RETRY = 9;  // the last count that is queued for a resend

// Sends one record from queue 18 to dst; 0 or an errno value.
typedef int (*notification_send_fn)(void *ctx, unsigned priority, uint32_t dst, uint32_t id,
                                    const void *data, uint32_t len);
// Mails one message through one server; 0 or the failure's code.
typedef int (*notification_mail_fn)(void *ctx, const smtp_config_t *server, const char *subject,
                                    const char *body);

struct notification_manager_t {
    bool system_started = false;
    char device_id[33] = {};            // key 77, used in subjects
    uint8_t enabled = 0;                // key 196
    uint16_t wanted = 0;                // key 195: bit (type - 12) for types 14..21
    smtp_config_t primary = {};
    smtp_config_t secondary = {};
    std::deque<notification_t> resend;  // waiting to be sent again, oldest first
    notification_send_fn send = nullptr;
    notification_mail_fn mail = nullptr;
    void *ctx = nullptr;                // passed to send and mail
};

// Sets the manager to its start state with its two seams.
void notification_manager_init(notification_manager_t *m, notification_send_fn send,
                               notification_mail_fn mail, void *ctx);

// The start: MSG_THREAD_READY "notification_mgr", MSG_NOTIFICATION_CONFIG to itself and the
// one-shot 15 s timer after which notifications are mailed.
void notification_manager_start(notification_manager_t *m);

// Handles one record that arrived on queue 18. Bad records are logged and dropped.
void notification_manager_handle(notification_manager_t *m, const message_t *record);

// Composes and sends one notification (its type decides subject, body and servers); 0 or the
// failure's code (22 for a type that has no mail).
int notification_manager_process_send_email_request(notification_manager_t *m,
                                                    const notification_t *n);

// Subject and body of a notification, with `now` as the local date and time; false when the
// type has no mail.
bool notification_manager_compose(const notification_manager_t *m, const notification_t *n,
                                  time_t now, char subject[128], char body[128]);

// One SMTP exchange with one server: 0 or the failure's code.
int notification_manager_send_email(const smtp_config_t *server, const char *subject,
                                    const char *body);

// 0 when every field a mail needs is set, else 22 (logged unless quiet).
int smtp_validate_config(const smtp_config_t *server, bool quiet);

// Stores one MSG_CONFIG_VALUE (key byte, then the value); 0 or 22.
int notification_manager_parse_configuration_message(notification_manager_t *m,
                                                     const char *data, uint32_t len);

// Asks the configuration thread for keys 175 to 197 and then key 77, one request per key.
void notification_manager_request_configuration_keys(notification_manager_t *m);

// Empties the resend list.
void notification_manager_free_notification_list(notification_manager_t *m);

// Thread entry (thread 15, reads queue 18).
void *notification_manager_thread(void *queue_table);
