// SOAP bridge of wca: the soap thread (thread 9, reading queue 6) that serves the SOAP daemon
// velkor. velkor writes one text request "<reply queue>,<request>" to /wca_mq_soap; the bridge
// turns it into one record for the configuration thread, another wca thread or the call-control
// link, takes the answer from queue 6 and writes one text reply to the named reply queue, or
// "timeout" (with two NULs) when nothing that belongs to the request came within 5 s. One
// request is open at a time; /wca_mq_soap is not read while it is open. The same thread keeps
// exactly one copy of velkor running.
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
    SOAP_CHECK_VALUE = 0,      // timer value of the velkor check; requests use 1 and up
    SOAP_PRIORITY = 13,
    SOAP_DIAG_PRIORITY = 5,
};

#define SOAP_REQUEST_QUEUE "/wca_mq_soap"
#define SOAP_VELKOR_PATH "/WendroCA/bin/velkor"

// What the bridge does to the outside world. Each returns 0 or an errno value.
struct soap_io_t {
    // A record through the router, from queue 6.
    int (*send)(void *ctx, unsigned priority, uint32_t dst, uint32_t id, const void *data,
                uint32_t len);
    // A timer of queue 6: ms, value, periodic.
    int (*timer)(void *ctx, int ms, uint32_t value, int periodic);
    // Opens the named reply queue (write-only, non-blocking).
    int (*open_reply)(void *ctx, const char *name);
    // Writes the reply to the open reply queue (the caller retries), and closes it.
    int (*write_reply)(void *ctx, const void *data, size_t len);
    void (*close_reply)(void *ctx);
    // The velkor check (run on the check timer's expiry).
    void (*check)(void *ctx);
    void *ctx;
};

// The bridge's state between records.
struct soap_bridge_t {
    int open;                           // 1 while a request waits for its answer
    char reply_name[SOAP_REPLY_NAME_MAX + 1];
    uint32_t target;                    // queue the open request was routed to; 0: none
    uint32_t seq;                       // timer value of the open request's time-out
    uint32_t next_seq;                  // last value handed out
    int is_get;                         // the open request is a read by name
    char request[SOAP_REQUEST_SIZE + 1]; // the open request's text (after the comma)
};

void soap_bridge_init(soap_bridge_t *b);

// Handles one message read from /wca_mq_soap (len bytes, no NUL needed). Returns 0 when a
// request was opened (or answered at once), else the reason it was dropped: 22 without a
// comma or with an unusable queue name, the error of the failed open.
int soap_handle_request(soap_bridge_t *b, const soap_io_t *io, const char *text, size_t len);

// Routes the request text by its prefix. Returns the queue it was sent to, 0 when nothing was
// sent; *reply/*reply_len get an immediate answer when the request is refused at once.
uint32_t soap_route_request(const soap_io_t *io, const char *request, char *reply,
                            size_t *reply_len);

// Handles one record read from queue 6 by the answer table: the reply it makes (if any) goes
// to the open request's reply queue. Returns 1 when a reply was written (or lost after its
// attempts), else 0.
int soap_handle_record(soap_bridge_t *b, const soap_io_t *io, const message_t *record);

// Turns a call-control reply line into the bridge's reply: "KEY[value]..." gives "KEY=value",
// "ER[text]" gives "text=null". 0 and the reply, or 22 when the line cannot be turned (logged).
int soap_format_arcnet(const char *line, char *out, size_t size);

// The velkor check: counts copies of path (by command-line prefix), kills extra ones and starts
// one when none runs. *child gets the running copy's pid. 0 or the error of a failed start.
int startup_soap(const char *path, int *child);
