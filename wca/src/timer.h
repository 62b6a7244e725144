// Timer service: the timer thread's request handling and the request helpers other threads call.
// Wire: a request is MSG_TIMER to queue 12 with "ms[ value[ periodic]]" in decimal; the expiry is
// MSG_TIMER from 12 back to the requesting queue with the value in decimal.
#pragma once

#include <cstdint>
#include <mqueue.h>

#include "timer_manager.h"

// How long the timer thread waits for a request before it looks for an elapsed timer, and the
// least time between two looks while requests keep coming.
constexpr uint32_t TIMER_LOOK_MS = 50;

// Sends one expiry (value to queue); 0 or an errno value.
typedef int (*timer_send_fn)(void *ctx, uint32_t queue, uint32_t value);

// The timer thread's state: its list and when it last looked for an elapsed timer. The expiries
// go out through send, so the handling runs without the queues in unit tests.
struct timer_service_t {
    timer_list_t list;
    timer_time_t last_look;
    timer_send_fn send;
    void *ctx;
};

void timer_service_init(timer_service_t *svc, timer_send_fn send, void *ctx, timer_time_t now);
void timer_service_destroy(timer_service_t *svc);

// Handles one request from queue src: data (len bytes) holds up to three decimal numbers.
// Adds or re-arms the timer; an empty request or one that cannot be stored is logged.
void timer_service_request(timer_service_t *svc, uint32_t src, const char *data, uint32_t len,
                           timer_time_t now);

// One look: takes at most one elapsed timer and sends its expiry. A failed send is logged and
// that expiry is lost; the service goes on. 1 when a timer was taken, else 0.
int timer_service_look(timer_service_t *svc, timer_time_t now);

// The look after a request: only when TIMER_LOOK_MS or more passed since the last look, so a
// steady stream of requests cannot hold the expiries back. 1 when a timer was taken, else 0.
int timer_service_look_if_due(timer_service_t *svc, timer_time_t now);

// Request helpers: each sends one MSG_TIMER request through the router (priority 5, from src
// to queue 12); 22 when router is -1, else the result of message_send. A repeated request with
// the same value re-arms the timer; there is no cancel.
int timer_request_callback(mqd_t router, uint32_t src, int ms);
int timer_request_callback_i(mqd_t router, uint32_t src, int ms, int value);
int timer_request_callback_i_auto_reset(mqd_t router, uint32_t src, int ms, int value,
                                        int periodic);

// Sends the expiry of the timer (queue, value) through the router; 22 when router is -1.
int timer_notify_expired(mqd_t router, uint32_t queue, uint32_t value);

// Timer thread entry (thread 1, reads queue 12); takes the daemon's table of queue descriptors.
void *timer_thread(void *queue_table);
