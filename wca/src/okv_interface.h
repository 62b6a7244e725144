// Key exchange with the call-control service for the configuration thread: one key read
// ("WI0") or write ("WI0=10.0.0.2") sent through the call-control link (queue 1) as MSG_ARCNET,
// and the wait on the caller's own queue for the link's answer line "KEY[value]".
//
// The wait takes only the answer to this exchange: a line whose key (the text before "[")
// is the key sent, an "ER[...]" line (a failure), or the link's own MSG_REPLY ("NA[offline]",
// "NE[...]", a failure). Other answer lines of the link are stale answers to earlier commands
// and are discarded (at most five); records from other threads are kept in the caller's
// okv_held_t so that the caller can serve them afterwards. The whole wait is bounded.
// The link answers its commands one by one in the order they came, so the answers still due
// to exchanges that timed out arrive before this exchange's own: they are counted in the
// okv_held_t and discarded, and an error answer is only ever taken by the command that asked
// for it. No state of its own.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

enum : uint32_t {
    OKV_TEXT_MAX = 127,        // longest command text (key, "=", value)
    OKV_REPLY_SIZE = 128,      // reply buffer: longest value + 1
    OKV_STALE_TRIES = 5,       // answer lines of the link discarded before giving up
    OKV_WAIT_MS = 15000,       // bound of the whole wait for the answer
    OKV_HELD_MAX = MESSAGE_QUEUE_MAXMSG,
};

// Records of the caller's queue that arrived during an exchange and were not its answer, in
// the order they arrived. Owned by the caller (zero-initialise it once); serve them with
// okv_interface_take_held before reading the queue again.
struct okv_held_t {
    uint32_t count;
    message_t record[OKV_HELD_MAX];
    // Answers of the link still due to exchanges that timed out; the next link answers that
    // reach the caller are theirs (the caller's own serve loop discounts them too).
    uint32_t late;
};

// Sends key alone (value null) or key "=" value to the call-control service and waits on own
// (the caller's queue, number `sender`) for its answer. On success copies the bracketed value
// into result (size bytes, always terminated) and returns 0. Errors: 7 for a text longer than
// OKV_TEXT_MAX or a value that does not fit result, 22 for a missing key or result, a key or
// value holding a control character, "=" or "[" in the key, or an answer line that is not
// "KEY[value]" ("KEY[]" is an empty value); 14 for an "ER[...]" answer or a refusal by the
// link; 107 when the link answers that it is disconnected or offline; 110 when no answer came
// within OKV_WAIT_MS or the link had no reply from the service; the bus's error when the send
// fails. held may be null, in which case records of other threads that arrive meanwhile are
// logged and dropped and no late answers are counted.
int okv_interface_transfer(mqd_t router, mqd_t own, uint32_t sender, const char *key,
                           const char *value, char *result, size_t size, okv_held_t *held);

// One MSG_ARCNET record with the text to queue 1 at priority 13, sender `sender`. The bus's
// result; logs "Failed to send message to queue" on an error.
int okv_interface_transmit(mqd_t router, uint32_t sender, const char *text);

// Waits at most ms for the next record of own into *record: 0, 110 on time-out, or the
// receive's error after "Failed to receive message from queue".
int okv_interface_receive_next_arcnet_message(mqd_t own, message_t *record, int ms);

// Reads an answer line "KEY[value]" (the value ends at the first "]" or the end of the text)
// into value (size bytes): 0 ("KEY[]" gives an empty value); 22 "Invalid message data
// received" when there is no non-empty text before "[" or nothing after it; 7 "Message data size is too large for
// buffer" when the value does not fit; 14 for an "ER" line (logged with the line). With key
// given, a line without "[" or for another key gives 74 (a stale answer), nothing logged.
int okv_interface_parse_reply(const char *line, const char *key, char *value, size_t size);

// Takes the oldest held record into *record: true, or false when none is held.
bool okv_interface_take_held(okv_held_t *held, message_t *record);
