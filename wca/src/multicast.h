// Paging thread (thread 14, reads queue 4, which also receives the broadcasts): decides whether
// the door station plays a multicast page the call-control service reports ("NQ" lines). It
// asks the service for the paging mode ("VH"), reads the paging settings key by key, checks the
// page's channel against the allowed groups and its priority against a call in progress, tells
// the service which channel to play ("PK"), sets the speaker through the controller, keeps the
// pages in progress so that an ended page gives way to the one before it, ends pages on their
// time-out, and answers the phone's page-status requests.
//
// The handling is a function from (paging state, record) to records sent through an injected
// send function, so that unit tests run the state machine without queues.
#pragma once

#include "message.h"

#include <cstdint>

enum multicast_state_t : int {
    MULTICAST_STARTING_UP = 1,
    MULTICAST_IDLE = 2,
    MULTICAST_PAGE_STARTING = 3,
    MULTICAST_PAGE_ACTIVE = 4,
};

enum multicast_mode_t : int {
    MULTICAST_MODE_PLAIN = 0,
    MULTICAST_MODE_GROUP = 1,
};

enum : uint8_t {
    MULTICAST_KEY_ENABLED = 26,
    MULTICAST_KEY_GROUPS = 27,
    MULTICAST_KEY_VOLUME0 = 28,
    MULTICAST_KEY_VOLUME9 = 37,
    MULTICAST_KEY_PRIORITY = 38,
    MULTICAST_KEY_TIMEOUT = 39,
    MULTICAST_KEY_TIMEOUT_VALUE = 40,
};

enum : uint32_t {
    MULTICAST_TIMER_PAGE = 0,        // the page time-out
    MULTICAST_TIMER_GUARD = 1,       // the bound on page starting
    MULTICAST_GUARD_MS = 30000,
    MULTICAST_VOLUME_MAX = 64,
    MULTICAST_GROUP_ANY = 25,        // the group channel every device plays
    MULTICAST_PK_SIZE = 10,          // a "PK" text holds at most 9 characters
    MULTICAST_PRIORITY_ARCNET = 5,
    MULTICAST_PRIORITY_PIC = 10,
    MULTICAST_PRIORITY_CONFIG = 12,
    MULTICAST_PRIORITY_TIMER = 5,
    MULTICAST_PRIORITY_STATUS = 5,
    MULTICAST_STATUS_ACTIVE = 0,     // page-status answers
    MULTICAST_STATUS_STARTING = 1,
    MULTICAST_STATUS_IDLE = 2,
};

// One page in progress.
struct multicast_node_t {
    int channel;
    multicast_node_t *next;
};

// The pages in progress in the order they started; the last one is the page being played.
// The list owns its nodes.
struct multicast_list_t {
    multicast_node_t *head;
};

// Appends a channel at the end; 0 or 12 (ENOMEM).
int add_node(multicast_list_t *list, int channel);
// The channel's entry, or null.
multicast_node_t *find_node(multicast_list_t *list, int channel);
// Unlinks the channel's entry and returns it (the caller frees it with delete), or null.
multicast_node_t *delete_node(multicast_list_t *list, int channel);
// The most recent entry, or null.
multicast_node_t *get_last_node(multicast_list_t *list);
bool is_empty(const multicast_list_t *list);
// Frees every entry.
void multicast_list_clear(multicast_list_t *list);

// Channel number of an "NQ" line: the text between the first "(" and the following ")"; with
// a ":" the decimal a before it and the hexadecimal b after it give a * 256 + b - 25, without
// it the decimal number. -1 when there is no "(", no ")", nothing between or no number.
int parse_channel_number(const char *text);

// The "PK" command that plays a channel (without the line end): "PK %d" in plain mode,
// "PK %d:%X" with bits 8 to 15 and the low 8 bits plus 25 in group mode.
void multicast_pk_text(int mode, int channel, char *out, size_t size);

// Whether a group channel may be played: 25 always, n from 1 to 24 when bit n - 1 of groups
// is set.
bool multicast_group_allowed(uint32_t groups, int channel);

// Sends one record through the router; 0 or an errno value.
typedef int (*multicast_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                                 uint32_t id, const void *data, uint32_t len);

struct multicast_t {
    multicast_send_fn send;
    void *send_ctx;

    int state;                  // multicast_state_t
    int mode;                   // multicast_mode_t, from the last "VH" answer
    uint8_t enabled;            // key 26
    uint32_t allowed_groups;    // key 27
    uint8_t volume[10];         // keys 28 to 37, each at most 64
    int priority;               // key 38, low byte
    uint8_t timeout_flags;      // key 39, low byte
    uint8_t timeout_value;      // key 40, low byte, seconds
    int current_channel;        // the page starting or being played
    int ended_channel;
    int pk_sent;                // the starting page's "PK" has gone out
    int listed;                 // the starting page is in the list
    multicast_list_t pages;
};

// A state at start, sending through send/send_ctx.
void multicast_init(multicast_t *m, multicast_send_fn send, void *send_ctx);
// Frees the list.
void multicast_destroy(multicast_t *m);

// Serves one record by the state.
void multicast_handle(multicast_t *m, const message_t *record);

// Thread entry; takes the daemon's table of queue descriptors. Never ends.
void *multicast(void *queue_table);
