// Call-control link: the one TCP connection to the call-control service (line protocol on
// 127.0.0.1 port 107). Thread `arcnet` (thread 3) reads queue 1: it logs in, broadcasts the
// service's notification lines with the id of their class, and passes the other threads'
// command lines to the service one at a time, routing each reply line back to its sender.
// It also publishes the SIP registration status to the MIB agent, shows a lost connection on
// the orange LED, has an offline mode for the console, and runs the application restart
// script once per boot when the service reports that it cannot work.
//
// The pieces below are the thread's own steps, callable on a state without the thread's
// loop, so that they can be driven one by one.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

enum : int {
    ARCNET_NEVER_CONNECTED = -2,  // connection marker at thread start
    ARCNET_CLOSED = -1,           // after a failed attempt or a lost connection
};

enum : uint32_t {
    ARCNET_PORT = 107,
    ARCNET_CHUNK = 255,             // longest read, and longest line
    ARCNET_ATTEMPTS = 10,           // connection attempts before the thread asks for its restart
    ARCNET_ATTEMPT_PAUSE_MS = 10000,
    ARCNET_WAIT_MS = 10000,         // quiet time before a keep-alive
    ARCNET_REPLY_MS = 10000,        // longest wait for the reply to a command
    ARCNET_LOGIN_READ_MS = 10000,   // longest wait for each login read
    ARCNET_LOGIN_GRACE_MS = 1000,   // commands wait this long for a login, then are answered
    ARCNET_STATUS_SIZE = 16,        // registration status, at most 15 characters
    ARCNET_LINE_MAX = MESSAGE_MAX_DATA, // longest line a record carries; longer ones are dropped
    ARCNET_DEFERRED_MAX = 16,       // unawaited commands kept while the link is down
    ARCNET_WAITING_MAX = 64,        // commands taken from queue 1 while one is in flight
    // A command that waited this long behind others is answered "NE[no reply]" and never
    // sent: its requester may have given up (the SOAP bridge waits 5 s).
    ARCNET_COMMAND_MAX_AGE_MS = 4000,
    ARCNET_STATUS_WAIT_MS = 5000,   // bound of one write of the registration status
};

// Device paths of the link.
#define ARCNET_PASSWORD_FILE "/WendroCA/opt/arcnet_password"
#define ARCNET_RESTART_SCRIPT "/WendroCA/etc/restart_applications.sh"
#define ARCNET_FIFO_MARKER "/tmp/arcnet_fifo_not_ready"
#define ARCNET_REGISTRATION_OID "254.43.6.3"
#define ARCNET_DEFAULT_PASSWORD "zorbu"

// Link state: owned by the link thread, reset when the thread starts (arcnet_init).
struct arcnet_t {
    mqd_t router;                        // queue 10: everything the link sends goes there
    int connection;                      // socket, or ARCNET_NEVER_CONNECTED / ARCNET_CLOSED
    int attempts_left;
    bool offline;
    uint32_t pending;                    // sender queue of the command in flight, 0 = none
    int64_t pending_deadline_ms;         // monotonic time its reply is due by
    char status[ARCNET_STATUS_SIZE];     // registration status
    char published[ARCNET_STATUS_SIZE];  // last status written to the MIB agent
    bool status_published;               // false until the first status was written
    char tail[ARCNET_CHUNK + 1];         // unterminated end of the last read, carried over
    size_t tail_len;
    bool overlong;                       // the bytes up to the next line end belong to a
                                         // line that was too long, and are dropped
    // Writes the registration status to the MIB agent (mibclient_set_oid); called on the
    // status writer's own thread, never on the link's.
    int (*set_oid)(const char *oid, const char *value);
    mqd_t own;                           // queue 1, read while disconnected; -1 when not given
    // Commands nobody waits for (sender QUEUE_DAEMON) that came while the link was down; they
    // are sent, in order, once it is connected.
    message_t deferred[ARCNET_DEFERRED_MAX];
    uint32_t deferred_count;
    // Commands taken from queue 1 while another was in flight, with the monotonic time they
    // were taken, served in order after it.
    struct {
        message_t record;
        int64_t since_ms;
    } waiting[ARCNET_WAITING_MAX];
    uint32_t waiting_count;
};

// Resets the state: never connected, 10 attempts, online, nothing pending, empty statuses,
// no queue to serve while disconnected (own -1).
void arcnet_init(arcnet_t *s, mqd_t router);

// True when data (len bytes) holds no control character (0x00-0x1F, 0x7F), except, with
// final_eol, one "\n" or "\r" as its last byte.
bool arcnet_command_is_clean(const char *data, size_t len, bool final_eol);

// Message id of a notification line (one beginning with "N"), by its class and keywords.
uint32_t arcnet_classify(const char *line);

// Registration rule for an "NR" line: updates s->status ("[REG" gives "200"; "[NOT" the text
// after "CODE:" up to the next "]", where the line is ended, or "001" without "CODE:") and
// hands it to the status writer when it differs from the last one handed over (always the
// first time). The writer runs s->set_oid on a thread of its own, one write at a time, each
// bounded by the MIB client; a status that comes while one is written replaces any that still
// waits (the latest wins). Calls never wait for the MIB agent.
void arcnet_registration(arcnet_t *s, char *line);

// Waits at most ms for the status writer to have written everything handed to it: true when
// it is idle.
bool arcnet_status_wait_idle(int ms);

// Handles one complete line from the service (broadcast, restart rule, or reply).
void arcnet_handle_line(arcnet_t *s, char *line);

// Handles one read of len bytes: joins it to the carried tail, handles every complete line in
// order (empty lines skipped) and keeps the unterminated rest. A line longer than
// ARCNET_LINE_MAX is dropped whole with one log line, never cut into lines of its own; when it
// is not a notification and a command is in flight, that requester is answered MSG_REPLY
// "NE[reply too long]".
void arcnet_handle_chunk(arcnet_t *s, const char *data, size_t len);

// Handles one record from queue 1 (a command, or the console's "logoff\n" / "logon\n").
// Only MSG_ARCNET records of a sender other than the link itself are commands; others are
// logged and dropped. While the link is not connected a command is answered MSG_REPLY
// "NE[arcnet disconnected]" at once (so it is never sent after its requester was told), except
// one from QUEUE_DAEMON, which nobody awaits: that one is kept and sent once connected.
void arcnet_handle_record(arcnet_t *s, const message_t *record);

// While the link is down: serves queue s->own for ms milliseconds (commands answered or kept
// by arcnet_handle_record), returning early when the console switched the link offline.
// Without a queue it only waits.
void arcnet_serve_disconnected(arcnet_t *s, int ms);

// Steps 2 to 5 of one pass of the thread's loop: waits at most ARCNET_WAIT_MS (or until the
// reply deadline of the command in flight) for the connection and for queue `own`; then serves
// what is ready, writes the keep-alive after a quiet wait, or answers an overdue command.
// Records that come while a command is in flight are taken and kept with their time; once it
// is answered they are served in order, except a command kept longer than
// ARCNET_COMMAND_MAX_AGE_MS, which is answered MSG_REPLY "NE[no reply]" and never sent.
void arcnet_serve(arcnet_t *s, mqd_t own);

// Closes the connection and marks it closed; a command still in flight, and every kept one, is
// answered MSG_REPLY "NE[arcnet disconnected]" (kept ones nobody awaits wait for the next
// connection instead). The carried tail is dropped.
void arcnet_drop_connection(arcnet_t *s);

// One connection attempt with login: 0 with s->connection set, or an error code with the
// connection closed. What follows "prompt: off" in its read is left in the tail.
int arcnet_connect(arcnet_t *s);

// The service's login password: the first line of ARCNET_PASSWORD_FILE under the device root,
// or ARCNET_DEFAULT_PASSWORD when there is no such file. 0, or an error code when the file
// cannot be read or holds no usable password (empty, blanks or control characters).
int arcnet_login_password(char *password, size_t size);
