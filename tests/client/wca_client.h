// Test client of wca's console: integration tests inject message records into the running
// daemon through "/console_in" and read what comes back on "/console_out", exactly as the
// client roles do. Records written here keep the head the test gives them, so a test can speak
// as any thread to any queue (the console thread forwards them to the router unchanged);
// replies and expiries reach the client when their destination is 3 (QUEUE_CONSOLE), and
// broadcasts too while the client is attached.
//
// Use it inside the namespace harness, in the daemon's IPC namespace:
//
//     wca_daemon_t daemon;
//     ASSERT_EQ(wca_daemon_start(&daemon, WCA_PROGRAM), 0);  // waits for the console
//     wca_client_t client;
//     ASSERT_EQ(wca_client_open(&client, true), 0);          // true: attach (see broadcasts)
//     wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_TIMER, MSG_TIMER, "300 7");
//     message_t expiry;
//     ASSERT_TRUE(wca_client_wait(&client, {.src = QUEUE_TIMER, .id = MSG_TIMER}, 2, &expiry));
//     wca_client_close(&client);
//     wca_daemon_stop(&daemon);
//
// Only one client should read "/console_out" at a time: a record goes to whichever reader
// takes it first. A test that runs wca_console itself opens a write-only client (no reader).
#pragma once

#include <cstdint>
#include <deque>
#include <mqueue.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "message.h"
#include "wca_commands.h"

struct wca_client_t {
    mqd_t to_wca;                 // "/console_in"
    mqd_t from_wca;               // "/console_out"; -1 for a write-only client
    bool attached;
    std::deque<message_t> backlog; // records read while waiting for another one
};

// Opens the client: "/console_out" (created, emptied of records left by earlier clients)
// unless write_only, then "/console_in", waiting at most `seconds` for the console thread to
// create it; attaches when attach is set (MSG_CONSOLE_ATTACH to queue 10). 0 or an errno.
int wca_client_open(wca_client_t *c, bool attach, double seconds = 5, bool write_only = false);

// Detaches when attached and closes both queues.
void wca_client_close(wca_client_t *c);

// Writes one record with the given head. One attempt; 0 or the errno of mq_send.
int wca_client_send(wca_client_t *c, uint32_t src, uint32_t dst, uint32_t id, const void *data,
                    size_t len, unsigned priority = 5);
int wca_client_send_text(wca_client_t *c, uint32_t src, uint32_t dst, uint32_t id,
                         const std::string &text, unsigned priority = 5);

// Which records a wait takes; -1 (and a null data) matches anything.
struct wca_client_match_t {
    int64_t src = -1;
    int64_t dst = -1;
    int64_t id = -1;
    const char *data = nullptr; // the whole data, or its beginning when prefix is set
    bool prefix = false;
};

bool wca_client_matches(const message_t &record, const wca_client_match_t &m);

// Waits at most `seconds` for the first record that matches, looking at the backlog first.
// Records that do not match stay in the backlog, in order, for later waits. True when found.
bool wca_client_wait(wca_client_t *c, const wca_client_match_t &m, double seconds,
                     message_t *out = nullptr);

// Every record that arrives within `seconds`, the backlog first; the backlog is emptied.
std::vector<message_t> wca_client_collect(wca_client_t *c, double seconds);

// The data of a record as a string (len bytes, NULs included).
std::string wca_client_data(const message_t &record);

// The daemon under test, started with its working directory at DEVICE_ROOT.
struct wca_daemon_t {
    pid_t pid;
};

// Removes the console queues an earlier daemon of the same run left (unless keep_console_queues
// is set: a test that put a queue there itself), starts the program and waits at most `seconds`
// until its console thread has opened "/console_in" and the ready chain has passed the timer
// thread. 0, or ETIMEDOUT (the daemon is stopped again).
int wca_daemon_start(wca_daemon_t *d, const char *program, double seconds = 10,
                     bool keep_console_queues = false);

// SIGTERM, then SIGKILL after 5 s; returns the wait status, or -1.
int wca_daemon_stop(wca_daemon_t *d);

// Runs `program` under the name wca_console through /bin/sh (the front end checks that the
// shell that started it still has a parent), with its standard input and output on pipes.
struct wca_console_process_t {
    pid_t pid;     // the shell
    int input;     // write end of the front end's standard input
    int output;    // read end of its standard output (non-blocking)
    std::string seen; // everything read from output so far
};

int wca_console_start(wca_console_process_t *p, const char *console_program);
// Writes text to the front end's input.
bool wca_console_type(wca_console_process_t *p, const std::string &text);
// Waits at most `seconds` until the output read so far contains `text`.
bool wca_console_wait_output(wca_console_process_t *p, const std::string &text, double seconds);
// Closes the input and waits at most `seconds` for the end; the exit status, or -1 (killed).
int wca_console_finish(wca_console_process_t *p, double seconds, bool close_input = true);
