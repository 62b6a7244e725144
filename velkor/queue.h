// Queue client of velkor: the request/reply queue pair to wca's SOAP bridge ("/wca_mq_soap"
// and a reply queue of our own per exchange), its sender, its two readers and the one rule
// that says whether a reply answers the request it was read for.
#pragma once

#include <cstddef>
#include <mqueue.h>

// Result codes of the queue layer (0 is success).
enum {
    QUEUE_NO_REQUEST_QUEUE = 1,  // "/wca_mq_soap" cannot be opened
    QUEUE_NO_REPLY_QUEUE = 2,    // no reply queue could be created in 4 attempts
    QUEUE_NOT_SENT = 3,          // the request was not sent (5 attempts, or the 5-s deadline)
    QUEUE_RECEIVE_FAILED = 4,    // receiving failed
    QUEUE_TIMED_OUT = 5,         // no reply in time, or the bridge answered "timeout"
    QUEUE_FOREIGN_REPLY = 6,     // the reply does not answer the request
    QUEUE_MISSING_ARGUMENT = 7,  // group, key, value text or buffer missing; control character
    QUEUE_TOO_LONG = 8,          // request text of 1024 characters or more; reply of 1024 bytes
    QUEUE_NOT_OPEN = 9,          // a queue descriptor is not open
    QUEUE_NO_BOOLEAN = 10,       // the reply names no boolean
};

constexpr char QUEUE_REQUEST_NAME[] = "/wca_mq_soap";
constexpr size_t QUEUE_NAME_SIZE = 32;       // reply queue name buffer
constexpr size_t QUEUE_VALUE_SIZE = 1024;    // value buffers of the callers
constexpr long QUEUE_REPLY_MSG_SIZE = 1024;  // reply queue: 8 messages of 1024 bytes
constexpr long QUEUE_REPLY_MSG_MAX = 8;
constexpr int QUEUE_SEND_DEADLINE_S = 5;     // a full request queue is waited on this long
constexpr int QUEUE_RECV_DEADLINE_S = 10;    // the plain reader's bound (the bridge answers in 5)
constexpr int QUEUE_KEYED_WAITS = 5;         // the keyed reader: 5 waits of 1 second

// Creates a reply queue (exclusive, read-only, mode 0600, 8 x 1024) under a fresh
// "/wca_soap_mq<n>" name and opens "/wca_mq_soap" write-only. 0, 1 or 2; on failure nothing
// stays open and both descriptors are -1.
int get_queues(mqd_t *reply_mq, char *reply_name, mqd_t *request_mq);

// Closes the request queue if open, closes and removes the reply queue if open; 0.
int close_queues(mqd_t reply_mq, const char *reply_name, mqd_t request_mq);

// Formats one request (1023-byte buffer) and sends it without its NUL at priority 0: 0, 3 (not
// sent: 5 failed attempts or the request queue stayed full for 5 s), 8 (1024 characters or
// more) or 9 (descriptor -1, or bad).
int message_send(mqd_t request_mq, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Plain reader: waits at most 10 s for one reply and copies its value (the text after the
// first "=", else the whole text) into value (QUEUE_VALUE_SIZE bytes). 0, 4, 5 (no reply in
// 10 s), 7, 8 (reply of 1024 bytes) or 9. With reply non-null the whole reply text is copied
// there too (QUEUE_VALUE_SIZE bytes).
int message_recv(mqd_t reply_mq, char *value, char *reply = nullptr);

// Keyed reader: waits up to 5 times 1 s for a reply that contains key, dropping others (6).
// 0, 4, 5, 6, 7, 8 or 9; the value as for the plain reader.
int message_recv_s(mqd_t reply_mq, const char *key, char *value);

// The kind of a request by its group: a thread command ("phone_thread", "diag_thread", ...,
// "audio_file_mgr"), an arcnet command ("arcnet") or a setting (anything else).
enum queue_request_kind { QUEUE_SETTING, QUEUE_ARCNET, QUEUE_THREAD_COMMAND };
queue_request_kind queue_request_kind_of(const char *group);

// Whether reply answers the request (group, key): 0 when it does, 5 for the bridge's
// "timeout", 6 otherwise (logged with the value masked). A setting counts only when the reply
// carries it ("group.key=" or "<file>:group.key="), an arcnet command when the reply begins
// with "key=" (key up to any "="); a thread command counts on any reply but "timeout".
int queue_check_reply(const char *group, const char *key, const char *reply);

// A reply for a log line: the text up to its first "=" with the value masked, control
// characters shown as "?".
void queue_masked_reply(const char *reply, char *out, size_t size);
