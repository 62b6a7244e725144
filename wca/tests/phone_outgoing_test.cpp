// The phone's outgoing calls and the far end's digits, driven without queues (phone_rig.h):
// the dial-list walk with redial and passes, the dial wait and its guard, call progress, the
// daily test call, the access and relay codes, "#", "#7" and "*".
#include "phone_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using Lines = std::vector<std::string>;

// The states in which dial_through still has something to play. Call progress, ending, in call and
// idle are left out, so reaching one of them stops its loop.
bool dialling_state(uint32_t s)
{
    return s == PHONE_STATE_OUTGOING_SETUP || s == PHONE_STATE_DIAL_WAIT ||
           s == PHONE_STATE_DIALING || s == PHONE_STATE_NEXT_NUMBER;
}

// Plays the board through every attempt of a call: the registration report, the dial tone's
// and the pre-dial sequence's ends, then the far end's answer `far_end` (an id) to each "CS";
// the next number's 2-s pause is fired at once. Returns the numbers dialled.
Lines dial_through(PhoneRig &rig, uint32_t far_end, const std::string &far_text = "")
{
    // Only dials after this mark are returned, so a test that has already dialled a number gets
    // just the following ones.
    size_t m = rig.mark();
    // The guard stops a call that never leaves these states. The longest list here, 7 passes over
    // 3 numbers, makes 21 attempts of a few turns each, well below 200.
    for (int guard = 0; guard < 200 && dialling_state(rig.p.state); guard++) {
        switch (rig.p.state) {
        case PHONE_STATE_DIAL_WAIT:
            // The registration report has to come before the tone's end: a tone that ends without
            // it fails the call, as DialWaitFailures shows.
            rig.deliver(MSG_REGISTERED, "NR[REGISTERED]");
            rig.deliver(MSG_TONE_DONE, "DT", QUEUE_PIC);
            // The tone's end may itself have ended the dial wait, so the state is read again
            // before the pre-dial end is played.
            if (rig.p.state == PHONE_STATE_DIAL_WAIT)
                rig.deliver(MSG_DIAL, "DD", QUEUE_PIC);
            break;
        case PHONE_STATE_DIALING: rig.deliver(far_end, far_text); break;
        case PHONE_STATE_NEXT_NUMBER: rig.fire(19); break;
        default: rig.run(); break;
        }
        if (far_end == MSG_CALL_CONNECTED && rig.p.state != PHONE_STATE_DIALING &&
            !dialling_state(rig.p.state))
            break;
    }
    Lines numbers;
    for (const std::string &line : rig.only(m, {"cc CS "}))
        numbers.push_back(line.substr(6));
    return numbers;
}

void press_call(PhoneRig &rig) { rig.deliver(MSG_CALL_BUTTON_PRESSED, "o", QUEUE_PIC); }

TEST(PhoneOutgoing, DialListRedialAndPasses)
{
    // laps goes to setting 22, list to 5 and redial to 42. Blanks and commas both separate
    // numbers, and empty words are skipped: ",,1 ,, 2," dials 1 and 2. A word holding a line end
    // is dropped whole, so "12\n34 56" dials only 56. With redial "false" a busy number stops the
    // walk after 100, while a disconnect still goes through both numbers twice.
    const struct {
        const char *laps, *list, *redial;
        uint32_t far_end;
        Lines numbers;
        uint32_t end_state;
    } cases[] = {
        {"2", "100 101", "true", MSG_CALL_BUSY, {"100", "101", "100", "101"}, PHONE_STATE_IDLE},
        {"1", "1, 2  3", "true", MSG_CALL_BUSY, {"1", "2", "3"}, PHONE_STATE_IDLE},
        {"1", ",,1 ,, 2,", "true", MSG_CALL_FAILED, {"1", "2"}, PHONE_STATE_IDLE},
        {"7", "1 2 3", "true", MSG_CALL_CANCELLED,
         {"1", "2", "3", "1", "2", "3", "1", "2", "3", "1", "2", "3", "1", "2", "3", "1", "2", "3",
          "1", "2", "3"},
         PHONE_STATE_IDLE},
        {"2", "100 101", "false", MSG_CALL_BUSY, {"100"}, PHONE_STATE_IDLE},
        {"2", "100 101", "false", MSG_CALL_DISCONNECTED, {"100", "101", "100", "101"}, PHONE_STATE_IDLE},
        {"1", "12\n34 56", "true", MSG_CALL_BUSY, {"56"}, PHONE_STATE_IDLE},  // a line end is never dialled
        {"1", "100 101", "true", MSG_CALL_CONNECTED, {"100"}, PHONE_STATE_IN_CALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.laps << " '" << c.list << "' " << c.far_end);
        PhoneRig rig;
        rig.set(22, c.laps);
        rig.set(5, c.list);
        rig.set(42, c.redial);
        rig.start_registered();
        // The mark leaves out what the start and registration produced, so the two events below
        // must come from the button press.
        size_t m = rig.mark();
        press_call(rig);
        EXPECT_TRUE(rig.has("notify 15  5", m));
        EXPECT_TRUE(rig.has("stream 47 S", m));
        EXPECT_EQ(c.numbers, dial_through(rig, c.far_end));
        rig.run();
        EXPECT_EQ(c.end_state, rig.p.state);
    }
}

TEST(PhoneOutgoing, DialWaitSequence)
{
    PhoneRig rig;
    rig.set(5, "1001");
    rig.start_registered();
    size_t m = rig.mark();
    press_call(rig);
    // The steps below only make sense from the dial wait, so a wrong state stops the test here.
    ASSERT_EQ(PHONE_STATE_DIAL_WAIT, rig.p.state);
    // "SR" and the dial tone together (rule 4, entry_phone: 0xA3); the guard armed with it.
    EXPECT_EQ((Lines{"cc SR", "pic a3 01 01 00 44"}), rig.only(m, {"cc SR", "pic a3", "cc CS"}));
    EXPECT_EQ(10000, rig.armed_ms(10));
    rig.deliver(MSG_REGISTERED, "NR[REGISTERED]");
    m = rig.mark();
    // With registration already reported, the tone's end starts the pre-dial sequence; the number
    // itself goes out only after "DD".
    rig.deliver(MSG_TONE_DONE, "DT", QUEUE_PIC);
    EXPECT_EQ((Lines{"pic c2 01 33 31 33"}), rig.commands(m));
    m = rig.mark();
    rig.deliver(MSG_DIAL, "DD", QUEUE_PIC);
    EXPECT_EQ((Lines{"cc CS 1001"}), rig.commands(m));
    // Timer 17 limits the wait for the far end to 30 s. Call progress arms the same timer with 15
    // s.
    EXPECT_EQ(30000, rig.armed_ms(17));
    EXPECT_EQ(PHONE_STATE_DIALING, rig.p.state);
    // Ringing, then connected: at once, access granted, the relay settings read.
    m = rig.mark();
    rig.deliver(MSG_CALL_RINGING, "NC[RINGING]");
    rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
    EXPECT_EQ((Lines{"pic c3 01 00 00 52", "pic a4", "pic a9 04", "pic c3 01 00 01 45"}), rig.commands(m));
    EXPECT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
    // An outgoing call needs no access code: the connect alone grants access, so the relay codes
    // work from the start.
    EXPECT_TRUE(rig.p.call.access_granted);
    // The call time from key 2 (180 s).
    EXPECT_EQ(180000, rig.armed_ms(11));
}

TEST(PhoneOutgoing, DialWaitFailures)
{
    // Each row breaks the dial wait in one way before a number is sent. The first two sound the
    // alarm tone, send "CE" and wait in the ending state; an active page sounds the same tone but
    // goes straight to idle without "CE".
    const struct {
        const char *name;
        int step;  // 0 tone end without registration, 1 not-registered report, 2 page active
        Lines commands;
        uint32_t state;
    } cases[] = {
        {"not registered at tone end", 0, {"pic c3 01 00 03 45", "cc CE"}, PHONE_STATE_ENDING},
        {"not-registered report", 1, {"pic c3 01 00 03 45", "cc CE"}, PHONE_STATE_ENDING},
        {"page active", 2, {"pic c3 01 00 03 45"}, PHONE_STATE_IDLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(5, "1001");
        rig.start_registered();
        press_call(rig);
        ASSERT_EQ(PHONE_STATE_DIAL_WAIT, rig.p.state);
        size_t m = rig.mark();
        // No registration report was delivered in this case, so the tone's end finds the phone
        // unregistered.
        if (c.step == 0)
            rig.deliver(MSG_TONE_DONE, "DT", QUEUE_PIC);
        else if (c.step == 1)
            rig.deliver(MSG_NOT_REGISTERED, "NR[NOT_REGISTERED]");
        else
            rig.deliver(MSG_PAGE_STATUS, std::string(1, '\0'), QUEUE_MULTICAST);
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_EQ(c.state, rig.p.state);
        // Setting 11 is read when the pre-dial sequence starts, as the guard test counts; no read
        // here shows that the call failed before that step.
        EXPECT_FALSE(rig.has("key 11", m));
    }
}

// The guard stands for a lost dial tone end and a lost pre-dial end, each step once.
TEST(PhoneOutgoing, DialGuardTakesEachStepOnce)
{
    PhoneRig rig;
    rig.set(5, "1001");
    rig.start_registered();
    press_call(rig);
    rig.deliver(MSG_REGISTERED, "NR[REGISTERED]");
    size_t m = rig.mark();
    rig.fire(10);  // no "DT" came
    EXPECT_EQ((Lines{"pic c2 01 33 31 33"}), rig.commands(m));
    // The guard is armed afresh for the second step, so each lost end costs at most 10 s.
    EXPECT_EQ(10000, rig.armed_ms(10));
    rig.deliver(MSG_TONE_DONE, "DT", QUEUE_PIC);  // late: ignored
    // The count starts before the guard fired, so it covers both events: a late "DT" that ran the
    // step again would make it 2.
    EXPECT_EQ(1, rig.count("key 11", m));
    m = rig.mark();
    rig.fire(10);  // no "DD" came
    EXPECT_EQ((Lines{"cc CS 1001"}), rig.commands(m));
    rig.deliver(MSG_DIAL, "DD", QUEUE_PIC);  // late: the dialling state ignores it
    EXPECT_EQ(1, rig.count("cc CS 1001", m));
    EXPECT_EQ(PHONE_STATE_DIALING, rig.p.state);
}

TEST(PhoneOutgoing, CallProgress)
{
    // Setting 15 turns call progress on. Without a ringing report, "connected" only starts the
    // detection, and the controller's result or timer 17 decides. After a ringing report,
    // "connected" puts the phone in the call directly.
    const struct {
        const char *name;
        bool ringing_first;
        uint32_t then;   // id, or 0 for timer 17
        uint32_t state;
    } cases[] = {
        {"answered", false, MSG_CALL_ANSWERED, PHONE_STATE_IN_CALL},
        {"busy", false, MSG_CALL_BUSY, PHONE_STATE_NEXT_NUMBER},
        {"no answer in 15 s", false, 0, PHONE_STATE_NEXT_NUMBER},
        {"ringing first", true, 0, PHONE_STATE_IN_CALL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(5, "100 101");
        rig.set(15, "true");
        rig.start_registered();
        press_call(rig);
        rig.deliver(MSG_REGISTERED, "x");
        rig.deliver(MSG_TONE_DONE, "DT", QUEUE_PIC);
        rig.deliver(MSG_DIAL, "DD", QUEUE_PIC);
        size_t m = rig.mark();
        // These rows are complete at the connect: detection must not start, and the `then` event
        // has no part in them.
        if (c.ringing_first) {
            rig.deliver(MSG_CALL_RINGING, "NC[RINGING]");
            rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
            EXPECT_EQ(c.state, rig.p.state);
            EXPECT_FALSE(rig.has("pic aa 01", m));
            continue;
        }
        rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
        EXPECT_EQ((Lines{"pic a4", "pic aa 01"}), rig.commands(m));
        // The 30 s dial limit on timer 17 gives way to 15 s for the detection.
        EXPECT_EQ(15000, rig.armed_ms(17));
        ASSERT_EQ(PHONE_STATE_CALL_PROGRESS, rig.p.state);
        m = rig.mark();
        if (c.then)
            rig.deliver(c.then, "Z", QUEUE_PIC);
        else
            rig.fire(17);
        EXPECT_EQ(c.state, rig.p.state);
        // The current call must be ended with "CE" exactly when the phone moves on to the next
        // number, and not when the answer was detected.
        EXPECT_EQ(c.state == PHONE_STATE_NEXT_NUMBER, rig.has("cc CE", m));
        if (c.state == PHONE_STATE_NEXT_NUMBER) {
            // 100 was dialled before the walk's own mark, so only 101 is returned. The connect
            // leads into call progress again, which dialling_state does not count, and that ends
            // the walk.
            EXPECT_EQ((Lines{"101"}), dial_through(rig, MSG_CALL_CONNECTED)) << "the next number";
        }
    }
}

class TestCall : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test call's "02:00" is local time, so the zone is fixed before a rig works with the
        // clock. The setting applies to the whole process and stays after the test.
        setenv("TZ", "UTC", 1);
        tzset();
        // The base is 20454 whole days of 86400 s, a midnight in UTC. Half a minute past 02:00
        // keeps the clock clear of the minute's edges, and adding 60 s later gives 02:01:30, the
        // next minute.
        rig.now = 1767225600 + 2 * 3600 + 30;  // 02:00:30 UTC
        // Setting 69 enables the test call and 68 holds its time. The speed-dial number 900 is
        // there to show whether a test call ever turns to that list.
        rig.set(69, "true");
        rig.set(68, "02:00");
        rig.set(5, "900");
    }
    PhoneRig rig;
};

TEST_F(TestCall, DialledOnceInItsMinuteWithoutDialWait)
{
    // Setting 6 is the test call's own number; when it is empty the speed-dial list is used, as
    // the last row of EndingsAndBadNumbers shows.
    rig.set(6, "555");
    rig.start_registered();
    rig.deliver(MSG_REGISTERED, "NR[REGISTERED]");  // a report in idle reads 69 and 68
    EXPECT_EQ(PHONE_STATE_DIALING, rig.p.state);
    Lines commands = rig.commands(0);
    EXPECT_TRUE(rig.has("notify 13  5"));
    EXPECT_TRUE(rig.has("cc CS 555"));
    // The report that starts the test call already proves registration, so the phone skips the
    // dial wait and goes straight to dialling.
    EXPECT_EQ(0, rig.count("cc SR")) << "no registration check of its own";
    // The call time setting is read later in a call, so timer 11 starts at 300 s here and not at
    // the 180 s seen once a call-button call is connected.
    EXPECT_EQ(300000, rig.armed_ms(11)) << "no call time read yet";
    EXPECT_TRUE(rig.p.settings.alternating_switch_action);
    // Busy: the test call ends in idle, it never dials the speed-dial list.
    size_t m = rig.mark();
    rig.deliver(MSG_CALL_BUSY, "NC[BUSY]");
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
    // Timer 19's message would start the next number; a test call makes a single attempt, whatever
    // its result.
    EXPECT_FALSE(rig.has("self 19", m));
    // Later reports in the same minute start nothing; the next minute disarms.
    rig.deliver(MSG_REGISTERED, "x");
    EXPECT_EQ(1, rig.count("cc CS 555"));
    // The test call stays armed for the rest of its minute, which is what blocks a second dial. It
    // is cleared only when a report arrives in another minute.
    rig.now += 60;
    rig.deliver(MSG_REGISTERED, "x");
    EXPECT_FALSE(rig.p.test_call_armed);
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
}

TEST_F(TestCall, EndingsAndBadNumbers)
{
    // far_end 0 means that no answer is played. A line end inside the number stops the dial
    // altogether: "55\r\n5" sends neither 55 nor 555.
    const struct {
        const char *number;
        uint32_t far_end;
        const char *dialled;  // null: none
        uint32_t state;
    } cases[] = {
        {"555", MSG_CALL_FAILED, "CS 555", PHONE_STATE_IDLE},
        {"555", MSG_CALL_CANCELLED, "CS 555", PHONE_STATE_IDLE},
        {"555", MSG_CALL_DISCONNECTED, "CS 555", PHONE_STATE_IDLE},
        {"555", MSG_CALL_FAILED_IN_USE, "CS 555", PHONE_STATE_IDLE},
        {"55\r\n5", 0, nullptr, PHONE_STATE_IDLE},
        {"", 0, "CS 900", PHONE_STATE_DIAL_WAIT},  // an ordinary call-button call
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        PhoneRig r;
        // Each row gets a new rig, since a test call already armed would block the next one. Clock
        // and settings are copied from the fixture's rig.
        r.now = rig.now;
        r.overrides = rig.overrides;
        r.set(6, c.number);
        r.start_registered();
        r.deliver(MSG_REGISTERED, "NR[REGISTERED]");
        if (c.far_end)
            r.deliver(c.far_end, "NC[x] 486");
        // Only the empty number gets here, as a call to 900 from the list. A ringing far end gives
        // no reason to try another number, and the walk has moved the state on, so the final state
        // check leaves this row out.
        if (r.p.state == PHONE_STATE_DIAL_WAIT)
            dial_through(r, MSG_CALL_RINGING);
        r.run();
        if (c.dialled) {
            EXPECT_TRUE(r.has(std::string("cc ") + c.dialled));
        } else {
            EXPECT_TRUE(r.only(0, {"cc CS"}).empty());
        }
        EXPECT_FALSE(r.has("self 19")) << "no next number";
        if (c.number[0] != '\0') {
            EXPECT_EQ(c.state, r.p.state);
        }
    }
}

// An incoming call up to the call itself, with an access code.
void incoming_in_call(PhoneRig &rig)
{
    rig.deliver(MSG_CALL_INCOMING, "NC[INCOMING] 1001");
    // Timers 16 and 1 carry the call up to its answer, and 7 ends the pause after the connect, so
    // the order must stay. They are fired by hand and no real time passes.
    rig.fire(16);
    rig.fire(1);
    rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
    rig.fire(7);
    // A failed assertion leaves only this helper; the calling test goes on with a call that is not
    // set up.
    ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
}

void digits(PhoneRig &rig, const std::string &typed)
{
    // The whole typed string arrives as one record from the touch-tone queue, unlike the "NT"
    // records of "#" and "*", which carry one digit each.
    rig.deliver(MSG_TOUCH_TONES, typed, QUEUE_TT);
}

TEST(PhoneTouchTones, CheckTouchTone)
{
    // The code must stand at the end of the digits, so anything typed before it is harmless:
    // "11508293" matches 508293. The result is 0 for a match and 126 for none, and an empty code
    // never matches.
    const struct {
        const char *digits, *code;
        int result;
    } cases[] = {{"508293", "508293", 0}, {"11508293", "508293", 0}, {"5082", "508293", 126},
                 {"508293", "", 126},     {"12", "2", 0},             {"12", "3", 126},
                 {"", "1", 126}};
    for (const auto &c : cases)
        EXPECT_EQ(c.result, phone_check_touch_tone(c.digits, static_cast<int>(std::strlen(c.digits)),
                                                   c.code, static_cast<int>(std::strlen(c.code))))
            << c.digits << " / " << c.code;
    // A null pointer is an error, 22, and not a mismatch. Digits of length 0 give 126 in the check
    // above but 22 in phone_process_touch_tones.
    EXPECT_EQ(22, phone_check_touch_tone(nullptr, 1, "1", 1));
    EXPECT_EQ(22, phone_check_touch_tone("1", 1, nullptr, 1));
    PhoneRig rig;
    EXPECT_EQ(22, phone_process_touch_tones(&rig.p, "1", 0));
    EXPECT_EQ(22, phone_process_touch_tones(&rig.p, nullptr, 1));
    EXPECT_EQ(22, phone_process_touch_tones(nullptr, "1", 1));
}

TEST(PhoneTouchTones, AccessCodeAndRelayCodes)
{
    // The steps of a row run in one call, so each depends on those before it: "11" does nothing
    // before the grant and switches the relay after it. Every accepted code is followed by "timer
    // 0 1".
    const struct {
        const char *name;
        const char *secure;
        bool outgoing;
        std::vector<std::pair<std::string, Lines>> steps;  // digits -> commands and events
    } cases[] = {
        {"grant on the code's last digit, then a relay code", "false", false,
         {{"77", {}},
          {"11", {}},                                // relay codes wait for the grant
          {"7750829", {}},
          {"77508293", {"pic c3 01 00 02 45", "timer 0 1"}},
          {"11", {"relay 0f 01", "timer 0 1"}},
          {"22", {"relay 0f 02", "timer 0 1"}},
          {"33", {"relay 0f 03", "timer 0 1"}},
          {"508293", {}}}},                          // granted once
        {"grant in secure mode lifts the hold", "true", false,
         {{"508293", {"stream 8", "pic a9 04", "pic c3 02 00 02 45", "pic c3 01 00 02 45", "timer 0 1"}}}},
        {"a call-button call takes relay codes at once", "false", true,
         {{"11", {"relay 0f 01", "timer 0 1"}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(9, c.secure);
        // The relay codes' settings do not follow the relay actions' order: 45 gives action 01, 49
        // gives 02 and 47 gives 03.
        rig.set(45, "11");
        rig.set(49, "22");
        rig.set(47, "33");
        rig.set(5, "1001");
        rig.start_registered();
        if (c.outgoing) {
            press_call(rig);
            dial_through(rig, MSG_CALL_CONNECTED);
            ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
            rig.p.call.access_granted = false;  // as if a code were still to come
        } else {
            incoming_in_call(rig);
        }
        for (const auto &[typed, expected] : c.steps) {
            SCOPED_TRACE(typed);
            size_t m = rig.mark();
            digits(rig, typed);
            // Only these kinds of event are compared, in order, so other rig events do not disturb
            // the expected lists.
            EXPECT_EQ(expected, rig.only(m, {"pic", "stream", "relay", "timer 0"}));
        }
        // The grant must also clear the call's secure flag and the speaker hold, not just send the
        // commands. The std::string compares the text; two plain literals would compare as
        // pointers.
        if (c.secure == std::string("true")) {
            EXPECT_EQ(0, rig.p.settings.spk_mode);
            EXPECT_FALSE(rig.p.call.secure);
        }
    }
    // An empty relay code never matches; "#7" ends the call at once.
    PhoneRig rig;
    // With an empty access code the call still takes the same timers and reaches the in-call
    // state.
    rig.set(1, "");
    rig.start_registered();
    rig.deliver(MSG_CALL_INCOMING, "NC[INCOMING] 1001");
    rig.fire(16);
    rig.fire(1);
    rig.deliver(MSG_CALL_CONNECTED, "NC[CONNECTED]");
    rig.fire(7);
    ASSERT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
    size_t m = rig.mark();
    digits(rig, "1234");
    EXPECT_TRUE(rig.only(m, {"relay"}).empty());
    // "#7" counts at the end of the digits even with others before it. The mark was set before
    // "1234", so the single "CE" also shows that those digits sent no command.
    digits(rig, "12#7");
    EXPECT_EQ((Lines{"cc CE"}), rig.commands(m));
    EXPECT_EQ(PHONE_STATE_IDLE, rig.p.state);
}

TEST(PhoneTouchTones, HashAndStar)
{
    // A lone "#" acts only when timer 4 runs out, which leaves time for a second key: "5" or
    // another "#" calls the hang-up off. An identifier with a control character is not sent at
    // all. Its literal is split in two because "\x012" would be read as one escape.
    const struct {
        const char *name;
        const char *sequence;  // far-end digits, one record each
        const char *id;
        Lines commands;        // after timers 4 and 5 fired
        bool ends;
    } cases[] = {
        {"lone #", "#", "", {"pic a4", "pic c3 01 00 01 45", "cc CE"}, true},
        {"# then 5", "#5", "", {}, false},
        {"## cancels", "##", "", {}, false},
        {"* with an identifier", "*", "12", {"cc FD 12"}, false},
        {"* without an identifier", "*", "", {}, false},
        {"identifier with a control character", "*", "1\x01" "2", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRig rig;
        rig.set(21, c.id);
        rig.set(23, "true");
        rig.start_registered();
        incoming_in_call(rig);
        size_t m = rig.mark();
        for (const char *d = c.sequence; *d; d++)
            rig.deliver(MSG_REMOTE_TOUCH_TONE, std::string("NT[") + *d + "]");
        // Both timers are fired in every row, so the empty command lists also show that a
        // cancelled key has no late effect.
        rig.fire(4);
        rig.fire(5);
        EXPECT_EQ(c.commands, rig.commands(m));
        EXPECT_EQ(c.ends, rig.p.state == PHONE_STATE_IDLE);
        // The hang-up after a lone "#" includes a 4 s pause, which the rig counts in slept_ms; no
        // other row may sleep.
        EXPECT_EQ(c.ends ? 4000u : 0u, rig.slept_ms);
    }
    // "*": the identifier, timer 5 at 200 ms per character of "FD 12", then the announcement;
    // a second "*" in time cancels it, a "*" during playback stops it.
    PhoneRig rig;
    rig.set(21, "12");
    rig.set(23, "true");
    rig.start_registered();
    incoming_in_call(rig);
    rig.deliver(MSG_REMOTE_TOUCH_TONE, "NT[*]");
    // "FD 12" has five characters with the blank: 5 × 200 = 1000 ms, which lets the identifier
    // finish before the announcement.
    EXPECT_EQ(1000, rig.armed_ms(5));
    size_t m = rig.mark();
    rig.fire(5);
    EXPECT_EQ((Lines{"audio PF=chime.wsf"}), rig.only(m, {"audio"}));
    EXPECT_EQ(1, rig.p.call.announcement_state);
    // Set by hand to stand for an announcement that is playing, as no audio answers the rig. The
    // star must then stop the playback with "FS" before it sends the identifier again.
    rig.p.call.announcement_state = 2;
    m = rig.mark();
    rig.deliver(MSG_REMOTE_TOUCH_TONE, "NT[*]");
    EXPECT_EQ((Lines{"cc FS", "cc FD 12"}), rig.commands(m));
    EXPECT_EQ(5, rig.p.call.announcement_state);
    // Back to no announcement, so that the next two stars are a first one and its cancel.
    rig.p.call.announcement_state = 0;
    rig.deliver(MSG_REMOTE_TOUCH_TONE, "NT[*]");
    rig.deliver(MSG_REMOTE_TOUCH_TONE, "NT[*]");
    m = rig.mark();
    rig.fire(5);
    EXPECT_TRUE(rig.only(m, {"audio"}).empty()) << "the second star cancelled it";
    // An "NT" record too short to hold a digit changes nothing.
    rig.deliver(MSG_REMOTE_TOUCH_TONE, "NT");
    rig.deliver(MSG_REMOTE_TOUCH_TONE, "");
    EXPECT_EQ(PHONE_STATE_IN_CALL, rig.p.state);
}

TEST(PhoneOutgoing, InfoButtonAndEmptyLists)
{
    // Setting 14 is the info button's mode, 4 its own list and 5 the speed-dial list. In "rex"
    // mode its release dials nothing and sounds no tone, although a list is set. A button that
    // should dial but finds no usable number gives the abort tone, and a list of just a line end
    // counts as empty.
    const struct {
        const char *mode, *info_list, *speed_list;
        uint32_t id;
        uint32_t state;
        bool abort_tone;
    } cases[] = {
        {"rex", "200", "100", MSG_INFO_BUTTON_RELEASED, PHONE_STATE_IDLE, false},
        {"info", "200", "", MSG_INFO_BUTTON_RELEASED, PHONE_STATE_DIAL_WAIT, false},
        {"info", "", "", MSG_INFO_BUTTON_RELEASED, PHONE_STATE_IDLE, true},
        {"rex", "", "", MSG_CALL_BUTTON_PRESSED, PHONE_STATE_IDLE, true},
        {"rex", "", "\n", MSG_CALL_BUTTON_PRESSED, PHONE_STATE_IDLE, true},  // no valid word
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " '" << c.info_list << "' '" << c.speed_list << "'");
        PhoneRig rig;
        rig.set(14, c.mode);
        rig.set(4, c.info_list);
        rig.set(5, c.speed_list);
        rig.start_registered();
        size_t m = rig.mark();
        rig.deliver(c.id, "o", QUEUE_PIC);
        EXPECT_EQ(c.state, rig.p.state);
        EXPECT_EQ(c.abort_tone, rig.has("pic c3 01 00 03 45", m));
        if (c.state == PHONE_STATE_DIAL_WAIT) {
            // The speed-dial list is empty in this row, so 200 can only come from the info
            // button's own list.
            EXPECT_EQ((Lines{"200"}), dial_through(rig, MSG_CALL_CONNECTED));
            EXPECT_EQ(1, rig.p.info_mode);
            EXPECT_EQ(0, rig.p.call.direction) << "an info call keeps direction 0";
        }
    }
}

} // namespace
