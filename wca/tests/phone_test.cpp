// The phone's handler driven without queues (phone_rig.h): registration and its alarm, the
// answer decision, the access code, the time limits, secure mode, the endings, and the small
// parsers and volume functions.
#include "phone_rig.h"
#include "volume_compensation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace {

using Lines = std::vector<std::string>;

constexpr const char *ALARM = "pic c3 01 00 03 45";     // tone 01 00 03 E by rule 3
constexpr const char *REGISTER_TONE = "pic c3 01 00 01 45";

// An incoming call up to the answering state (or wherever its settings lead).
void ring(PhoneRig &rig, const std::string &line = "NC[INCOMING] 1001")
{
    rig.deliver(MSG_CALL_INCOMING, line);
    rig.fire(16);
}

// An answered call from the accept to the access-code decision.
void connect(PhoneRig &rig)
{
    rig.fire(1);
    rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
    rig.fire(7);
}

TEST(PhoneStart, BannerReadyPeriodicTimerAndStateReports)
{
    PhoneRig rig;
    phone_start(&rig.p);
    EXPECT_EQ((Lines{"pic a0 80", "ready phone", "timer 6 30000"}), rig.since());
    EXPECT_EQ(PHONE_STATE_NOT_REGISTERED, rig.p.state);
    // Every record in the not-registered state reports it again; a reply is dropped unread.
    size_t m = rig.mark();
    rig.deliver(MSG_REPLY, "NA[offline]");
    rig.fire(6);
    rig.deliver(MSG_CALL_BUTTON_RELEASED, "o");
    EXPECT_EQ((Lines{"relay 0e", "relay 0e"}), rig.only(m, {"relay"}));
    EXPECT_TRUE(rig.has("cc SR", m));
    // Registration: tone, LEDs, the led mode read again, then idle and its settings chain.
    m = rig.mark();
    rig.deliver(MSG_REGISTERED, "NR[REGISTERED]");
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
    // The answer of key 18 still finds state 14 and reports it; the record posted to itself
    // enters idle, which reads the settings once more.
    EXPECT_EQ((Lines{"relay 0e", REGISTER_TONE, "led 03 ff 00", "relay 0e", "self 75", "relay 01",
                     "timer 11 1", "timer 18 1", "timer 12 1", "timer 14 1",
                     "timer 17 1", "timer 10 1", "self 75"}),
              rig.only(m, {"relay", "pic c3", "led", "self", "timer"}));
    // The idle chain: 18, 19, 5, 45, 49, 47, 21 and 70 asked in this order (20 and 4 follow
    // their answers).
    Lines keys = rig.only(m, {"key"});
    ASSERT_GE(keys.size(), 9u);
    EXPECT_EQ((Lines{"key 18", "key 19", "key 5", "key 45", "key 49", "key 47", "key 21", "key 70"}),
              Lines(keys.begin() + 1, keys.begin() + 9));
    EXPECT_EQ(2, std::count(keys.begin(), keys.end(), "key 20"));
    EXPECT_EQ(2, std::count(keys.begin(), keys.end(), "key 4"));
    EXPECT_EQ(1, rig.p.settings.led_mode);
}

// The registration sequence: the first not-registered report is silent; the second sends the
// mail once and sounds the alarm; later ones only the tone. Mute and the 5-s hold silence the
// tone, the mail still comes.
TEST(PhoneRegistration, AlarmToneAndRegistrationLostMail)
{
    struct Step {
        const char *what;
        bool alarm, mail;
    };
    const struct {
        const char *name;
        const char *mute;
        bool hold;        // a 5-s button hold before the second report
        Step steps[3];
    } cases[] = {
        {"plain", "false", false, {{"first", false, false}, {"second", true, true}, {"third", true, false}}},
        {"muted", "true", false, {{"first", false, false}, {"second", false, true}, {"third", false, false}}},
        {"held", "false", true, {{"first", false, false}, {"second", false, true}, {"third", false, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(16, c.mute);
        rig.start_registered();
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(c.steps[i].what);
            if (i == 1 && c.hold) {
                size_t m = rig.mark();
                rig.deliver(MSG_CALL_BUTTON_PRESSED, "o", QUEUE_PIC);
                EXPECT_EQ((Lines{"timer 3 5000", REGISTER_TONE}), rig.only(m, {"timer", "pic c3"}));
                rig.fire(3);
                EXPECT_TRUE(rig.has("pic c3 01 00 02 45", m));
                rig.deliver(MSG_CALL_BUTTON_RELEASED, "o", QUEUE_PIC);
            }
            size_t m = rig.mark();
            rig.deliver(MSG_NOT_REGISTERED, "NR[NOT_REGISTERED CODE:0]");
            EXPECT_EQ(PHONE_STATE_NOT_REGISTERED, rig.p.state);
            EXPECT_EQ(c.steps[i].alarm, rig.has(ALARM, m));
            EXPECT_EQ(c.steps[i].mail, rig.has("notify 16  9", m));
            if (i == 0) {
                // Idle sends the indicator with every record, then the not-registered ones.
                EXPECT_EQ((Lines{"pic a0 40", "pic a0 80", "led 01 f0 00"}),
                          rig.only(m, {"pic a0", "led"}));
            }
        }
        // Registration returns: the tone, idle, and the mail may go out again later.
        rig.deliver(MSG_REGISTERED, "NR[REGISTERED]");
        EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
        size_t m = rig.mark();
        rig.deliver(MSG_NOT_REGISTERED, "x");
        rig.deliver(MSG_NOT_REGISTERED, "x");
        EXPECT_TRUE(rig.has("notify 16  9", m));
    }
}

// The answer decision by auto answer, loud ring and speaker mode.
TEST(PhoneIncoming, AnswerDecision)
{
    const struct {
        const char *name;
        const char *auto_answer, *loud_ring, *spk_mode;
        uint32_t state;     // after the settings chain
        Lines commands;     // controller (no indicator) and call-control lines of the chain
        bool secure_asked;  // key 9 read
    } cases[] = {
        {"auto answer", "true", "false", "on", PHONE_STATE_ANSWERING,
         {"pic a5 05", "cc AD=57", "pic a6 10", "pic c1 01", "stream 9"}, true},
        {"loud ring", "true", "true", "on", PHONE_STATE_LOUD_RING,
         {"pic a5 05", "cc AD=57", "pic a6 10", "pic c1 01", "pic a6 10", "pic a3 01 00 00 4c"}, false},
        {"silent monitor", "false", "true", "silent_monitor", PHONE_STATE_ANSWERING,
         {"pic a5 05", "cc AD=57", "pic a6 10", "pic c1 01"}, false},
        {"nothing configured", "false", "false", "on", PHONE_STATE_ENDING,
         {"pic a5 05", "cc AD=57", "pic a6 10", "pic c1 01", "cc CR"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(8, c.auto_answer);
        rig.set(7, c.loud_ring);
        rig.set(19, c.spk_mode);
        rig.start_registered();
        size_t m = rig.mark();
        rig.deliver(MSG_CALL_INCOMING, "NC[INCOMING] 1001");
        EXPECT_TRUE(rig.is_armed(16));
        rig.fire(16);
        EXPECT_EQ(c.state, rig.p.state);
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_TRUE(rig.has("notify 14 1001 5", m));
        EXPECT_TRUE(rig.has("page", m));
        EXPECT_EQ(c.secure_asked, rig.has("key 9", m));
        if (c.state != PHONE_STATE_LOUD_RING) {
            EXPECT_EQ(10000, rig.armed_ms(14)) << "every answer decision is bounded";
        }
        EXPECT_EQ(180000, rig.armed_ms(18));
        if (c.state == PHONE_STATE_ENDING) {
            EXPECT_EQ(1000, rig.armed_ms(8));
            rig.fire(8);
            rig.deliver(MSG_REGISTERED, "x");
            EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
            continue;
        }
        if (c.state == PHONE_STATE_LOUD_RING) {
            m = rig.mark();
            rig.deliver(MSG_INFO_BUTTON_PRESSED, "o", QUEUE_PIC);
            EXPECT_EQ(PHONE_STATE_ANSWERING, rig.p.state);
            EXPECT_EQ(1000, rig.armed_ms(1));
            EXPECT_TRUE(rig.has("pic a4", m));
            EXPECT_TRUE(rig.has("timer 14 10000", m)) << "the loud-ring answer is bounded too";
            EXPECT_FALSE(rig.has("key 9", m));
        }
        m = rig.mark();
        rig.fire(1);
        Lines accept = c.spk_mode == std::string("silent_monitor")
                           ? Lines{"pic a9 02", "pic a9 04", "cc CA"}
                           : Lines{"pic a9 04", "cc CA"};
        EXPECT_EQ(accept, rig.commands(m));
        EXPECT_EQ(2000, rig.armed_ms(1)) << "the accept repeats until connected";
        // No connection within 10 s: rejected, idle.
        m = rig.mark();
        rig.fire(14);
        EXPECT_EQ((Lines{"cc CR"}), rig.commands(m));
        rig.deliver(MSG_REGISTERED, "x");
        EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
    }
}

// Ending rows of the incoming states.
TEST(PhoneIncoming, EndingsBeforeTheCallIsUp)
{
    const struct {
        const char *name;
        const char *loud_ring;
        uint32_t id;
        int timer;         // fired instead of delivering id
        Lines commands;
        uint32_t state;
        unsigned slept;
    } cases[] = {
        {"loud ring timed out", "true", 0, 18, {"pic a4", "cc CR"}, PHONE_STATE_IDLE, 0},
        {"hang-up during loud ring", "true", MSG_CALL_DISCONNECTED, -1,
         {"pic a4", "cc CE", "pic c3 02 00 01 45"}, PHONE_STATE_IDLE, 0},
        {"hang-up during answer", "false", MSG_CALL_DISCONNECTED, -1, {}, PHONE_STATE_IDLE, 4000},
        {"button during answer", "false", MSG_CALL_BUTTON_PRESSED, -1, {"cc CR"}, PHONE_STATE_ENDING, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(7, c.loud_ring);
        rig.start_registered();
        ring(rig);
        size_t m = rig.mark();
        if (c.timer >= 0)
            rig.fire(c.timer);
        else
            rig.deliver(c.id, "x");
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_EQ(c.state, rig.p.state);
        EXPECT_EQ(c.slept, rig.slept_ms);
    }
    // A hang-up while the settings are read: "CR", idle.
    PhoneRig rig;
    rig.start_registered();
    rig.answer_keys = false;
    ring(rig);
    size_t m = rig.mark();
    rig.deliver(MSG_CALL_DISCONNECTED, "NC[NOT_CONNECTED]");
    EXPECT_EQ((Lines{"cc CR"}), rig.commands(m));
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
}

// A page active or starting rejects the call wherever its answer finds the phone: the setup,
// the loud ring, or the answer when the key chain overtook the answer.
TEST(PhoneIncoming, PageInProgressRejects)
{
    const struct {
        const char *loud_ring;
        char status;
        uint32_t state_before;
        Lines commands;
    } cases[] = {
        {"false", 0, PHONE_STATE_ANSWERING, {"cc CR"}},
        {"false", 1, PHONE_STATE_ANSWERING, {"cc CR"}},
        {"true", 0, PHONE_STATE_LOUD_RING, {"pic a4", "cc CR"}},
        {"false", 2, PHONE_STATE_ANSWERING, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state_before << " status " << int(c.status));
        PhoneRig rig;
        rig.set(7, c.loud_ring);
        rig.start_registered();
        ring(rig);
        ASSERT_EQ(c.state_before, rig.p.state);
        size_t m = rig.mark();
        rig.deliver(MSG_PAGE_STATUS, std::string(1, c.status), QUEUE_MULTICAST);
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_EQ(c.commands.empty() ? c.state_before : PHONE_STATE_IDLE, rig.p.state);
    }
    // In the setup state itself, before any setting came back.
    PhoneRig rig;
    rig.start_registered();
    rig.answer_keys = false;
    ring(rig);
    ASSERT_EQ(PHONE_STATE_INCOMING_SETUP, rig.p.state);
    size_t m = rig.mark();
    rig.deliver(MSG_PAGE_STATUS, std::string(1, '\0'), QUEUE_MULTICAST);
    EXPECT_EQ((Lines{"cc CR"}), rig.commands(m));
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
    rig.deliver(MSG_PAGE_STATUS, "", QUEUE_MULTICAST);  // empty answer in idle: nothing
}

// The access-code decision once connected, with and without a code and in both speaker modes.
TEST(PhoneIncoming, AccessCodeDecision)
{
    const struct {
        const char *code;
        const char *secure;
        Lines commands;  // from the connection's pause on
        uint32_t state;
        bool granted;
    } cases[] = {
        {"508293", "false", {"pic c3 03 00 01 45"}, PHONE_STATE_IN_CALL, false},
        {"", "false", {"pic c3 03 00 02 45"}, PHONE_STATE_IN_CALL, true},
        {"508293", "true", {"pic c3 02 00 01 45"}, PHONE_STATE_IN_CALL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "'" << c.code << "' secure " << c.secure);
        PhoneRig rig;
        rig.set(1, c.code);
        rig.set(9, c.secure);
        rig.start_registered();
        ring(rig);
        rig.fire(1);
        size_t m = rig.mark();
        rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
        EXPECT_EQ(PHONE_STATE_ANSWERED_PAUSE, rig.p.state);
        EXPECT_EQ(1000, rig.armed_ms(7));
        rig.fire(7);
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_EQ(c.state, rig.p.state);
        EXPECT_EQ(c.granted, rig.p.call.access_granted);
        EXPECT_STREQ(c.code[0] ? c.code : "", c.code[0] ? rig.p.settings.access_code : "");
        // Without a code the relay settings are read (43 to 49), then the call time.
        EXPECT_EQ(c.code[0] == '\0', rig.has("key 49", m) && rig.has("key 2", m));
        EXPECT_TRUE(rig.has("pic a0 40", m)) << "the indicator by mode (entry_phone)";
    }
}

// The time limits: phone.inbound_call_time 0 or 180, with or without an access code, after a
// call that left the unlimited flag set or clear. Timer 11 (call time, no-code path) and timer
// 18 (inbound time) are judged by this call's own setting.
TEST(PhoneIncoming, TimeLimits)
{
    const struct {
        const char *inbound;
        const char *code;
        const char *previous_inbound;  // a call before this one, with a code; null for none
        bool armed18, armed11;
        bool ends;  // firing the armed timers ends the call
    } cases[] = {
        {"180", "508293", nullptr, true, false, true},
        {"0", "508293", nullptr, false, false, false},
        {"180", "", nullptr, true, true, true},
        {"0", "", nullptr, false, true, false},
        {"180", "", "0", true, true, true},      // the earlier unlimited call does not carry over
        {"0", "", "180", false, true, false},    // nor does an earlier limited one
        {"0", "508293", "180", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "inbound " << c.inbound << " code '" << c.code
                                        << "' previous " << (c.previous_inbound ? c.previous_inbound : "-"));
        PhoneRig rig;
        rig.start_registered();
        if (c.previous_inbound) {
            rig.set(3, c.previous_inbound);
            rig.set(1, "508293");
            ring(rig);
            connect(rig);
            ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
            rig.deliver(MSG_CALL_DISCONNECTED, "NC[NOT_CONNECTED]");
            rig.deliver(MSG_REGISTERED, "x");
            ASSERT_EQ(PHONE_STATE_IDLE, rig.p.state);
        }
        rig.set(3, c.inbound);
        rig.set(1, c.code);
        rig.armed.clear();
        ring(rig);
        connect(rig);
        ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
        EXPECT_EQ(c.armed18, rig.is_armed(18));
        EXPECT_EQ(c.armed11, rig.is_armed(11));
        if (c.armed11) {
            EXPECT_EQ(180000, rig.armed_ms(11));
        }
        size_t m = rig.mark();
        for (int t : {11, 18})
            if (rig.is_armed(t) && rig.p.state == PHONE_STATE_IN_CALL)
                rig.fire(t);
        EXPECT_EQ(c.ends, rig.has("cc CE", m));
        if (c.ends) {
            EXPECT_EQ((Lines{"pic a9 02", "pic c3 01 00 03 45", "cc CE"}), rig.commands(m));
            EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
        }
    }
}

// Limits from settings are computed in 64 bits and capped at the largest timer request.
TEST(PhoneIncoming, TimeLimitMilliseconds)
{
    const struct {
        long long seconds;
        int ms;
    } cases[] = {{1, 1000},           {180, 180000},     {2147483, 2147483000},
                 {2147484, INT_MAX},  {9999999999LL, INT_MAX}, {-5, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.ms, phone_limit_ms(c.seconds)) << c.seconds;
    PhoneRig rig;
    rig.set(3, "99999999");
    rig.start_registered();
    ring(rig);
    EXPECT_EQ(INT_MAX, rig.armed_ms(18));
}

// Secure mode: the stream thread holds the video, the speaker is held, and without the code
// within 10 s of the last accept the call ends 1.5 s later.
TEST(PhoneIncoming, SecureModeWithoutTheCode)
{
    PhoneRig rig;
    rig.set(9, "true");
    rig.start_registered();
    size_t m = rig.mark();
    ring(rig);
    EXPECT_TRUE(rig.has("stream 7", m));
    EXPECT_EQ(1, rig.p.settings.spk_mode);
    m = rig.mark();
    rig.fire(1);
    EXPECT_EQ((Lines{"pic a9 02", "pic a9 00", "cc CA"}), rig.commands(m));
    EXPECT_EQ(10000, rig.armed_ms(12));
    rig.fire(1);  // a repeated accept re-arms the check
    rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
    rig.fire(7);
    ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
    m = rig.mark();
    rig.fire(12);
    EXPECT_EQ((Lines{"pic a9 04", "pic c3 02 00 03 45"}), rig.commands(m));
    EXPECT_EQ(1500, rig.armed_ms(13));
    m = rig.mark();
    rig.fire(13);
    EXPECT_EQ((Lines{"cc CE"}), rig.commands(m));
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);

    // Secure mode off: the stream thread is told, the accept opens the speaker.
    PhoneRig off;
    off.start_registered();
    m = off.mark();
    ring(off);
    EXPECT_TRUE(off.has("stream 9", m));
    EXPECT_FALSE(off.has("stream 7", m));
    m = off.mark();
    off.fire(1);
    EXPECT_EQ((Lines{"pic a9 04", "cc CA"}), off.commands(m));
    EXPECT_FALSE(off.is_armed(12));
}

// Endings of a connected call, and what entering idle clears.
TEST(PhoneInCall, EndingsAndReturnToIdle)
{
    const struct {
        const char *name;
        uint32_t id;
        const char *alternating;
        Lines commands;
        unsigned slept;
        bool ends;
    } cases[] = {
        {"remote hang-up", MSG_CALL_DISCONNECTED, "true", {"pic a9 02", "pic c3 01 00 02 45"}, 4000, true},
        {"call button", MSG_CALL_BUTTON_PRESSED, "true", {"pic a9 02", "pic c3 01 00 01 45", "cc CE"}, 4000, true},
        {"call button, no switch action", MSG_CALL_BUTTON_PRESSED, "false", {}, 0, false},
        {"info button release (call mode)", MSG_INFO_BUTTON_RELEASED, "true", {}, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(70, c.alternating);
        rig.start_registered();
        ring(rig);
        connect(rig);
        ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
        size_t m = rig.mark();
        rig.deliver(c.id, "x", QUEUE_PIC);
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_EQ(c.slept, rig.slept_ms);
        if (!c.ends) {
            EXPECT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
            continue;
        }
        // The state change is reported with the next record, which also clears the call,
        // ends the call's timers at once and reads the settings again.
        m = rig.mark();
        rig.deliver(MSG_REGISTERED, "x");
        EXPECT_EQ((Lines{"relay 01", "timer 11 1", "timer 18 1", "timer 12 1", "timer 14 1",
                     "timer 17 1", "timer 10 1", "self 75"}),
                  rig.only(m, {"relay", "timer", "self"}));
        EXPECT_FALSE(rig.p.call.access_granted);
        EXPECT_EQ(0, rig.p.call.direction);
        EXPECT_FALSE(rig.is_armed(18));
    }
}

// Presses in the ending state are held and handled, in order, after the return to idle.
TEST(PhoneEnding, PressesAreHeldUntilIdle)
{
    PhoneRig rig;
    rig.set(8, "false");
    rig.start_registered();
    ring(rig);
    ASSERT_EQ(PHONE_STATE_ENDING, rig.p.state);
    size_t m = rig.mark();
    rig.deliver(MSG_INFO_BUTTON_PRESSED, "o", QUEUE_PIC);
    rig.deliver(MSG_CALL_BUTTON_PRESSED, "o", QUEUE_PIC);
    EXPECT_TRUE(rig.only(m, {"self"}).empty()) << "nothing posted while ending";
    rig.fire(8);
    EXPECT_EQ((Lines{"self 23", "self 21", "self 75"}), rig.only(m, {"self"}));
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
    EXPECT_TRUE(rig.p.held_presses.empty());
}

// Announcements: the file name is checked on both paths; a refused one plays nothing.
TEST(PhoneInCall, AnnouncementName)
{
    const struct {
        const char *name;
        bool ok;
    } names[] = {{"chime.wsf", true}, {"", false},      {".", false},        {"..", false},
                 {"a/b.wsf", false},  {"a\"b", false},  {"a\nb", false},     {"x\x7f", false}};
    for (const auto &n : names) {
        SCOPED_TRACE(n.name);
        PhoneRig rig;
        rig.start_registered();
        rig.p.state = rig.p.previous_state = PHONE_STATE_IN_CALL;
        rig.p.outgoing = 1;
        rig.p.call.direction = 11;
        size_t m = rig.mark();
        rig.deliver(MSG_CONFIG_VALUE, std::string("\x19") + n.name, QUEUE_CONFIG);
        EXPECT_EQ(n.ok, rig.has(std::string("audio PF=") + n.name, m));
        EXPECT_EQ(n.ok ? 2 : 0, rig.p.call.announcement_state);
        // The repeat goes to the call-control link for the sound-file thread.
        rig.p.call.announcement_state = 2;
        rig.deliver(MSG_FILE_ENDED, "NF[EOF]");
        EXPECT_EQ(8000, rig.armed_ms(2));
        m = rig.mark();
        rig.fire(2);
        EXPECT_EQ(n.ok, rig.has(std::string("cc17 FP \"") + n.name + "\" TO_BOTH", m));
        EXPECT_EQ(n.ok ? 2 : 4, rig.p.call.announcement_state);
    }
}

// The bridge's update request is acknowledged in idle only.
TEST(PhoneIdle, UpdateSettingsAcknowledgedInIdleOnly)
{
    PhoneRig rig;
    rig.start_registered();
    size_t m = rig.mark();
    rig.deliver(MSG_UPDATE_SETTINGS, "", QUEUE_SOAP);
    EXPECT_EQ(1, rig.count("ack 6 75", m));
    EXPECT_TRUE(rig.has("key 18", m));
    ring(rig);
    m = rig.mark();
    rig.deliver(MSG_UPDATE_SETTINGS, "", QUEUE_SOAP);
    EXPECT_EQ(0, rig.count("ack 6 75", m));
}

// Records that fail their checks change nothing: a setting answer without its key byte,
// timer numbers that are not decimal, an unknown led mode.
TEST(PhoneIdle, MalformedRecords)
{
    PhoneRig rig;
    rig.start_registered();
    rig.deliver(MSG_CALL_INCOMING, "NC[INCOMING] 1001");
    size_t m = rig.mark();
    rig.deliver(MSG_CONFIG_VALUE, "", QUEUE_CONFIG);
    for (const char *t : {"16x", "0x10", "", " 16", "-16"})
        rig.deliver(MSG_TIMER, t, QUEUE_TIMER);
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
    EXPECT_TRUE(rig.only(m, {"key", "notify", "page"}).empty());
    rig.deliver(MSG_CONFIG_VALUE, "\x12" "disco", QUEUE_CONFIG);
    EXPECT_EQ(1, rig.p.settings.led_mode);
    rig.deliver(MSG_CONFIG_VALUE, "\x12" "EMERGENCY_PHONE", QUEUE_CONFIG);
    EXPECT_EQ(2, rig.p.settings.led_mode);
    // A caller line of the longest size is kept whole and ends in NUL.
    std::string line = "NC[INCOMING] " + std::string(227, '7');
    rig.deliver(MSG_CALL_INCOMING, line);
    EXPECT_EQ(line, rig.p.incoming_call_line);
}

TEST(PhoneAudio, VoxSensitivityToServiceAndSpeaker)
{
    const struct {
        const char *vox;
        const char *ad;
        const char *a6;
    } cases[] = {{"5", "cc AD=57", "pic a6 10"}, {"10", "cc AD=64", "pic a6 0e"}, {"0", "cc AD=4A", "pic a6 12"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.vox);
        PhoneRig rig;
        rig.set(71, c.vox);
        rig.set(72, "3");
        rig.set(13, "7");
        rig.start_registered();
        size_t m = rig.mark();
        ring(rig);
        Lines commands = rig.commands(m);
        ASSERT_GE(commands.size(), 4u);
        EXPECT_EQ((Lines{"pic a5 07", c.ad, c.a6, "pic c1 03"}),
                  Lines(commands.begin(), commands.begin() + 4));
    }
}

TEST(VolumeCompensation, Examples)
{
    const struct {
        int s, v, result;
    } cases[] = {{16, 5, 16}, {16, 10, 14}, {16, 0, 18}, {32, 8, 29}, {63, 10, 53}, {63, 0, 63}, {0, 5, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(c.result, volume_compensation_calculate_adjusted_pic_speaker_volume(c.s, c.v))
            << c.s << ", " << c.v;
    const int vox[][2] = {{0, 74}, {5, 87}, {10, 100}, {3, 81}, {-1, 72}};
    for (const auto &c : vox)
        EXPECT_EQ(c[1], volume_compensation_calculate_vox_sensitivity(c[0])) << c[0];
    EXPECT_EQ(1, volume_compensation_calculate_adjusted_pic_speaker_volume(63, INT_MAX));
    EXPECT_EQ(63, volume_compensation_calculate_adjusted_pic_speaker_volume(63, INT_MIN));
}

TEST(PhoneParsers, SpeakerModeAndCallerWord)
{
    const struct {
        const char *text;
        int result, mode;
    } modes[] = {{"on", 0, 0},   {"SILENT_MONITOR", 0, 2}, {"Off_Until_Answered", 0, 3},
                 {"off", 22, 9}, {"", 22, 9},              {"on ", 22, 9}};
    for (const auto &c : modes) {
        int32_t mode = 9;
        EXPECT_EQ(c.result, phone_process_configuration_speaker_mode(c.text, &mode)) << c.text;
        EXPECT_EQ(c.mode, mode) << c.text;
    }
    EXPECT_EQ(22, phone_process_configuration_speaker_mode(nullptr, nullptr));

    const struct {
        const char *line;
        int result;
        const char *word;
    } words[] = {{"NC[INCOMING] 1001", 0, "1001"},
                 {"NC[INCOMING]    1001   x", 0, "1001"},
                 {"NC[INCOMING]", 22, "kept"},
                 {"", 22, "kept"},
                 {"   ", 22, "kept"}};
    for (const auto &c : words) {
        notification_t n{};
        std::snprintf(n.text, sizeof n.text, "kept");
        std::string line = c.line;
        EXPECT_EQ(c.result, phone_parse_incoming_call_data(line.data(), &n)) << c.line;
        EXPECT_STREQ(c.word, n.text) << c.line;
    }
    notification_t n{};
    std::string longest = "NC " + std::string(200, '9');
    EXPECT_EQ(0, phone_parse_incoming_call_data(longest.data(), &n));
    EXPECT_EQ(127u, std::strlen(n.text));
}

} // namespace
