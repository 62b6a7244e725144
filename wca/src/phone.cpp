// Phone thread: registration, incoming and outgoing calls, secure mode and the access code,
// time limits, announcements, and the state reports to the relay thread.
#include "phone.h"

#include "audio_file_mgr.h"
#include "led.h"
#include "logging.h"
#include "volume_compensation.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <unistd.h>

// Passed to wca_log as the source name in place of __FILE__, so log entries do not depend on the
// build directory.
#define PHONE_FILE "src/phone"
// This has to be a macro: __func__ and __LINE__ then name the state function that logs, not a
// shared helper. Normal call progress is logged at LOG_WARNING with -1 in the error position.
#define PHONE_TRACE(...) wca_log(LOG_WARNING, -1, __func__, PHONE_FILE, __LINE__, __VA_ARGS__)

namespace {

// Timer numbers (the value of the timer request) and their durations.
enum : int {
    // Runs again after each "CA" that phone_answering sends, so the accept is repeated about every
    // 2 s until the call connects or TIMER_ANSWER expires.
    TIMER_ACCEPT = 1,
    TIMER_ANNOUNCEMENT = 2,
    TIMER_BUTTON_HOLD = 3,
    TIMER_HASH = 4,
    TIMER_STAR = 5,
    TIMER_PERIODIC = 6,
    TIMER_PAUSE = 7,
    TIMER_ENDING = 8,
    TIMER_DIAL_TONE = 9,
    // Guards two steps of one attempt in turn: first the end of the dial tone, then the end of the
    // pre-dial sequence. phone_dial_wait tells them apart by dial_tone_done.
    TIMER_DIAL_GUARD = 10,
    TIMER_CALL_TIME = 11,
    TIMER_SECURE = 12,
    TIMER_SECURE_END = 13,
    TIMER_ANSWER = 14,
    TIMER_INCOMING = 16,
    // Used for the configured ring time-out while dialling and, with PROGRESS_MS, for the wait in
    // the call-progress state.
    TIMER_RING = 17,
    TIMER_INBOUND_TIME = 18,
    TIMER_NEXT = 19,
};

enum : int {
    PERIODIC_MS = 30000,
    PAUSE_MS = 4000,
    ANSWER_MS = 2000,
    LOUD_RING_ANSWER_MS = 1000,
    ANNOUNCEMENT_REPEAT_MS = 8000,
    BUTTON_HOLD_MS = 5000,
    CONNECT_PAUSE_MS = 1000,
    SECURE_MS = 10000,
    SECURE_END_MS = 1500,
    ANSWER_LIMIT_MS = 10000,
    INCOMING_DELAY_MS = 250,
    DIAL_TONE_MS = 2000,
    DIAL_GUARD_MS = 10000,
    PROGRESS_MS = 15000,
    NEXT_NUMBER_MS = 2000,
    TEST_CALL_MS = 300000,
    HASH_MS = 2500,
    // Multiplied by the length of id_number, prefix included: "FD 1234" has 7 characters and gives
    // 1400 ms before the announcement may start.
    STAR_MS_PER_CHARACTER = 200,
};

// Setting keys (key table numbers).
enum : int {
    // phone_ask sends the key as a single byte and phone_handle reads it back as an unsigned one,
    // so a key has to stay within 0 to 255.
    KEY_ACCESS_CODE = 1,
    KEY_CALL_TIME = 2,
    KEY_INBOUND_CALL_TIME = 3,
    KEY_INFO_DIAL_NUMBERS = 4,
    KEY_SPEED_DIAL_NUMBERS = 5,
    KEY_TEST_CALL_NUMBER = 6,
    KEY_LOUD_RING = 7,
    KEY_AUTO_ANSWER = 8,
    KEY_SECURE_MODE = 9,
    KEY_LOUD_RING_VOLUME = 10,
    KEY_SPK_VOLUME = 12,
    KEY_MIC_VOLUME = 13,
    KEY_RING_TIMEOUT = 11,
    KEY_INFO_BUTTON_MODE = 14,
    KEY_USE_CALL_PROGRESS = 15,
    KEY_ALARM_MUTE = 16,
    KEY_ALARM_TIME = 17,
    KEY_LED_MODE = 18,
    KEY_SPK_MODE = 19,
    KEY_CALL_LED_AUTOMATIC = 20,
    KEY_ID_NUMBER = 21,
    KEY_LAP_COUNT = 22,
    KEY_ANNOUNCEMENT_ENABLED = 23,
    KEY_NUMBER_OF_ANNOUNCEMENTS = 24,
    KEY_ANNOUNCEMENT_FILENAME = 25,
    // phone_relay_config walks from this key to KEY_ON_CODE by adding one to the key just
    // answered. The range 43 to 49 must stay contiguous, with KEY_ON_CODE at its end, or the walk
    // does not reach the call state.
    KEY_RELAY_MODE = 43,
    KEY_DOOR_STRIKE_CODE = 45,
    KEY_OFF_CODE = 47,
    KEY_ON_CODE = 49,
    KEY_REDIAL_ON_BUSY = 42,
    KEY_TEST_CALL_TIME = 68,
    KEY_DAILY_TEST_CALL = 69,
    KEY_ALTERNATING_SWITCH = 70,
    KEY_VOX_SENSITIVITY = 71,
    KEY_VOX_DELAY = 72,
};

// The controller's command codes.
enum : uint8_t {
    PIC_INDICATOR = 0xA0,
    PIC_PRE_DIAL_A = 0xA2,
    PIC_PRE_DIAL_C = 0xC2,
    PIC_TONE_A = 0xA3,
    PIC_TONE_C = 0xC3,
    PIC_RING_OFF = 0xA4,
    PIC_MIC_VOLUME = 0xA5,
    PIC_SPK_VOLUME = 0xA6,
    PIC_AUDIO_PATH = 0xA9,
    PIC_CALL_PROGRESS = 0xAA,
    PIC_VOX_DELAY = 0xC1,
};

// Tone rules: which code a tone goes out with, by led mode.
enum tone_rule_t : int { RULE_1 = 1, RULE_2, RULE_3, RULE_4, RULE_5 };

// Rows: for each rule, the code for led modes 0..3.
const uint8_t phone_tone_codes[6][4] = {
    {0, 0, 0, 0},
    {PIC_TONE_A, PIC_TONE_C, PIC_TONE_C, PIC_TONE_C},  // rule 1: A3 in mode 0
    {PIC_TONE_A, PIC_TONE_C, PIC_TONE_C, PIC_TONE_A},  // rule 2: A3 in modes 0 and 3
    {PIC_TONE_C, PIC_TONE_C, PIC_TONE_C, PIC_TONE_C},  // rule 3: always C3
    {PIC_TONE_A, PIC_TONE_A, PIC_TONE_C, PIC_TONE_C},  // rule 4: A3 in modes 0 and 1
    {PIC_TONE_C, PIC_TONE_A, PIC_TONE_A, PIC_TONE_A},  // rule 5: C3 in mode 0
};

// One row of a setting's vocabulary: the text as configured and the number the state functions
// test.
struct phone_mode_text_t {
    const char *text;
    int32_t mode;
};

// The numbers index phone_tone_codes and phone_idle_led_indicator, which have four columns and
// four entries. A new mode needs an entry in both.
const phone_mode_text_t phone_led_modes[] = {
    {"off", 0}, {"entry_phone", 1}, {"emergency_phone", 2}, {"emergency_outbound_only", 3}};
// Mode 1 has no text because it cannot be configured: phone_answering sets it for a secure call,
// and an accepted access code turns it back to 0.
const phone_mode_text_t phone_speaker_modes[] = {
    {"on", 0}, {"silent_monitor", 2}, {"off_until_answered", 3}};

// The indicator byte a led mode sends when its value is read in idle.
const uint8_t phone_idle_led_indicator[4] = {0x00, 0x40, 0x00, 0x00};

// What one record brings, taken apart once.
struct phone_event_t {
    // The pointers in an event refer to the received record or to a buffer on phone_handle's
    // stack. They are valid until the state function returns, so a value that is needed later has
    // to be copied, as phone_copy_value does.
    uint32_t id;
    uint32_t src;
    int key;            // MSG_CONFIG_VALUE: the key byte, else -1
    int timer;          // MSG_TIMER: the timer number, else -1
    const char *value;  // MSG_CONFIG_VALUE: the value (NUL-terminated copy), else the data
    uint32_t value_len;
    const message_t *record;
};

// ---- Sending ----

void phone_send(phone_t *p, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                const void *data, uint32_t len)
{
    // A failed send is not checked: the message layer logs it and the calls go on.
    p->send(p->ctx, priority, src, dst, id, data, len);
}

// The length leaves out the closing NUL, so the receiver gets just the characters, and an empty
// text becomes a message with no data.
void phone_send_text(phone_t *p, unsigned priority, uint32_t dst, uint32_t id, const char *text,
                     uint32_t src = QUEUE_PHONE)
{
    phone_send(p, priority, src, dst, id, text, static_cast<uint32_t>(std::strlen(text)));
}

// The source can be another queue: the repeat of an announcement goes out with the audio file
// manager as its sender.
void phone_arcnet(phone_t *p, const char *line, uint32_t src = QUEUE_PHONE)
{
    phone_send_text(p, PHONE_PRIORITY_NORMAL, QUEUE_ARCNET, MSG_ARCNET, line, src);
}

// The list must hold 1 to 8 bytes, since the copy has no bound of its own and the first byte
// chooses the priority. The longest list used here is the five-byte tone command.
void phone_pic(phone_t *p, std::initializer_list<uint8_t> bytes)
{
    uint8_t frame[8];
    uint32_t n = 0;
    for (uint8_t b : bytes)
        frame[n++] = b;
    // Indicator changes go out at normal priority, while tones, volumes and audio paths use the
    // controller priority. The two kinds can therefore reach the controller in another order than
    // they were sent.
    unsigned priority = frame[0] == PIC_INDICATOR ? PHONE_PRIORITY_NORMAL : PHONE_PRIORITY_PIC;
    phone_send(p, priority, QUEUE_PHONE, QUEUE_PIC, MSG_PIC_COMMAND, frame, n);
}

// A command code, one argument byte and an ASCII text (the pre-dial sequence).
void phone_pic_text(phone_t *p, uint8_t code, uint8_t arg, const char *text)
{
    uint8_t frame[8] = {code, arg};
    uint32_t n = 2;
    // After the two leading bytes six characters fit and the rest is dropped. "845" with code A2
    // and argument 01 becomes A2 01 38 34 35.
    for (; *text && n < sizeof frame; text++)
        frame[n++] = static_cast<uint8_t>(*text);
    phone_send(p, PHONE_PRIORITY_PIC, QUEUE_PHONE, QUEUE_PIC, MSG_PIC_COMMAND, frame, n);
}

void phone_indicator(phone_t *p, uint8_t value) { phone_pic(p, {PIC_INDICATOR, value}); }

// The same tone can need a different command code in each led mode, so callers name a rule and the
// table picks the code. RULE_2 gives A3 in led mode 3 but C3 in led mode 1; the other four bytes
// are sent as passed.
void phone_tone(phone_t *p, tone_rule_t rule, uint8_t a, uint8_t b, uint8_t c, char letter)
{
    int32_t mode = p->settings.led_mode;
    // A mode outside 0 to 3 uses the column of mode 0 instead of reading past the row.
    uint8_t code = phone_tone_codes[rule][mode >= 0 && mode <= 3 ? mode : 0];
    phone_pic(p, {code, a, b, c, static_cast<uint8_t>(letter)});
}

// The request is text, duration first: the delay of an incoming call is "250 16". The expiry comes
// back as MSG_TIMER carrying the number, and the state current at that moment decides whether it
// means anything.
void phone_timer(phone_t *p, int ms, int number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d %d", ms, number);
    phone_send_text(p, PHONE_PRIORITY_NORMAL, QUEUE_TIMER, MSG_TIMER, text);
}

// Only asks; the value arrives later as MSG_CONFIG_VALUE with the key as its first byte. The
// set-up states are built on this: the answer to one key triggers the question for the next. An
// answer that arrives after a state change is handled by the new state, which may ignore it.
void phone_ask(phone_t *p, int key)
{
    const char byte = static_cast<char>(key);
    phone_send(p, PHONE_PRIORITY_CONFIG, QUEUE_PHONE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &byte, 1);
}

// The requests are sent in the order listed. Callers put the speaker volume before the VOX
// sensitivity because the second calculation uses the first value.
void phone_ask_keys(phone_t *p, std::initializer_list<int> keys)
{
    for (int key : keys)
        phone_ask(p, key);
}

void phone_led(phone_t *p, uint8_t flags, uint8_t green, uint8_t orange)
{
    led_command_t command{flags, green, orange};
    phone_send(p, PHONE_PRIORITY_NORMAL, QUEUE_PHONE, QUEUE_LED, MSG_LED, &command, sizeof command);
}

// Goes through the queue instead of calling the handler, so the message is processed on a later
// pass of phone_handle, after a state change made by the caller has been reported.
void phone_post_self(phone_t *p, uint32_t id, unsigned priority = PHONE_PRIORITY_NORMAL,
                     const char *text = "")
{
    phone_send_text(p, priority, QUEUE_PHONE, id, text);
}

// Builds the message in the one buffer held in p. It is cleared first, because the whole structure
// is sent and a shorter text would otherwise carry the tail of the previous one. Text that does
// not fit is cut.
void phone_notify(phone_t *p, uint32_t type, const char *text, uint32_t src = QUEUE_PHONE)
{
    notification_t &n = p->notification;
    std::memset(&n, 0, sizeof n);
    n.type = type;
    std::snprintf(n.text, sizeof n.text, "%s", text);
    phone_send(p, PHONE_PRIORITY_NOTIFY, src, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &n, sizeof n);
}

// An empty request; the answer comes back under the same message id and phone_page_busy judges its
// first byte.
void phone_page_status(phone_t *p)
{
    phone_send(p, PHONE_PRIORITY_NORMAL, QUEUE_PHONE, QUEUE_MULTICAST, MSG_PAGE_STATUS, nullptr, 0);
}

// Blocks the whole phone thread for 4 s, so messages wait in the queue meanwhile. Callers set the
// idle state first, but the relay thread hears of it and the call data is cleared only when the
// next record is handled after the pause.
void phone_pause(phone_t *p) { p->sleep(p->ctx, PAUSE_MS); }

// ---- Values ----

long long phone_value_number(const phone_event_t &ev)
{
    // Decimal conversion stops at the first non-digit; no number counts as 0.
    long long v = std::strtoll(ev.value, nullptr, 10);
    return v;
}

// Clamps instead of wrapping: "99999999999" becomes INT_MAX. Time limits skip this step and hand
// the wide number to phone_limit_ms, which has its own upper bound.
int phone_value_int(const phone_event_t &ev)
{
    long long v = phone_value_number(ev);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Boolean settings arrive as a binary byte, so the value 1 is true while the character "1" (0x31)
// is false. An empty value is false too.
bool phone_value_bool(const phone_event_t &ev) { return ev.value_len >= 1 && ev.value[0] == 1; }

// Copies the value as data into a field of `size` bytes, cut to size - 1, always ending in NUL.
void phone_copy_value(const phone_event_t &ev, char *field, size_t size)
{
    // The size must be at least 1, because one byte is kept back for the NUL. With a 16-byte
    // field, a 20-byte value is cut to 15 bytes.
    size_t n = ev.value_len < size - 1 ? ev.value_len : size - 1;
    std::memcpy(field, ev.value, n);
    field[n] = '\0';
}

// The indicator by mode: 1 lit, 0 dark, 2 lit when the automatic call LED is on.
void phone_indicator_by_mode(phone_t *p)
{
    // In mode 2 without the automatic LED, and in mode 3, nothing is sent, so the indicator keeps
    // the state it had.
    switch (p->settings.led_mode) {
    case 0: phone_indicator(p, 0x00); break;
    case 1: phone_indicator(p, 0x40); break;
    case 2:
        if (p->settings.call_led_control_automatic_enabled)
            phone_indicator(p, 0x40);
        break;
    default: break;
    }
}

// ---- Audio settings ----

// Keys 12, 13, 71 and 72: true when the key was one of them.
bool phone_audio_value(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    int v = phone_value_int(ev);
    switch (ev.key) {
    case KEY_SPK_VOLUME:
        // Stored without a command to the controller. The volume actually sent depends on the VOX
        // sensitivity as well, so it goes out when key 71 is answered.
        s.spk_volume = v;
        return true;
    case KEY_MIC_VOLUME:
        s.mic_volume = v;
        // The cast keeps the low eight bits: a setting of 260 would be sent as 4.
        phone_pic(p, {PIC_MIC_VOLUME, static_cast<uint8_t>(v)});
        return true;
    case KEY_VOX_SENSITIVITY: {
        s.vox_sensitivity = v;
        char text[32];
        // One setting produces two outputs: a threshold in hexadecimal for the Arcnet side, and a
        // speaker volume corrected for the same sensitivity for the controller.
        std::snprintf(text, sizeof text, "AD=%X",
                      static_cast<unsigned>(volume_compensation_calculate_vox_sensitivity(v)));
        phone_arcnet(p, text);
        // Uses the speaker volume stored last, which is why key 12 has to be answered before key
        // 71 in a chain.
        int volume = volume_compensation_calculate_adjusted_pic_speaker_volume(s.spk_volume, v);
        phone_pic(p, {PIC_SPK_VOLUME, static_cast<uint8_t>(volume)});
        return true;
    }
    case KEY_VOX_DELAY:
        s.vox_delay = v;
        phone_pic(p, {PIC_VOX_DELAY, static_cast<uint8_t>(v)});
        return true;
    default:
        return false;
    }
}

// ---- Announcements ----

// The announcement name goes into a file name and inside the quotes of the play command.
bool phone_announcement_ok(phone_t *p)
{
    if (audio_file_mgr_name_ok(p->settings.announcement_filename, true))
        return true;
    wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__,
            "announcement.announcement_filename (key %d) is not a sound name, nothing played",
            KEY_ANNOUNCEMENT_FILENAME);
    return false;
}

// Hands the play request to the audio file manager as "PF=" and the name. The later repeats in
// phone_in_call do not come this way; they send the play command to the Arcnet queue directly.
void phone_play_through_sound_files(phone_t *p)
{
    char text[AUDIO_FILE_TEXT_MAX + 8];
    std::snprintf(text, sizeof text, "PF=%s", p->settings.announcement_filename);
    phone_send_text(p, PHONE_PRIORITY_NORMAL, QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE, text);
}

// ---- Common endings ----

// The call-control error notice, in every state that lists it.
void phone_arcnet_error(const phone_event_t &ev)
{
    wca_log(LOG_ERR, -1, __func__, PHONE_FILE, __LINE__,
            "Previous Arcnet command resulted in an error: %s", ev.record->data);
}

bool phone_is_press(uint32_t id)
{
    // Releases do not count. phone_ending uses this to choose which button messages it keeps for
    // idle.
    return id == MSG_CALL_BUTTON_PRESSED || id == MSG_INFO_BUTTON_PRESSED;
}

// The button that ends a connected call: the info button's release in an info call, the call
// button's press otherwise, and only with alternating_switch_action.
bool phone_is_ending_button(const phone_t *p, uint32_t id)
{
    // Without this setting a button does not end the call here. A test call switches it on for
    // itself in phone_outgoing_setup.
    if (!p->settings.alternating_switch_action)
        return false;
    return (id == MSG_INFO_BUTTON_RELEASED && p->info_mode == 1) ||
           (id == MSG_CALL_BUTTON_PRESSED && p->info_mode == 0);
}

// Dials the speaker back (0xA9 0x02) and plays an end tone when the speaker mode wants one.
void phone_speaker_off_tone(phone_t *p, bool tone, tone_rule_t rule, uint8_t c)
{
    phone_pic(p, {PIC_AUDIO_PATH, 0x02});
    if (tone)
        phone_tone(p, rule, 0x01, 0x00, c, 'E');
}

// ---- Dial lists ----

bool phone_has_control(const char *text)
{
    // The cast matters where char is signed: without it bytes from 0x80 up would be negative,
    // count as below 32 and make accented text look like control characters.
    for (; *text; text++)
        if (static_cast<unsigned char>(*text) < 32 || *text == 127)
            return true;
    return false;
}

// Takes the next word of the list current_number came from (words are separated by blanks and
// commas, runs of both included) into current_number, the cursor after it; false at the end of
// the list or when no list was taken. A word holding a control character is never dialled: it
// is logged with its key and the walk goes on.
bool phone_dial_list_next(phone_t *p)
{
    phone_settings_t &s = p->settings;
    // The list is a pointer into the settings, not a copy. It is null from phone_init until the
    // first list is taken, and then there is nothing to walk.
    const char *list = s.current_number_list;
    // Cleared before the search, so a false return leaves an empty number behind and not the last
    // one dialled.
    s.current_number[0] = '\0';
    if (!list)
        return false;
    size_t length = std::strlen(list);
    // With "101, 102" the first call takes bytes 0 to 2 and leaves the cursor at 3. The second
    // skips the comma and the blank, takes bytes 5 to 7 and leaves it at 8, the length, so the
    // third returns false. With trailing blanks the inner scan reaches the end without a word and
    // the loop breaks.
    while (p->dial_list_cursor < length) {
        size_t at = p->dial_list_cursor;
        while (at < length && (list[at] == ' ' || list[at] == ','))
            at++;
        size_t end = at;
        while (end < length && list[end] != ' ' && list[end] != ',')
            end++;
        // Moved before the word is examined, so a refused word is passed over and the loop makes
        // progress.
        p->dial_list_cursor = end;
        if (end == at)
            break;
        char word[sizeof s.current_number];
        // A word longer than the field is cut to fit; the cursor still stands after the whole
        // word, so its tail does not turn up as a separate number.
        size_t n = end - at < sizeof word - 1 ? end - at : sizeof word - 1;
        std::memcpy(word, list + at, n);
        word[n] = '\0';
        if (phone_has_control(word)) {
            // The list is recognised by its address, so the log names the setting the word came
            // from.
            int key = list == s.info_dial_numbers ? KEY_INFO_DIAL_NUMBERS : KEY_SPEED_DIAL_NUMBERS;
            wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__,
                    "%s (key %d) holds a number with a control character, not dialled",
                    key == KEY_INFO_DIAL_NUMBERS ? "advanced_phone.info_dial_numbers"
                                                 : "phone.speed_dial_numbers",
                    key);
            continue;
        }
        std::memcpy(s.current_number, word, n + 1);
        return true;
    }
    return false;
}

// Takes the first word of list; false when it has none.
bool phone_dial_list_first(phone_t *p, const char *list)
{
    // The pointer is kept across the attempts of a call, so the list must outlive it. Both callers
    // pass an array inside the settings, straight after copying a new value into it, and resetting
    // the cursor keeps the walk in step with the new text.
    p->settings.current_number_list = list;
    p->dial_list_cursor = 0;
    return phone_dial_list_next(p);
}

// The error tone of an aborted call set-up (speaker on only).
void phone_abort_tone(phone_t *p)
{
    if (p->settings.spk_mode == 0)
        phone_tone(p, RULE_1, 0x01, 0x00, 0x03, 'E');
}

// Idle rows of outgoing calls: buttons, keys 14, 68, 69 and the daily test call.
void phone_idle_outgoing(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    switch (ev.id) {
    case MSG_CALL_BUTTON_PRESSED:
        PHONE_TRACE("Outgoing call, button pressed");
        // Tests the list copied at the last refresh in idle, so an unconfigured phone gives its
        // error tone at once. phone_outgoing_setup reads the list again before it dials.
        if (s.speed_dial_numbers[0] == '\0') {
            PHONE_TRACE("Aborting call, no numbers configured");
            phone_abort_tone(p);
            break;
        }
        phone_notify(p, NOTIFICATION_OUTBOUND_CALL, "");
        // Chosen here for the whole call: 0 makes the set-up read the speed-dial list and the call
        // button end the call; 1 selects the info list and the info button's release.
        p->info_mode = 0;
        phone_send_text(p, PHONE_PRIORITY_NORMAL, QUEUE_STREAM, MSG_STREAM_COMMAND, "S");
        // Starts two chains of answers in phone_outgoing_setup: the speaker volume leads to the
        // other audio settings and the speaker mode, the lap count to the redial setting and then
        // the number list.
        phone_ask_keys(p, {KEY_SPK_VOLUME, KEY_LAP_COUNT});
        phone_page_status(p);
        // This is the one place that sets 11. It lets announcements repeat and lets the far end
        // use the relay codes without an access code; calls from the info button and test calls do
        // not get it.
        p->call.direction = 11;
        p->state = PHONE_STATE_OUTGOING_SETUP;
        break;
    case MSG_INFO_BUTTON_RELEASED:
        // The press is ignored in idle and the release asks what the button is for. The answer
        // comes back to this function as key 14 and decides between a call and no action here.
        phone_ask(p, KEY_INFO_BUTTON_MODE);
        break;
    case MSG_TEST_CALL_DUE:
        // The number is not known yet. The state changes in the same step, so the answer is
        // handled by phone_outgoing_setup, which does the dialling.
        phone_ask(p, KEY_TEST_CALL_NUMBER);
        phone_notify(p, NOTIFICATION_TEST_CALL, "");
        PHONE_TRACE("Scheduled test call will commence now");
        p->state = PHONE_STATE_OUTGOING_SETUP;
        break;
    case MSG_CONFIG_VALUE:
        if (ev.key == KEY_INFO_BUTTON_MODE) {
            // This comparison is case-sensitive, unlike the led and speaker modes. Any value other
            // than "rex", an empty one included, selects the info call.
            if (std::strcmp(ev.value, "rex") == 0) {
                PHONE_TRACE("Info button pressed, CALL mode");
                p->info_mode = 0;  // the relay thread handles the button
                break;
            }
            PHONE_TRACE("Info button pressed, INFO mode");
            p->info_mode = 1;
            phone_ask(p, KEY_SPK_VOLUME);
            phone_page_status(p);
            // With an empty info list the state stays idle, and the answers to the two requests
            // just sent are ignored there.
            if (s.info_dial_numbers[0] != '\0')
                p->state = PHONE_STATE_OUTGOING_SETUP;
            else
                phone_abort_tone(p);
        } else if (ev.key == KEY_DAILY_TEST_CALL) {
            // This check is started by every registration report handled in idle. With the feature
            // off the chain stops here and the time is not read.
            if (phone_value_bool(ev))
                phone_ask(p, KEY_TEST_CALL_TIME);
        } else if (ev.key == KEY_TEST_CALL_TIME) {
            phone_copy_value(ev, p->test_call_time, sizeof p->test_call_time);
            time_t now = p->clock(p->ctx);
            struct tm local {};
            char hhmm[8] = "";
            if (localtime_r(&now, &local))
                std::strftime(hhmm, sizeof hhmm, "%H:%M", &local);
            // Compares five characters, so "03:15:00" matches at 03:15, while "3:15" does not
            // because the clock text has a leading zero. If the local time cannot be found, the
            // text is empty and counts as no match.
            if (hhmm[0] && std::strncmp(p->test_call_time, hhmm, 5) == 0) {
                // Several registration reports can fall within one minute. The first at 03:15 sets
                // the flag and posts the call, later ones in that minute find it set, and a check
                // at another time clears it for the next day.
                if (!p->test_call_armed) {
                    p->test_call_armed = true;
                    phone_post_self(p, MSG_TEST_CALL_DUE, PHONE_PRIORITY_NOTIFY, "test_call_time");
                }
            } else {
                p->test_call_armed = false;
            }
        }
        break;
    default: break;
    }
}

// ---- States ----

void phone_idle(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    // Sent for every record handled in idle, before the record is looked at, so the indicator
    // returns to its resting state after whatever a call left behind.
    phone_indicator(p, s.led_mode == 1 ? 0x40 : 0x00);
    switch (ev.id) {
    case MSG_TIMER:
        if (ev.timer == TIMER_PERIODIC)
            phone_arcnet(p, "SR\n");
        else if (ev.timer == TIMER_INCOMING) {
            char line[PHONE_INCOMING_LINE_MAX + 1];
            // A copy, because the parser cuts the text up in place while the stored line should
            // stay whole.
            std::memcpy(line, p->incoming_call_line, sizeof line);
            // Starts zeroed and the parser's result is not checked: a line with fewer than two
            // words still produces the notification, with an empty text.
            notification_t caller{};
            phone_parse_incoming_call_data(line, &caller);
            phone_notify(p, NOTIFICATION_INBOUND_CALL, caller.text);
            // Marks the call as incoming. The time-limit check in phone_in_call uses this to
            // choose between the incoming and the outgoing setting.
            p->outgoing = 0;
            phone_ask(p, KEY_SPK_VOLUME);
            phone_page_status(p);
            p->call.direction = 10;
            p->state = PHONE_STATE_INCOMING_SETUP;
        }
        break;
    case MSG_CALL_INCOMING: {
        PHONE_TRACE("Incoming call");
        // The record is gone by the time the 250-ms timer returns, so the line is kept in p, cut
        // to the field. The state stays idle during that wait, and another incoming line in that
        // time replaces the stored one.
        size_t n = ev.record->len;
        if (n > PHONE_INCOMING_LINE_MAX)
            n = PHONE_INCOMING_LINE_MAX;
        std::memcpy(p->incoming_call_line, ev.record->data, n);
        p->incoming_call_line[n] = '\0';
        phone_timer(p, INCOMING_DELAY_MS, TIMER_INCOMING);
        break;
    }
    case MSG_REGISTERED:
        p->call.registered = true;
        phone_ask(p, KEY_DAILY_TEST_CALL);
        break;
    case MSG_NOT_REGISTERED:
        // The state changes below, so the answer is handled by phone_not_registered, where it
        // leads to the mute setting and the alarm tone.
        phone_ask(p, KEY_ALARM_TIME);
        PHONE_TRACE("not Registered - 30 Sec Timer");
        p->call.registered = false;
        phone_indicator(p, 0x80);
        phone_led(p, LED_FLAG_GREEN, 0xF0, 0x00);
        p->state = PHONE_STATE_NOT_REGISTERED;
        break;
    case MSG_UPDATE_SETTINGS:
        // These answers refresh the copies that idle and later calls rely on. The speed-dial
        // answer asks for the info list and the led-mode answer for the automatic LED setting.
        phone_ask_keys(p, {KEY_LED_MODE, KEY_SPK_MODE, KEY_SPEED_DIAL_NUMBERS, KEY_DOOR_STRIKE_CODE,
                           KEY_ON_CODE, KEY_OFF_CODE, KEY_ID_NUMBER, KEY_ALTERNATING_SWITCH});
        // Another thread gets the same message back as an acknowledgement. The phone's own request
        // is left out: answering it would put a new request into its own queue and repeat without
        // end.
        if (ev.src != QUEUE_PHONE && ev.src >= 1 && ev.src <= WCA_QUEUE_COUNT)
            phone_send(p, PHONE_PRIORITY_NORMAL, QUEUE_PHONE, ev.src, MSG_UPDATE_SETTINGS, nullptr, 0);
        break;
    case MSG_CONFIG_VALUE:
        switch (ev.key) {
        case KEY_LED_MODE:
            // A result of 0 guarantees a mode from the table, so the index stays within 0 to 3. An
            // unknown text keeps the old mode and sends no indicator.
            if (phone_process_configuration_led_mode(ev.value, &s.led_mode) == 0)
                phone_indicator(p, phone_idle_led_indicator[s.led_mode]);
            phone_ask(p, KEY_CALL_LED_AUTOMATIC);
            break;
        case KEY_CALL_LED_AUTOMATIC: s.call_led_control_automatic_enabled = phone_value_bool(ev); break;
        case KEY_SPK_MODE: phone_process_configuration_speaker_mode(ev.value, &s.spk_mode); break;
        case KEY_SPEED_DIAL_NUMBERS:
            phone_copy_value(ev, s.speed_dial_numbers, sizeof s.speed_dial_numbers);
            phone_dial_list_first(p, s.speed_dial_numbers);
            phone_ask(p, KEY_INFO_DIAL_NUMBERS);
            break;
        case KEY_INFO_DIAL_NUMBERS:
            // An empty answer keeps the list that was there. The dial set-up, in contrast, copies
            // the value even when it is empty.
            if (ev.value_len > 0)
                phone_copy_value(ev, s.info_dial_numbers, sizeof s.info_dial_numbers);
            break;
        case KEY_DOOR_STRIKE_CODE: phone_copy_value(ev, s.door_strike_code, sizeof s.door_strike_code); break;
        case KEY_OFF_CODE: phone_copy_value(ev, s.off_code, sizeof s.off_code); break;
        case KEY_ON_CODE: phone_copy_value(ev, s.on_code, sizeof s.on_code); break;
        case KEY_ID_NUMBER: {
            // "FD", a blank and the identifier, at most 127 characters in all.
            char value[sizeof s.id_number - 3];
            phone_copy_value(ev, value, sizeof value);
            // Stored with the prefix because the whole text is later sent as a command.
            // phone_identifier depends on this form to find the part after it.
            std::snprintf(s.id_number, sizeof s.id_number, "FD %s", value);
            break;
        }
        case KEY_ANNOUNCEMENT_FILENAME:
            phone_copy_value(ev, s.announcement_filename, sizeof s.announcement_filename);
            break;
        case KEY_ALTERNATING_SWITCH: s.alternating_switch_action = phone_value_bool(ev); break;
        default: phone_idle_outgoing(p, ev); break;
        }
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: phone_idle_outgoing(p, ev); break;
    }
}

// Runs the alarm while there is no registration. Each report of a missing registration asks for
// the alarm time, whose answer asks for the mute setting, whose answer sounds the tone, so the
// alarm repeats at the pace of the reports. A report of success leads through the led mode back to
// idle.
void phone_not_registered(phone_t *p, const phone_event_t &ev)
{
    phone_call_t &c = p->call;
    switch (ev.id) {
    case MSG_TIMER:
        if (ev.timer == TIMER_PERIODIC)
            phone_arcnet(p, "SR\n");
        else if (ev.timer == TIMER_BUTTON_HOLD && c.button_held) {
            // A press starts the 5-s timer and the release clears button_held, so the expiry acts
            // only on a button that is down at that moment. Another long hold turns the alarm back
            // on.
            phone_tone(p, RULE_3, 0x01, 0x00, 0x02, 'E');
            c.alarm_silenced = !c.alarm_silenced;
        }
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_PRESSED:
        phone_timer(p, BUTTON_HOLD_MS, TIMER_BUTTON_HOLD);
        c.button_held = true;
        phone_tone(p, RULE_3, 0x01, 0x00, 0x01, 'E');
        break;
    case MSG_CALL_BUTTON_RELEASED:
    case MSG_INFO_BUTTON_RELEASED:
        c.button_held = false;
        break;
    case MSG_NOT_REGISTERED:
        c.registered = false;
        phone_ask(p, KEY_ALARM_TIME);
        // The loss that brought the phone here from idle sends no notice; the next report does,
        // once per loss. The flag is cleared when registration returns. It goes out with the relay
        // queue as its source.
        if (!p->first_report && !c.registration_lost_sent) {
            c.registration_lost_sent = true;
            phone_notify(p, NOTIFICATION_SIP_REGISTRATION_LOST, "", QUEUE_RELAY);
        }
        break;
    case MSG_REGISTERED:
        phone_tone(p, RULE_3, 0x01, 0x00, 0x01, 'E');
        phone_led(p, LED_FLAG_GREEN | LED_FLAG_ORANGE, 0xFF, 0x00);
        c.registration_lost_sent = false;
        c.alarm_silenced = false;
        c.registered = true;
        // The state does not change yet. Idle sets the indicator from the led mode with its first
        // record, so the mode is read before entering it.
        phone_ask(p, KEY_LED_MODE);
        break;
    case MSG_CONFIG_VALUE:
        if (ev.key == KEY_ALARM_TIME)
            phone_ask(p, KEY_ALARM_MUTE);  // the alarm time is read and not used
        else if (ev.key == KEY_ALARM_MUTE) {
            // The mute and the 5-s hold gate only the tone; the first answer after the start
            // only clears first_report, so the mail of the next report still goes out.
            if (!c.alarm_silenced && !phone_value_bool(ev) && !p->first_report)
                phone_tone(p, RULE_3, 0x01, 0x00, 0x03, 'E');
            p->first_report = false;
        } else if (ev.key == KEY_LED_MODE) {
            phone_process_configuration_led_mode(ev.value, &p->settings.led_mode);
            phone_post_self(p, MSG_UPDATE_SETTINGS);
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// A page-status answer: paging active (0) or starting (1) rejects the incoming call.
bool phone_page_busy(const phone_event_t &ev)
{
    // The status is a binary byte, not a digit character. An empty answer counts as not busy, so a
    // call is not refused for lack of a status.
    if (ev.record->len < 1)
        return false;
    unsigned char status = static_cast<unsigned char>(ev.record->data[0]);
    return status == 0 || status == 1;
}

// Collects the settings of an incoming call one answer at a time: volumes, led mode, time limit
// and speaker mode. Then either loud ring with its own volume leads to the ringing state, or
// auto-answer decides between answering and refusing. A busy page status or a far-end hang-up can
// cut this short at any step.
void phone_incoming_setup(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    switch (ev.id) {
    case MSG_CONFIG_VALUE:
        if (phone_audio_value(p, ev)) {
            if (ev.key == KEY_SPK_VOLUME)
                phone_ask_keys(p, {KEY_MIC_VOLUME, KEY_VOX_SENSITIVITY, KEY_VOX_DELAY});
            else if (ev.key == KEY_MIC_VOLUME)
                phone_ask(p, KEY_LED_MODE);
            break;
        }
        switch (ev.key) {
        case KEY_LED_MODE:
            if (phone_process_configuration_led_mode(ev.value, &s.led_mode) == 0 && s.led_mode == 0)
                phone_indicator(p, 0x00);
            phone_ask(p, KEY_INBOUND_CALL_TIME);
            break;
        case KEY_INBOUND_CALL_TIME: {
            long long v = phone_value_number(ev);
            // This call's limit decides the expiry of timers 11 and 18, with or without a code.
            s.incoming_unlimited = v == 0;
            // Zero means no limit and starts no timer; 120 starts one of 120000 ms. The clock
            // already runs during set-up and ringing, and its expiry ends an unanswered loud ring.
            if (v != 0)
                phone_timer(p, phone_limit_ms(v), TIMER_INBOUND_TIME);
            phone_ask(p, KEY_SPK_MODE);
            break;
        }
        case KEY_SPK_MODE:
            phone_process_configuration_speaker_mode(ev.value, &s.spk_mode);
            // Silent monitor skips the loud ring. Key 8 is still asked because its answer triggers
            // the next step, but its value is not looked at in that mode.
            phone_ask(p, s.spk_mode == 2 ? KEY_AUTO_ANSWER : KEY_LOUD_RING);
            break;
        case KEY_LOUD_RING:
            phone_ask(p, phone_value_bool(ev) ? KEY_LOUD_RING_VOLUME : KEY_AUTO_ANSWER);
            break;
        case KEY_LOUD_RING_VOLUME:
            // Goes straight to the controller and is not stored, so spk_volume keeps the talking
            // volume. phone_loud_ring asks for key 12 again on answering to put that volume back.
            phone_pic(p, {PIC_SPK_VOLUME, static_cast<uint8_t>(phone_value_int(ev))});
            // Sent without phone_tone, so the ring uses code A3 in every led mode.
            phone_pic(p, {PIC_TONE_A, 0x01, 0x00, 0x00, 'L'});
            phone_indicator(p, s.led_mode == 0 || s.led_mode == 3 ? 0x00 : 0x80);
            p->state = PHONE_STATE_LOUD_RING;
            break;
        case KEY_AUTO_ANSWER:
            if (s.spk_mode == 2) {
                phone_timer(p, ANSWER_MS, TIMER_ACCEPT);
                p->state = PHONE_STATE_ANSWERING;
            } else if (phone_value_bool(ev)) {
                phone_timer(p, ANSWER_MS, TIMER_ACCEPT);
                phone_ask(p, KEY_SECURE_MODE);
                p->state = PHONE_STATE_ANSWERING;
            } else {
                PHONE_TRACE("Call reject, no answer configured");
                phone_arcnet(p, "CR\n");
                phone_timer(p, 1000, TIMER_ENDING);
                p->state = PHONE_STATE_ENDING;
            }
            // Bounds the answering state, which would otherwise repeat the accept for as long as
            // no connection comes. On the refusing branch it has no effect: phone_ending reacts to
            // its own timer alone.
            phone_timer(p, ANSWER_LIMIT_MS, TIMER_ANSWER);
            break;
        default: break;
        }
        break;
    case MSG_PAGE_STATUS:
        if (phone_page_busy(ev)) {
            phone_arcnet(p, "CR\n");
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Remote disconnected, incoming call canceled");
        phone_arcnet(p, "CR\n");
        p->state = PHONE_STATE_IDLE;
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Waits for a button while the controller rings. Each way out sends PIC_RING_OFF before the rest,
// since nothing else in this state stops the ringing.
void phone_loud_ring(phone_t *p, const phone_event_t &ev)
{
    switch (ev.id) {
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_PRESSED:
        PHONE_TRACE("Answering, button pushed");
        phone_pic(p, {PIC_RING_OFF});
        phone_timer(p, LOUD_RING_ANSWER_MS, TIMER_ACCEPT);
        // Bounds the accept as on the auto-answer path.
        phone_timer(p, ANSWER_LIMIT_MS, TIMER_ANSWER);
        // Replaces the ring volume: the answer leads to the microphone volume and the VOX
        // sensitivity, and the latter sends the adjusted talking volume.
        phone_ask(p, KEY_SPK_VOLUME);
        p->state = PHONE_STATE_ANSWERING;
        break;
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Call ended, remote disconnect during loud ring");
        phone_pic(p, {PIC_RING_OFF});
        phone_arcnet(p, "CE\n");
        phone_tone(p, RULE_1, 0x02, 0x00, 0x01, 'E');
        p->state = PHONE_STATE_IDLE;
        break;
    case MSG_TIMER:
        if (ev.timer == TIMER_INBOUND_TIME) {
            PHONE_TRACE("Call rejected, timed out");
            phone_pic(p, {PIC_RING_OFF});
            phone_arcnet(p, "CR\n");
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_PAGE_STATUS:
        // The answer can overtake the key chain: the call rings already.
        if (phone_page_busy(ev)) {
            phone_pic(p, {PIC_RING_OFF});
            phone_arcnet(p, "CR\n");
            p->state = PHONE_STATE_IDLE;
        }
        break;
    default: break;
    }
}

// Sends the accept and waits for the connection. The settings asked for earlier may still be
// arriving, so this state takes the volumes and the secure mode, and the accept timer gives them a
// second or two to arrive.
void phone_answering(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    switch (ev.id) {
    case MSG_CONFIG_VALUE:
        // Leaves before phone_audio_value, so a late answer for this key is neither stored nor
        // sent to the controller.
        if (ev.key == KEY_VOX_DELAY)
            break;
        if (phone_audio_value(p, ev)) {
            if (ev.key == KEY_SPK_VOLUME)
                phone_ask_keys(p, {KEY_MIC_VOLUME, KEY_VOX_SENSITIVITY});
        } else if (ev.key == KEY_SECURE_MODE) {
            s.secure_mode = phone_value_bool(ev);
            if (s.secure_mode) {
                phone_send(p, PHONE_PRIORITY_NORMAL, QUEUE_PHONE, QUEUE_STREAM, MSG_SECURE_MODE_ON,
                           nullptr, 0);
                // Changes the working copy only. Mode 1 keeps the ordinary tones, which test for
                // 0, silent until the access code is accepted; the refresh on the next entry to
                // idle reads the configured mode again.
                s.spk_mode = 1;
                c.secure = true;
            } else {
                phone_send(p, PHONE_PRIORITY_NORMAL, QUEUE_PHONE, QUEUE_STREAM, MSG_SECURE_MODE_OFF,
                           nullptr, 0);
                c.secure = false;
            }
        }
        break;
    case MSG_TIMER:
        if (ev.timer == TIMER_ACCEPT) {
            PHONE_TRACE("Sending call accept");
            if (s.spk_mode == 1 || s.spk_mode == 2)
                phone_pic(p, {PIC_AUDIO_PATH, 0x02});
            // Requested again with each repeated accept, so the 10 s for entering the code are
            // counted from the last accept and not from the first ring.
            if (s.secure_mode)
                phone_timer(p, SECURE_MS, TIMER_SECURE);
            // A secure call is accepted with audio path 0x00. Path 0x04, used for an ordinary
            // call, follows when the code is accepted.
            phone_pic(p, {PIC_AUDIO_PATH, static_cast<uint8_t>(c.secure ? 0x00 : 0x04)});
            phone_arcnet(p, "CA\n");
            // On the auto-answer path this puts the accepts at about 2, 4, 6 and 8 s, with the
            // 10-s limit after them.
            phone_timer(p, ANSWER_MS, TIMER_ACCEPT);
        } else if (ev.timer == TIMER_PERIODIC) {
            phone_arcnet(p, "SR\n");
        } else if (ev.timer == TIMER_ANSWER) {
            PHONE_TRACE("Call ended timer elapsed, rejecting and going back to idle");
            phone_arcnet(p, "CR\n");
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_PRESSED:
        PHONE_TRACE("Call rejected, button pressed");
        phone_arcnet(p, "CR\n");
        phone_timer(p, 1000, TIMER_ENDING);
        p->state = PHONE_STATE_ENDING;
        break;
    case MSG_CALL_CONNECTED:
        PHONE_TRACE("Call connected, pausing");
        // The access code is asked for after this second, so the tone that depends on it does not
        // start at the very moment of connection.
        phone_timer(p, CONNECT_PAUSE_MS, TIMER_PAUSE);
        p->state = PHONE_STATE_ANSWERED_PAUSE;
        break;
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Call ended, remote disconnect during answer");
        p->state = PHONE_STATE_IDLE;
        phone_pause(p);
        break;
    case MSG_PAGE_STATUS:
        // The answer can overtake the key chain: nothing is connected yet.
        if (phone_page_busy(ev)) {
            phone_arcnet(p, "CR\n");
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Splits answered calls in two. With an access code the call state starts at once and access is
// still closed; without one access is open and the relay keys are walked first. The settings
// chain, the tone and access_granted differ, while the indicator is set alike.
void phone_answered_pause(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    switch (ev.id) {
    case MSG_TIMER:
        if (ev.timer == TIMER_PAUSE)
            phone_ask(p, KEY_ACCESS_CODE);
        break;
    case MSG_CONFIG_VALUE:
        if (ev.key != KEY_ACCESS_CODE)
            break;
        if (ev.value_len > 0) {
            PHONE_TRACE("Access code configured");
            phone_tone(p, RULE_2, s.spk_mode == 0 ? 0x03 : 0x02, 0x00, 0x01, 'E');
            // The answer arrives in phone_in_call, which requests the inbound limit afresh, so the
            // talking time is counted from about here.
            phone_ask(p, KEY_INBOUND_CALL_TIME);
            phone_copy_value(ev, s.access_code, sizeof s.access_code);
            p->call.access_granted = false;
            phone_indicator_by_mode(p);
            p->state = PHONE_STATE_IN_CALL;
        } else {
            PHONE_TRACE("No access code configured");
            phone_tone(p, RULE_1, s.spk_mode == 0 ? 0x03 : 0x02, 0x00, 0x02, 'E');
            phone_ask(p, KEY_RELAY_MODE);
            p->call.access_granted = true;
            phone_indicator_by_mode(p);
            p->state = PHONE_STATE_RELAY_CONFIG;
        }
        break;
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Call ended, remote disconnect during pause beep");
        phone_speaker_off_tone(p, s.spk_mode == 0, RULE_1, 0x03);
        p->state = PHONE_STATE_IDLE;
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_PRESSED:
        if (!s.alternating_switch_action)
            break;
        PHONE_TRACE("Call ended, button pressed");
        phone_speaker_off_tone(p, s.spk_mode == 0, RULE_1, 0x01);
        phone_arcnet(p, "CE\n");
        p->state = PHONE_STATE_IDLE;
        phone_pause(p);
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Steps through the relay keys by asking for the key after the one just answered: 43 leads to 44,
// and so on up to 49. Their values are not kept here. The last answer asks for the call time and
// enters the call state, which receives that answer.
void phone_relay_config(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    switch (ev.id) {
    case MSG_CONFIG_VALUE:
        if (ev.key >= KEY_RELAY_MODE && ev.key < KEY_ON_CODE)
            phone_ask(p, ev.key + 1);  // the relay values are the relay thread's
        else if (ev.key == KEY_ON_CODE) {
            phone_ask(p, KEY_CALL_TIME);
            p->state = PHONE_STATE_IN_CALL;
        }
        break;
    case MSG_INFO_BUTTON_RELEASED:
    case MSG_CALL_BUTTON_PRESSED:
        if (!phone_is_ending_button(p, ev.id))
            break;
        if (ev.id == MSG_INFO_BUTTON_RELEASED)
            PHONE_TRACE("Call ended, info button pressed");
        else
            PHONE_TRACE("Call ended, call button pressed");
        phone_speaker_off_tone(p, s.spk_mode == 0, RULE_1, 0x01);
        phone_arcnet(p, "CE\n");
        p->state = PHONE_STATE_IDLE;
        break;
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Call ended, remote disconnect during relay configuration");
        phone_speaker_off_tone(p, s.spk_mode == 0, RULE_1, 0x02);
        p->state = PHONE_STATE_IDLE;
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Clears the touch-tone thread's collection: a 1-ms timer on its behalf.
void phone_clear_touch_tones(phone_t *p)
{
    phone_send_text(p, PHONE_PRIORITY_NORMAL, QUEUE_TIMER, MSG_TIMER, "1 0", QUEUE_TT);
}

// The identifier after "FD " in id_number.
const char *phone_identifier(const phone_t *p)
{
    // Before the first settings answer id_number is empty and has no prefix, so the result is an
    // empty string. A configured but empty identifier gives the same result, and nothing is sent
    // in either case.
    const char *id = p->settings.id_number;
    return std::strncmp(id, "FD ", 3) == 0 ? id + 3 : "";
}

// A far-end "*": stops or cancels the announcement, or starts the identifier and, after it,
// the announcement.
void phone_far_end_star(phone_t *p)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    // As used here, announcement_state is 1 for one started by a star, 2 for one playing in an
    // outgoing call, 3 for waiting to play, 4 for finished and 5 for stopped by the far end. State
    // 2 is the one from which the end of the file schedules a repeat.
    if (c.announcement_state == 2) {
        // Set before the file ends: the end-of-file message then finds 5 instead of 2 and moves to
        // 4, so no repeat is scheduled.
        c.announcement_state = 5;
        phone_arcnet(p, "FS");
    } else if (c.announcement_state == 3) {
        // Covers the gap between repeats as well as a second star during the wait. The first star
        // sets 3 and starts the timer, the second sets 4, and the expiry then finds no 3 and plays
        // nothing.
        c.announcement_state = 4;
    } else if (!c.star_pending) {
        c.star_pending = true;
        phone_timer(p, STAR_MS_PER_CHARACTER * static_cast<int>(std::strlen(s.id_number)), TIMER_STAR);
        c.announcement_state = 3;
    } else {
        c.announcement_state = 0;
        c.star_pending = false;
    }
    const char *id = phone_identifier(p);
    if (id[0] != '\0') {
        if (phone_has_control(id)) {
            wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__,
                    "advanced_phone.id_number (key %d) holds a control character, not sent",
                    KEY_ID_NUMBER);
        } else {
            // Reached on any branch above, so a star that stops an announcement is answered with
            // the identifier too.
            PHONE_TRACE("Sending ID Number: %s", id);
            phone_arcnet(p, s.id_number);
        }
    }
    if (p->outgoing == 1 && !s.call_led_control_automatic_enabled &&
        (s.led_mode == 2 || s.led_mode == 3))
        phone_indicator(p, 0x40);
}

// Far-end digits and their timers in a call; true when the record was one of them.
bool phone_in_call_touch_tones(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    switch (ev.id) {
    // Runs before the main switch of phone_in_call. This message carries a collected string that
    // is searched for codes, while the remote tone below carries a single digit that steers the
    // star and hash functions.
    case MSG_TOUCH_TONES:
        if (ev.record->len > 0)
            phone_process_touch_tones(p, ev.record->data, static_cast<int>(ev.record->len));
        return true;
    case MSG_REMOTE_TOUCH_TONE: {
        if (ev.record->len < 4)
            return true;  // no digit in it
        // The digit is the fourth byte of the data, hence the minimum length of 4 checked above.
        char digit = ev.record->data[3];
        if (digit == '*') {
            phone_far_end_star(p);
        } else if (digit == '#') {
            // A single hash hangs up after 2.5 s. A second hash or any other digit in that time
            // clears the flag and the expiry does nothing, so a code that starts with a hash can
            // be completed.
            if (!c.hash_pending) {
                phone_timer(p, HASH_MS, TIMER_HASH);
                c.hash_pending = true;
            } else {
                c.hash_pending = false;
            }
        } else {
            c.hash_pending = false;
            c.star_pending = false;
        }
        return true;
    }
    case MSG_TIMER:
        if (ev.timer == TIMER_HASH) {
            if (c.hash_pending) {
                c.hash_pending = false;
                phone_pic(p, {PIC_RING_OFF});
                if (s.spk_mode == 0)
                    phone_tone(p, RULE_1, 0x01, 0x00, 0x01, 'E');
                phone_arcnet(p, "CE\n");
                p->state = PHONE_STATE_IDLE;
                phone_pause(p);
            }
            return true;
        }
        if (ev.timer == TIMER_STAR) {
            // All of this is tested at expiry because a later digit may have cancelled the
            // request. The name is checked last, so a bad name is logged only when it would have
            // been played.
            if (c.star_pending && c.announcement_state == 3 && s.announcement_enabled &&
                phone_announcement_ok(p)) {
                PHONE_TRACE("Starting announcement %s", s.announcement_filename);
                phone_play_through_sound_files(p);
                // Not 2, so the end of the file leads to 4 and an announcement asked for by a star
                // plays once.
                c.announcement_state = 1;
            }
            c.star_pending = false;
            return true;
        }
        // The other timers of a call are left to phone_in_call.
        return false;
    default:
        return false;
    }
}

// Handles a connected call of either direction. Far-end digits are tried first; then come the
// limit and announcement settings, the playing and repeating of the announcement, the timers that
// may end the call, and the hang-up from either side.
void phone_in_call(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    if (phone_in_call_touch_tones(p, ev))
        return;
    switch (ev.id) {
    case MSG_CONFIG_VALUE:
        switch (ev.key) {
        case KEY_INBOUND_CALL_TIME: {
            long long v = phone_value_number(ev);
            s.incoming_unlimited = v == 0;
            if (v != 0)
                phone_timer(p, phone_limit_ms(v), TIMER_INBOUND_TIME);
            phone_ask(p, KEY_ANNOUNCEMENT_ENABLED);
            break;
        }
        case KEY_CALL_TIME: {
            long long v = phone_value_number(ev);
            s.outgoing_unlimited = v == 0;
            if (v != 0) {
                // Kept in the settings in milliseconds, beyond this call: a later test call uses
                // it as its own limit.
                s.call_time = phone_limit_ms(v);
                phone_timer(p, s.call_time, TIMER_CALL_TIME);
            }
            // An info call stops the chain here, so announcements stay off unless an earlier call
            // left them enabled.
            if (p->info_mode != 1)
                phone_ask(p, KEY_ANNOUNCEMENT_ENABLED);
            break;
        }
        case KEY_ANNOUNCEMENT_ENABLED:
            s.announcement_enabled = phone_value_bool(ev);
            if (s.announcement_enabled)
                phone_ask(p, KEY_NUMBER_OF_ANNOUNCEMENTS);
            break;
        case KEY_NUMBER_OF_ANNOUNCEMENTS:
            s.number_of_announcements = phone_value_int(ev);
            phone_ask(p, KEY_ANNOUNCEMENT_FILENAME);
            break;
        case KEY_ANNOUNCEMENT_FILENAME:
            phone_copy_value(ev, s.announcement_filename, sizeof s.announcement_filename);
            // In an incoming call the name is stored and nothing plays; the far end can start it
            // with a star. In an outgoing call it starts as soon as the name is known.
            if (p->outgoing == 1 && phone_announcement_ok(p)) {
                c.announcement_count++;
                PHONE_TRACE("Starting announcement %d => FP %s", c.announcement_count,
                            s.announcement_filename);
                phone_play_through_sound_files(p);
                c.announcement_state = 2;
            }
            break;
        default: break;
        }
        break;
    case MSG_FILE_ENDED:
        if (c.announcement_state == 2) {
            c.announcement_state = 3;
            // The 8-s gap starts at the end of the file, so it does not depend on how long the
            // announcement lasts.
            phone_timer(p, ANNOUNCEMENT_REPEAT_MS, TIMER_ANNOUNCEMENT);
        } else {
            c.announcement_state = 4;
        }
        break;
    case MSG_TIMER:
        switch (ev.timer) {
        case TIMER_ANNOUNCEMENT:
            // The first play has already counted 1. With a setting of 3 the repeats run at counts
            // 1 and 2 and stop at 3; a setting of 0 repeats until the call ends or a star stops
            // it.
            if ((s.number_of_announcements == 0 || c.announcement_count < s.number_of_announcements) &&
                c.direction == 11 && c.announcement_state == 3 && phone_announcement_ok(p)) {
                c.announcement_count++;
                PHONE_TRACE("Starting announcement %d => FP %s", c.announcement_count,
                            s.announcement_filename);
                char line[AUDIO_FILE_TEXT_MAX + 16];
                std::snprintf(line, sizeof line, "FP \"%s\" TO_BOTH", s.announcement_filename);
                phone_arcnet(p, line, QUEUE_AUDIO_FILE_MGR);
                c.announcement_state = 2;
            } else {
                c.announcement_state = 4;
            }
            break;
        case TIMER_CALL_TIME:
        case TIMER_INBOUND_TIME:
            // Both timers share this test, so the direction of the call and its own unlimited flag
            // decide, not the timer number. An expiry in an unlimited call is ignored.
            if ((p->outgoing == 0 && !s.incoming_unlimited) ||
                (p->outgoing == 1 && !s.outgoing_unlimited)) {
                PHONE_TRACE("%s call ended, timed out", p->outgoing == 0 ? "Incoming" : "Outgoing");
                phone_speaker_off_tone(p, s.spk_mode == 0, RULE_1, 0x03);
                phone_arcnet(p, "CE\n");
                p->state = PHONE_STATE_IDLE;
            }
            break;
        case TIMER_SECURE:
            // The timer is not cancelled when the code is accepted; this test makes its expiry
            // harmless.
            if (!c.access_granted) {
                PHONE_TRACE("Secure mode code not entered, call ended");
                phone_pic(p, {PIC_AUDIO_PATH, 0x04});
                if (s.spk_mode == 1)
                    phone_tone(p, RULE_1, 0x02, 0x00, 0x03, 'E');
                // Delays the hang-up by 1.5 s so that the tone can be heard on the path just
                // opened. The second expiry does not look at access_granted, so a code entered in
                // between no longer keeps the call.
                phone_timer(p, SECURE_END_MS, TIMER_SECURE_END);
            }
            break;
        case TIMER_SECURE_END:
            phone_arcnet(p, "CE\n");
            p->state = PHONE_STATE_IDLE;
            break;
        default: break;
        }
        break;
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Call ended, remote disconnect");
        // No "CE" is sent, since the far end has already ended the call. In the off-until-answered
        // mode (3) the speaker is on by now, so that mode gets the end tone as well.
        phone_speaker_off_tone(p, s.spk_mode == 0 || s.spk_mode == 3, RULE_2, 0x02);
        p->state = PHONE_STATE_IDLE;
        phone_pause(p);
        break;
    case MSG_INFO_BUTTON_RELEASED:
    case MSG_CALL_BUTTON_PRESSED:
        if (!phone_is_ending_button(p, ev.id))
            break;
        if (ev.id == MSG_INFO_BUTTON_RELEASED)
            PHONE_TRACE("Info call ended, rex button pressed");
        else
            PHONE_TRACE("Call ended, call button pressed");
        phone_speaker_off_tone(p, s.spk_mode == 0 || s.spk_mode == 3, RULE_2, 0x01);
        phone_arcnet(p, "CE\n");
        p->state = PHONE_STATE_IDLE;
        phone_pause(p);
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// A short wait after a refused or failed call in which nearly everything is dropped, incoming
// calls and releases included. Presses are kept, so a user who presses again at once does not lose
// the call.
void phone_ending(phone_t *p, const phone_event_t &ev)
{
    if (phone_is_press(ev.id)) {
        // Held until the state has changed, then handled in idle in the order pressed.
        p->held_presses.push_back(ev.id);
    } else if (ev.id == MSG_TIMER && ev.timer == TIMER_ENDING) {
        // The presses are posted to the own queue and arrive after this change, so idle handles
        // them as new presses.
        p->state = PHONE_STATE_IDLE;
        for (uint32_t id : p->held_presses)
            phone_post_self(p, id);
        p->held_presses.clear();
    }
}

// ---- Outgoing calls ----

// Ends an outgoing call by a button: ring tone off, a short tone, "CE" when asked, and the
// 4-s pause when asked.
void phone_button_end(phone_t *p, const char *log, tone_rule_t rule, bool ce, bool pause)
{
    // Passed through "%s" so that the text is not read as a format.
    PHONE_TRACE("%s", log);
    phone_pic(p, {PIC_RING_OFF});
    if (p->settings.spk_mode == 0)
        phone_tone(p, rule, 0x01, 0x00, 0x01, 'E');
    if (ce)
        phone_arcnet(p, "CE\n");
    // Set before the pause: the thread handles nothing during those 4 s, and the next record then
    // finds the idle state.
    p->state = PHONE_STATE_IDLE;
    if (pause)
        phone_pause(p);
}

// Starts one attempt at current_number: "SR" and the dial tone (its end checks the
// registration), or timer 9 when the speaker is not on.
void phone_start_attempt(phone_t *p, tone_rule_t rule)
{
    // The flags belong to one attempt and are reset for each number. Clearing registered means
    // that the dial tone's end accepts only a report that came after the "SR" sent here.
    phone_call_t &c = p->call;
    c.registered = false;
    c.dial_tone_done = false;
    c.dial_done = false;
    phone_arcnet(p, "SR\n");
    if (p->settings.spk_mode == 0) {
        phone_tone(p, rule, 0x01, 0x01, 0x00, 'D');
        // The dial tone's end can be lost (a restarted link, or the relay taking the tone
        // requester slot): the guard stands for it.
        phone_timer(p, DIAL_GUARD_MS, TIMER_DIAL_GUARD);
    } else {
        phone_timer(p, DIAL_TONE_MS, TIMER_DIAL_TONE);
    }
    p->state = PHONE_STATE_DIAL_WAIT;
}

void phone_dial(phone_t *p, const char *number)
{
    char line[sizeof p->settings.current_number + 4];
    std::snprintf(line, sizeof line, "CS %s", number);
    phone_arcnet(p, line);
}

// The next number of the list after 2 s, or the end of a test call (which never walks the
// speed-dial list).
void phone_next_or_end(phone_t *p)
{
    if (p->call.test_call) {
        p->state = PHONE_STATE_IDLE;
        return;
    }
    // The message starts the 2-s wait in phone_next_number. Going through the queue means the
    // relay thread is told of the new state before the wait begins.
    phone_post_self(p, MSG_NEXT_NUMBER);
    p->state = PHONE_STATE_NEXT_NUMBER;
}

// Collects the settings of an outgoing call. The speaker volume starts the audio keys, the LED
// keys and the speaker mode; the speaker mode leads through call progress, lap count and redial to
// the number list, whose answer starts the first attempt. A further lap enters at the list, and a
// test call brings its own number and skips the chain.
void phone_outgoing_setup(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    p->outgoing = 1;
    switch (ev.id) {
    case MSG_CONFIG_VALUE:
        if (phone_audio_value(p, ev)) {
            if (ev.key == KEY_SPK_VOLUME)
                phone_ask_keys(p, {KEY_MIC_VOLUME, KEY_VOX_SENSITIVITY, KEY_VOX_DELAY, KEY_SPK_MODE});
            else if (ev.key == KEY_MIC_VOLUME)
                phone_ask(p, KEY_CALL_LED_AUTOMATIC);
            break;
        }
        switch (ev.key) {
        case KEY_CALL_LED_AUTOMATIC:
            s.call_led_control_automatic_enabled = phone_value_bool(ev);
            phone_ask(p, KEY_LED_MODE);
            break;
        case KEY_LED_MODE:
            if (phone_process_configuration_led_mode(ev.value, &s.led_mode) == 0 && s.led_mode == 0)
                phone_indicator(p, 0x00);
            break;
        case KEY_SPK_MODE:
            phone_process_configuration_speaker_mode(ev.value, &s.spk_mode);
            phone_ask(p, KEY_USE_CALL_PROGRESS);
            break;
        case KEY_USE_CALL_PROGRESS:
            s.use_call_progress = phone_value_bool(ev);
            phone_ask(p, KEY_LAP_COUNT);
            break;
        case KEY_LAP_COUNT:
            // The count wraps at 256: 300 gives 44. Zero is read by phone_next_number as no limit.
            s.lap_count = phone_value_int(ev) % 256;
            phone_ask(p, KEY_REDIAL_ON_BUSY);
            break;
        case KEY_REDIAL_ON_BUSY:
            s.redial_on_busy = phone_value_bool(ev);
            phone_ask(p, p->info_mode == 0 ? KEY_SPEED_DIAL_NUMBERS : KEY_INFO_DIAL_NUMBERS);
            break;
        case KEY_SPEED_DIAL_NUMBERS:
        case KEY_INFO_DIAL_NUMBERS: {
            char *list = ev.key == KEY_SPEED_DIAL_NUMBERS ? s.speed_dial_numbers : s.info_dial_numbers;
            // The size of the speed-dial array is used for both lists, so the two arrays must be
            // kept equally large.
            phone_copy_value(ev, list, sizeof s.speed_dial_numbers);
            bool number = phone_dial_list_first(p, list);
            p->call.registered = false;
            if (number) {
                phone_start_attempt(p, RULE_4);
            } else {
                PHONE_TRACE("Aborting call, no numbers configured");
                phone_abort_tone(p);
                p->state = PHONE_STATE_IDLE;
            }
            break;
        }
        case KEY_TEST_CALL_NUMBER:
            if (ev.value_len == 0) {
                // Without a test number the daily test becomes an ordinary call: the press is
                // handled in idle and dials the speed-dial list.
                phone_post_self(p, MSG_CALL_BUTTON_PRESSED, PHONE_PRIORITY_NOTIFY);
                p->state = PHONE_STATE_IDLE;
                break;
            }
            phone_copy_value(ev, p->test_number, sizeof p->test_number);
            if (phone_has_control(p->test_number)) {
                wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__,
                        "advanced_phone.test_call_number (key %d) holds a control character, "
                        "not dialled",
                        KEY_TEST_CALL_NUMBER);
                p->state = PHONE_STATE_IDLE;
                break;
            }
            PHONE_TRACE("Test Call Number: %s", p->test_number);
            // Dialled at once, without the dial tone, the registration check or the pre-dial
            // sequence that other numbers go through in phone_dial_wait.
            phone_dial(p, p->test_number);
            // Lets a button end the test call whatever is configured. The refresh on entering idle
            // reads the setting again.
            s.alternating_switch_action = true;
            p->call.test_call = true;
            // Uses the call time read during an earlier call, already in milliseconds, or 5
            // minutes if none has been read since the start.
            phone_timer(p, s.call_time > 0 ? s.call_time : TEST_CALL_MS, TIMER_CALL_TIME);
            p->state = PHONE_STATE_DIALING;
            break;
        default: break;
        }
        break;
    case MSG_PAGE_STATUS:
        if (phone_page_busy(ev)) {
            // Nothing has been dialled at this point, so the call ends with a tone and without
            // "CE".
            phone_tone(p, RULE_3, 0x01, 0x00, 0x03, 'E');
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_CALL_INCOMING:
        PHONE_TRACE("Incoming call rejected during outgoing call");
        phone_arcnet(p, "CR\n");
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_RELEASED:
        if (phone_is_ending_button(p, ev.id))
            phone_button_end(p, ev.id == MSG_CALL_BUTTON_PRESSED ? "Call ended, call button pressed"
                                                                 : "Call ended, info button pressed",
                             RULE_3, true, true);
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// The dial tone's end (or what stands for it): the registration decides.
void phone_dial_tone_done(phone_t *p)
{
    phone_call_t &c = p->call;
    // The tone's end can be reported by the controller and also by the guard timer. The flag lets
    // the first through and drops the second.
    if (c.dial_tone_done)
        return;  // once per attempt
    c.dial_tone_done = true;
    if (c.registered) {
        // The answer comes back to phone_dial_wait and starts the pre-dial sequence, so the
        // attempt goes on from there.
        phone_ask(p, KEY_RING_TIMEOUT);
        return;
    }
    c.registered = false;
    PHONE_TRACE("Call failed, not registered");
    phone_abort_tone(p);
    phone_arcnet(p, "CE\n");
    phone_timer(p, 1000, TIMER_ENDING);
    p->state = PHONE_STATE_ENDING;
}

// The pre-dial sequence's end (or what stands for it): the number is dialled.
void phone_dial_done(phone_t *p)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    // The second condition keeps a stray MSG_DIAL from dialling before the registration has been
    // checked.
    if (c.dial_done || !c.dial_tone_done)
        return;  // once per attempt, and only after the registration check
    c.dial_done = true;
    // Zero leaves the ringing without a limit. The timer starts just before the number goes out,
    // so it covers the time for setting up the call too.
    if (s.ring_timeout != 0)
        phone_timer(p, phone_limit_ms(s.ring_timeout), TIMER_RING);
    PHONE_TRACE("Call Send %s", s.current_number);
    phone_dial(p, s.current_number);
    c.ringing_seen = false;
    p->state = PHONE_STATE_DIALING;
}

// Takes one attempt from the dial tone to the dialled number: the tone's end checks the
// registration, the ring time-out is read, the pre-dial sequence runs and its end dials. When the
// speaker is not on there are no sounds, and a timer and posted messages stand for the two ends.
void phone_dial_wait(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    phone_indicator(p, s.led_mode == 0 ? 0x00 : 0x80);
    switch (ev.id) {
    case MSG_REGISTERED:
        p->call.registered = true;
        break;
    case MSG_TIMER:
        if (ev.timer == TIMER_DIAL_TONE)
            phone_post_self(p, MSG_TONE_DONE);
        else if (ev.timer == TIMER_DIAL_GUARD) {
            // The same timer covers both steps. Before the tone's end it runs the registration
            // check, afterwards it dials, so a lost report delays an attempt by up to 10 s instead
            // of stopping it.
            if (!p->call.dial_tone_done)
                phone_dial_tone_done(p);
            else
                phone_dial_done(p);
        }
        break;
    case MSG_TONE_DONE:
        phone_dial_tone_done(p);
        break;
    case MSG_NOT_REGISTERED:
        // Reopens the once-per-attempt check, so a lost registration fails the attempt even when
        // the tone has already ended and the pre-dial sequence is running.
        p->call.dial_tone_done = false;
        p->call.registered = false;
        phone_dial_tone_done(p);
        break;
    case MSG_CONFIG_VALUE:
        if (ev.key != KEY_RING_TIMEOUT)
            break;
        s.ring_timeout = phone_value_int(ev);
        if (s.spk_mode == 0) {
            if (s.led_mode == 0)
                phone_pic_text(p, PIC_PRE_DIAL_A, 0x01, "845");
            else
                phone_pic_text(p, PIC_PRE_DIAL_C, 0x01, "313");
            // Started again for the second step, because the pre-dial sequence needs its own 10 s.
            phone_timer(p, DIAL_GUARD_MS, TIMER_DIAL_GUARD);
        } else {
            phone_post_self(p, MSG_DIAL);
        }
        break;
    case MSG_DIAL:
        phone_dial_done(p);
        break;
    case MSG_PAGE_STATUS:
        // The answer can overtake the key chain: nothing is dialled yet, so no "CE".
        if (phone_page_busy(ev)) {
            phone_tone(p, RULE_3, 0x01, 0x00, 0x03, 'E');
            p->state = PHONE_STATE_IDLE;
        }
        break;
    case MSG_CALL_INCOMING:
        phone_arcnet(p, "CR\n");
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_RELEASED:
        if (phone_is_ending_button(p, ev.id))
            phone_button_end(p, ev.id == MSG_CALL_BUTTON_PRESSED ? "Call ended, call button pressed"
                                                                 : "Call ended, info button pressed",
                             RULE_1, true, true);
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Busy or failed in the dialling state: the next number with redial_on_busy, else the end.
void phone_dial_failed(phone_t *p, const char *failed_text)
{
    phone_settings_t &s = p->settings;
    phone_pic(p, {PIC_RING_OFF});
    if (s.spk_mode == 0)
        phone_tone(p, RULE_1, 0x01, 0x00, 0x03, 'B');
    if (failed_text)
        PHONE_TRACE("Call failed,%s", failed_text);
    // A test call is left out because its number does not come from a list, so there is no next
    // number to try.
    if (s.redial_on_busy && !p->call.test_call) {
        phone_next_or_end(p);
        return;
    }
    if (s.spk_mode == 0)
        phone_tone(p, RULE_1, 0x01, 0x00, 0x02, 'E');
    p->state = PHONE_STATE_IDLE;
}

// Waits for the outcome of the dialled number. An answer leads to the relay keys and the call, or
// first to the call-progress check; busy, failure, cancellation and time-out lead to the next
// number or to the end.
void phone_dialing(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    switch (ev.id) {
    case MSG_CALL_RINGING:
        if (s.spk_mode == 0)
            phone_tone(p, RULE_1, 0x01, 0x00, 0x00, 'R');
        // The ring tone is sent with each ringing report, the indicator with the first one only.
        if (!c.ringing_seen)
            phone_indicator(p, s.led_mode == 0 ? 0x00 : 0x40);
        c.ringing_seen = true;
        break;
    case MSG_CALL_CONNECTED:
        // A connection without ringing before it is not taken as an answer when call progress is
        // in use. The controller is told to listen to the line, and TIMER_RING is requested again
        // with 15 s as the limit for its verdict.
        if (!c.ringing_seen && s.use_call_progress) {
            phone_pic(p, {PIC_RING_OFF});
            phone_pic(p, {PIC_CALL_PROGRESS, 0x01});
            phone_timer(p, PROGRESS_MS, TIMER_RING);
            p->state = PHONE_STATE_CALL_PROGRESS;
            break;
        }
        PHONE_TRACE("Call Connected, Mode %d", s.led_mode);
        phone_pic(p, {PIC_RING_OFF});
        if (s.spk_mode == 0 || s.spk_mode == 3) {
            phone_pic(p, {PIC_AUDIO_PATH, 0x04});
            phone_tone(p, RULE_1, 0x01, 0x00, 0x01, 'E');
        } else {
            phone_pic(p, {PIC_AUDIO_PATH, 0x02});
        }
        // The phone placed this call itself, so the far end needs no access code.
        c.access_granted = true;
        if (s.led_mode == 1 || ((s.led_mode == 2 || s.led_mode == 3) && s.call_led_control_automatic_enabled))
            phone_indicator(p, 0x40);
        else
            phone_indicator(p, 0x00);
        phone_ask(p, KEY_RELAY_MODE);
        p->state = PHONE_STATE_RELAY_CONFIG;
        break;
    case MSG_TIMER:
        if (ev.timer == TIMER_RING) {
            PHONE_TRACE("Answer timeout, %d", ev.timer);
            phone_pic(p, {PIC_RING_OFF});
            phone_arcnet(p, "CE\n");
            phone_next_or_end(p);
        }
        break;
    case MSG_CALL_BUSY:
        PHONE_TRACE("Busy signal received");
        phone_dial_failed(p, nullptr);
        break;
    case MSG_CALL_CANCELLED:
    case MSG_CALL_DISCONNECTED:
        PHONE_TRACE("Call cancelled");
        // The call is already gone at the far end, so there is no "CE" here, unlike the time-out
        // above.
        phone_pic(p, {PIC_RING_OFF});
        phone_next_or_end(p);
        break;
    case MSG_CALL_FAILED_IN_USE:
    case MSG_CALL_FAILED: {
        if (ev.id == MSG_CALL_FAILED_IN_USE)
            phone_arcnet(p, "CE\n");
        // The search is bounded by the record's length. The reason is the text from the first
        // blank on, blank included, which is why the log format has no space after its comma;
        // without a blank the reason is " unknown".
        const char *blank = static_cast<const char *>(std::memchr(ev.record->data, ' ', ev.record->len));
        std::string text = blank ? std::string(blank, ev.record->data + ev.record->len - blank) : " unknown";
        phone_dial_failed(p, s.redial_on_busy ? text.c_str() : nullptr);
        break;
    }
    case MSG_CALL_INCOMING:
        phone_arcnet(p, "CR\n");
        break;
    case MSG_NOT_REGISTERED:
        c.registered = false;
        PHONE_TRACE("Call failed, not registered");
        phone_abort_tone(p);
        phone_arcnet(p, "CE\n");
        phone_timer(p, 2000, TIMER_ENDING);
        p->state = PHONE_STATE_ENDING;
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_RELEASED:
        if (phone_is_ending_button(p, ev.id))
            phone_button_end(p, ev.id == MSG_CALL_BUTTON_PRESSED ? "Call ended, button pushed"
                                                                 : "Call ended, info button pressed",
                             RULE_1, true, true);
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// The line is connected but it is not known whether anybody answered. The controller reports an
// answer or busy, and after 15 s the number counts as unanswered.
void phone_call_progress(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    switch (ev.id) {
    case MSG_CALL_ANSWERED:
        PHONE_TRACE("Call connected");
        phone_pic(p, {PIC_AUDIO_PATH, 0x04});
        if (s.spk_mode == 0)
            phone_tone(p, RULE_5, 0x01, 0x00, 0x01, 'E');
        phone_ask(p, KEY_RELAY_MODE);
        p->call.access_granted = true;
        p->state = PHONE_STATE_RELAY_CONFIG;
        break;
    case MSG_CALL_BUSY:
        PHONE_TRACE("Busy signal received");
        phone_arcnet(p, "CE\n");
        phone_next_or_end(p);
        break;
    case MSG_TIMER:
        if (ev.timer == TIMER_RING) {
            PHONE_TRACE("Ring timeout");
            phone_arcnet(p, "CE\n");
            phone_next_or_end(p);
        }
        break;
    case MSG_CALL_BUTTON_PRESSED:
    // Either button's press ends the call here, whatever alternating_switch_action says.
    case MSG_INFO_BUTTON_PRESSED:
        PHONE_TRACE("Call ended, button pushed");
        if (s.spk_mode == 0)
            phone_tone(p, RULE_1, 0x01, 0x00, 0x01, 'E');
        phone_arcnet(p, "CE\n");
        p->state = PHONE_STATE_IDLE;
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Sits between two attempts for 2 s, then takes the next word of the list. At the end of the list
// it starts another lap or ends the call.
void phone_next_number(phone_t *p, const phone_event_t &ev)
{
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    switch (ev.id) {
    case MSG_NEXT_NUMBER:
        phone_timer(p, NEXT_NUMBER_MS, TIMER_NEXT);
        break;
    case MSG_TIMER:
        if (ev.timer == TIMER_NEXT) {
            if (phone_dial_list_next(p)) {
                phone_start_attempt(p, RULE_1);
            } else if (s.lap_count == 0 || c.lap_index < s.lap_count - 1) {
                c.lap_index++;
                if (s.spk_mode == 0)
                    phone_tone(p, RULE_1, 0x01, 0x00, 0x02, 'E');
                // The list is read again for the new lap, so a change made in the meantime is
                // used. The answer restarts the walk from the first number without repeating the
                // audio settings.
                phone_ask(p, p->info_mode == 1 ? KEY_INFO_DIAL_NUMBERS : KEY_SPEED_DIAL_NUMBERS);
                p->state = PHONE_STATE_OUTGOING_SETUP;
            } else {
                c.lap_index = 0;
                PHONE_TRACE("Call ended, no more numbers");
                if (s.spk_mode == 0)
                    phone_tone(p, RULE_1, 0x01, 0x00, 0x02, 'E');
                p->state = PHONE_STATE_IDLE;
            }
        }
        // Every expiry, the periodic one included.
        phone_arcnet(p, "CR\n");
        break;
    case MSG_CALL_INCOMING:
        phone_arcnet(p, "CR\n");
        break;
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_RELEASED:
        // No call is up between two attempts, so the button ends it without "CE" and without the
        // pause.
        if (phone_is_ending_button(p, ev.id))
            phone_button_end(p, ev.id == MSG_CALL_BUTTON_PRESSED ? "Call ended, call button pushed"
                                                                 : "Call ended, info button pushed",
                             RULE_1, false, false);
        break;
    case MSG_ARCNET_ERROR: phone_arcnet_error(ev); break;
    default: break;
    }
}

// Loop step 3: reports the state to the relay thread when it changed (and every record in the
// not-registered state); entering idle clears the call and ends the call's timers.
void phone_enter_state(phone_t *p)
{
    // The relay thread hears of changes only, except while not registered, where each record
    // repeats the report.
    if (p->state == p->previous_state && p->state != PHONE_STATE_NOT_REGISTERED)
        return;
    // A state report is one byte long, which sets it apart from the two-byte relay events of
    // phone_process_touch_tones.
    const char byte = static_cast<char>(p->state);
    phone_send(p, PHONE_PRIORITY_EVENT, QUEUE_PHONE, QUEUE_RELAY, MSG_PHONE_EVENT, &byte, 1);
    if (p->state != PHONE_STATE_IDLE)
        return;
    // Ends what belongs to one call: access, announcement state, lap index, direction and the
    // test-call mark. It works bytewise, so phone_call_t must stay plain data.
    std::memset(&p->call, 0, sizeof p->call);
    // A running time limit, secure check, answer limit, ring time-out or dial guard of the
    // last call ends unheard.
    for (int timer : {TIMER_CALL_TIME, TIMER_INBOUND_TIME, TIMER_SECURE, TIMER_ANSWER, TIMER_RING,
                      TIMER_DIAL_GUARD})
        phone_timer(p, 1, timer);
    // Every return to idle reloads the settings, which also replaces values a call changed for
    // itself, such as the speaker mode of a secure call.
    phone_post_self(p, MSG_UPDATE_SETTINGS);
}

} // namespace

// Converts a configured number of seconds without overflow: 120 gives 120000, 2147483 gives
// 2147483000, and anything larger gives INT_MAX. A negative number gives 1 ms and so expires
// almost at once. Callers handle 0 themselves as no limit, so it does not get here.
int phone_limit_ms(long long seconds)
{
    if (seconds < 0)
        return 1;
    if (seconds > INT_MAX / 1000)
        return INT_MAX;
    return static_cast<int>(seconds * 1000);
}

// Compares the whole text without regard to case. On an unknown text *mode keeps its value, so a
// misspelt setting leaves the last valid mode in force; callers rely on this and mostly ignore the
// result.
int phone_process_configuration_speaker_mode(const char *text, int32_t *mode)
{
    if (!text || !mode)
        return EINVAL;
    for (const phone_mode_text_t &m : phone_speaker_modes)
        if (strcasecmp(text, m.text) == 0) {
            *mode = m.mode;
            return 0;
        }
    return wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__, "unknown speaker mode: %s", text);
}

// Works like the speaker version. A result of 0 also tells callers that *mode is within 0 to 3 and
// may be used as an index.
int phone_process_configuration_led_mode(const char *text, int32_t *mode)
{
    if (!text || !mode)
        return EINVAL;
    for (const phone_mode_text_t &m : phone_led_modes)
        if (strcasecmp(text, m.text) == 0) {
            *mode = m.mode;
            return 0;
        }
    return wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__, "unknown led mode  %s", text);
}

// Takes the second blank-separated word: "a b c" yields "b", and runs of blanks count as one. The
// text is changed in place, so callers pass a copy. With fewer than two words n is left untouched.
int phone_parse_incoming_call_data(char *text, notification_t *n)
{
    if (!text || !n)
        return EINVAL;
    char *save = nullptr;
    char *first = strtok_r(text, " ", &save);
    char *second = first ? strtok_r(nullptr, " ", &save) : nullptr;
    if (!second)
        return EINVAL;
    std::snprintf(n->text, sizeof n->text, "%s", second);
    return 0;
}

// Looks for the code anywhere in the digits, so extra digits before or after it do no harm: "123"
// is found in "9123" at the second position. Returns 0 when found and 126 when not. Digits shorter
// than the code never enter the loop.
int phone_check_touch_tone(const char *digits, int len, const char *code, int code_len)
{
    if (!digits || !code)
        return EINVAL;
    // An empty code matches nothing, so a relay code that is not configured cannot be triggered.
    if (code_len <= 0)
        return 126;
    for (int at = 0; at <= len - code_len; at++)
        if (std::memcmp(digits + at, code, static_cast<size_t>(code_len)) == 0)
            return 0;
    return 126;
}

// Searches the collected digits for three things in turn: the access code, the relay codes and the
// hang-up code "#7". The steps build on each other: access granted in the first opens the second
// within the same pass, so "123499" can serve access code 1234 and relay code 99 at once.
int phone_process_touch_tones(phone_t *p, const char *digits, int len)
{
    if (!p || !p->send || !digits || len <= 0)
        return EINVAL;
    phone_settings_t &s = p->settings;
    phone_call_t &c = p->call;
    bool no_code = s.access_code[0] == '\0';
    if (!c.access_granted &&
        phone_check_touch_tone(digits, len, s.access_code, static_cast<int>(std::strlen(s.access_code))) == 0) {
        c.access_granted = true;
        if (s.secure_mode) {
            // The call turns from secure to ordinary: the speaker mode allows tones again, the
            // stream thread is told, and the audio path is opened.
            s.spk_mode = 0;
            phone_send(p, PHONE_PRIORITY_NORMAL, QUEUE_PHONE, QUEUE_STREAM, MSG_ACCESS_GRANTED, nullptr, 0);
            c.secure = false;
            c.granted_in_secure = true;
            phone_pic(p, {PIC_AUDIO_PATH, 0x04});
        }
        if (s.spk_mode == 0) {
            // A secure call gets this further tone before the usual one.
            if (c.granted_in_secure)
                phone_tone(p, RULE_1, 0x02, 0x00, 0x02, 'E');
            phone_tone(p, RULE_1, 0x01, 0x00, 0x02, 'E');
        }
        // Empties the collection so that the same digits are not evaluated again with the next
        // one.
        phone_clear_touch_tones(p);
    }
    if (no_code || c.access_granted || c.direction == 11) {
        const struct {
            const char *code;
            char event;
        } relay_codes[] = {{s.door_strike_code, 1}, {s.on_code, 2}, {s.off_code, 3}};
        // The first match wins, in the order door strike, on, off, so one collection triggers at
        // most one relay event. If two codes are equal, the earlier one is used.
        for (const auto &r : relay_codes)
            if (phone_check_touch_tone(digits, len, r.code, static_cast<int>(std::strlen(r.code))) == 0) {
                const char event[2] = {0x0F, r.event};
                phone_send(p, PHONE_PRIORITY_EVENT, QUEUE_PHONE, QUEUE_RELAY, MSG_PHONE_EVENT, event, 2);
                phone_clear_touch_tones(p);
                break;
            }
    }
    // Open to the far end before any access code has been accepted, so it can hang up a call it
    // has no further rights in.
    if (phone_check_touch_tone(digits, len, "#7", 2) == 0) {
        phone_arcnet(p, "CE\n");
        p->state = PHONE_STATE_IDLE;
    }
    return 0;
}

// Puts the phone into its starting state. The state functions reach the queue, the pause and the
// clock solely through the three functions given here, so these have to be set before any record
// is handled.
void phone_init(phone_t *p, phone_send_fn send, phone_sleep_fn sleep, phone_clock_fn clock,
                void *ctx)
{
    p->send = send;
    p->sleep = sleep;
    p->clock = clock;
    p->ctx = ctx;
    p->state = PHONE_STATE_NOT_REGISTERED;
    p->previous_state = 0;
    std::memset(&p->settings, 0, sizeof p->settings);
    // These two defaults differ from zero and hold until an outgoing call reads the configured
    // values.
    p->settings.redial_on_busy = true;
    p->settings.lap_count = 2;
    std::memset(&p->call, 0, sizeof p->call);
    p->info_mode = 0;
    // Neither 0 nor 1, so the time-limit test matches no direction until a call has set one.
    p->outgoing = 2;
    // Keeps the alarm tone and the loss notice quiet for the first report after the start, when a
    // missing registration is to be expected.
    p->first_report = true;
    p->test_call_armed = false;
    p->dial_list_cursor = 0;
    p->incoming_call_line[0] = '\0';
    p->test_call_time[0] = '\0';
    p->test_number[0] = '\0';
    std::memset(&p->notification, 0, sizeof p->notification);
    p->held_presses.clear();
}

// Announces the thread as ready and starts the periodic timer. It has to follow phone_init, which
// supplies the send function.
void phone_start(phone_t *p)
{
    wca_log(LOG_WARNING, 0, __func__, PHONE_FILE, __LINE__,
            "Wendro Control Application v%d.%d.%lu%02lu%03lu %s", 1, 1, 0UL, 0UL, 0UL,
            "phone thread starting");
    phone_indicator(p, 0x80);
    phone_send_text(p, PHONE_PRIORITY_EVENT, QUEUE_DAEMON, MSG_THREAD_READY,
                    wca_thread_table[THREAD_PHONE].ready_text);
    char text[32];
    // This request has a third field, 1, which the single-shot requests of phone_timer lack. It is
    // the only place that starts this timer; its expiries drive the regular "SR" polling in
    // several states.
    std::snprintf(text, sizeof text, "%d %d %d", PERIODIC_MS, TIMER_PERIODIC, 1);
    phone_send_text(p, PHONE_PRIORITY_NORMAL, QUEUE_TIMER, MSG_TIMER, text);
    p->state = PHONE_STATE_NOT_REGISTERED;
    p->previous_state = 0;
}

// Processes one record. A state change made by the previous record is completed first, then the
// record is taken apart into an event and given to the function of the current state. That
// function may set p->state, which takes full effect with the next record; this is why entering
// idle clears the finished call before new work touches it.
void phone_handle(phone_t *p, const message_t *record)
{
    // Replies are dropped before anything else, so they do not trigger a state report either.
    if (record->id == MSG_REPLY)
        return;
    phone_enter_state(p);
    // Remembered before the record is handled, so a change made below shows as a difference on the
    // next pass.
    p->previous_state = p->state;

    phone_event_t ev{record->id, record->src, -1, -1, record->data, record->len, record};
    // Lives as long as the state function runs, because ev.value points into it. It exists to give
    // the value a closing NUL, which the text functions need.
    char value[MESSAGE_DATA_SIZE];
    if (record->id == MSG_CONFIG_VALUE) {
        // At least the key byte must be present. The upper bound keeps the value and its NUL
        // within the buffer.
        if (record->len < 1 || record->len > MESSAGE_MAX_DATA) {
            wca_log(LOG_ERR, EINVAL, __func__, PHONE_FILE, __LINE__,
                    "dropping a setting answer of %u bytes", record->len);
            return;
        }
        // Through unsigned char, so that a key of 128 or more does not become negative.
        ev.key = static_cast<unsigned char>(record->data[0]);
        ev.value_len = record->len - 1;
        std::memcpy(value, record->data + 1, ev.value_len);
        value[ev.value_len] = '\0';
        ev.value = value;
    } else if (record->id == MSG_TIMER) {
        // The expiry's value in decimal digits; anything else names no timer of ours.
        long long n = 0;
        uint32_t i = 0;
        // Stops after ten digits, which cannot overflow the wide number. "17" gives timer 17; "17
        // x" leaves characters over, so the timer stays -1 and matches no case.
        for (; i < record->len && i < 10 && record->data[i] >= '0' && record->data[i] <= '9'; i++)
            n = n * 10 + (record->data[i] - '0');
        if (i > 0 && i == record->len && n <= INT_MAX)
            ev.timer = static_cast<int>(n);
    }

    switch (p->state) {
    case PHONE_STATE_IDLE: phone_idle(p, ev); break;
    case PHONE_STATE_NOT_REGISTERED: phone_not_registered(p, ev); break;
    case PHONE_STATE_INCOMING_SETUP: phone_incoming_setup(p, ev); break;
    case PHONE_STATE_LOUD_RING: phone_loud_ring(p, ev); break;
    case PHONE_STATE_ANSWERING: phone_answering(p, ev); break;
    case PHONE_STATE_ANSWERED_PAUSE: phone_answered_pause(p, ev); break;
    case PHONE_STATE_RELAY_CONFIG: phone_relay_config(p, ev); break;
    case PHONE_STATE_IN_CALL: phone_in_call(p, ev); break;
    case PHONE_STATE_ENDING: phone_ending(p, ev); break;
    case PHONE_STATE_OUTGOING_SETUP: phone_outgoing_setup(p, ev); break;
    case PHONE_STATE_DIAL_WAIT: phone_dial_wait(p, ev); break;
    case PHONE_STATE_DIALING: phone_dialing(p, ev); break;
    case PHONE_STATE_NEXT_NUMBER: phone_next_number(p, ev); break;
    case PHONE_STATE_CALL_PROGRESS: phone_call_progress(p, ev); break;
    default: break;
    }
}

namespace {

// Every message goes into the one queue passed as context, whoever it is meant for; dst names the
// receiver.
int phone_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                      const void *data, uint32_t len)
{
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

void phone_sleep_real(void *, unsigned ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

time_t phone_clock_real(void *) { return time(nullptr); }

} // namespace

// The thread's entry point: it finds its queues, sets up the phone and then handles one record
// after another. All state is touched from this loop alone, so the state functions need no locks.
void *phone(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_PHONE];
    mqd_t router = queues[QUEUE_DAEMON];
    static phone_t p;  // one phone for the life of the process
    // The phone keeps the address of router, a local variable. It stays valid because the loop
    // below does not end.
    phone_init(&p, phone_send_router, phone_sleep_real, phone_clock_real, &router);
    phone_start(&p);
    for (;;) {
        message_t record;
        int error = message_receive(own, &record);
        if (error != 0) {
            // An interrupted wait is normal and is simply repeated; other errors are logged with
            // the current state.
            if (error != EINTR) {
                wca_log(LOG_ERR, error, __func__, PHONE_FILE, __LINE__,
                        "phone failed to receive message, current state %d",
                        static_cast<int>(p.state));
                usleep(100000);  // a queue that keeps failing must not spin the thread
            }
            continue;
        }
        phone_handle(&p, &record);
    }
    return nullptr;
}
