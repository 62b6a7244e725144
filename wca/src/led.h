// LED thread (thread 10, reads queue 13): plays the green and orange status LEDs through their
// brightness files /sys/class/leds/{green,orange}/brightness, each LED following an 8-step
// pattern that other threads set with MSG_LED records.
// Wire: MSG_LED data is led_command_t (3 bytes); a brightness file gets "255" (lit) or "0".
#pragma once

#include <cstdint>

#include "message.h"

enum : uint32_t {
    LED_FLAG_GREEN = 0x01,   // replace the green pattern
    LED_FLAG_ORANGE = 0x02,  // replace the orange pattern
    LED_STEP_MS = 250,       // one pattern bit; a cycle of 8 bits lasts 2 s
    LED_GREEN_START = 0xAA,  // the two LEDs alternate until a record arrives
    LED_ORANGE_START = 0x55,
};

// Data of MSG_LED.
struct led_command_t {
    uint8_t flags;
    uint8_t green;
    uint8_t orange;
};
static_assert(sizeof(led_command_t) == 3, "led_command_t layout");

enum led_colour_t : unsigned { LED_GREEN = 0, LED_ORANGE = 1 };

// Writes the brightness of one LED: lit or dark. Failures are ignored by the caller.
typedef void (*led_write_fn)(void *ctx, led_colour_t led, bool lit);

struct led_state_t {
    uint8_t green;        // pattern, played from bit 7 down to bit 0
    uint8_t orange;
    uint8_t mask;         // bit of the current step; 0 when a new cycle starts
    bool green_lit;       // what the LED shows now (both taken as lit at start, so the first
    bool orange_lit;      // step writes what is needed)
    led_write_fn write;
    void *ctx;
};

// The state at start, writing through write/ctx.
void led_init(led_state_t *s, led_write_fn write, void *ctx);

// Takes one record: a MSG_LED of at least 3 bytes replaces the patterns its flags name and
// returns true; any other record changes nothing and returns false.
bool led_apply(led_state_t *s, const message_t *record);

// Plays the step of the current mask (starting a new cycle first when the mask has run out):
// green lit when its pattern has the bit, else orange when its pattern has it, else both dark;
// a file is written only when its LED changes. Then moves the mask to the next lower bit.
void led_step(led_state_t *s);

// Moves the mask on without playing a step (a record other than MSG_LED, or a failed receive).
void led_skip(led_state_t *s);

// Thread entry; takes the daemon's table of queue descriptors. Never ends.
void *led(void *queue_table);
