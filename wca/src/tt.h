// Touch-tone thread (thread 5, reads queue 8): collects the far end's digits ("NT" lines of the
// call-control link) into a string of at most 16 and hands the whole string to the phone
// thread (MSG_TOUCH_TONES to queue 5) after every digit. Each digit re-arms a 2.5-s timer
// (value 0) whose expiry starts a new string; any thread can clear the collection early by a
// 1-ms timer on behalf of queue 8. It sends no ready message.
//
// The handling is a function from (collection, record) to records sent through an injected
// send function, so unit tests run it without queues.
#pragma once

#include "message.h"

#include <cstdint>

enum : uint32_t {
    TT_DIGITS_MAX = 16,
    TT_COLLECT_MS = 2500,
    TT_TIMER_PRIORITY = 11,
    TT_PRIORITY = 5,
};

// Sends one record through the router; 0 or an errno value.
typedef int (*tt_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                          const void *data, uint32_t len);

struct tt_t {
    char digits[TT_DIGITS_MAX + 1];  // the digits and a NUL
    uint32_t count;
    tt_send_fn send;
    void *ctx;
};

void tt_init(tt_t *t, tt_send_fn send, void *ctx);

// True for the sixteen touch-tone symbols: 0-9, "*", "#" and A-D.
bool tt_is_digit(char c);

// Serves one record: from queue 1 an "NT" line adds its digit (the first touch-tone symbol from
// its fourth byte on) and hands the string over; from queue 12 the expiry clears the
// collection. Others are ignored.
void tt_handle(tt_t *t, const message_t *record);

// Thread entry; takes the daemon's table of queue descriptors. Never ends.
void *tt(void *queue_table);
