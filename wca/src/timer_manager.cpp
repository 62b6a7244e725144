// Timer list: the live timers of the timer thread, one singly linked list in order of creation.
#include "timer_manager.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

// Turns timer requests into nodes with absolute deadlines and hands back the ones that have
// passed. The list is not sorted by deadline, so a search walks from the head. The caller passes
// in the current time, and timer_next_elapsed_node gives out one expiry per call as a copy, so
// draining the list means calling it until it stops returning 1. Nodes come from calloc and must
// go back through timer_node_free.
timer_time_t timer_now()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return timer_time_t{static_cast<uint32_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

timer_node_t *timer_create_node()
{
    return static_cast<timer_node_t *>(std::calloc(1, sizeof(timer_node_t)));
}

void timer_node_free(timer_node_t *node)
{
    std::free(node);
}

int timer_ll_append(timer_list_t *list, timer_node_t *node)
{
    if (list == nullptr || node == nullptr)
        return EFAULT;
    node->next = nullptr;
    timer_node_t **link = &list->head;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = node;
    return 0;
}

uint32_t timer_ll_len(const timer_list_t *list)
{
    uint32_t n = 0;
    for (const timer_node_t *node = list ? list->head : nullptr; node != nullptr; node = node->next)
        n++;
    return n;
}

timer_time_t timer_add_time_values(timer_time_t time, uint32_t ms)
{
    // 64-bit sums: neither the nanoseconds nor the seconds may wrap before the carry.
    uint64_t nsec = uint64_t{time.nsec} + uint64_t{ms % 1000} * 1000000u;
    // For example, 5 s 999000000 ns plus 2500 ms gives 1499000000 ns, so sec is 5 + 2 + 1 = 8 and
    // 499000000 ns remain.
    uint64_t sec = uint64_t{time.sec} + ms / 1000 + nsec / 1000000000u;
    return timer_time_t{static_cast<uint32_t>(sec), static_cast<uint32_t>(nsec % 1000000000u)};
}

bool timer_check_elapsed(timer_time_t deadline, timer_time_t now)
{
    auto dsec = static_cast<int32_t>(deadline.sec);
    auto nsec = static_cast<int32_t>(now.sec);
    // Equal times do not count as elapsed. Seconds are compared as signed values, so the order
    // holds only below 2^31.
    return dsec < nsec ||
           (dsec == nsec && static_cast<int32_t>(deadline.nsec) < static_cast<int32_t>(now.nsec));
}

timer_node_t *timer_add_callback(timer_list_t *list, timer_time_t now, uint32_t value,
                                 uint32_t queue, uint32_t ms, uint8_t periodic)
{
    if (list == nullptr)
        return nullptr;
    // Counted during the search for a match, so a full list still re-arms an existing timer and
    // refuses only a new one.
    uint32_t count = 0;
    for (timer_node_t *node = list->head; node != nullptr; node = node->next, count++) {
        if (node->value == value && node->queue == queue) {
            node->periodic = periodic ? 1 : 0;
            node->interval_ms = ms;
            node->deadline = timer_add_time_values(now, ms);
            return node;
        }
    }
    if (count >= TIMER_MAX_NODES)
        return nullptr;
    timer_node_t *node = timer_create_node();
    if (node == nullptr)
        return nullptr;
    node->deadline = timer_add_time_values(now, ms);
    node->value = value;
    node->queue = queue;
    node->interval_ms = ms;
    node->periodic = periodic ? 1 : 0;
    timer_ll_append(list, node);
    return node;
}

timer_node_t *timer_remove(timer_list_t *list, timer_node_t *node)
{
    if (list == nullptr || node == nullptr)
        return nullptr;
    // Walking the address of each link lets the head be unlinked like any other node. The node is
    // matched by address and not read until it is found.
    for (timer_node_t **link = &list->head; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->next = nullptr;
            return node;
        }
    }
    return nullptr;
}

int timer_next_elapsed_node(timer_list_t *list, timer_time_t now, timer_node_t *out)
{
    if (list == nullptr || list->head == nullptr)
        return -1;
    timer_node_t *node = list->head;
    // Stops at the first elapsed node in list order, which need not be the one with the earliest
    // deadline. A periodic timer of 0 ms is re-armed to now, which is not before now, so repeated
    // calls with the same now still come to an end.
    while (node != nullptr && !timer_check_elapsed(node->deadline, now))
        node = node->next;
    if (node == nullptr)
        return 0;
    if (node->periodic) {
        // Re-armed from the moment it is taken, so a periodic timer drifts by its lateness.
        node->deadline = timer_add_time_values(now, node->interval_ms);
        *out = *node;
    } else {
        timer_remove(list, node);
        *out = *node;
        timer_node_free(node);
    }
    out->next = nullptr;
    return 1;
}

void timer_foreach(timer_list_t *list, void (*fn)(timer_node_t *node, void *ctx), void *ctx)
{
    if (list == nullptr || fn == nullptr)
        return;
    for (timer_node_t *node = list->head; node != nullptr;) {
        // Read before the call, so fn may free the node it is given, but not the one after it.
        timer_node_t *next = node->next; // fn may not keep the link
        fn(node, ctx);
        node = next;
    }
}

void timer_ll_destroy(timer_list_t *list)
{
    if (list == nullptr)
        return;
    while (list->head != nullptr) {
        timer_node_t *node = list->head;
        list->head = node->next;
        timer_node_free(node);
    }
}
