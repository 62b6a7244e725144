// Door relay thread (thread 6, reads queue 9): drives the door station's relay contact
// (relay_one) through the controller board link (0xA1 commands to queue 2) by the relay mode of
// relay_one.relay_mode, and mirrors every switch onto one networked relay controller found by
// discovery (wca/libs/lib-nr9c). It learns the phone's state only from MSG_PHONE_EVENT, reads
// its settings key by key from the configuration thread, answers the SOAP bridge's
// MSG_RELAY_DISCOVER with the controllers present, runs the self-tests' relay test and sends the
// exit-request and info notifications of the info button.
//
// The handling is a function from (relay state, record) to records sent through an injected
// send function; the mirror and the discovery are injected too, so that unit tests run every
// mode without queues or a network. The thread entry wires them to the router and the library,
// and blocks for each mirror (discovery for 500 ms and up to five HTTP exchanges).
#pragma once

#include "message.h"
#include "network_relay.h"

#include <cstdint>

// Relay modes, the first character of relay_one.relay_mode.
enum : char {
    RELAY_MODE_DISABLED = '0',
    RELAY_MODE_DOOR_STRIKE = '1',
    RELAY_MODE_OUTBOUND_CALL = '2',
    RELAY_MODE_INBOUND_OUTBOUND_CALL = '3',
    RELAY_MODE_DOORBELL = '4',
    RELAY_MODE_ALARM = '5',
    RELAY_MODE_RING = '6',
    RELAY_MODE_RING_FLASH = '7',
};

// What the relay is doing.
enum relay_state_t : int {
    RELAY_IDLE = 0,
    RELAY_HELD_ON = 1,          // by the on code
    RELAY_STRIKE = 2,           // door strike running
    RELAY_OUTBOUND = 3,         // on for an outgoing call
    RELAY_INBOUND = 4,          // on for an incoming call
    RELAY_DOORBELL = 5,         // doorbell pulse running
    RELAY_REGISTRATION_LOST = 6,
    RELAY_RINGING = 7,
    RELAY_FLASH_ON = 8,
    RELAY_FLASH_OFF = 9,
    RELAY_TEST_ON = 10,
    RELAY_TEST_OFF = 11,
};

// What the last event was.
enum relay_trigger_t : int {
    RELAY_TRIGGER_NONE = 0,
    RELAY_TRIGGER_INFO_BUTTON = 1,
    RELAY_TRIGGER_PHONE = 2,
};

enum : uint8_t {
    RELAY_KEY_LOUD_RING = 7,
    RELAY_KEY_AUTO_ANSWER = 8,
    RELAY_KEY_SPK_VOLUME = 12,
    RELAY_KEY_INFO_BUTTON_MODE = 14,
    RELAY_KEY_LED_MODE = 18,
    RELAY_KEY_SPK_MODE = 19,
    RELAY_KEY_RELAY_MODE = 43,
    RELAY_KEY_STRIKE_BUZZ = 44,
    RELAY_KEY_STRIKE_TIME = 46,
    RELAY_KEY_BUZZ_VOLUME = 48,
    RELAY_KEY_NR_ENABLED = 50,
    RELAY_KEY_NR_INTERVAL = 51,
    RELAY_KEY_NR_MAC = 52,
    RELAY_KEY_NR_ADDRESS = 53,
    RELAY_KEY_NR_USERNAME = 54,
    RELAY_KEY_NR_PASSWORD = 55,
    RELAY_KEY_NR_MIRROR_INDEX = 56,
};

enum : uint32_t {
    RELAY_PHONE_CODE = 15,           // phone event of a relay code; its second byte is the code
    RELAY_CODE_STRIKE = 1,
    RELAY_CODE_ON = 2,
    RELAY_CODE_OFF = 3,
    RELAY_TIMER_TEST = 0,            // the relay test and the flash steps
    RELAY_TIMER_STRIKE = 1,          // the end of a strike or a doorbell pulse
    RELAY_FLASH_MS = 500,
    RELAY_DISCOVERY_MS = 500,
    RELAY_DISCOVER_ANSWER_MAX = 240, // what one record carries
    RELAY_PRIORITY_READY = 13,
    RELAY_PRIORITY_CONFIG = 12,
    RELAY_PRIORITY_RELAY = 5,        // 0xA1 and 0xA0
    RELAY_PRIORITY_AUDIO = 10,       // 0xA9, 0xA6 and the tones
    RELAY_PRIORITY_TIMER = 5,
    RELAY_PRIORITY_ANSWER = 13,
    RELAY_NOT_ENABLED = 67,          // the mirror's result while no networked relay is enabled
};

// The networked relay settings (keys 50 to 56); each text holds at most one character less than
// its size.
struct network_relay_config_t {
    int enabled;
    int status_check_interval;  // read, not used
    char mac_addr[18];
    char ip_addr[16];
    char username[64];
    char password[64];
    int mirror_index;
};

// Sends one record through the router; 0 or an errno value.
typedef int (*relay_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                             uint32_t id, const void *data, uint32_t len);
// One mirrored switch (network_relay_conditional_action in the thread); t in half-seconds for
// RELAY_TIMED. The result is logged by the mirror and not acted on.
typedef int (*relay_mirror_fn)(void *ctx, const network_relay_config_t *config,
                               network_relay_commands_t command, int half_seconds);
// Discovery as network_relay_discovery: the list belongs to the caller.
typedef network_relay_t *(*relay_discover_fn)(int timeout_ms, const char *mac_filter);

struct relay_t {
    relay_send_fn send;
    void *send_ctx;
    relay_mirror_fn mirror;
    void *mirror_ctx;
    relay_discover_fn discover;

    int relay_state;            // relay_state_t
    int trigger;                // relay_trigger_t
    int phone_state;            // the last phone event among 0, 1, 4, 11, 12, 14, 15
    int previous_state;
    int phone_code;             // of the last relay code event
    int loud_ring;
    int auto_answer;
    int spk_mode;               // 0 "on", 2 "silent_monitor", 3 "off_until_answered"
    int led_mode;               // 0 "off", 1 "entry_phone", 2 "emergency_phone", 3 "emergency_outbound_only"
    int strike_time;            // half-seconds, 1..255
    int buzz_volume;
    int speaker_taken;          // the running strike sent 0xA9 0x01: its end gives the speaker back
    network_relay_config_t network;
    int test_pending;
    int test_ms;
};

// A state at start, sending through send/send_ctx and mirroring through mirror/mirror_ctx;
// discover may be null (the discovery answer then lists none).
void relay_init(relay_t *r, relay_send_fn send, void *send_ctx, relay_mirror_fn mirror,
                void *mirror_ctx, relay_discover_fn discover);

// Sends the ready message and the controller's "S".
void relay_start(relay_t *r);

// Serves one record by its sender (the self-tests, the console or the bridge, the controller
// link, the phone, the configuration thread, the timer service); others are ignored.
void relay_handle(relay_t *r, const message_t *record);

// Answers MSG_RELAY_DISCOVER: "count,name:MAC:address,..." (or "0") to the requester; 0 or the
// send's error.
int relay_discover_request_handler(relay_t *r, unsigned priority, uint32_t requester);

// The library calls a mirror makes; the thread uses the library itself.
struct relay_network_io_t {
    relay_discover_fn discover;
    int (*command)(network_relay_t *relay, network_relay_command_args_t args,
                   const network_relay_login_t *factory_login);
};

// The factory login of the controllers: the key table's defaults of network_relay.username and
// network_relay.password.
network_relay_login_t relay_factory_login();

// One mirrored switch through io: 67 without logging while disabled; 22 without a configuration
// or when no controller answered, 119 when none has the configured address, 22 when the command
// failed; 0 when it was switched.
int relay_mirror_action(const relay_network_io_t *io, const network_relay_config_t *config,
                        network_relay_commands_t command, int half_seconds);

// relay_mirror_action with the library's discovery and command.
int network_relay_conditional_action(const network_relay_config_t *config,
                                     network_relay_commands_t command, int half_seconds);

// Thread entry; takes the daemon's table of queue descriptors. Never ends.
void *relay(void *queue_table);
