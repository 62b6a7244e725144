// The touch-tone thread's handler: digits collected into strings of at most 16, each handed to
// the phone after every digit, a new string after the collection timer's expiry.
#include "tt.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Feeds records straight into tt_handle and checks what the handler sends back, with no queue or
// thread in between. tt_init receives Rig::send as the sender and the Rig itself as context, so
// what the handler sends is sorted into handed and timers, which the tests read straight after the
// last input. Input goes in through from, or through digit for a well-formed line. Each script or
// table row gets a new Rig, so digits collected in one case cannot leak into the next.
struct Rig {
    tt_t t;
    std::vector<std::string> handed;   // MSG_TOUCH_TONES texts
    std::vector<std::string> timers;   // "prio src text"
    // The handler keeps this address as its context, so a Rig has to stay where it was built; a
    // copy's t would still report to the original.
    Rig() { tt_init(&t, send, this); }
    static int send(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                    const void *data, uint32_t len)
    {
        auto *r = static_cast<Rig *>(ctx);
        std::string text(static_cast<const char *>(data), len);
        // A touch-tone record with the wrong source or priority is not stored, so it shows up as a
        // missing string in handed.
        if (dst == QUEUE_PHONE && id == MSG_TOUCH_TONES && src == QUEUE_TT && priority == 5)
            r->handed.push_back(text);
        else if (dst == QUEUE_TIMER && id == MSG_TIMER)
            r->timers.push_back(std::to_string(priority) + " " + std::to_string(src) + " " + text);
        return 0;
    }
    void from(uint32_t src, const std::string &data)
    {
        message_t m{};
        m.src = src;
        m.dst = QUEUE_TT;
        // A sender other than the timer gets the touch-tone id, so the console row further down
        // differs from a valid line only in its source.
        m.id = src == QUEUE_TIMER ? MSG_TIMER : MSG_REMOTE_TOUCH_TONE;
        m.len = static_cast<uint32_t>(data.size());
        // Nothing bounds this copy: data has to fit m.data.
        std::memcpy(m.data, data.data(), data.size());
        tt_handle(&t, &m);
    }
    void digit(char d) { from(QUEUE_ARCNET, std::string("NT[") + d + "]"); }
};

TEST(TouchTones, CollectionAndPauses)
{
    const struct {
        const char *name;
        const char *script;  // digits; "." is the collection timer's expiry
        std::vector<std::string> handed;
    } cases[] = {
        {"within the pause", "123", {"1", "12", "123"}},
        {"a pause starts a new string", "12.3", {"1", "12", "3"}},
        {"all sixteen symbols", "0123456789*#ABCD",
         {"0", "01", "012", "0123", "01234", "012345", "0123456", "01234567", "012345678",
          "0123456789", "0123456789*", "0123456789*#", "0123456789*#A", "0123456789*#AB",
          "0123456789*#ABC", "0123456789*#ABCD"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        for (const char *p = c.script; *p; p++)
            if (*p == '.')
                r.from(QUEUE_TIMER, "0");
            else
                r.digit(*p);
        // Comparing whole vectors also catches extra strings. In "12.3" the expiry itself hands
        // over nothing, and the next entry is "3", not "123".
        EXPECT_EQ(c.handed, r.handed);
        // Each digit re-arms the 2.5-s timer (value 0) for queue 8 at priority 11.
        for (const std::string &timer : r.timers)
            EXPECT_EQ("11 8 2500", timer);
    }
}

TEST(TouchTones, SeventeenthDigitIsDroppedAndTheSixteenGoAgain)
{
    Rig r;
    // The digits run 0 to 9 and wrap: i = 15 gives '5', the sixteenth; i = 16 gives '6', which is
    // dropped; i = 17 gives '7'.
    for (int i = 0; i < 18; i++)
        r.digit(static_cast<char>('0' + i % 10));
    ASSERT_EQ(18u, r.handed.size());
    EXPECT_EQ("0123456789012345", r.handed[15]);
    EXPECT_EQ("0123456789012345", r.handed[16]);
    // The overflow also ends the full string, so '7' starts a new one although no timer expiry
    // came.
    EXPECT_EQ("7", r.handed[17]);
    EXPECT_EQ(17u, r.timers.size()) << "the dropped digit arms nothing";
}

TEST(TouchTones, LinesWithoutADigitAndOtherSenders)
{
    // The character right after "NT" is skipped whatever it is, so "NTa5" yields 5 but "NT5"
    // yields nothing. After it, symbols that are not touch tones are passed over, as in "NT  x 9".
    const struct {
        uint32_t src;
        const char *data;
        const char *handed;  // null: nothing
    } cases[] = {
        {QUEUE_ARCNET, "NT 5", "5"},    {QUEUE_ARCNET, "NT[#]", "#"},
        {QUEUE_ARCNET, "NT  x 9", "9"}, {QUEUE_ARCNET, "NT[x]", nullptr},
        {QUEUE_ARCNET, "NT", nullptr},  {QUEUE_ARCNET, "NT[", nullptr},
        {QUEUE_ARCNET, "NC[5]", nullptr}, {QUEUE_CONSOLE, "NT[5]", nullptr},
        {QUEUE_ARCNET, "NTa5", "5"},    {QUEUE_ARCNET, "NT5", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        Rig r;
        r.from(c.src, c.data);
        if (c.handed) {
            EXPECT_EQ(std::vector<std::string>{c.handed}, r.handed);
        } else {
            EXPECT_TRUE(r.handed.empty());
        }
    }
}

} // namespace
