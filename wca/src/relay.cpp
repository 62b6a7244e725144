// Door relay thread: the relay contact by relay mode, the door strike with its buzz, the relay
// test of the self-tests, and the mirror of every switch onto a networked relay controller.
// Settings come one record per key from the configuration thread, in the order asked, so an
// answer always finds the state the thread is in when it arrives; every relevant phone event
// asks again, which makes changed settings apply at the next event without a restart.
#include "relay.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "config.h"
#include "logging.h"
#include "notification_manager.h"
#include "string_validation.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

constexpr const char *RELAY_FILE = "src/relay";
constexpr const char *RELAY_MAC_EXPRESSION = "^([0-9A-Fa-f]{2}-){5}[0-9A-Fa-f]{2}$";

// A macro, so that __func__ and __LINE__ name the place that logs. Several functions below use its
// result as their own error code, as in "error = RELAY_LOG(...)", so the expression must keep
// yielding the code it was given.
#define RELAY_LOG(level, code, ...) wca_log(level, code, __func__, RELAY_FILE, __LINE__, __VA_ARGS__)

// Logs a failed send and also returns its error, but the helpers below ignore that result: a lost
// command or key request does not stop the state change around it. The caller passes src because
// the code tones go out in the phone's name.
int relay_send(relay_t *r, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
               const void *data, uint32_t len)
{
    int error = r->send(r->send_ctx, priority, src, dst, id, data, len);
    if (error != 0)
        RELAY_LOG(LOG_ERR, error, "Failed to send message %u to %u", id, dst);
    return error;
}

// A controller command on the relay's own queue (or, for the code tones, the phone's).
void relay_pic(relay_t *r, unsigned priority, std::initializer_list<unsigned char> bytes,
               uint32_t src = QUEUE_RELAY)
{
    // There is no bounds check on this array, so a list may hold at most 8 bytes. The longest one
    // sent here has five.
    unsigned char data[8];
    uint32_t len = 0;
    for (unsigned char b : bytes)
        data[len++] = b;
    relay_send(r, priority, src, QUEUE_PIC, MSG_PIC_COMMAND, data, len);
}

// Asks the configuration thread for up to 8 keys, one byte each. Order matters: the answer for
// RELAY_KEY_RELAY_MODE makes relay_mode act on the fields as they are at that moment, so callers
// list the keys it depends on before it.
void relay_ask_keys(relay_t *r, std::initializer_list<uint8_t> keys)
{
    char data[8];
    uint32_t len = 0;
    for (uint8_t k : keys)
        data[len++] = static_cast<char>(k);
    relay_send(r, RELAY_PRIORITY_CONFIG, QUEUE_RELAY, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, data, len);
}

// The request is the text "ms value"; a strike of 6 half-seconds asks for 3000 ms.
// relay_timer_expired reads a number from the expiry record and compares it with the RELAY_TIMER_
// values to tell a strike from a test or flash step.
void relay_timer(relay_t *r, long long ms, int value)
{
    if (ms > INT_MAX)
        ms = INT_MAX;
    std::string request = std::to_string(ms) + " " + std::to_string(value);
    relay_send(r, RELAY_PRIORITY_TIMER, QUEUE_RELAY, QUEUE_TIMER, MSG_TIMER, request.data(),
               static_cast<uint32_t>(request.size()));
}

// The local contact first, then the same switch on the networked relay.
void relay_switch(relay_t *r, network_relay_commands_t command, int half_seconds = 0)
{
    // half_seconds matters to the timed pulse alone and is cut to one byte there, so it must not
    // exceed 255; relay_config_value bounds strike_time for this.
    if (command == RELAY_SET)
        relay_pic(r, RELAY_PRIORITY_RELAY, {0xA1, 0x01, 0x00});
    else if (command == RELAY_RESET)
        relay_pic(r, RELAY_PRIORITY_RELAY, {0xA1, 0x00, 0x00});
    else
        relay_pic(r, RELAY_PRIORITY_RELAY, {0xA1, 0x03, static_cast<unsigned char>(half_seconds)});
    // The mirror runs a network discovery before it can command anything, so the local contact
    // must not wait for it. Its result is ignored: a networked relay that fails leaves the local
    // switch as it is.
    if (r->mirror)
        r->mirror(r->mirror_ctx, &r->network, command, half_seconds);
}

// Leading decimal number of a settings text, bounded to [lo, hi]; 0 (bounded) when there is
// none.
long relay_number(const char *text, long lo, long hi)
{
    // strtol stops at the first character that is no digit, so "7abc" gives 7, and it saturates on
    // overflow, so a huge number ends up at hi.
    long v = std::strtol(text, nullptr, 10);
    return v < lo ? lo : v > hi ? hi : v;
}

bool relay_has_control_character(const char *text)
{
    // The cast is needed because iscntrl is undefined for negative values, which a plain char
    // above 0x7F can have.
    for (; *text; text++)
        if (std::iscntrl(static_cast<unsigned char>(*text)))
            return true;
    return false;
}

// Dotted IPv4 address: four parts of 0 to 255, without leading zeros.
bool relay_dotted_address(const char *text)
{
    int parts = 0;
    const char *p = text;
    while (parts < 4) {
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return false;
        int value = 0;
        int digits = 0;
        const char *start = p;
        while (std::isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
            value = value * 10 + (*p - '0');
            digits++;
            p++;
        }
        if (digits > 3 || value > 255 || (digits > 1 && *start == '0'))
            return false;
        parts++;
        if (parts < 4) {
            if (*p != '.')
                return false;
            p++;
        }
    }
    // The fourth part must end the text, so "1.2.3.4.5" and trailing blanks are refused.
    return *p == '\0';
}

// The position in names is both the stored mode and the index into indicator, so the two arrays
// must keep the same order and length. The indicator command goes out on every valid answer, even
// an unchanged one; an unknown name leaves led_mode as it was.
void relay_led_mode(relay_t *r, const char *value)
{
    static const char *const names[] = {"off", "entry_phone", "emergency_phone",
                                        "emergency_outbound_only"};
    static const unsigned char indicator[] = {0x00, 0x40, 0x00, 0x00};
    for (int mode = 0; mode < 4; mode++) {
        if (strcasecmp(value, names[mode]) == 0) {
            r->led_mode = mode;
            relay_pic(r, RELAY_PRIORITY_RELAY, {0xA0, indicator[mode]});
            return;
        }
    }
    RELAY_LOG(LOG_ERR, EINVAL, "unknown led mode  %s", value);
}

// Stores the numbers that relay_code_tone, relay_strike and relay_ring_conditions compare with.
// The match ignores case, and an unknown name keeps the last mode.
void relay_speaker_mode(relay_t *r, const char *value)
{
    static const struct {
        const char *name;
        int mode;
    } modes[] = {{"on", 0}, {"silent_monitor", 2}, {"off_until_answered", 3}};
    for (const auto &m : modes) {
        if (strcasecmp(value, m.name) == 0) {
            r->spk_mode = m.mode;
            return;
        }
    }
    RELAY_LOG(LOG_ERR, EINVAL, "unknown speaker mode: %s", value);
}

// The on and off codes' tones go out as the phone's, so their "DT" reaches the phone.
void relay_code_tone(relay_t *r, unsigned char count)
{
    // In mode 2 (silent_monitor) the on and off codes switch the relay without a tone.
    if (r->spk_mode == 2)
        return;
    unsigned char code = r->led_mode == 0 ? 0xA3 : 0xC3;
    relay_pic(r, RELAY_PRIORITY_AUDIO, {code, 0x03, 0x00, count, 'E'}, QUEUE_PHONE);
}

// Moves the contact away from its resting position for test_ms. In alarm mode the contact rests
// switched on, so the test switches it off; in the other modes it switches it on. The state
// records the direction, and relay_timer_expired uses it to switch back.
void relay_test_start(relay_t *r, char mode)
{
    if (mode == RELAY_MODE_ALARM) {
        relay_switch(r, RELAY_RESET);
        r->relay_state = RELAY_TEST_OFF;
    } else {
        relay_switch(r, RELAY_SET);
        r->relay_state = RELAY_TEST_ON;
    }
    relay_timer(r, r->test_ms, RELAY_TIMER_TEST);
    r->test_pending = 0;
}

// Modes 6 and 7 act only on a loud ring that nobody answers automatically with the speaker on.
bool relay_ring_conditions(const relay_t *r)
{
    return r->loud_ring && !r->auto_answer && r->spk_mode == 0 &&
           r->trigger == RELAY_TRIGGER_PHONE;
}

// Runs on each answer for the relay mode key and decides from the last trigger, the last two phone
// states and the relay state. It keeps no copy of the mode, which is why a changed setting takes
// effect at the next event.
void relay_mode(relay_t *r, const char *value)
{
    char mode = value[0];
    // A waiting self-test takes this answer for itself, whatever event caused the question;
    // relay_test_start then clears the flag so the next answer is handled normally.
    if (r->test_pending)
        return relay_test_start(r, mode);
    bool phone = r->trigger == RELAY_TRIGGER_PHONE;
    // Requires the phone state just before this one to be 1. The events 1 then 12 satisfy it; a
    // repeated 12 does not, because previous_state is then 12, so a repeated event cannot start an
    // action twice.
    bool from_idle = r->relay_state == RELAY_IDLE && r->previous_state == 1;
    bool call_over = r->phone_state == 1 || r->phone_state == 4;
    switch (mode) {
    case RELAY_MODE_DISABLED:
        r->relay_state = RELAY_IDLE;
        break;
    case RELAY_MODE_DOOR_STRIKE:
        if (phone && r->phone_state == static_cast<int>(RELAY_PHONE_CODE)) {
            if (r->phone_code == static_cast<int>(RELAY_CODE_STRIKE)) {
                // A strike while the relay is held on leaves it held on; the buzz still sounds.
                if (r->relay_state == RELAY_IDLE)
                    r->relay_state = RELAY_STRIKE;
                // Starts a chain of questions, each asked by the answer before it: strike time,
                // buzz volume, strike buzz. relay_strike runs on the last answer, when strike_time
                // and buzz_volume are fresh.
                relay_ask_keys(r, {RELAY_KEY_STRIKE_TIME});
            } else if (r->phone_code == static_cast<int>(RELAY_CODE_ON)) {
                r->relay_state = RELAY_HELD_ON;
                // The tone is queued before the switch, so it does not wait for the mirror's
                // network traffic.
                relay_code_tone(r, 0x02);
                relay_switch(r, RELAY_SET);
            } else if (r->phone_code == static_cast<int>(RELAY_CODE_OFF)) {
                r->relay_state = RELAY_IDLE;
                relay_code_tone(r, 0x01);
                relay_switch(r, RELAY_RESET);
            }
        } else if (r->trigger == RELAY_TRIGGER_INFO_BUTTON && !r->network.enabled) {
            RELAY_LOG(LOG_WARNING, -1, "Request to exit triggered from button press");
            // A press during a running strike is ignored, whereas a phone code asks for the strike
            // time again in any state. With the relay held on, the chain still runs for its sound.
            if (r->relay_state == RELAY_IDLE) {
                r->relay_state = RELAY_STRIKE;
                relay_ask_keys(r, {RELAY_KEY_STRIKE_TIME});
            } else if (r->relay_state == RELAY_HELD_ON) {
                relay_ask_keys(r, {RELAY_KEY_STRIKE_TIME});
            }
        }
        break;
    case RELAY_MODE_OUTBOUND_CALL:
    case RELAY_MODE_INBOUND_OUTBOUND_CALL:
        if (!phone)
            break;
        // State 12 switches the relay on in both call modes, state 11 only in the combined one.
        // Switching off requires a state set here, so state 1 does not release a contact that was
        // switched on for another reason.
        if (from_idle && r->phone_state == 12) {
            RELAY_LOG(LOG_WARNING, -1, "RELAY one activating for outbound call connected transition");
            r->relay_state = RELAY_OUTBOUND;
            relay_switch(r, RELAY_SET);
        } else if (mode == RELAY_MODE_INBOUND_OUTBOUND_CALL && from_idle && r->phone_state == 11) {
            RELAY_LOG(LOG_WARNING, -1, "RELAY one activating for inbound call connected transition");
            r->relay_state = RELAY_INBOUND;
            relay_switch(r, RELAY_SET);
        } else if ((r->relay_state == RELAY_OUTBOUND || r->relay_state == RELAY_INBOUND) &&
                   r->phone_state == 1) {
            r->relay_state = RELAY_IDLE;
            RELAY_LOG(LOG_WARNING, -1, "RELAY one deactivating for call idle transition");
            relay_switch(r, RELAY_RESET);
        }
        break;
    case RELAY_MODE_DOORBELL:
        if (phone && from_idle && r->phone_state == 12) {
            RELAY_LOG(LOG_WARNING, -1, "RELAY one activating for outbound call starting transition");
            r->relay_state = RELAY_DOORBELL;
            // The pulse shares the strike's chain of questions; RELAY_DOORBELL in relay_state lets
            // relay_strike tell the two apart.
            relay_ask_keys(r, {RELAY_KEY_STRIKE_TIME});
        }
        break;
    case RELAY_MODE_ALARM:
        if (!phone)
            break;
        // This mode works the other way round: state 14 switches the contact off, and state 1 or 4
        // switches it back on. RELAY_REGISTRATION_LOST makes each switch happen once per loss.
        if (r->relay_state == RELAY_IDLE && r->phone_state == 14) {
            RELAY_LOG(LOG_WARNING, -1, "RELAY one deactivating for loss of registration or network");
            r->relay_state = RELAY_REGISTRATION_LOST;
            relay_switch(r, RELAY_RESET);
        } else if (r->relay_state == RELAY_REGISTRATION_LOST && call_over) {
            r->relay_state = RELAY_IDLE;
            RELAY_LOG(LOG_WARNING, -1, "RELAY one activating for regain of registration or network");
            relay_switch(r, RELAY_SET);
        }
        break;
    case RELAY_MODE_RING:
    case RELAY_MODE_RING_FLASH:
        if (!relay_ring_conditions(r))
            break;
        if (from_idle && r->phone_state == 11) {
            RELAY_LOG(LOG_WARNING, -1, "RELAY one activating for inbound call starting transition");
            if (mode == RELAY_MODE_RING) {
                r->relay_state = RELAY_RINGING;
                relay_switch(r, RELAY_SET);
            } else {
                // Flashing starts with the contact off, so the first "on" comes from
                // relay_timer_expired after RELAY_FLASH_MS, and each expiry then starts the next
                // step.
                r->relay_state = RELAY_FLASH_OFF;
                relay_switch(r, RELAY_RESET);
                relay_timer(r, RELAY_FLASH_MS, RELAY_TIMER_TEST);
            }
        } else if (call_over && (mode == RELAY_MODE_RING ? r->relay_state == RELAY_RINGING
                                                         : (r->relay_state == RELAY_FLASH_ON ||
                                                            r->relay_state == RELAY_FLASH_OFF))) {
            // Going idle also ends the flashing: the timer still running finds no flash state when
            // it expires and starts no new one.
            r->relay_state = RELAY_IDLE;
            relay_switch(r, RELAY_RESET);
        }
        break;
    default:
        break;
    }
}

// The strike (or the doorbell pulse) with t half-seconds, on the value of the buzz key.
void relay_strike(relay_t *r, bool buzz)
{
    int t = r->strike_time;
    // The length byte of the buzz is capped at 10 while the pulse and the timer follow t in full.
    // A 4-second strike gives t = 8, b = 8 and a timer of 4000 ms; a 20-second one gives t = 40, b
    // = 10 and 20000 ms.
    unsigned char b = static_cast<unsigned char>(t < 10 ? t : 10);
    bool doorbell = r->relay_state == RELAY_DOORBELL;
    bool took_speaker = false;
    if (buzz) {
        relay_pic(r, RELAY_PRIORITY_AUDIO, {0xA9, 0x01});
        took_speaker = true;
        if (r->spk_mode == 0 || r->spk_mode == 3) {
            // The volume goes out before the buzz so that it applies to it. This replaces the
            // configured speaker volume, which the strike timer's expiry asks for and sends again.
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xA6, static_cast<unsigned char>(r->buzz_volume)});
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xC3, 0x03, b, 0x02, 'Z'});
        } else {
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xC3, 0x02, b, 0x02, 'Z'});
        }
    } else if (!doorbell) {
        if (r->spk_mode == 0) {
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xA9, 0x01});
            took_speaker = true;
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xC3, 0x03, 0x00, 0x02, 'E'});
        } else {
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xC3, 0x02, 0x00, 0x02, 'E'});
        }
    }
    // A doorbell pulse at the start of an outgoing call leaves the speaker to the phone.
    r->speaker_taken = took_speaker && !doorbell;
    // A timed pulse would end a hold, so a held relay gets none. The timer still runs, because its
    // expiry is what gives the speaker back.
    if (r->relay_state != RELAY_HELD_ON)
        relay_switch(r, RELAY_TIMED, t);
    relay_timer(r, 500LL * t, RELAY_TIMER_STRIKE);
}

// N is deduced from the array, so a pointer cannot be passed by mistake. strncpy writes no NUL
// when the value fills the field, hence the explicit last byte; longer text is cut to N - 1
// characters.
template <size_t N>
void relay_store_text(char (&field)[N], const char *value)
{
    std::strncpy(field, value, N - 1);
    field[N - 1] = '\0';
}

void relay_config_value(relay_t *r, const message_t *record)
{
    if (record->len < 1) {
        RELAY_LOG(LOG_ERR, EINVAL, "Dropping a configuration answer without its key");
        return;
    }
    uint8_t key = static_cast<uint8_t>(record->data[0]);
    const char *value = record->data + 1;  // data[len] is 0 after every receive
    size_t length = record->len - 1;
    // Switch settings arrive as a byte of value 1, not as the digit "1"; an empty value counts as
    // false. The other keys here are read as text.
    bool truth = length >= 1 && value[0] == 1;
    switch (key) {
    case RELAY_KEY_LOUD_RING:
        r->loud_ring = truth;
        break;
    case RELAY_KEY_AUTO_ANSWER:
        r->auto_answer = truth;
        break;
    case RELAY_KEY_SPK_VOLUME:
        // Asked for when a strike that took the speaker ends, to put back the volume the buzz may
        // have changed.
        relay_pic(r, RELAY_PRIORITY_AUDIO,
                  {0xA6, static_cast<unsigned char>(relay_number(value, 0, 255))});
        break;
    case RELAY_KEY_INFO_BUTTON_MODE: {
        notification_t n{};
        if (std::strcmp(value, "rex") == 0)
            n.type = NOTIFICATION_REX;
        else if (std::strcmp(value, "info") == 0)
            n.type = NOTIFICATION_INFO;
        else
            break;
        relay_send(r, 0, QUEUE_RELAY, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &n, sizeof n);
        if (n.type == NOTIFICATION_REX)
            relay_ask_keys(r, {RELAY_KEY_RELAY_MODE});
        break;
    }
    case RELAY_KEY_LED_MODE:
        relay_led_mode(r, value);
        break;
    case RELAY_KEY_SPK_MODE:
        relay_speaker_mode(r, value);
        break;
    case RELAY_KEY_RELAY_MODE:
        relay_mode(r, value);
        break;
    case RELAY_KEY_STRIKE_TIME:
        // Seconds to half-seconds, in the one byte of 0xA1 0x03 t that the timer and the
        // mirror follow too.
        r->strike_time = static_cast<int>(relay_number(value, 0, 255) * 2);
        // At least one half-second, so a pulse is never empty, and at most what fits one byte: "0"
        // becomes 1, "5" becomes 10, and "200" gives 400, which is held to 255 (127.5 seconds).
        r->strike_time = r->strike_time < 1 ? 1 : r->strike_time > 255 ? 255 : r->strike_time;
        relay_ask_keys(r, {RELAY_KEY_BUZZ_VOLUME});
        break;
    case RELAY_KEY_BUZZ_VOLUME: {
        long v = relay_number(value, 0, LONG_MAX);
        // Steps 0 to 10 become 0 to 60, so "7" gives 42 and "25" gives 60. Comparing before
        // multiplying keeps a huge setting from overflowing.
        r->buzz_volume = v <= 10 ? static_cast<int>(6 * v) : 60;
        relay_ask_keys(r, {RELAY_KEY_STRIKE_BUZZ});
        break;
    }
    case RELAY_KEY_STRIKE_BUZZ:
        relay_strike(r, truth);
        break;
    case RELAY_KEY_NR_ENABLED:
        // The network settings are read as a chain, each answer asking for the next key: interval,
        // MAC, address (only without a valid MAC), username, password, mirror index. When
        // disabled, the chain stops here and the values held are kept.
        r->network.enabled = truth;
        if (truth)
            relay_ask_keys(r, {RELAY_KEY_NR_INTERVAL});
        break;
    case RELAY_KEY_NR_INTERVAL:
        r->network.status_check_interval = static_cast<int>(std::strtol(value, nullptr, 10) & 0xFF);
        relay_ask_keys(r, {RELAY_KEY_NR_MAC});
        break;
    case RELAY_KEY_NR_MAC:
        // relay_mirror_action looks a controller up by MAC whenever one is stored, so a valid MAC
        // makes the address unnecessary and its question is skipped.
        if (string_validate_expression(RELAY_MAC_EXPRESSION, value) == 0) {
            relay_store_text(r->network.mac_addr, value);
            relay_ask_keys(r, {RELAY_KEY_NR_USERNAME});
            break;
        }
        // An empty MAC selects the controller by its address from now on; a value that is no
        // MAC keeps the last valid one.
        if (length == 0)
            r->network.mac_addr[0] = '\0';
        relay_ask_keys(r, {RELAY_KEY_NR_ADDRESS});
        break;
    case RELAY_KEY_NR_ADDRESS:
        // An address that does not parse keeps the last valid one, and the chain goes on.
        if (relay_dotted_address(value))
            relay_store_text(r->network.ip_addr, value);
        relay_ask_keys(r, {RELAY_KEY_NR_USERNAME});
        break;
    case RELAY_KEY_NR_USERNAME:
        // A name that is too long is refused rather than cut, since a shortened login would be a
        // different one. The chain stops, so password and mirror index keep their values too. One
        // byte of the field is needed for the NUL.
        if (length >= sizeof r->network.username) {
            RELAY_LOG(LOG_ERR, ENOMEM, "Network relay username too long");
            break;
        }
        relay_store_text(r->network.username, value);
        relay_ask_keys(r, {RELAY_KEY_NR_PASSWORD});
        break;
    case RELAY_KEY_NR_PASSWORD:
        if (length >= sizeof r->network.password) {
            RELAY_LOG(LOG_ERR, ENOMEM, "Network relay password too long");
            break;
        }
        relay_store_text(r->network.password, value);
        relay_ask_keys(r, {RELAY_KEY_NR_MIRROR_INDEX});
        break;
    case RELAY_KEY_NR_MIRROR_INDEX:
        if (length > 3) {
            RELAY_LOG(LOG_ERR, ENOMEM, "Invalid mirror index");
            break;
        }
        r->network.mirror_index = static_cast<int>(std::strtol(value, nullptr, 10) & 0xFF);
        break;
    default:
        break;
    }
}

// Shifts the phone state into previous_state and asks for the settings the reaction depends on;
// relay_mode does the rest when the last answer arrives. States not listed leave both fields
// alone, so 1, an unlisted state, then 12 still looks like a start from idle.
void relay_phone_event(relay_t *r, const message_t *record)
{
    if (record->len < 1) {
        RELAY_LOG(LOG_ERR, EINVAL, "Dropping a phone event without its state");
        return;
    }
    int value = static_cast<unsigned char>(record->data[0]);
    switch (value) {
    case 0:
        r->previous_state = r->phone_state;
        r->phone_state = 0;
        // State 0 is recorded without asking for settings, and clearing the trigger keeps a later
        // relay mode answer from acting as if for a phone event.
        r->trigger = RELAY_TRIGGER_NONE;
        break;
    case 1:
    case 4:
    case 11:
    case 12:
    case 14:
        r->previous_state = r->phone_state;
        r->phone_state = value;
        r->trigger = RELAY_TRIGGER_PHONE;
        // The relay mode comes last: its answer triggers the decision, which reads the speaker,
        // ring and auto-answer values asked for before it.
        relay_ask_keys(r, {RELAY_KEY_NR_ENABLED, RELAY_KEY_SPK_MODE, RELAY_KEY_LOUD_RING,
                           RELAY_KEY_AUTO_ANSWER, RELAY_KEY_RELAY_MODE});
        break;
    case RELAY_PHONE_CODE: {
        if (record->len < 2) {
            RELAY_LOG(LOG_ERR, EINVAL, "Dropping a relay code event without its code");
            return;
        }
        r->previous_state = r->phone_state;
        r->phone_state = value;
        r->phone_code = static_cast<unsigned char>(record->data[1]);
        // The range test relies on the strike, on and off codes being consecutive. Another code is
        // logged and asks nothing, though the phone state has already moved on.
        if (r->phone_code >= static_cast<int>(RELAY_CODE_STRIKE) &&
            r->phone_code <= static_cast<int>(RELAY_CODE_OFF)) {
            r->trigger = RELAY_TRIGGER_PHONE;
            // The LED and speaker modes are needed first because relay_code_tone picks its command
            // from them.
            relay_ask_keys(r, {RELAY_KEY_SPK_MODE, RELAY_KEY_LED_MODE, RELAY_KEY_RELAY_MODE});
        } else {
            RELAY_LOG(LOG_WARNING, -1, "Received unexpected touch tone: %d", r->phone_code);
        }
        break;
    }
    default:
        break;
    }
}

void relay_timer_expired(relay_t *r, const message_t *record)
{
    char *end = nullptr;
    long value = std::strtol(record->data, &end, 10);
    if (record->len == 0 || end == record->data)
        return;
    // No switch-off is sent for a strike or doorbell, since the pulse command carried its own
    // length. This expiry returns the speaker and frees the state for the next strike; a held
    // relay stays held.
    if (value == RELAY_TIMER_STRIKE) {
        if (r->speaker_taken) {
            r->speaker_taken = 0;
            relay_ask_keys(r, {RELAY_KEY_SPK_VOLUME});
            relay_pic(r, RELAY_PRIORITY_AUDIO, {0xA9, 0x04});
        }
        if (r->relay_state == RELAY_STRIKE || r->relay_state == RELAY_DOORBELL)
            r->relay_state = RELAY_IDLE;
        return;
    }
    if (value != RELAY_TIMER_TEST)
        return;
    // The self-test and the flashing share one timer value, so the state decides what the expiry
    // means. A flash step switches and starts the timer again, while a test switches back once and
    // goes idle. In other states a leftover timer does nothing.
    switch (r->relay_state) {
    case RELAY_FLASH_ON:
        relay_switch(r, RELAY_RESET);
        relay_timer(r, RELAY_FLASH_MS, RELAY_TIMER_TEST);
        r->relay_state = RELAY_FLASH_OFF;
        break;
    case RELAY_FLASH_OFF:
        relay_switch(r, RELAY_SET);
        relay_timer(r, RELAY_FLASH_MS, RELAY_TIMER_TEST);
        r->relay_state = RELAY_FLASH_ON;
        break;
    case RELAY_TEST_ON:
        relay_switch(r, RELAY_RESET);
        r->relay_state = RELAY_IDLE;
        break;
    case RELAY_TEST_OFF:
        relay_switch(r, RELAY_SET);
        r->relay_state = RELAY_IDLE;
        break;
    default:
        break;
    }
}

void relay_test_request(relay_t *r, const message_t *record)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    long seconds = std::strtol(record->data, &end, 10);
    if (record->len == 0 || end == record->data || *end != '\0' || errno != 0 || seconds < 0 ||
        seconds > INT_MAX / 1000) {
        RELAY_LOG(LOG_ERR, EINVAL, "Dropping a relay test without a time in seconds");
        return;
    }
    r->test_pending = 1;
    r->test_ms = static_cast<int>(seconds * 1000);
    // The test cannot start yet, because its direction depends on the relay mode; relay_mode picks
    // up test_pending when the answer arrives.
    relay_ask_keys(r, {RELAY_KEY_RELAY_MODE});
}

// A field of the discovery answer: the list is "count,name:MAC:address,...", passed on as it is.
bool relay_list_field_fits(const char *text)
{
    // A comma or colon inside a field would shift the fields after it for whoever splits the list,
    // so such an entry is left out as a whole.
    return text && !relay_has_control_character(text) && std::strpbrk(text, ",:") == nullptr;
}

} // namespace

void relay_init(relay_t *r, relay_send_fn send, void *send_ctx, relay_mirror_fn mirror,
                void *mirror_ctx, relay_discover_fn discover)
{
    *r = relay_t{};
    r->send = send;
    r->send_ctx = send_ctx;
    r->mirror = mirror;
    r->mirror_ctx = mirror_ctx;
    r->discover = discover;
    // Keeps strike_time within its range of 1 to 255 before the first configuration answer; the
    // other fields start cleared.
    r->strike_time = 1;
}

void relay_start(relay_t *r)
{
    relay_send(r, RELAY_PRIORITY_READY, QUEUE_RELAY, QUEUE_DAEMON, MSG_THREAD_READY, "relay", 5);
    relay_pic(r, RELAY_PRIORITY_READY, {'S'});
}

// Builds the answer as a count followed by one ",name:MAC:address" per controller, or just "0"
// when none is found or no discover function is set. Entries are added whole, so a full answer
// lists fewer controllers rather than a broken one.
int relay_discover_request_handler(relay_t *r, unsigned priority, uint32_t requester)
{
    network_relay_t *list = r->discover ? r->discover(RELAY_DISCOVERY_MS, nullptr) : nullptr;
    std::string entries;
    int count = 0;
    for (network_relay_t *n = list; n; n = n->next) {
        if (!relay_list_field_fits(n->name) || !relay_list_field_fits(n->mac_addr) ||
            !relay_list_field_fits(n->ip_addr)) {
            RELAY_LOG(LOG_ERR, EINVAL, "Leaving out a network relay whose name or address cannot be listed");
            continue;
        }
        std::string entry = std::string(",") + n->name + ":" + n->mac_addr + ":" + n->ip_addr;
        // The size is computed with the count this entry would bring, because going from 9 to 10
        // makes the leading number one digit longer.
        if (std::to_string(count + 1).size() + entries.size() + entry.size() >
            RELAY_DISCOVER_ANSWER_MAX)
            break;
        entries += entry;
        count++;
    }
    // The entries were copied into the string, so the list can be released before the send.
    if (list)
        network_relays_destroy(list);
    std::string text = std::to_string(count) + entries;
    int error = r->send(r->send_ctx, priority, QUEUE_RELAY, requester, MSG_RELAY_DISCOVER,
                        text.data(), static_cast<uint32_t>(text.size()));
    if (error != 0)
        RELAY_LOG(LOG_ERR, error, "Failed to send discovery response");
    return error;
}

void relay_handle(relay_t *r, const message_t *record)
{
    // The sending queue selects the handler before the id is looked at, so the same id from
    // another thread is ignored. Phone records are told apart by their first data byte, not by id.
    switch (record->src) {
    case QUEUE_DIAGNOSTICS:
        if (record->id == MSG_RELAY_TEST)
            relay_test_request(r, record);
        break;
    case QUEUE_CONSOLE:
    case QUEUE_SOAP:
        if (record->id == MSG_UPDATE_SETTINGS) {
            // With no trigger, the relay mode answer cannot replay the last phone event or button
            // press. The reply below goes out at once and does not wait for the new values.
            r->trigger = RELAY_TRIGGER_NONE;
            relay_ask_keys(r, {RELAY_KEY_NR_ENABLED, RELAY_KEY_RELAY_MODE});
            relay_send(r, RELAY_PRIORITY_ANSWER, QUEUE_RELAY, record->src, MSG_UPDATE_SETTINGS,
                       nullptr, 0);
        } else if (record->id == MSG_RELAY_DISCOVER) {
            relay_discover_request_handler(r, RELAY_PRIORITY_ANSWER, record->src);
        }
        break;
    case QUEUE_PIC:
        if (record->id == MSG_INFO_BUTTON_RELEASED) {
            // Set before the question, because relay_mode reads the trigger two answers later to
            // know that a button press is behind it.
            r->trigger = RELAY_TRIGGER_INFO_BUTTON;
            relay_ask_keys(r, {RELAY_KEY_INFO_BUTTON_MODE});
        }
        break;
    case QUEUE_PHONE:
        relay_phone_event(r, record);
        break;
    case QUEUE_CONFIG:
        if (record->id == MSG_CONFIG_VALUE)
            relay_config_value(r, record);
        break;
    case QUEUE_TIMER:
        if (record->id == MSG_TIMER)
            relay_timer_expired(r, record);
        break;
    default:
        break;
    }
}

network_relay_login_t relay_factory_login()
{
    // A negative index means the key was not found and leaves that pointer null. The pointers
    // refer to the defaults in conf_data, not to copies, so the caller must not free them.
    int user = get_conf_index_by_group_and_key("network_relay", "username");
    int password = get_conf_index_by_group_and_key("network_relay", "password");
    network_relay_login_t login{nullptr, nullptr};
    if (user >= 0)
        login.username = conf_data[user].default_value;
    if (password >= 0)
        login.password = conf_data[password].default_value;
    return login;
}

int relay_mirror_action(const relay_network_io_t *io, const network_relay_config_t *config,
                        network_relay_commands_t command, int half_seconds)
{
    if (!config)
        return RELAY_LOG(LOG_ERR, EINVAL, "Invalid configuration pointer");
    if (!config->enabled)
        return RELAY_NOT_ENABLED;
    int error = 0;
    // target points into list, so one destroy at the end releases both, and target must not be
    // used after it.
    network_relay_t *list = nullptr;
    network_relay_t *target = nullptr;
    if (config->mac_addr[0] != '\0') {
        list = io->discover(RELAY_DISCOVERY_MS, config->mac_addr);
        target = list;
        if (!list)
            error = RELAY_LOG(LOG_ERR, EINVAL, "No network relays found");
    } else {
        list = io->discover(RELAY_DISCOVERY_MS, nullptr);
        if (!list)
            error = RELAY_LOG(LOG_ERR, EINVAL, "No network relays found");
        for (network_relay_t *n = list; n && !target; n = n->next)
            if (n->ip_addr && std::strncmp(n->ip_addr, config->ip_addr, 16) == 0)
                target = n;
        if (error == 0 && !target)
            error = RELAY_LOG(LOG_ERR, 119, "Could not find network relay, unable to send command");
    }
    if (error == 0) {
        // The configured login replaces the one in the discovered entry. The entry owns these
        // strings and they are released with free, so the new ones must come from strdup and not
        // point into config.
        std::free(target->username);
        std::free(target->password);
        target->username = strdup(config->username);
        target->password = strdup(config->password);
        network_relay_command_args_t args{command, config->mirror_index, 0};
        if (command == RELAY_TIMED)
            args.duration_s = half_seconds < 2 ? 1 : half_seconds / 2;
        network_relay_login_t factory = relay_factory_login();
        int result = io->command(target, args, &factory);
        if (result != 0)
            error = RELAY_LOG(LOG_ERR, EINVAL, "Network relay command failed with error %d", result);
    }
    if (list)
        network_relays_destroy(list);
    return error;
}

int network_relay_conditional_action(const network_relay_config_t *config,
                                     network_relay_commands_t command, int half_seconds)
{
    // The real discovery and command functions are bound here, so relay_mirror_action can run with
    // other ones and needs no network of its own.
    static const relay_network_io_t library = {network_relay_discovery, network_relay_command};
    return relay_mirror_action(&library, config, command, half_seconds);
}

namespace {

int relay_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                      const void *data, uint32_t len)
{
    // Each record goes into the one queue behind ctx, the router's, and dst inside the record
    // tells where it is meant to end up.
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

int relay_mirror_library(void *, const network_relay_config_t *config,
                         network_relay_commands_t command, int half_seconds)
{
    return network_relay_conditional_action(config, command, half_seconds);
}

} // namespace

void *relay(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_RELAY];
    mqd_t router = queues[QUEUE_DAEMON];
    relay_t r;
    // r and router live on this thread's stack, and r keeps a pointer to router; both last as long
    // as the loop, which does not end. No other thread is given r, so its fields need no lock.
    relay_init(&r, relay_send_router, &router, relay_mirror_library, nullptr,
               network_relay_discovery);
    relay_start(&r);
    for (;;) {
        message_t record;
        int error = message_receive(own, &record);
        if (error != 0) {
            // An interrupted receive is normal and is retried without a log line or a pause.
            if (error != EINTR) {
                RELAY_LOG(LOG_WARNING, -1, "relay failed to receive message");
                usleep(100000);  // a queue that keeps failing must not fill the log
            }
            continue;
        }
        relay_handle(&r, &record);
    }
    return nullptr;
}
