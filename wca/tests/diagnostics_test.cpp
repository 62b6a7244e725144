// The self-test thread without queues: the handler driven by the controller's answers, the
// configuration thread's answers, requests and timer expiries. Each step's output lists what
// went out: settings as "set name=value", key requests as "ask n", controller commands as hex,
// timer requests as "timer ms/value", the result line as "console ...", "k" as "soap k",
// relay tests as "relay n" and notifications as "notify type".
#include "diagnostics.h"
#include "notification_manager.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using V = std::vector<std::string>;

// Holds one diagnostics_t and the list of what it sent. The handler calls record_send directly
// with this object as context, so a Tester has to stay at its address while in use; a copy would
// still report into the original.
struct Tester {
    diagnostics_t d;
    V out;

    Tester() { diagnostics_init(&d, record_send, this); }

    static int record_send(void *ctx, unsigned, uint32_t src, uint32_t dst, uint32_t id,
                           const void *data, uint32_t len)
    {
        Tester *t = static_cast<Tester *>(ctx);
        EXPECT_EQ(src, QUEUE_DIAGNOSTICS);
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        // Built with the explicit length, because the data may hold zero bytes and need not end in
        // one.
        std::string text(reinterpret_cast<const char *>(data), len);
        if (dst == QUEUE_CONFIG && id == MSG_CONFIG_SET) {
            // Cuts as many characters as the prefix has without comparing them, so
            // "diagnostic.pass_fail=pass" is listed as "set pass_fail=pass".
            t->out.push_back("set " + text.substr(std::strlen("diagnostic.")));
        } else if (dst == QUEUE_CONFIG && id == MSG_CONFIG_GET_KEYS) {
            // A key request is a single byte holding the key's number, listed in decimal.
            EXPECT_EQ(len, 1u);
            t->out.push_back("ask " + std::to_string(bytes[0]));
        } else if (dst == QUEUE_PIC && id == MSG_PIC_COMMAND) {
            std::string hex;
            char b[4];
            for (uint32_t i = 0; i < len; i++) {
                // The four bytes of b just fit a space, two hex digits and the terminator. The
                // bytes 0xAB 0x1E 0x28 come out as "ab 1e 28".
                std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
                hex += b;
            }
            t->out.push_back(hex);
        } else if (dst == QUEUE_TIMER && id == MSG_TIMER) {
            // Only the first space is replaced: "60000 0" becomes "60000/0".
            text[text.find(' ')] = '/';
            t->out.push_back("timer " + text);
        } else if (dst == QUEUE_CONSOLE && id == MSG_PIC_COMMAND) {
            t->out.push_back("console " + text);
        } else if (dst == QUEUE_SOAP && id == MSG_DIAG) {
            t->out.push_back("soap " + text);
        } else if (dst == QUEUE_RELAY && id == MSG_RELAY_TEST) {
            t->out.push_back("relay " + text);
        } else if (dst == QUEUE_NOTIFICATION && id == MSG_NOTIFICATION) {
            EXPECT_EQ(len, sizeof(notification_t));
            notification_t n;
            // Copied out instead of cast, as the data pointer carries no promise of alignment for
            // a notification_t.
            std::memcpy(&n, data, sizeof n);
            EXPECT_EQ(n.text[0], '\0');
            EXPECT_EQ(n.retry_count, 0u);
            t->out.push_back("notify " + std::to_string(n.type));
        } else if (dst == QUEUE_DAEMON && id == MSG_THREAD_READY) {
            t->out.push_back("ready " + text);
        } else {
            // A record of an unforeseen kind still gets an entry, so it makes the comparison with
            // the expected list fail instead of going unnoticed.
            t->out.push_back("? " + std::to_string(id) + " to " + std::to_string(dst));
        }
        return 0;
    }

    V step(uint32_t src, uint32_t id, const std::string &data)
    {
        // Emptied first, so the result lists this step's records alone; whatever diagnostics_start
        // or an earlier step sent is gone. The data must fit into the record, as its size isn't
        // checked here.
        out.clear();
        message_t r{};
        r.src = src;
        r.dst = QUEUE_DIAGNOSTICS;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        diagnostics_handle(&d, &r);
        return out;
    }
    V value(int key, const std::string &v)
    {
        // The answer carries the key's number as its first byte and the value's text right behind
        // it, with no separator.
        return step(QUEUE_CONFIG, MSG_CONFIG_VALUE, std::string(1, static_cast<char>(key)) + v);
    }
    V request(const std::string &data) { return step(QUEUE_SOAP, MSG_DIAG, data); }
    V pic(uint32_t id, const std::string &data) { return step(QUEUE_PIC, id, data); }
    // The "0" is the value given in the thread's own timer requests, as in "10000/0". An expiry
    // with another value is ignored, see the "other timer" row below.
    V timer() { return step(QUEUE_TIMER, MSG_TIMER, "0"); }

    // Start and versions: idle afterwards.
    void idle()
    {
        // The order matters: the first record from the configuration thread triggers the version
        // query, and only then does the controller's reply lead to idle. The assertion stops this
        // helper alone, not the test that called it.
        diagnostics_start(&d);
        step(QUEUE_CONFIG, MSG_TEXT, "diagnostic.pass_fail=n/a");
        pic(MSG_REPLY, "KAP1.2.3,BL1.0.0\r");
        ASSERT_EQ(d.state, DIAGNOSTICS_IDLE);
    }
    // A test up to the 0xAB command.
    V levels(const std::string &mic, const std::string &speaker, bool full = true)
    {
        // Each answer triggers the next step, so the microphone level has to come before the
        // speaker level. The result holds only what the last answer caused, the controller
        // command.
        request(full ? "D1" : "d1");
        value(DIAGNOSTICS_KEY_MIC_LEVEL, mic);
        return value(DIAGNOSTICS_KEY_SPEAKER_LEVEL, speaker);
    }
    // Builds "[" and three 16-bit numbers, low byte first: 1000 is 0x03E8 and goes out as E8 03.
    // The closing "\r" is left to the caller.
    static std::string frame(int a, int b, int c)
    {
        std::string f = "[";
        for (int v : {a, b, c}) {
            f.push_back(static_cast<char>(v & 0xFF));
            f.push_back(static_cast<char>(v >> 8));
        }
        return f;
    }
};

TEST(Diagnostics, StartAndVersions)
{
    Tester t;
    diagnostics_start(&t.d);
    EXPECT_EQ(t.out, (V{"ready diagnostics_thread", "set pass_fail=n/a", "set baseline_adc=n/a",
                        "set mic_spk_active=n/a", "set muted_mic_active=n/a"}));
    EXPECT_EQ(t.step(QUEUE_CONFIG, MSG_TEXT, "x"), (V{"53", "timer 60000/0"}));
    EXPECT_EQ(t.step(QUEUE_CONFIG, MSG_TEXT, "y"), V{});  // not the controller
    // The leading "K" and the closing "\r" are stripped and the rest is split at the comma. The
    // rows below show that the "\r" may be absent, while an answer without a comma stores nothing
    // but still ends the wait.
    EXPECT_EQ(t.pic(MSG_REPLY, "KAP1.2.3,BL1.0.0\r"),
              (V{"set app_ver=AP1.2.3", "set bl_ver=BL1.0.0", "timer 1/0"}));
    EXPECT_EQ(t.d.state, DIAGNOSTICS_IDLE);

    const struct {
        const char *answer;
        V out;
    } answers[] = {
        {"KAP1.2.3\r", {"timer 1/0"}},  // without "," nothing is stored
        {"E\x01\r", {"timer 1/0"}},
        {"KAP2,BL3", {"set app_ver=AP2", "set bl_ver=BL3", "timer 1/0"}},
    };
    // Each row needs a new Tester, because the first answer already takes the handler out of the
    // state that waits for versions.
    for (const auto &row : answers) {
        Tester u;
        diagnostics_start(&u.d);
        u.step(QUEUE_CONFIG, MSG_TEXT, "x");
        EXPECT_EQ(u.pic(MSG_REPLY, row.answer), row.out) << row.answer;
    }

    // A controller that does not answer: idle after the bound, versions unchanged.
    Tester silent;
    diagnostics_start(&silent.d);
    silent.step(QUEUE_CONFIG, MSG_TEXT, "x");
    // Unlike an answer, the expiry sends nothing at all, not even the "1/0" timer request.
    EXPECT_EQ(silent.timer(), V{});
    EXPECT_EQ(silent.d.state, DIAGNOSTICS_IDLE);
}

TEST(Diagnostics, Measurements)
{
    // The first two rows fix the limit: against a baseline of 1000, a reading of 900 (100 away)
    // passes and 901 (99 away) fails. The third passes with the reading above the baseline. In the
    // last row every number byte is a printable character (10280 is 0x2828, "(("), yet the numbers
    // must still be read as binary. The failing row also expects its notification ahead of the
    // settings.
    const struct {
        int baseline, mic, muted;
        bool full;
        V out;
    } rows[] = {
        {1000, 900, 500, true,
         {"set pass_fail=pass", "set baseline_adc=1000", "set mic_spk_active=900",
          "set muted_mic_active=500", "console pass,1000,900,500", "soap k", "timer 1/0"}},
        {1000, 901, 500, true,
         {"notify 19", "set pass_fail=fail", "set baseline_adc=1000", "set mic_spk_active=901",
          "set muted_mic_active=500", "console fail,1000,901,500", "soap k", "timer 1/0"}},
        {100, 1000, 50, false,
         {"set pass_fail=pass", "set baseline_adc=100", "set mic_spk_active=1000",
          "set muted_mic_active=50", "console pass", "soap k", "timer 1/0"}},
        {10280, 16704, 17218, true,
         {"set pass_fail=pass", "set baseline_adc=10280", "set mic_spk_active=16704",
          "set muted_mic_active=17218", "console pass,10280,16704,17218", "soap k", "timer 1/0"}},
    };
    for (const auto &row : rows) {
        Tester t;
        t.idle();
        // "D1" puts the three numbers on the console line, "d1" the verdict alone; the settings
        // are stored either way.
        t.levels("40", "40", row.full);
        EXPECT_EQ(t.pic(MSG_PIC_DIAG_RESULT, Tester::frame(row.baseline, row.mic, row.muted) + "\r"),
                  row.out)
            << row.baseline << " " << row.mic;
        EXPECT_EQ(t.d.state, DIAGNOSTICS_IDLE);
    }
}

TEST(Diagnostics, LevelsAndRequests)
{
    // The command carries the speaker level before the microphone level, the reverse of the order
    // they are asked in: 40 and 30 give "ab 1e 28". Levels are held to 1..255, so "-3" becomes 01
    // and "300" becomes ff; text without a number also becomes 01.
    const struct {
        const char *mic, *speaker;
        const char *command;
    } rows[] = {
        {"40", "30", "ab 1e 28"}, {"0", "-3", "ab 01 01"}, {"300", "255", "ab ff ff"},
        {"", "x", "ab 01 01"},
    };
    for (const auto &row : rows) {
        Tester t;
        t.idle();
        EXPECT_EQ(t.request("D1"), (V{"ask 61", "timer 10000/0"}));
        EXPECT_EQ(t.value(DIAGNOSTICS_KEY_MIC_LEVEL, row.mic), V{"ask 60"});
        EXPECT_EQ(t.value(DIAGNOSTICS_KEY_SPEAKER_LEVEL, row.speaker), V{row.command});
        EXPECT_EQ(t.request("D1"), V{});  // ignored while the test runs
        EXPECT_EQ(t.d.state, DIAGNOSTICS_TEST);
    }

    Tester t;
    t.idle();
    // The byte after "D3" is the relay test's number, not a digit: 0x1E is 30. It is read as
    // unsigned, so 0xFF gives 255, and a missing or zero byte makes the request void, without a
    // reply.
    EXPECT_EQ(t.request("D3\x1e"), (V{"relay 30", "soap k"}));
    EXPECT_EQ(t.request("D3"), V{});
    // The length is given because a string made from the literal alone would end at the zero byte
    // and repeat the case above.
    EXPECT_EQ(t.request(std::string("D3\0", 3)), V{});
    EXPECT_EQ(t.request("D3\xff"), (V{"relay 255", "soap k"}));
    EXPECT_EQ(t.request("X1"), V{});
    EXPECT_EQ(t.request("D"), V{});
    EXPECT_EQ(t.d.state, DIAGNOSTICS_IDLE);
}

TEST(Diagnostics, TestsThatGetNoMeasurement)
{
    // All three ways to end without a measurement overwrite the four results with "n/a", so no
    // older result remains, and still answer "soap k". Neither a console line nor a notification
    // goes out.
    const V unreadable = {"set pass_fail=n/a",        "set baseline_adc=n/a", "set mic_spk_active=n/a",
                          "set muted_mic_active=n/a", "soap k",               "timer 1/0"};
    // The first row has a full frame's length but the wrong first byte, which ends the test; a
    // frame that is too short is dropped and the test goes on. An error record counts only if it
    // comes from the controller's queue.
    const struct {
        const char *name;
        uint32_t src, id;
        std::string data;
        V out;
    } rows[] = {
        {"not a measurement frame", QUEUE_PIC, MSG_PIC_DIAG_RESULT, "]123456\r", unreadable},
        {"error frame", QUEUE_PIC, MSG_PIC_ERROR, "E\x01\r", unreadable},
        {"time-out", QUEUE_TIMER, MSG_TIMER, "0", unreadable},
        {"short frame dropped", QUEUE_PIC, MSG_PIC_DIAG_RESULT, "[1234", {}},
        {"other timer", QUEUE_TIMER, MSG_TIMER, "1", {}},
        {"error from elsewhere", QUEUE_SOAP, MSG_PIC_ERROR, "E", {}},
    };
    for (const auto &row : rows) {
        Tester t;
        t.idle();
        t.levels("40", "40");
        EXPECT_EQ(t.step(row.src, row.id, row.data), row.out) << row.name;
        // An empty list means the record was ignored, so the test must still be running and able
        // to take a later measurement.
        EXPECT_EQ(t.d.state, row.out.empty() ? DIAGNOSTICS_TEST : DIAGNOSTICS_IDLE) << row.name;
    }
}

TEST(Diagnostics, UnexpectedStateGoesIdle)
{
    Tester t;
    // A value outside the known states. The request that meets it is used up by the return to idle
    // and starts no test.
    t.d.state = 9;
    EXPECT_EQ(t.request("D1"), V{});
    EXPECT_EQ(t.d.state, DIAGNOSTICS_IDLE);
}

} // namespace
