// Self-test thread (thread 12, reads queue 15): records the controller's firmware versions once
// after start and runs, on request (MSG_DIAG from the SOAP bridge or the console), the
// microphone and speaker test, which the controller measures (command 0xAB), and the relay
// activation test, which the relay thread runs. Results go into the `diagnostic` settings;
// a result line goes to the console, a mail notification out when the test fails, and "k" to
// the SOAP bridge when a request is done.
//
// The handling is a function from (state, record) to records sent through an injected send
// function, so that unit tests run it without queues.
#pragma once

#include "message.h"

#include <cstdint>

enum diagnostics_state_t : int {
    DIAGNOSTICS_STARTED = 1,
    DIAGNOSTICS_IDLE = 2,
    DIAGNOSTICS_VERSIONS = 3,   // the controller's versions awaited
    DIAGNOSTICS_TEST = 4,       // microphone and speaker test running
};

enum : uint32_t {
    DIAGNOSTICS_KEY_SPEAKER_LEVEL = 60,
    DIAGNOSTICS_KEY_MIC_LEVEL = 61,
    DIAGNOSTICS_TIMER = 0,               // the bound on states 3 and 4
    DIAGNOSTICS_VERSIONS_MS = 60000,     // a controller held by a firmware download
    DIAGNOSTICS_TEST_MS = 10000,
    DIAGNOSTICS_FRAME_SIZE = 7,          // "[" and three 16-bit values
    DIAGNOSTICS_PASS_DIFFERENCE = 100,
    DIAGNOSTICS_PRIORITY = 13,
    DIAGNOSTICS_PRIORITY_CONFIG = 12,
    DIAGNOSTICS_PRIORITY_CONSOLE = 5,
    DIAGNOSTICS_PRIORITY_NOTIFICATION = 0,
    DIAGNOSTICS_PRIORITY_TIMER = 5,
};

// Sends one record through the router; 0 or an errno value.
typedef int (*diagnostics_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                                   uint32_t id, const void *data, uint32_t len);

struct diagnostics_t {
    diagnostics_send_fn send;
    void *send_ctx;
    int state;          // diagnostics_state_t
    int mic_level;
    int short_result;   // "d1": the result line is "pass" or "fail" alone
};

// The three values of a measurement frame.
struct diagnostics_measurement_t {
    int baseline;
    int mic_speaker_active;
    int muted_mic_active;
};

// The values of a "[" frame of at least 7 bytes; false for any other frame.
bool diagnostics_parse_frame(const char *data, uint32_t len, diagnostics_measurement_t *out);
// Pass when the baseline and the microphone while the speaker plays differ by 100 or more.
bool diagnostics_passed(const diagnostics_measurement_t &m);
// A test level as one command byte: 1 to 255.
unsigned char diagnostics_level_byte(long level);

void diagnostics_init(diagnostics_t *d, diagnostics_send_fn send, void *send_ctx);
// The notice, the ready message and the four results "n/a"; enters state 1.
void diagnostics_start(diagnostics_t *d);
// Serves one record by the state.
void diagnostics_handle(diagnostics_t *d, const message_t *record);

// Thread entry; takes the daemon's table of queue descriptors. Never ends.
void *diagnostics_thread(void *queue_table);
