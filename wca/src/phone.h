// Phone thread (thread 7, reads queue 5): the call logic of the door station. It follows the
// SIP registration, rings, answers or rejects incoming calls by the settings, places outgoing
// calls, holds camera and speaker in secure mode until the access code is typed, ends calls at
// their time limits, and reports every state change to the relay thread (MSG_PHONE_EVENT).
// It owns no line: it drives the call-control service through the call-control link (queue 1),
// the controller board through its link (queue 2), reads one setting at a time from the
// configuration thread (queue 11) and times out through the timer thread (queue 12).
//
// The handling is a function from (phone, record) to records sent through an injected send
// function; the 4-s pauses and the local clock are seams as well, so unit tests drive every
// state without queues and without sleeping. The thread entry wires them to the router, to
// sleep() and to time().
#pragma once

#include "message.h"
#include "notification_manager.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

enum phone_state_t : uint32_t {
    PHONE_STATE_IDLE = 1,             // no call
    PHONE_STATE_ANSWERING = 2,        // accept sent, waiting for the connection
    PHONE_STATE_ANSWERED_PAUSE = 3,   // connected; 1 s pause, then the access-code decision
    PHONE_STATE_IN_CALL = 4,          // call in progress
    PHONE_STATE_ENDING = 5,           // waits for timer 8, then idle
    PHONE_STATE_DIAL_WAIT = 6,        // registration check and pre-dial sequence
    PHONE_STATE_DIALING = 7,          // outgoing call placed, ringing
    PHONE_STATE_NEXT_NUMBER = 8,      // pause before the next number or pass
    PHONE_STATE_CALL_PROGRESS = 9,    // connected; the controller listens for the answer
    PHONE_STATE_LOUD_RING = 10,       // incoming call ringing at the door station
    PHONE_STATE_INCOMING_SETUP = 11,  // reads the settings of an incoming call
    PHONE_STATE_OUTGOING_SETUP = 12,  // reads the settings of an outgoing call
    PHONE_STATE_RELAY_CONFIG = 13,    // reads the relay settings, then the call proper
    PHONE_STATE_NOT_REGISTERED = 14,  // the call-control service is not registered
};

// Priorities of what the phone sends.
enum : unsigned {
    PHONE_PRIORITY_CONFIG = 12,   // key requests
    PHONE_PRIORITY_EVENT = 13,    // MSG_PHONE_EVENT and the ready message
    PHONE_PRIORITY_NORMAL = 5,    // timers, call-control lines, indicator, LEDs, self posts
    PHONE_PRIORITY_PIC = 10,      // other controller commands
    PHONE_PRIORITY_NOTIFY = 0,    // notifications
};

// Settings block: zero at thread start (but the two start values), never cleared; each field
// is written only when its key's value arrives.
struct phone_settings_t {
    bool alternating_switch_action;          // 70; also set by the daily test call
    bool call_led_control_automatic_enabled; // 20
    bool incoming_unlimited;                 // 3
    bool outgoing_unlimited;                 // 2
    bool secure_mode;                        // 9, the last value read
    bool use_call_progress;                  // 15
    bool announcement_enabled;               // 23
    bool redial_on_busy;                     // 42, 1 at start
    int32_t ring_timeout;                    // 11, seconds
    int32_t vox_sensitivity;                 // 71
    int32_t vox_delay;                       // 72
    int32_t spk_volume;                      // 12
    int32_t call_time;                       // 2, milliseconds
    int32_t lap_count;                       // 22 modulo 256, 2 at start
    int32_t mic_volume;                      // 13
    int32_t number_of_announcements;         // 24, 0 = no limit
    char access_code[128];                   // 1, copied when an incoming call connects
    char info_dial_numbers[128];             // 4
    char speed_dial_numbers[128];            // 5
    char id_number[128];                     // "FD", a blank and key 21
    char announcement_filename[255];         // 25
    const char *current_number_list;         // the dial list current_number was taken from
    char current_number[128];                // the number being dialled
    int32_t spk_mode;      // 19: 0 on, 1 held by secure mode, 2 silent_monitor, 3 off_until_answered
    int32_t led_mode;      // 18: 0 off, 1 entry_phone, 2 emergency_phone, 3 emergency_outbound_only
    char door_strike_code[31];               // 45
    char off_code[31];                       // 47
    char on_code[31];                        // 49
};

// Per-call block: zero at thread start and on every entry into idle.
struct phone_call_t {
    bool access_granted;          // the access code was entered, or none is needed
    bool registered;              // the last registration report said registered
    bool ringing_seen;
    bool button_held;             // a button is held in the not-registered state
    bool alarm_silenced;          // the not-registered alarm tone is off
    bool granted_in_secure;
    bool registration_lost_sent;
    bool hash_pending;
    bool star_pending;
    bool secure;                  // secure mode holds this incoming call
    bool test_call;               // the daily test call dialled this call
    bool dial_tone_done;          // this attempt's dial tone end was taken (guard timer 10)
    bool dial_done;               // this attempt's pre-dial end was taken (guard timer 10)
    int32_t lap_index;
    int32_t announcement_count;
    int32_t direction;            // 10 incoming, 11 outgoing, 0 none
    int32_t announcement_state;   // 0 none, 1 started by "*", 2 playing, 3 waiting, 4 finished, 5 stopped
};

// Sends one record through the router; 0 or an errno value.
typedef int (*phone_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                             uint32_t id, const void *data, uint32_t len);
// Blocks the thread for ms milliseconds (the 4-s pauses).
typedef void (*phone_sleep_fn)(void *ctx, unsigned ms);
// The current time (the daily test call compares the local "%H:%M").
typedef time_t (*phone_clock_fn)(void *ctx);

enum : size_t { PHONE_INCOMING_LINE_MAX = 240 };

struct phone_t {
    phone_send_fn send;
    phone_sleep_fn sleep;
    phone_clock_fn clock;
    void *ctx;
    uint32_t state;
    uint32_t previous_state;
    phone_settings_t settings;
    phone_call_t call;
    int32_t info_mode;            // 1 when the info button started the last outgoing call
    int32_t outgoing;             // 2 at start, 0 incoming, 1 outgoing
    bool first_report;            // 1 at start
    bool test_call_armed;
    size_t dial_list_cursor;      // position after current_number in its list
    char incoming_call_line[PHONE_INCOMING_LINE_MAX + 1];
    char test_call_time[16];
    char test_number[128];
    notification_t notification;
    std::vector<uint32_t> held_presses;  // button presses taken in the ending state, in order
};

// The thread's start state, sending through the given seams.
void phone_init(phone_t *p, phone_send_fn send, phone_sleep_fn sleep, phone_clock_fn clock,
                void *ctx);

// The start: banner, 0xA0 0x80 to the controller, the ready message "phone", the periodic
// timer 6 of 30 s. The state is PHONE_STATE_NOT_REGISTERED.
void phone_start(phone_t *p);

// Handles one received record: drops id 0, reports a state change (and every record in the
// not-registered state) to the relay thread, enters idle, then acts by the state's table.
void phone_handle(phone_t *p, const message_t *record);

// "on" 0, "silent_monitor" 2, "off_until_answered" 3 (any case) into *mode; 0. Another text is
// logged with 22 and leaves the mode; a missing argument gives 22.
int phone_process_configuration_speaker_mode(const char *text, int32_t *mode);

// "off" 0, "entry_phone" 1, "emergency_phone" 2, "emergency_outbound_only" 3 (any case) into
// *mode; 0. Another text is logged with 22 and leaves the mode.
int phone_process_configuration_led_mode(const char *text, int32_t *mode);

// Splits text at runs of blanks (the text is changed) and copies its second word, at most 127
// characters, into n->text; 0, or 22 when there are fewer than two words (n->text is then
// left as it was).
int phone_parse_incoming_call_data(char *text, notification_t *n);

// 0 when code (code_len bytes) occurs in digits (len bytes) at an offset 0..len - code_len;
// 126 when not, also for an empty code; 22 when digits or code are missing.
int phone_check_touch_tone(const char *digits, int len, const char *code, int code_len);

// The reaction to one MSG_TOUCH_TONES record in a call (the far end's digits collected so
// far): the access code grants access (lifting secure mode's hold), the relay codes go to the
// relay thread, "#7" ends the call. 22 for a missing phone or digits, or len not above 0.
int phone_process_touch_tones(phone_t *p, const char *digits, int len);

// The milliseconds of a time limit of `seconds` (keys 2 and 3): seconds * 1000 in 64 bits,
// capped at the largest time a timer request carries; at least 1 for a negative value.
int phone_limit_ms(long long seconds);

// Thread entry; takes the daemon's table of queue descriptors. Never ends.
void *phone(void *queue_table);
