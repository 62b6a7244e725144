// Timer list: the live timers of the timer thread, one singly linked list in order of creation.
// A timer is named by (requesting queue, value); deadlines are times on the monotonic clock.
// Only the timer thread touches a list, so nothing here takes a lock.
#pragma once

#include <cstdint>

// A time on the monotonic clock; nsec is always below 1,000,000,000.
struct timer_time_t {
    uint32_t sec;
    uint32_t nsec;
};

struct timer_node_t {
    timer_time_t deadline;
    uint32_t value;       // the requester's value, sent back in the expiry
    uint32_t queue;       // the requester's queue number
    uint32_t interval_ms; // the requested milliseconds, used again for a periodic re-arm
    uint8_t periodic;     // 1 = re-arm after each expiry
    timer_node_t *next;
};

// The list owns its nodes.
struct timer_list_t {
    timer_node_t *head;
};

// Live timers a list holds at most; a request beyond that is refused like one without memory.
// Each requester keeps only a few timers, so this bounds only a misbehaving sender.
constexpr uint32_t TIMER_MAX_NODES = 1024;

// The monotonic clock now.
timer_time_t timer_now();

// A zeroed node owned by the caller, or nullptr when memory is short.
timer_node_t *timer_create_node();
void timer_node_free(timer_node_t *node);

// Links node at the tail; 14 (EFAULT) for a null list or node. The list takes the node.
int timer_ll_append(timer_list_t *list, timer_node_t *node);
uint32_t timer_ll_len(const timer_list_t *list);

// time + ms, with the carry of the nanoseconds into the seconds.
timer_time_t timer_add_time_values(timer_time_t time, uint32_t ms);

// Whether deadline lies strictly before now.
bool timer_check_elapsed(timer_time_t deadline, timer_time_t now);

// Adds the timer (queue, value) with deadline now + ms, or re-arms it when it exists: a re-arm
// takes the new interval and periodic flag. Returns the node (owned by the list), or nullptr when
// no node could be created.
timer_node_t *timer_add_callback(timer_list_t *list, timer_time_t now, uint32_t value,
                                 uint32_t queue, uint32_t ms, uint8_t periodic);

// Unlinks node and returns it to the caller, or nullptr when it is not in the list.
timer_node_t *timer_remove(timer_list_t *list, timer_node_t *node);

// Takes the first node in list order whose deadline lies before now and copies it to *out
// (next set to nullptr). A periodic node is re-armed from now and stays in the list; a one-shot
// node leaves the list and is freed. -1 for an empty list, 0 when none has elapsed, 1 when one
// was taken.
int timer_next_elapsed_node(timer_list_t *list, timer_time_t now, timer_node_t *out);

// Calls fn on every node in list order.
void timer_foreach(timer_list_t *list, void (*fn)(timer_node_t *node, void *ctx), void *ctx);

// Frees every node; the list is empty afterwards.
void timer_ll_destroy(timer_list_t *list);
