// The LED thread's pattern player, without queues or files: records go to led_apply, steps to
// led_step, and every brightness write is recorded.
#include "led.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each write as "G1" (green lit), "G0", "O1", "O0", joined by blanks.
void record_write(void *ctx, led_colour_t led, bool lit)
{
    std::string &out = *static_cast<std::string *>(ctx);
    if (!out.empty())
        out += ' ';
    out += led == LED_GREEN ? 'G' : 'O';
    out += lit ? '1' : '0';
}

message_t led_record(uint32_t id, uint8_t flags, uint8_t green, uint8_t orange, uint32_t len = 3)
{
    message_t r{};
    r.src = QUEUE_PHONE;
    r.dst = QUEUE_LED;
    r.id = id;
    r.len = len;
    r.data[0] = static_cast<char>(flags);
    r.data[1] = static_cast<char>(green);
    r.data[2] = static_cast<char>(orange);
    return r;
}

std::string play(led_state_t *s, int steps)
{
    std::string out;
    s->ctx = &out;
    for (int i = 0; i < steps; i++)
        led_step(s);
    s->ctx = nullptr;
    return out;
}

TEST(Led, AtStartTheLedsAlternateAndOnlyChangesAreWritten)
{
    led_state_t s;
    led_init(&s, record_write, nullptr);
    // Both taken as lit: step 1 (green's bit) only darkens orange.
    EXPECT_EQ(play(&s, 1), "O0");
    EXPECT_EQ(play(&s, 1), "O1 G0");
    EXPECT_EQ(play(&s, 6), "G1 O0 O1 G0 G1 O0 O1 G0 G1 O0 O1 G0");
    // The mask starts again at bit 7 after bit 0.
    EXPECT_EQ(play(&s, 1), "G1 O0");
}

TEST(Led, RecordsReplaceThePatternsTheirFlagsName)
{
    struct Case {
        const char *name;
        message_t record;
        bool taken;
        uint8_t green, orange;
    } cases[] = {
        {"flags 1: green only", led_record(MSG_LED, 1, 0x0F, 0x33), true, 0x0F, LED_ORANGE_START},
        {"flags 2: orange only", led_record(MSG_LED, 2, 0x0F, 0x33), true, LED_GREEN_START, 0x33},
        {"flags 3: both", led_record(MSG_LED, 3, 0x0F, 0x33), true, 0x0F, 0x33},
        {"flags 0: nothing", led_record(MSG_LED, 0, 0x0F, 0x33), true, LED_GREEN_START,
         LED_ORANGE_START},
        {"other bits carry nothing", led_record(MSG_LED, 0xFC, 0x0F, 0x33), true, LED_GREEN_START,
         LED_ORANGE_START},
        {"another id", led_record(MSG_TIMER, 3, 0x0F, 0x33), false, LED_GREEN_START,
         LED_ORANGE_START},
        {"too short", led_record(MSG_LED, 3, 0x0F, 0x33, 2), false, LED_GREEN_START,
         LED_ORANGE_START},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        led_state_t s;
        led_init(&s, record_write, nullptr);
        EXPECT_EQ(led_apply(&s, &c.record), c.taken);
        EXPECT_EQ(s.green, c.green);
        EXPECT_EQ(s.orange, c.orange);
    }
}

TEST(Led, PatternsOverOneCycle)
{
    struct Case {
        const char *name;
        uint8_t green, orange;
        const char *writes;  // from the start state (both lit), 8 steps
    } cases[] = {
        {"green wins over orange", 0xFF, 0xFF, "O0"},
        {"both off", 0x00, 0x00, "G0 O0"},
        {"orange steady", 0x00, 0xFF, "G0"},
        {"one second off, one on", 0x0F, 0x00, "G0 O0 G1"},
        {"orange where green is dark", 0xF0, 0x0F, "O0 O1 G0"},
        {"opposite phase", 0x55, 0xAA, "G0 G1 O0 O1 G0 G1 O0 O1 G0 G1 O0 O1 G0 G1 O0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        led_state_t s;
        led_init(&s, record_write, nullptr);
        message_t r = led_record(MSG_LED, 3, c.green, c.orange);
        ASSERT_TRUE(led_apply(&s, &r));
        EXPECT_EQ(play(&s, 8), c.writes);
    }
}

TEST(Led, ASkippedStepMovesTheMaskWithoutWriting)
{
    led_state_t s;
    led_init(&s, record_write, nullptr);
    message_t r = led_record(MSG_LED, 3, 0x80, 0x40);
    ASSERT_TRUE(led_apply(&s, &r));
    // Bit 7 is skipped, so the first step played is bit 6: orange stays lit, green goes dark.
    led_skip(&s);
    EXPECT_EQ(play(&s, 1), "G0");
    // Skips run over the end of the cycle like steps.
    for (int i = 0; i < 6; i++)
        led_skip(&s);
    EXPECT_EQ(play(&s, 1), "G1 O0");
}

} // namespace
