// The door relay thread without queues or a network: the handler driven by phone events, button
// releases, relay tests and timer expiries, with a settings table standing in for the
// configuration thread (it answers every key request in the order asked, as the real one
// does). Each step's output lists the controller commands (hex; "@5" when sent as the phone),
// the mirrored switches ("~on", "~off", "~timed t"), timer requests ("timer ms/value"), mails
// and other records. The mirror itself and the discovery answer run against a fake library.
#include "config.h"
#include "notification_manager.h"
#include "relay.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Keys whose stored text deliver() must turn into the one-byte form of a boolean answer; the
// values of the other keys go to the handler as plain text.
bool boolean_key(int key)
{
    return key == RELAY_KEY_LOUD_RING || key == RELAY_KEY_AUTO_ANSWER ||
           key == RELAY_KEY_STRIKE_BUZZ || key == RELAY_KEY_NR_ENABLED;
}

// One relay handler with its surroundings. Handler state lives on from step to step, so each case
// builds its own Board. The handler is given the Board's address as callback context, so a Board
// has to stay where it was constructed.
struct Board {
    relay_t r;
    // Values are kept as text, and a case overrides just the keys it is about. Unchanged, they
    // give relay mode 1 with a buzzed strike of 5 seconds, which is what STRIKE spells out.
    std::map<int, std::string> settings = {
        {RELAY_KEY_LOUD_RING, "false"},     {RELAY_KEY_AUTO_ANSWER, "true"},
        {RELAY_KEY_SPK_VOLUME, "16"},       {RELAY_KEY_INFO_BUTTON_MODE, "rex"},
        {RELAY_KEY_LED_MODE, "entry_phone"}, {RELAY_KEY_SPK_MODE, "on"},
        {RELAY_KEY_RELAY_MODE, "1"},        {RELAY_KEY_STRIKE_BUZZ, "true"},
        {RELAY_KEY_STRIKE_TIME, "5"},       {RELAY_KEY_BUZZ_VOLUME, "5"},
        {RELAY_KEY_NR_ENABLED, "false"},    {RELAY_KEY_NR_INTERVAL, "10"},
        {RELAY_KEY_NR_MAC, ""},             {RELAY_KEY_NR_ADDRESS, ""},
        {RELAY_KEY_NR_USERNAME, "admin"},   {RELAY_KEY_NR_PASSWORD, "tarpon"},
        {RELAY_KEY_NR_MIRROR_INDEX, "1"},
    };
    // Keys requested but not yet answered, oldest first. record_send() fills it and deliver()
    // empties it; requests never show up in the recorded output.
    std::deque<uint8_t> asked;
    // step() clears this before it sends anything, while direct calls of deliver() keep adding to
    // it.
    std::vector<std::string> out;

    Board() { relay_init(&r, record_send, this, record_mirror, this, nullptr); }

    // Stands in for the queue send. Sorts each record by destination and id into a short text
    // form; key requests are the exception and only go to the asked queue. Returning 0 tells the
    // handler that the send worked.
    static int record_send(void *ctx, unsigned, uint32_t src, uint32_t dst, uint32_t id,
                           const void *data, uint32_t len)
    {
        Board *b = static_cast<Board *>(ctx);
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        std::string text(reinterpret_cast<const char *>(data), data ? len : 0);
        if (dst == QUEUE_CONFIG && id == MSG_CONFIG_GET_KEYS) {
            // One request can carry several keys, one per byte, and their order has to be kept
            // because the answers follow it.
            for (uint32_t i = 0; i < len; i++)
                b->asked.push_back(bytes[i]);
        } else if (dst == QUEUE_PIC && id == MSG_PIC_COMMAND) {
            std::string hex;
            // Room for a blank, two hex digits and the terminator; the first byte goes without the
            // blank, so a command reads "a1 03 0a".
            char one[4];
            for (uint32_t i = 0; i < len; i++) {
                std::snprintf(one, sizeof one, "%s%02x", i ? " " : "", bytes[i]);
                hex += one;
            }
            // The sender matters for some tones: the on and off codes send theirs under the
            // phone's queue, and the suffix makes a wrong sender fail the comparison.
            b->out.push_back(hex + (src == QUEUE_PHONE ? "@5" : ""));
        } else if (dst == QUEUE_TIMER && id == MSG_TIMER) {
            std::string t = text;
            // The record is the time, a blank and the value, so "5000 1" is listed as "timer
            // 5000/1". The slash keeps the two numbers visibly one item in a list joined by commas
            // and blanks.
            t[t.find(' ')] = '/';
            b->out.push_back("timer " + t);
        } else if (dst == QUEUE_NOTIFICATION && id == MSG_NOTIFICATION) {
            notification_t n;
            // Copied into a typed object because the data arrives as untyped bytes; just the
            // mail's type is compared.
            std::memcpy(&n, data, sizeof n);
            b->out.push_back("mail " + std::to_string(n.type));
        } else {
            // Everything else is listed with its id and destination, so an unexpected record makes
            // a case fail instead of passing unnoticed.
            b->out.push_back("send " + std::to_string(id) + " to " + std::to_string(dst) +
                             (text.empty() ? "" : " " + text));
        }
        return 0;
    }

    // Lists the mirror call without looking at the configuration, so it appears even with the
    // networked relay disabled. The check for that belongs to relay_mirror_action(), which has its
    // own test below.
    static int record_mirror(void *ctx, const network_relay_config_t *, network_relay_commands_t c,
                             int half_seconds)
    {
        Board *b = static_cast<Board *>(ctx);
        // The duration is listed for timed commands only, in half-seconds: a strike of 5 seconds
        // gives "~timed 10".
        b->out.push_back(c == RELAY_SET     ? "~on"
                         : c == RELAY_RESET ? "~off"
                                            : "~timed " + std::to_string(half_seconds));
        return 0;
    }

    // Hands one record to the handler, then plays the configuration thread until no key is left
    // unanswered. When it returns, everything that the record set off, including follow-up
    // requests, has been worked through. The data must fit the message's buffer.
    void deliver(uint32_t src, uint32_t id, const std::string &data)
    {
        message_t m{};
        m.src = src;
        m.dst = QUEUE_RELAY;
        m.id = id;
        m.len = static_cast<uint32_t>(data.size());
        std::memcpy(m.data, data.data(), data.size());
        relay_handle(&r, &m);
        // The configuration thread answers one record per key, in the order asked.
        while (!asked.empty()) {
            // The key is taken off the queue before it is answered, since the answer goes through
            // deliver() again. That inner call may add keys and drains the queue itself; with the
            // key still in place it would be answered over and over.
            int key = asked.front();
            asked.pop_front();
            // A key missing from the table reads as an empty value, so its answer is the key byte
            // alone.
            std::string value = settings[key];
            // True becomes the single byte 1 and false becomes nothing, which leaves a record of
            // just the key. Any text other than "true" counts as false.
            if (boolean_key(key))
                value = value == "true" ? "\x01" : "";
            deliver(QUEUE_CONFIG, MSG_CONFIG_VALUE, std::string(1, static_cast<char>(key)) + value);
        }
    }

    // One step: "pN" phone state N; "cN" relay code N; "c-" a relay code without its code;
    // "info" the info button released; "tN" the expiry of timer N; "testS" a relay test of S
    // seconds (as text); "upd" a settings update from the console.
    std::string step(const std::string &s)
    {
        // Keeps the output of one step apart from the previous one; the handler's own state is not
        // touched.
        out.clear();
        // The number is sent as one byte, so "p14" delivers 0x0e. The order and form of the checks
        // matter: "c-" has to be caught before the general "c", where converting "-" to a number
        // would throw, and the timer branch must exclude words starting with "test".
        if (s[0] == 'p')
            deliver(QUEUE_PHONE, MSG_PHONE_EVENT, std::string(1, static_cast<char>(std::stoi(s.substr(1)))));
        else if (s == "c-")
            deliver(QUEUE_PHONE, MSG_PHONE_EVENT, "\x0f");
        else if (s[0] == 'c')
            deliver(QUEUE_PHONE, MSG_PHONE_EVENT,
                    std::string("\x0f") + static_cast<char>(std::stoi(s.substr(1))));
        else if (s == "info")
            deliver(QUEUE_PIC, MSG_INFO_BUTTON_RELEASED, std::string("o\x10", 2));
        else if (s[0] == 't' && s.rfind("test", 0) != 0)
            deliver(QUEUE_TIMER, MSG_TIMER, s.substr(1));
        else if (s.rfind("test", 0) == 0)
            deliver(QUEUE_DIAGNOSTICS, MSG_RELAY_TEST, s.substr(4));
        else if (s == "upd")
            deliver(QUEUE_CONSOLE, MSG_UPDATE_SETTINGS, "");
        // A step that causes nothing yields an empty string, which is how the cases state that the
        // handler stayed silent.
        std::string joined;
        for (const std::string &o : out)
            joined += (joined.empty() ? "" : ", ") + o;
        return joined;
    }

    // Runs the steps separated by blanks; the outputs of the steps joined by " | ".
    std::string run(const std::string &steps)
    {
        std::istringstream in(steps);
        std::string s, all;
        // An own flag is needed because the first step may print nothing. For "p1 p12" the result
        // has to start with " | "; testing whether the text is still empty would lose that
        // separator.
        bool first = true;
        while (in >> s) {
            all += (first ? "" : " | ") + step(s);
            first = false;
        }
        return all;
    }
};

// The full strike in the order sent. The 5 seconds appear three times: as 0a, ten half-seconds, in
// the contact command, as 10 for the mirror and as 5000 ms for the timer. Timer value 1 belongs to
// the strike, while relay tests and flashing use value 0.
const char STRIKE[] = "a0 40, a9 01, a6 1e, c3 03 0a 02 5a, a1 03 0a, ~timed 10, timer 5000/1";
// What expiry of timer 1 sends when the strike took over the speaker. The 10 is hex for 16, the
// speaker volume in the default table. No contact command is needed here, because the timed
// command already carried its length.
const char RESTORE[] = "a9 04, a6 10";

// Runs each row on a fresh Board and compares the whole text, so order, missing commands and
// surplus commands all count. By the rows' names, phone state 1 is idle, 11 an incoming and 12 an
// outgoing call, 4 a call in progress and 14 a lost registration.
TEST(Relay, ModesAndEvents)
{
    // String copies of the constants, so that the rows can join them to literals with a plus sign.
    const std::string strike = STRIKE, restore = RESTORE;
    struct Case {
        const char *name;
        // Only the differences from the Board's default table; an empty map means the defaults as
        // they are.
        std::map<int, std::string> settings;
        // Earlier steps set up the state that later ones depend on. In mode 3, "p1 p12" switches
        // on because the call starts from idle, while "p14 p12" does nothing.
        const char *steps;
        // One part per step, empty parts included. For flashing, "p11 t0 t0" gives off, on, off,
        // each with a new 500 ms timer; "p4" then switches off without a timer, and a late "t0"
        // gives an empty part.
        std::string expected;
    } cases[] = {
        // Door strike mode.
        {"strike code with the buzz, then the speaker back", {}, "c1 t1", strike + " | " + restore},
        {"strike code without buzz, speaker on", {{RELAY_KEY_STRIKE_BUZZ, "false"}}, "c1 t1",
         "a0 40, a9 01, c3 03 00 02 45, a1 03 0a, ~timed 10, timer 5000/1 | " + restore},
        {"strike code without buzz, speaker off until answered: nothing to give back",
         {{RELAY_KEY_STRIKE_BUZZ, "false"}, {RELAY_KEY_SPK_MODE, "off_until_answered"}}, "c1 t1",
         "a0 40, c3 02 00 02 45, a1 03 0a, ~timed 10, timer 5000/1 | "},
        {"buzz in silent monitor", {{RELAY_KEY_SPK_MODE, "silent_monitor"}}, "c1",
         "a0 40, a9 01, c3 02 0a 02 5a, a1 03 0a, ~timed 10, timer 5000/1"},
        {"on and off codes with their tones as the phone", {}, "c2 c3",
         "a0 40, c3 03 00 02 45@5, a1 01 00, ~on | a0 40, c3 03 00 01 45@5, a1 00 00, ~off"},
        {"led mode off: 0xA3 tones", {{RELAY_KEY_LED_MODE, "OFF"}}, "c2",
         "a0 00, a3 03 00 02 45@5, a1 01 00, ~on"},
        {"silent monitor: the codes switch without tones", {{RELAY_KEY_SPK_MODE, "silent_monitor"}},
         "c2 c3", "a0 40, a1 01 00, ~on | a0 40, a1 00 00, ~off"},
        {"strike while held on: buzz and speaker back, the contact stays on", {}, "c2 c1 t1 c3",
         "a0 40, c3 03 00 02 45@5, a1 01 00, ~on | a0 40, a9 01, a6 1e, c3 03 0a 02 5a, "
         "timer 5000/1 | " + restore + " | a0 40, c3 03 00 01 45@5, a1 00 00, ~off"},
        {"unknown relay code", {}, "c9", ""},
        {"relay code without its code is dropped", {{RELAY_KEY_RELAY_MODE, "2"}}, "p1 c- p12",
         " |  | a1 01 00, ~on"},
        {"exit button, no networked relay", {}, "info t1",
         "mail 17, a9 01, a6 1e, c3 03 0a 02 5a, a1 03 0a, ~timed 10, timer 5000/1 | " + restore},
        {"exit button with a networked relay opens nothing", {{RELAY_KEY_NR_ENABLED, "true"}},
         "p1 info", " | mail 17"},
        {"exit button while held on", {}, "c2 info t1",
         "a0 40, c3 03 00 02 45@5, a1 01 00, ~on | mail 17, a9 01, a6 1e, c3 03 0a 02 5a, "
         "timer 5000/1 | " + restore},
        {"info button in info mode: the mail only", {{RELAY_KEY_INFO_BUTTON_MODE, "info"}}, "info",
         "mail 18"},
        {"info button in another mode", {{RELAY_KEY_INFO_BUTTON_MODE, "Rex"}}, "info", ""},
        // Calls.
        {"outbound call mode", {{RELAY_KEY_RELAY_MODE, "2"}}, "p1 p12 p1",
         " | a1 01 00, ~on | a1 00 00, ~off"},
        {"outbound call mode ignores incoming calls", {{RELAY_KEY_RELAY_MODE, "2"}}, "p1 p11 p1",
         " |  | "},
        {"inbound and outbound: incoming", {{RELAY_KEY_RELAY_MODE, "3"}}, "p1 p11 p1",
         " | a1 01 00, ~on | a1 00 00, ~off"},
        {"inbound and outbound: outgoing", {{RELAY_KEY_RELAY_MODE, "3"}}, "p1 p12 p4 p1",
         " | a1 01 00, ~on |  | a1 00 00, ~off"},
        {"not from idle", {{RELAY_KEY_RELAY_MODE, "3"}}, "p14 p12 p1", " |  | "},
        // Doorbell: a silent pulse unless buzzed; the speaker stays with the phone.
        {"doorbell, silent", {{RELAY_KEY_RELAY_MODE, "4"}, {RELAY_KEY_STRIKE_BUZZ, "false"}},
         "p1 p12 t1 p1 p12", " | a1 03 0a, ~timed 10, timer 5000/1 |  |  | a1 03 0a, ~timed 10, timer 5000/1"},
        {"doorbell, buzzed", {{RELAY_KEY_RELAY_MODE, "4"}}, "p1 p12 t1",
         " | a9 01, a6 1e, c3 03 0a 02 5a, a1 03 0a, ~timed 10, timer 5000/1 | "},
        {"doorbell only once per call", {{RELAY_KEY_RELAY_MODE, "4"}, {RELAY_KEY_STRIKE_BUZZ, "false"}},
         "p1 p12 p12", " | a1 03 0a, ~timed 10, timer 5000/1 | "},
        // Alarm.
        {"alarm: registration lost, then regained", {{RELAY_KEY_RELAY_MODE, "5"}}, "p14 p14 p1 p4",
         "a1 00 00, ~off |  | a1 01 00, ~on | "},
        {"alarm: regained in a call", {{RELAY_KEY_RELAY_MODE, "5"}}, "p14 p4",
         "a1 00 00, ~off | a1 01 00, ~on"},
        // Ring and flash.
        {"ring", {{RELAY_KEY_RELAY_MODE, "6"}, {RELAY_KEY_LOUD_RING, "true"}, {RELAY_KEY_AUTO_ANSWER, "false"}},
         "p1 p11 p4", " | a1 01 00, ~on | a1 00 00, ~off"},
        {"ring with auto answer", {{RELAY_KEY_RELAY_MODE, "6"}, {RELAY_KEY_LOUD_RING, "true"}},
         "p1 p11 p4", " |  | "},
        {"ring without loud ring", {{RELAY_KEY_RELAY_MODE, "6"}, {RELAY_KEY_AUTO_ANSWER, "false"}},
         "p1 p11 p1", " |  | "},
        {"flash until answered",
         {{RELAY_KEY_RELAY_MODE, "7"}, {RELAY_KEY_LOUD_RING, "true"}, {RELAY_KEY_AUTO_ANSWER, "false"}},
         "p1 p11 t0 t0 t0 p4 t0",
         " | a1 00 00, ~off, timer 500/0 | a1 01 00, ~on, timer 500/0 | a1 00 00, ~off, timer 500/0"
         " | a1 01 00, ~on, timer 500/0 | a1 00 00, ~off | "},
        {"flash until the call ends",
         {{RELAY_KEY_RELAY_MODE, "7"}, {RELAY_KEY_LOUD_RING, "true"}, {RELAY_KEY_AUTO_ANSWER, "false"}},
         "p1 p11 t0 p1 t0",
         " | a1 00 00, ~off, timer 500/0 | a1 01 00, ~on, timer 500/0 | a1 00 00, ~off | "},
        {"flash needs the speaker on",
         {{RELAY_KEY_RELAY_MODE, "7"}, {RELAY_KEY_LOUD_RING, "true"}, {RELAY_KEY_AUTO_ANSWER, "false"},
          {RELAY_KEY_SPK_MODE, "off_until_answered"}},
         "p1 p11", " | "},
        {"disabled", {{RELAY_KEY_RELAY_MODE, "0"}}, "p1 p12 c2 info", " |  | a0 40 | mail 17"},
        // Relay test.
        {"relay test in alarm mode: off for the time", {{RELAY_KEY_RELAY_MODE, "5"}}, "test3 t0",
         "a1 00 00, ~off, timer 3000/0 | a1 01 00, ~on"},
        {"relay test in another mode: on for the time", {{RELAY_KEY_RELAY_MODE, "2"}}, "test3 t0 t0",
         "a1 01 00, ~on, timer 3000/0 | a1 00 00, ~off | "},
        {"relay test during a strike is not cut short by the strike's timer", {}, "c1 test3 t1 t0",
         strike + " | a1 01 00, ~on, timer 3000/0 | " + restore + " | a1 00 00, ~off"},
        {"relay test without seconds is dropped", {}, "testx test-1 test", " |  | "},
        // Settings updates switch nothing.
        {"settings update", {{RELAY_KEY_RELAY_MODE, "5"}}, "p14 upd upd",
         "a1 00 00, ~off | send 75 to 3 | send 75 to 3"},
    };
    for (const Case &c : cases) {
        // All rows share one assertion, so the row's name is what tells a failure apart.
        SCOPED_TRACE(c.name);
        Board b;
        // Changes go in before the first step, because the handler learns the values from answers
        // given while the steps run.
        for (const auto &[key, value] : c.settings)
            b.settings[key] = value;
        EXPECT_EQ(b.run(c.steps), c.expected);
    }
}

// The setting in seconds is doubled to half-seconds and held between 1 and 255, and that one
// number drives the contact, the mirror and the timer at 500 ms each. 127 gives 254 and 127000 ms;
// 128 would give 256, so it becomes 255 and 127500 ms. Zero, negative values and text that is no
// number all end at 1.
TEST(Relay, StrikeTimeIsOneByteForContactTimerAndMirror)
{
    struct Case {
        const char *seconds;
        // Just the part that depends on the time; the tone commands in front are the same for each
        // row and are added in the comparison.
        std::string expected;
    } cases[] = {
        {"5", "a1 03 0a, ~timed 10, timer 5000/1"},
        {"0", "a1 03 01, ~timed 1, timer 500/1"},
        {"1", "a1 03 02, ~timed 2, timer 1000/1"},
        {"127", "a1 03 fe, ~timed 254, timer 127000/1"},
        {"128", "a1 03 ff, ~timed 255, timer 127500/1"},
        {"200", "a1 03 ff, ~timed 255, timer 127500/1"},
        {"-3", "a1 03 01, ~timed 1, timer 500/1"},
        {"soon", "a1 03 01, ~timed 1, timer 500/1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        Board b;
        // Without the buzz and with the speaker off there is no speaker takeover, which leaves the
        // shortest output around the time values.
        b.settings[RELAY_KEY_STRIKE_BUZZ] = "false";
        b.settings[RELAY_KEY_SPK_MODE] = "off_until_answered";
        b.settings[RELAY_KEY_STRIKE_TIME] = c.seconds;
        EXPECT_EQ(b.run("c1"), "a0 40, c3 02 00 02 45, " + c.expected);
    }
}

// relay_start() is called directly, not through deliver(). The exact list checks that the
// announcement is sent before the controller command 53 and that nothing else is recorded.
TEST(Relay, StartAnnouncesAndAsksTheController)
{
    Board b;
    relay_start(&b.r);
    EXPECT_EQ(b.out, (std::vector<std::string>{"send 55 to 10 relay", "53"}));
}

TEST(Relay, RecordsOutsideTheTableAreIgnored)
{
    Board b;
    // An answer without its key, a relay test from the console, a button from elsewhere, a
    // settings update from the phone: nothing is asked, sent or switched.
    b.deliver(QUEUE_CONFIG, MSG_CONFIG_VALUE, "");
    // A valid id from the wrong queue: relay tests are accepted from diagnostics, as the "test"
    // steps show.
    b.deliver(QUEUE_CONSOLE, MSG_RELAY_TEST, "3");
    b.deliver(QUEUE_ARCNET, MSG_INFO_BUTTON_RELEASED, "o\x10");
    // Here the queue is right but the event is the press; the handler acts on the release.
    b.deliver(QUEUE_PIC, MSG_INFO_BUTTON_PRESSED, "o\x11");
    b.deliver(QUEUE_PHONE, MSG_PHONE_EVENT, "");
    b.deliver(QUEUE_TIMER, MSG_TIMER, "");
    // Direct deliveries do not clear the list, so one check at the end covers all the records
    // above.
    EXPECT_TRUE(b.out.empty());
    // The phone event without its state byte must not have stored a state.
    EXPECT_EQ(b.r.phone_state, 0);
}

// The networked relay settings, answered one key at a time: what is stored and which key the
// handler asks next.
TEST(Relay, NetworkRelaySettings)
{
    // The two sides of the length limit: 63 characters are the longest user name or password
    // taken, 64 are refused.
    const std::string long63(63, 'u'), long64(64, 'u');
    struct Case {
        const char *name;
        uint8_t key;
        std::string value;
        int next;              // the key asked next, -1 for none
        // What the configuration holds afterwards. A refused value leaves the old one in place but
        // does not always end the chain: a bad MAC goes on to the address and a bad address to the
        // user name, while an overlong user name or password stops it. A valid MAC skips the
        // address, since it already identifies the controller.
        const char *mac, *address, *username, *password;
        // The index is stored modulo 256, so "259" becomes 3. Text of four characters is refused
        // even when its value is small: "0003" leaves the 2.
        int mirror_index;
    } cases[] = {
        {"valid MAC", RELAY_KEY_NR_MAC, "00-1A-2B-3C-4D-5F", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5F", "127.0.0.2", "admin", "tarpon", 2},
        {"lower-case MAC", RELAY_KEY_NR_MAC, "00-1a-2b-3c-4d-5f", RELAY_KEY_NR_USERNAME,
         "00-1a-2b-3c-4d-5f", "127.0.0.2", "admin", "tarpon", 2},
        {"MAC with colons keeps the last", RELAY_KEY_NR_MAC, "00:1A:2B:3C:4D:5F", RELAY_KEY_NR_ADDRESS,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"MAC too long keeps the last", RELAY_KEY_NR_MAC, "00-1A-2B-3C-4D-5E0", RELAY_KEY_NR_ADDRESS,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"empty MAC clears it", RELAY_KEY_NR_MAC, "", RELAY_KEY_NR_ADDRESS, "", "127.0.0.2",
         "admin", "tarpon", 2},
        {"address", RELAY_KEY_NR_ADDRESS, "10.20.0.255", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5E", "10.20.0.255", "admin", "tarpon", 2},
        {"address with a leading zero", RELAY_KEY_NR_ADDRESS, "127.0.0.02", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"address part over 255", RELAY_KEY_NR_ADDRESS, "256.0.0.1", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"address of three parts", RELAY_KEY_NR_ADDRESS, "127.0.1", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"address of five parts", RELAY_KEY_NR_ADDRESS, "127.0.0.1.1", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"host name", RELAY_KEY_NR_ADDRESS, "relay.local", RELAY_KEY_NR_USERNAME,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
        {"empty address", RELAY_KEY_NR_ADDRESS, "", RELAY_KEY_NR_USERNAME, "00-1A-2B-3C-4D-5E",
         "127.0.0.2", "admin", "tarpon", 2},
        {"user name of 63", RELAY_KEY_NR_USERNAME, long63, RELAY_KEY_NR_PASSWORD,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", long63.c_str(), "tarpon", 2},
        {"user name of 64", RELAY_KEY_NR_USERNAME, long64, -1, "00-1A-2B-3C-4D-5E", "127.0.0.2",
         "admin", "tarpon", 2},
        {"password of 63", RELAY_KEY_NR_PASSWORD, long63, RELAY_KEY_NR_MIRROR_INDEX,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", long63.c_str(), 2},
        {"password of 64", RELAY_KEY_NR_PASSWORD, long64, -1, "00-1A-2B-3C-4D-5E", "127.0.0.2",
         "admin", "tarpon", 2},
        {"mirror index", RELAY_KEY_NR_MIRROR_INDEX, "4", -1, "00-1A-2B-3C-4D-5E", "127.0.0.2",
         "admin", "tarpon", 4},
        {"mirror index modulo 256", RELAY_KEY_NR_MIRROR_INDEX, "259", -1, "00-1A-2B-3C-4D-5E",
         "127.0.0.2", "admin", "tarpon", 3},
        {"mirror index of four characters", RELAY_KEY_NR_MIRROR_INDEX, "0003", -1,
         "00-1A-2B-3C-4D-5E", "127.0.0.2", "admin", "tarpon", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board b;
        network_relay_config_t &n = b.r.network;
        // Starting values that differ from the new MAC, address and index in the rows that accept
        // one, so a stored value can be told from a kept one.
        std::strcpy(n.mac_addr, "00-1A-2B-3C-4D-5E");
        std::strcpy(n.ip_addr, "127.0.0.2");
        std::strcpy(n.username, "admin");
        std::strcpy(n.password, "tarpon");
        n.mirror_index = 2;
        // Built by hand because deliver() would answer the follow-up request at once, run the rest
        // of the chain and overwrite the seeded values.
        message_t m{};
        m.src = QUEUE_CONFIG;
        m.dst = QUEUE_RELAY;
        m.id = MSG_CONFIG_VALUE;
        m.data[0] = static_cast<char>(c.key);
        std::memcpy(m.data + 1, c.value.data(), c.value.size());
        // The length counts the key byte as well, so an empty value gives a record of length 1.
        m.len = static_cast<uint32_t>(c.value.size() + 1);
        relay_handle(&b.r, &m);
        // The request is still waiting, as nothing has answered it; an empty queue stands for the
        // end of the chain.
        EXPECT_EQ(b.asked.empty() ? -1 : b.asked.front(), c.next);
        EXPECT_STREQ(n.mac_addr, c.mac);
        EXPECT_STREQ(n.ip_addr, c.address);
        EXPECT_STREQ(n.username, c.username);
        EXPECT_STREQ(n.password, c.password);
        EXPECT_EQ(n.mirror_index, c.mirror_index);
    }
}

// Lets deliver() answer the whole chain in one go. The MAC stays empty in the table, which is what
// makes the handler ask for the address.
TEST(Relay, NetworkRelayChainFollowsAnEnabledSetting)
{
    Board b;
    b.settings[RELAY_KEY_NR_ENABLED] = "true";
    b.settings[RELAY_KEY_NR_ADDRESS] = "127.0.0.3";
    b.settings[RELAY_KEY_NR_USERNAME] = "door";
    b.settings[RELAY_KEY_NR_PASSWORD] = "s3cret";
    b.settings[RELAY_KEY_NR_MIRROR_INDEX] = "3";
    // The returned text is not needed here; the effect is read from the stored configuration.
    b.run("upd");
    EXPECT_EQ(b.r.network.enabled, 1);
    // Not set above, so it comes from the default table.
    EXPECT_EQ(b.r.network.status_check_interval, 10);
    EXPECT_STREQ(b.r.network.ip_addr, "127.0.0.3");
    EXPECT_STREQ(b.r.network.username, "door");
    EXPECT_STREQ(b.r.network.password, "s3cret");
    EXPECT_EQ(b.r.network.mirror_index, 3);
    // A second update must be able to switch the networked relay off again on the same handler.
    b.settings[RELAY_KEY_NR_ENABLED] = "false";
    b.run("upd");
    EXPECT_EQ(b.r.network.enabled, 0);
}

// A fake library for the mirror and the discovery answer.
struct FakeLibrary {
    std::vector<std::string> calls;
    // Plain pointers, so the strings behind them must outlive the library object.
    std::vector<std::vector<const char *>> controllers;  // name, MAC, address
    int command_result = 0;
};
// The library functions take no context argument, so they find their test's data here. It points
// to a local object and has to be set before a call and reset before that object goes away.
FakeLibrary *fake = nullptr;

// Builds one record from separate heap allocations and hands it over to the caller. The zeroed
// memory ends the list and leaves the user name and password null, which the mirror has to fill in
// before a command is sent.
network_relay_t *fake_record(const char *name, const char *mac, const char *address)
{
    auto *r = static_cast<network_relay_t *>(std::calloc(1, sizeof(network_relay_t)));
    r->name = strdup(name);
    r->mac_addr = strdup(mac);
    r->ip_addr = strdup(address);
    r->model = strdup(NETWORK_RELAY_DEVICE_NAME);
    r->http_port = static_cast<int *>(std::malloc(sizeof(int)));
    *r->http_port = 80;
    return r;
}

// With a MAC the list has one record at most; without one it holds every controller in table
// order. No match gives null.
network_relay_t *fake_discover(int timeout_ms, const char *mac)
{
    fake->calls.push_back("discover " + std::to_string(timeout_ms) + " " + (mac ? mac : "all"));
    // tail points at the link to be filled next, so appending keeps the order and the first record
    // needs no special case.
    network_relay_t *head = nullptr, **tail = &head;
    for (const auto &c : fake->controllers) {
        // Case does not matter in the comparison, which lets the lower-case MAC in the mirror test
        // find its controller.
        if (mac && strcasecmp(mac, c[1]) != 0)
            continue;
        *tail = fake_record(c[0], c[1], c[2]);
        tail = &(*tail)->next;
        if (mac)
            break;
    }
    return head;
}

// Writes down the address and login found in the record along with the command's arguments, so the
// test can check that the configured login was put in and the factory login passed beside it.
int fake_command(network_relay_t *r, network_relay_command_args_t args,
                 const network_relay_login_t *login)
{
    fake->calls.push_back(std::string("command ") + r->ip_addr + " " + r->username + ":" +
                          r->password + " relay " + std::to_string(args.index) + " cmd " +
                          std::to_string(args.command) + " " + std::to_string(args.duration_s) +
                          " factory " + login->username + ":" + login->password);
    return fake->command_result;
}

// A configured MAC decides on its own, even when the address belongs to the other controller; the
// address counts only when the MAC is empty. Each row checks the result and the exact library
// calls.
TEST(Relay, MirrorChoosesTheControllerAndSendsTheCommand)
{
    const relay_network_io_t io = {fake_discover, fake_command};
    network_relay_login_t factory = relay_factory_login();
    // A null here would be fatal when the strings are joined two lines further on, so the test
    // stops instead of continuing.
    ASSERT_NE(factory.username, nullptr);
    ASSERT_NE(factory.password, nullptr);
    const std::string tail = std::string(" factory ") + factory.username + ":" + factory.password;
    struct Case {
        const char *name;
        bool enabled;
        const char *mac, *address;
        network_relay_commands_t command;
        // The library takes whole seconds, so the value is halved and rounded down, with 1 as the
        // least: 10 gives 5, 255 gives 127, and 1 gives 1 rather than 0.
        int half_seconds;
        int command_result;
        // Disabled returns 67, an address that none of the answering controllers has returns 119,
        // and an unknown MAC or a failed command returns 22.
        int result;
        // An empty list means that not even a discovery took place; a discovery alone means that
        // no controller was chosen.
        std::vector<std::string> calls;
    } cases[] = {
        {"disabled: nothing", false, "00-1A-2B-3C-4D-5E", "127.0.0.2", RELAY_SET, 0, 0, 67, {}},
        {"by MAC even with the other's address", true, "00-1a-2b-3c-4d-5e", "127.0.0.3", RELAY_SET,
         0, 0, 0,
         {"discover 500 00-1a-2b-3c-4d-5e", "command 127.0.0.2 door:pw relay 2 cmd 1 0" + tail}},
        {"by address", true, "", "127.0.0.3", RELAY_RESET, 0, 0, 0,
         {"discover 500 all", "command 127.0.0.3 door:pw relay 2 cmd 0 0" + tail}},
        {"timed: t/2 seconds", true, "", "127.0.0.3", RELAY_TIMED, 10, 0, 0,
         {"discover 500 all", "command 127.0.0.3 door:pw relay 2 cmd 3 5" + tail}},
        {"timed: one second at least", true, "", "127.0.0.3", RELAY_TIMED, 1, 0, 0,
         {"discover 500 all", "command 127.0.0.3 door:pw relay 2 cmd 3 1" + tail}},
        {"timed: odd half-seconds round down", true, "", "127.0.0.3", RELAY_TIMED, 255, 0, 0,
         {"discover 500 all", "command 127.0.0.3 door:pw relay 2 cmd 3 127" + tail}},
        {"unknown MAC", true, "00-00-00-00-00-01", "127.0.0.2", RELAY_SET, 0, 0, 22,
         {"discover 500 00-00-00-00-00-01"}},
        {"no controller with the address", true, "", "127.0.0.9", RELAY_SET, 0, 0, 119,
         {"discover 500 all"}},
        {"command fails", true, "", "127.0.0.2", RELAY_SET, 0, E_NR_NETWORK_FAILURE, 22,
         {"discover 500 all", "command 127.0.0.2 door:pw relay 2 cmd 1 0" + tail}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeLibrary library;
        library.controllers = {{"door-a", "00-1A-2B-3C-4D-5E", "127.0.0.2"},
                               {"door-b", "00-1A-2B-3C-4D-5F", "127.0.0.3"}};
        library.command_result = c.command_result;
        fake = &library;
        // Zeroed first, so the fields not set below have a defined value.
        network_relay_config_t config{};
        config.enabled = c.enabled;
        std::strcpy(config.mac_addr, c.mac);
        std::strcpy(config.ip_addr, c.address);
        std::strcpy(config.username, "door");
        std::strcpy(config.password, "pw");
        config.mirror_index = 2;
        EXPECT_EQ(relay_mirror_action(&io, &config, c.command, c.half_seconds), c.result);
        EXPECT_EQ(library.calls, c.calls);
    }
    // With no controller answering at all the result is 22, not the 119 of a list that merely
    // lacks the address.
    FakeLibrary none;
    fake = &none;
    network_relay_config_t config{};
    config.enabled = 1;
    EXPECT_EQ(relay_mirror_action(&io, &config, RELAY_SET, 0), 22);  // nothing answered
    EXPECT_EQ(relay_mirror_action(&io, nullptr, RELAY_SET, 0), 22);
    fake = nullptr;
}

TEST(Relay, DiscoveryAnswerListsWhatFits)
{
    const std::string mac = "00-1A-2B-3C-4D-5E";
    std::vector<std::string> names;
    // Each name is 24 characters, 25 from the eleventh on, so the twelve entries together are far
    // too long for one record.
    for (int i = 0; i < 12; i++)
        names.push_back("relay-with-a-long-name-" + std::to_string(i));
    struct Case {
        const char *name;
        std::vector<std::vector<const char *>> controllers;
        std::string expected;
    } cases[] = {
        {"none", {}, "0"},
        {"two", {{"door-a", "00-1A-2B-3C-4D-5E", "127.0.0.2"}, {"door-b", "00-1A-2B-3C-4D-5F", "127.0.0.3"}},
         "2,door-a:00-1A-2B-3C-4D-5E:127.0.0.2,door-b:00-1A-2B-3C-4D-5F:127.0.0.3"},
        {"names that would break the list are left out",
         {{"bad,name", "00-1A-2B-3C-4D-5E", "127.0.0.2"}, {"bad:name", "00-1A-2B-3C-4D-5E", "127.0.0.2"},
          {"bad\x01name", "00-1A-2B-3C-4D-5E", "127.0.0.2"}, {"door-b", "00-1A-2B-3C-4D-5F", "127.0.0.3"}},
         "1,door-b:00-1A-2B-3C-4D-5F:127.0.0.3"},
    };
    // Sends one discovery request and returns the answer without its "send" prefix. The checks
    // inside apply to each call: a single search of 500 ms for all controllers and exactly one
    // record sent back.
    auto answer = [](const std::vector<std::vector<const char *>> &controllers) {
        FakeLibrary library;
        library.controllers = controllers;
        fake = &library;
        Board b;
        // Replaced before the request is delivered, so the handler searches the fake library.
        b.r.discover = fake_discover;
        b.deliver(QUEUE_SOAP, MSG_RELAY_DISCOVER, "");
        EXPECT_EQ(library.calls, std::vector<std::string>{"discover 500 all"});
        // Cleared while the local library still exists, so no pointer to it is left behind.
        fake = nullptr;
        EXPECT_EQ(b.out.size(), 1u);
        const std::string prefix = "send 76 to 6 ";
        // A missing answer has already failed the size check; returning an empty string avoids
        // reading a first element that is not there.
        return b.out.empty() ? std::string() : b.out[0].substr(prefix.size());
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer(c.controllers), c.expected);
    }
    // Many controllers: entries stop before the record's 240 bytes, and the count is the
    // number listed.
    std::vector<std::vector<const char *>> many;
    // The pointers lead into names and mac, which both outlive the call.
    for (const std::string &n : names)
        many.push_back({n.c_str(), mac.c_str(), "127.0.0.200"});
    std::string text = answer(many);
    EXPECT_LE(text.size(), 240u);
    // Each entry is preceded by a comma and the count is not, so the commas give the number of
    // entries.
    size_t entries = static_cast<size_t>(std::count(text.begin(), text.end(), ','));
    EXPECT_EQ(text.substr(0, text.find(',')), std::to_string(entries));
    // The length that one more entry would lead to: four entries of 55 characters and the count
    // make 221, and a fifth would make 276. It shows that the list stopped because of the limit
    // and not too early.
    EXPECT_GT(text.size() + 1 + names[0].size() + 1 + mac.size() + 1 + 11, 240u);
    EXPECT_EQ(entries, 4u);
}

} // namespace
