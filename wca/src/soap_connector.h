// SOAP bridge of wca: the soap thread (thread 9, reading queue 6) that serves the SOAP daemon
// velkor. velkor writes one text request "<reply queue>,<request>" to /wca_mq_soap; the bridge
// turns it into one record for the configuration thread, another wca thread or the call-control
// link, takes the answer from queue 6 and writes one text reply to the named reply queue, or
// "timeout" (with two NULs) when nothing that belongs to the request came within 5 s. One
// request is open at a time; /wca_mq_soap is not read while it is open. The bridge keeps that
// 5-s deadline itself: a request costs the timer service nothing, so a busy bridge neither
// crowds out the other threads' timers nor depends on a timer it may not get. The same thread
// keeps exactly one copy of velkor running.
//
// The request and answer handling is a function from (bridge, record) to records sent through
// injected functions, so it runs without queues in unit tests; the thread entry wires them to
// the router, the timer service and the POSIX reply queues.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    SOAP_REQUEST_SIZE = 256,   // mq_msgsize of /wca_mq_soap
    SOAP_REQUEST_MAXMSG = 64,
    SOAP_REPLY_NAME_MAX = 31,  // longest reply queue name
    SOAP_REPLY_SIZE = 256,
    SOAP_TIMEOUT_MS = 5000,
    SOAP_CHECK_MS = 5000,      // period of the velkor check
    SOAP_CHECK_VALUE = 0,      // timer value of the velkor check, the bridge's only timer
    SOAP_PRIORITY = 13,
    SOAP_DIAG_PRIORITY = 5,
    SOAP_ARCNET_KEY_MAX = 15,  // longest call-control key the bridge compares
    SOAP_ARCNET_OWED_MAX = 8,  // late call-control replies the bridge remembers
    SOAP_ARCNET_OWED_MS = 60000, // how long a late call-control reply is waited for
};

#define SOAP_REQUEST_QUEUE "/wca_mq_soap"
#define SOAP_REPLY_QUEUE_PREFIX "/wca_soap_mq" // velkor's reply queues: this and a number
#define SOAP_VELKOR_PATH "/WendroCA/bin/velkor"

// What the bridge does to the outside world. Each returns 0 or an errno value.
struct soap_io_t {
    // A record through the router, from queue 6.
    int (*send)(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
                uint32_t len);
    // A timer of queue 6: ms, value, periodic (the velkor check only).
    int (*timer)(void *ctx, int ms, uint32_t value, int periodic);
    // Opens the named reply queue (write-only, non-blocking).
    int (*open_reply)(void *ctx, const char *name);
    // Writes the reply to the open reply queue (the caller retries), and closes it.
    int (*write_reply)(void *ctx, const void *data, size_t len);
    void (*close_reply)(void *ctx);
    // The velkor check (run on the check timer's expiry).
    void (*check)(void *ctx);
    // Milliseconds on a monotonic clock: the requests' deadlines.
    uint64_t (*now_ms)(void *ctx);
    void *ctx;
};

// A call-control command whose request timed out before the link answered it: its reply is
// still to come and belongs to no later request.
struct soap_owed_t {
    char key[SOAP_ARCNET_KEY_MAX + 1];
    uint64_t since_ms;
};

// The bridge's state between records.
struct soap_bridge_t {
    int open;                           // 1 while a request waits for its answer
    char reply_name[SOAP_REPLY_NAME_MAX + 1];
    uint32_t target;                    // queue the open request was routed to; 0: none
    uint32_t answer_id;                 // record id of its answer; 0: as the target answers
    uint64_t deadline_ms;               // when the open request is answered "timeout"
    int is_get;                         // the open request is a read by name
    char request[SOAP_REQUEST_SIZE + 1]; // the open request's text (after the comma)
    char arcnet_key[SOAP_ARCNET_KEY_MAX + 1]; // key of the open call-control command
    int arcnet_done;                    // the link answered it without a reply line
    soap_owed_t owed[SOAP_ARCNET_OWED_MAX]; // oldest first
    uint32_t owed_count;
};

void soap_bridge_init(soap_bridge_t *b);

// Handles one message read from /wca_mq_soap (len bytes, no NUL needed). Returns 0 when a
// request was opened (or answered at once), else the reason it was dropped: 22 without a
// comma or with a reply queue that is not one of velkor's, the error of the failed open.
int soap_handle_request(soap_bridge_t *b, const soap_io_t *io, const char *text, size_t len);

// Where a request went and what its answer looks like.
struct soap_route_t {
    uint32_t dst;       // queue it was sent to; 0: nothing was sent
    uint32_t answer_id; // id of the answer; 0: any id of that queue
};

// Routes the request text by its prefix. The result says where it went; *reply/*reply_len get
// an immediate answer when the request is refused at once.
soap_route_t soap_route_request(const soap_io_t *io, const char *request, char *reply,
                                size_t *reply_len);

// Handles one record read from queue 6 by the answer table: the reply it makes (if any) goes
// to the open request's reply queue when it is that request's answer. Returns 1 when a reply
// was written (or lost after its attempts), else 0.
int soap_handle_record(soap_bridge_t *b, const soap_io_t *io, const message_t *record);

// Answers the open request "timeout" once its deadline has passed. Returns 1 when it did.
int soap_check_deadline(soap_bridge_t *b, const soap_io_t *io);

// Milliseconds until the open request's deadline (0 when it has passed), -1 when none is open.
long soap_wait_ms(const soap_bridge_t *b, const soap_io_t *io);

// Whether a read by name or a call-control read asks for a setting that is only ever written
// (passwords): such reads are refused.
bool soap_read_is_write_only(const char *request);

// Turns a call-control reply line into the bridge's reply: "KEY[value]..." gives "KEY=value",
// "ER[text]" gives "text=null". 0 and the reply, or 22 when the line cannot be turned (logged).
int soap_format_arcnet(const char *line, char *out, size_t size);

// The velkor check: counts copies of path (by command-line prefix), kills extra ones and starts
// one when none runs. *child gets the running copy's pid. 0 or the error of a failed start.
int startup_soap(const char *path, int *child);
