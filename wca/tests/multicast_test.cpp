// The paging thread without queues: the handler driven by page lines, "VH" answers, call
// records, timer expiries and page-status requests, with a settings table standing in for the
// configuration thread (it answers every key request at once, in the order asked). Each step's
// output lists what went out: link commands as their text, controller commands as hex,
// timer requests ("timer ms/value") and page-status answers ("status n").
#include "multicast.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Owns the handler's state and plays its neighbours: deliver() feeds one record in, record_send()
// catches what the handler sends, and key requests wait in asked until the handler has returned.
struct Pager {
    multicast_t m;
    // Values by key, as the tests use them: 26 enables paging, 27 is the group mask, 28 + n the
    // volume of plain channel n, with 28 also used for group pages, 38 the priority against calls,
    // 39 the time-out flags and 40 the time-out in seconds.
    std::map<int, std::string> settings = {
        {26, "true"}, {27, "1"}, {28, "1"}, {29, "0"}, {30, "0"}, {31, "7"}, {32, "0"},
        {33, "0"},    {34, "0"}, {35, "0"}, {36, "0"}, {37, "0"}, {38, "0"}, {39, "1"},
        {40, "180"},
    };
    std::deque<uint8_t> asked;
    std::vector<std::string> out;
    bool answer_keys = true;

    Pager() { multicast_init(&m, record_send, this); }
    ~Pager() { multicast_destroy(&m); }

    // Static to fit a plain function pointer; ctx brings the Pager back. It reports success for
    // each record, so failing sends are not exercised here.
    static int record_send(void *ctx, unsigned, uint32_t src, uint32_t dst, uint32_t id,
                           const void *data, uint32_t len)
    {
        Pager *p = static_cast<Pager *>(ctx);
        const unsigned char *bytes = static_cast<const unsigned char *>(data);
        std::string text(reinterpret_cast<const char *>(data), len);
        if (dst == QUEUE_CONFIG && id == MSG_CONFIG_GET_KEYS) {
            EXPECT_EQ(src, QUEUE_MULTICAST);
            for (uint32_t i = 0; i < len; i++)
                p->asked.push_back(bytes[i]);
        } else if (dst == QUEUE_ARCNET && id == MSG_ARCNET) {
            EXPECT_EQ(src, QUEUE_MULTICAST);
            EXPECT_EQ(text.back(), '\n');
            p->out.push_back(text.substr(0, text.size() - 1));
        } else if (dst == QUEUE_PIC && id == MSG_PIC_COMMAND) {
            // Controller commands carry the phone queue as their source, unlike the link commands
            // and key requests.
            EXPECT_EQ(src, QUEUE_PHONE);
            std::string hex;
            char b[4];
            for (uint32_t i = 0; i < len; i++) {
                std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
                hex += b;
            }
            p->out.push_back(hex);
        } else if (dst == QUEUE_TIMER && id == MSG_TIMER) {
            std::string t = text;
            // "30000 1" becomes "timer 30000/1": the delay in milliseconds, then the value that
            // comes back on expiry.
            t[t.find(' ')] = '/';
            p->out.push_back("timer " + t);
        } else if (dst == QUEUE_PHONE && id == MSG_PAGE_STATUS) {
            EXPECT_EQ(len, 1u);
            p->out.push_back("status " + std::to_string(bytes[0]));
        } else {
            // A record to an unexpected place still lands in out, so the comparison of the step
            // fails instead of missing it.
            p->out.push_back("? " + std::to_string(id) + " to " + std::to_string(dst));
        }
        return 0;
    }

    void deliver(uint32_t src, uint32_t id, const std::string &data)
    {
        message_t r{};
        r.src = src;
        r.dst = QUEUE_MULTICAST;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        multicast_handle(&m, &r);
        // An answer can make the handler ask for more keys, so the loop runs until asked is empty.
        // Answering here rather than in record_send keeps the handler from being entered again
        // while it is still working.
        while (answer_keys && !asked.empty()) {
            int key = asked.front();
            asked.pop_front();
            message_t v{};
            v.src = QUEUE_CONFIG;
            v.dst = QUEUE_MULTICAST;
            v.id = MSG_CONFIG_VALUE;
            v.data[0] = static_cast<char>(key);
            std::string value = settings[key];
            if (key == 26) {
                // A boolean is told by length alone: key byte plus one byte for true, the key byte
                // by itself for false. data[1] is set both times but lies outside the length for
                // false.
                v.len = value == "true" ? 2 : 1;
                v.data[1] = 1;
            } else {
                std::memcpy(v.data + 1, value.data(), value.size());
                v.len = static_cast<uint32_t>(1 + value.size());
            }
            multicast_handle(&m, &v);
        }
    }

    // One step: what went out for it.
    std::vector<std::string> step(uint32_t src, uint32_t id, const std::string &data = "")
    {
        out.clear();
        deliver(src, id, data);
        return out;
    }
    std::vector<std::string> line(uint32_t id, const std::string &text)
    {
        return step(QUEUE_ARCNET, id, text);
    }
    std::vector<std::string> vh(bool plain) { return line(MSG_ARCNET, plain ? "VH[F]" : "VH[T]"); }
    // Answers seen in the tests: 0 while a page is active, 1 while one is starting, 2 when idle.
    std::vector<std::string> status() { return step(QUEUE_PHONE, MSG_PAGE_STATUS); }
    // Value 0 is the page time-out and 1 the guard on a starting page.
    std::vector<std::string> timer(int value)
    {
        return step(QUEUE_TIMER, MSG_TIMER, std::to_string(value));
    }

    // Needed before the other steps, because the handler does not act on its first record as a
    // page. What start-up sends is dropped when the next step clears out.
    void ready() { step(QUEUE_ARCNET, MSG_REGISTERED, "NR[REG]"); }

    // A page from START to ACTIVE.
    void page(int channel, bool plain = true)
    {
        // Group channels travel as "0:" and the number plus 25 in hex: channel 1 is 26, "0:1A",
        // and channel 25 is 50, "0:32".
        std::string ch = plain ? std::to_string(channel) : "0:" + hex(channel + 25);
        line(MSG_PAGE_START, "NQ[START(" + ch + ")]");
        vh(plain);
        line(MSG_PAGE_ACTIVE, "NQ[ENABLED(" + ch + ") ACTIVE(" + ch + ")]");
    }
    static std::string hex(int v)
    {
        char b[8];
        std::snprintf(b, sizeof b, "%X", v);
        return b;
    }
};

using V = std::vector<std::string>;

TEST(MulticastParse, ChannelNumbersAndPlayTexts)
{
    // The part before the colon is the high byte: 1:0A is 256 + 10 = 266, less 25 gives 241. A
    // line with no readable number in parentheses gives -1.
    const struct {
        const char *text;
        int channel;
    } rows[] = {
        {"NQ[START(5)]", 5}, {"NQ[START(0:1A)]", 1}, {"NQ[END(1:0A)]", 241},
        {"NQ[START()]", -1}, {"NQ[START(5]", -1},    {"NQ[END]", -1},
        {"", -1},            {"NQ[START(x)]", -1},   {"NQ[ENABLED(0:32) ACTIVE(0:32)]", 25},
    };
    for (const auto &row : rows)
        EXPECT_EQ(parse_channel_number(row.text), row.channel) << row.text;

    const struct {
        int mode, channel;
        const char *text;
    } pk[] = {
        {MULTICAST_MODE_PLAIN, 3, "PK 3"},
        {MULTICAST_MODE_GROUP, 1, "PK 0:1A"},
        {MULTICAST_MODE_GROUP, 25, "PK 0:32"},
        {MULTICAST_MODE_PLAIN, -123456789, "PK -12345"},  // at most 9 characters
    };
    for (const auto &row : pk) {
        char text[32];
        multicast_pk_text(row.mode, row.channel, text, sizeof text);
        EXPECT_STREQ(text, row.text);
    }
}

TEST(MulticastParse, GroupCheck)
{
    // Bit n - 1 of the mask allows channel n, so 1u << 23 allows 24. Channel 25 passes with no bit
    // set at all; the volume test below relies on that with mask 1.
    EXPECT_TRUE(multicast_group_allowed(0, 25));
    EXPECT_TRUE(multicast_group_allowed(1, 1));
    for (int ch : {0, 2, 3, 24, 26, -1})
        EXPECT_FALSE(multicast_group_allowed(1, ch)) << ch;
    EXPECT_TRUE(multicast_group_allowed(1u << 23, 24));
}

TEST(MulticastList, Operations)
{
    multicast_list_t list{};
    EXPECT_TRUE(is_empty(&list));
    EXPECT_EQ(get_last_node(&list), nullptr);
    for (int ch : {3, 5, 7})
        ASSERT_EQ(add_node(&list, ch), 0);
    EXPECT_EQ(get_last_node(&list)->channel, 7);
    EXPECT_NE(find_node(&list, 5), nullptr);
    EXPECT_EQ(find_node(&list, -1), nullptr);
    // delete_node only unlinks the node; freeing it is left to the caller.
    multicast_node_t *n = delete_node(&list, 7);
    ASSERT_NE(n, nullptr);
    delete n;
    EXPECT_EQ(get_last_node(&list)->channel, 5);
    EXPECT_EQ(delete_node(&list, 9), nullptr);
    multicast_list_clear(&list);
    EXPECT_TRUE(is_empty(&list));
}

TEST(Multicast, StartingUpAnswersNothingThenSendsSq)
{
    Pager p;
    EXPECT_EQ(p.step(QUEUE_PHONE, 0), V{});
    EXPECT_EQ(p.status(), V{"SQ"});  // the first record is not acted on
    EXPECT_EQ(p.status(), V{"status 2"});
}

TEST(Multicast, PlainPageFromStartToEnd)
{
    Pager p;
    p.ready();
    // The guard timer goes out together with "VH", so a lost answer cannot leave the page starting
    // forever.
    EXPECT_EQ(p.line(MSG_PAGE_START, "NQ[START(3)]"), (V{"VH", "timer 30000/1"}));
    EXPECT_EQ(p.status(), V{"status 1"});
    // Volume comes before the play command: key 31 holds 7 for channel 3. "SC" goes last, and a
    // call record may follow it.
    EXPECT_EQ(p.vh(true), (V{"a6 07", "PK 3", "SC"}));
    EXPECT_EQ(p.line(MSG_PAGE_ACTIVE, "NQ[ENABLED(3) ACTIVE(3)]"), (V{"a9 04", "timer 180000/0"}));
    EXPECT_EQ(p.status(), V{"status 0"});
    EXPECT_EQ(p.line(MSG_PAGE_END, "NQ[END(3)]"), (V{"PK *", "a9 02"}));
    EXPECT_EQ(p.status(), V{"status 2"});
}

TEST(Multicast, VolumesAreCappedAndGroupPagesUseVolumeZero)
{
    Pager p;
    p.settings[31] = "200";
    p.settings[28] = "9";
    p.ready();
    p.line(MSG_PAGE_START, "NQ[START(3)]");
    EXPECT_EQ(p.vh(true), (V{"a6 40", "PK 3", "SC"}));
    p.line(MSG_PAGE_END, "NQ[END(3)]");
    p.line(MSG_PAGE_START, "NQ[START(0:32)]");
    // 0:32 is channel 25, yet the volume is the 9 of key 28 rather than one of its own.
    EXPECT_EQ(p.vh(false), (V{"a6 09", "PK 0:32", "SC"}));
}

// The decision: mode x allowed x a call in progress x priority.
TEST(Multicast, Decision)
{
    // A plain page beats a call when its channel number is below the priority: 3 against 5 sends
    // "CE" and goes on, while 3 against 3 and 0 against 0 give way silently and return to idle.
    // 0:1B is channel 2, outside mask 1, so it gets neither volume nor play text.
    const struct {
        bool plain;
        const char *channel;  // as the line carries it
        const char *groups;
        const char *priority;
        uint32_t call;        // 0: no call
        V decided;            // after the "VH" answer
        V on_call;            // the call record's output
        int state;
    } rows[] = {
        {true, "3", "1", "5", 0, {"a6 07", "PK 3", "SC"}, {}, MULTICAST_PAGE_STARTING},
        {true, "3", "1", "5", MSG_CALL_INCOMING, {"a6 07", "PK 3", "SC"}, {"CE"}, MULTICAST_PAGE_STARTING},
        {true, "3", "1", "3", MSG_CALL_CONNECTED, {"a6 07", "PK 3", "SC"}, {}, MULTICAST_IDLE},
        {true, "0", "1", "0", MSG_CALL_RINGING, {"a6 01", "PK 0", "SC"}, {}, MULTICAST_IDLE},
        {false, "0:1A", "1", "0", 0, {"a6 01", "PK 0:1A", "SC"}, {}, MULTICAST_PAGE_STARTING},
        {false, "0:1B", "1", "0", 0, {"SC"}, {}, MULTICAST_IDLE},
        {false, "0:32", "0", "0", MSG_CALL_INCOMING, {"a6 01", "PK 0:32", "SC"}, {"CE"}, MULTICAST_PAGE_STARTING},
        {false, "0:1A", "1", "1", MSG_CALL_INCOMING, {"a6 01", "PK 0:1A", "SC"}, {}, MULTICAST_IDLE},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.plain ? "plain " : "group ") + row.channel + " prio " +
                     row.priority + " call " + std::to_string(row.call));
        Pager p;
        p.settings[27] = row.groups;
        p.settings[38] = row.priority;
        p.ready();
        p.line(MSG_PAGE_START, std::string("NQ[START(") + row.channel + ")]");
        EXPECT_EQ(p.vh(row.plain), row.decided);
        if (row.call) {
            EXPECT_EQ(p.step(QUEUE_ARCNET, row.call, "NC[INCOMING]"), row.on_call);
        }
        EXPECT_EQ(p.m.state, row.state);
    }
}

TEST(Multicast, PriorityZeroNeverEndsACallInPlainMode)
{
    // No channel is below 0, so with priority 0 the call wins on each of the ten.
    for (int ch = 0; ch <= 9; ch++) {
        Pager p;
        p.ready();
        p.line(MSG_PAGE_START, "NQ[START(" + std::to_string(ch) + ")]");
        p.vh(true);
        EXPECT_EQ(p.step(QUEUE_ARCNET, MSG_CALL_INCOMING, "NC[INCOMING]"), V{}) << ch;
        EXPECT_EQ(p.m.state, MULTICAST_IDLE);
    }
}

TEST(Multicast, PagesGiveWayToTheOnesBefore)
{
    Pager p;
    p.ready();
    p.page(3);
    EXPECT_EQ(p.line(MSG_PAGE_START, "NQ[START(3)]"), V{});  // already playing
    // Channel 0 now plays on top of 3; its end brings back 3 with its own volume and without a
    // second "SC".
    p.page(0);
    EXPECT_EQ(p.line(MSG_PAGE_END, "NQ[END(0)]"), (V{"a6 07", "PK 3"}));
    EXPECT_EQ(p.m.state, MULTICAST_PAGE_ACTIVE);
    EXPECT_EQ(p.line(MSG_PAGE_END, "NQ[END(3)]"), (V{"PK *", "a9 02"}));

    // The end of the earlier page removes it only.
    Pager q;
    q.ready();
    q.page(3);
    q.page(0);
    // Nothing goes out, since channel 0 is the one playing. Its own end then finds no page left
    // and stops playback.
    EXPECT_EQ(q.line(MSG_PAGE_END, "NQ[END(3)]"), V{});
    EXPECT_EQ(q.line(MSG_PAGE_END, "NQ[END(0)]"), (V{"PK *", "a9 02"}));
}

TEST(Multicast, TimeOuts)
{
    // Plain: flags 1 end channel 0; the page before it plays again.
    Pager p;
    p.ready();
    p.page(3);
    p.page(0);
    // Bit n of the flags ends plain channel n on expiry. With 1 that is channel 0 only, and 3 is
    // played again without a volume command.
    EXPECT_EQ(p.timer(0), V{"PK 3"});
    EXPECT_EQ(p.timer(0), V{"PK 3"});  // channel 3 has no time-out bit and keeps playing
    EXPECT_EQ(p.m.state, MULTICAST_PAGE_ACTIVE);
    EXPECT_EQ(p.timer(1), V{});  // the guard means nothing here
    // 9 is binary 1001, bits 0 and 3, so one expiry ends both pages and nothing is left to play.
    p.settings[39] = "9";
    p.page(0);
    EXPECT_EQ(p.timer(0), (V{"PK *", "a9 02"}));  // flags are read again at each page

    Pager only;
    only.settings[40] = "2";
    only.ready();
    EXPECT_EQ(only.line(MSG_PAGE_START, "NQ[START(0)]").size(), 2u);
    only.vh(true);
    EXPECT_EQ(only.line(MSG_PAGE_ACTIVE, "NQ[ENABLED(0) ACTIVE(0)]"), (V{"a9 04", "timer 2000/0"}));
    EXPECT_EQ(only.timer(0), (V{"PK *", "a9 02"}));
    EXPECT_EQ(only.m.state, MULTICAST_IDLE);

    // Group: bit 0 ends every page; clear, nothing happens.
    for (const char *flags : {"1", "0"}) {
        Pager g;
        // Mask 3 has bits 0 and 1 set and so admits channels 1 and 2.
        g.settings[27] = "3";
        g.settings[39] = flags;
        g.ready();
        g.page(1, false);
        g.page(2, false);
        EXPECT_EQ(g.timer(0), flags[0] == '1' ? (V{"PK *", "a9 02"}) : V{}) << flags;
        EXPECT_EQ(g.m.state, flags[0] == '1' ? MULTICAST_IDLE : MULTICAST_PAGE_ACTIVE);
        if (flags[0] == '1') {
            EXPECT_TRUE(is_empty(&g.m.pages));
        }
    }
}

// A further page that is refused or ends while starting gives way to the pages before it.
TEST(Multicast, FurtherPageRefusedKeepsEarlierOnesPlaying)
{
    const struct {
        const char *name;
        bool plain;
        const char *channel;
        const char *enabled;
        // Takes the second page to the point where it fails and returns what that last step sent,
        // which must start the first page again with its volume.
        std::function<V(Pager &)> refuse;
        V out;
    } rows[] = {
        {"group not allowed", false, "0:1B", "true", [](Pager &p) { return p.vh(false); },
         {"a6 01", "PK 0:1A", "SC"}},
        {"lost to a call", true, "5", "true",
         [](Pager &p) {
             p.vh(true);
             return p.step(QUEUE_ARCNET, MSG_CALL_INCOMING, "NC[INCOMING]");
         },
         {"a6 01", "PK 1"}},
        {"paging disabled", true, "5", "false",
         [](Pager &p) {
             p.vh(true);
             return p.line(MSG_PAGE_ACTIVE, "NQ[ENABLED(5) ACTIVE(5)]");
         },
         {"a6 01", "PK 1"}},
        {"ended while starting", true, "5", "true",
         [](Pager &p) { return p.line(MSG_PAGE_END, "NQ[END(5)]"); }, {"a6 01", "PK 1"}},
        {"guard expired before PK", true, "5", "true", [](Pager &p) { return p.timer(1); },
         {"a6 01", "PK 1"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Pager p;
        // Channel 1's volume is under key 29 for a plain page and key 28 for a group page; both
        // are 1, so the rows expect the same "a6 01".
        p.settings[29] = "1";
        p.settings[28] = "1";
        p.ready();
        if (row.plain)
            p.page(1);
        else
            p.page(1, false);
        // Changed after the first page is active, so only the second one meets it.
        p.settings[26] = row.enabled;
        p.line(MSG_PAGE_START, std::string("NQ[START(") + row.channel + ")]");
        EXPECT_EQ(row.refuse(p), row.out);
        EXPECT_EQ(p.m.state, MULTICAST_PAGE_ACTIVE);
        EXPECT_EQ(p.status(), V{"status 0"});
        // Were the refused page still in the list, ending the first one would not stop playback.
        EXPECT_EQ(p.line(MSG_PAGE_END, row.plain ? "NQ[END(1)]" : "NQ[END(0:1A)]"),
                  (V{"PK *", "a9 02"}));
        EXPECT_EQ(p.status(), V{"status 2"});
    }
}

TEST(Multicast, GuardEndsAStartThatNeverBecomesActive)
{
    Pager lost;  // "VH" answer lost
    lost.ready();
    lost.line(MSG_PAGE_START, "NQ[START(3)]");
    EXPECT_EQ(lost.timer(0), V{});  // not the guard
    // No "PK" had gone out, so there is nothing to stop.
    EXPECT_EQ(lost.timer(1), V{});
    EXPECT_EQ(lost.status(), V{"status 2"});

    Pager no_active;  // "PK" went out, ACTIVE never came
    no_active.ready();
    no_active.line(MSG_PAGE_START, "NQ[START(3)]");
    no_active.vh(true);
    // "PK *" takes back the play command. No "a9 02" follows, as the "a9 04" of an active page had
    // not gone out.
    EXPECT_EQ(no_active.timer(1), V{"PK *"});
    EXPECT_EQ(no_active.status(), V{"status 2"});
    EXPECT_TRUE(is_empty(&no_active.m.pages));
}

TEST(Multicast, UnreadableChannels)
{
    Pager p;
    p.ready();
    EXPECT_EQ(p.line(MSG_PAGE_START, "NQ[START()]"), V{});
    EXPECT_EQ(p.line(MSG_PAGE_ACTIVE, "NQ[ENABLED(x) ACTIVE(x)]"), V{});
    EXPECT_EQ(p.m.state, MULTICAST_IDLE);
    // Plain channel outside 0..9: given up once the "VH" answer is in, no volume read.
    p.line(MSG_PAGE_START, "NQ[START(12)]");
    EXPECT_EQ(p.vh(true), V{});
    EXPECT_EQ(p.m.state, MULTICAST_IDLE);
    // An ACTIVE line without a channel while starting is dropped.
    p.line(MSG_PAGE_START, "NQ[START(3)]");
    p.vh(true);
    EXPECT_EQ(p.line(MSG_PAGE_ACTIVE, "NQ[ACTIVE()]"), V{});
    EXPECT_EQ(p.m.state, MULTICAST_PAGE_STARTING);
    // An end while the list is empty in page active.
    Pager e;
    e.ready();
    // Holds back the priority and the other settings, so the page does not reach the list although
    // the state becomes active. Its end must still stop playback.
    e.answer_keys = false;
    e.line(MSG_PAGE_START, "NQ[START(3)]");
    e.line(MSG_PAGE_ACTIVE, "NQ[ENABLED(3) ACTIVE(3)]");  // active before the priority arrived
    EXPECT_EQ(e.m.state, MULTICAST_PAGE_ACTIVE);
    EXPECT_EQ(e.line(MSG_PAGE_END, "NQ[END(3)]"), (V{"PK *", "a9 02"}));
}

} // namespace
