// The reply rule of the queue layer: request kind x reply -> result.
#include "queue.h"

#include <gtest/gtest.h>

namespace {

// Checks the pure functions of the queue layer, with no queue or fake involved. Each row pairs a
// request's group and key with a reply text and the result it must give: 0 for accepted, 5 for a
// time-out, 6 for a reply that does not answer the request, 7 for none. The other tests pin which
// groups count as which request kind, and how a reply is masked before it is logged.
struct reply_case {
    const char *name;
    const char *group;
    // May carry the value of a set request as well: the "arcnet set answered" row passes
    // "WT=pool.ntp.org", and the reply is still matched.
    const char *key;
    // nullptr stands for no reply at all and gives 7; an empty text is a reply, good for a thread
    // command and 6 for a setting.
    const char *reply;
    int expected;
};

TEST(QueueReply, RuleByRequestKind)
{
    // A setting's key must match in full up to the first "=": "mic" is not answered by
    // "phone.mic_volume=5", while "a=b" is a legal value. A file name and colon may come first,
    // but not once an "=" has appeared, as in "a=b:phone.x=1".
    const reply_case cases[] = {
        {"get answered", "phone", "mic_volume", "phone.mic_volume=5", 0},
        {"set read back with file", "phone", "mic_volume", "wca:phone.mic_volume=63", 0},
        {"empty value", "phone", "access_code", "phone.access_code=", 0},
        {"value holding =", "phone", "access_code", "phone.access_code=a=b", 0},
        {"timeout", "phone", "mic_volume", "timeout", 5},
        {"other setting", "phone", "mic_volume", "phone.spk_volume=16", 6},
        {"prefix of another key", "phone", "mic", "phone.mic_volume=5", 6},
        {"other group same key", "phone", "mic_volume", "audio.mic_volume=5", 6},
        {"could not be read", "phone", "mic_volume", "phone.mic_volume could not be read", 6},
        {"not proper", "phone", "mic_volume",
         "phone.mic_volume is not a proper <group>.<key>=<value>", 6},
        {"invalid value", "phone", "mic_volume", "phone.mic_volume has an invalid value", 6},
        {"conf file unknown", "phone", "mic_volume", "wca conf file is unknown", 6},
        {"not in", "phone", "x", "phone.x is not in /WendroCA/opt/wca.conf", 6},
        {"not saved", "phone", "x", "phone.x could not be saved to /WendroCA/opt/wca.conf", 6},
        {"file prefix of another", "phone", "x", "wca:phone.y=1", 6},
        {"setting after = is no file prefix", "phone", "x", "a=b:phone.x=1", 6},
        {"stray k", "phone", "x", "k", 6},
        {"empty reply", "phone", "x", "", 6},
        {"arcnet answered", "arcnet", "WI", "WI=192.168.1.10", 0},
        {"arcnet set answered", "arcnet", "WT=pool.ntp.org", "WT=pool.ntp.org", 0},
        {"arcnet error form", "arcnet", "WI", "unknown key=null", 6},
        {"arcnet other key", "arcnet", "WI", "WT=x", 6},
        {"arcnet timeout", "arcnet", "WI", "timeout", 5},
        {"thread empty ack", "phone_thread", "update_settings", "", 0},
        {"thread k", "diag_thread", "D1", "k", 0},
        {"thread reply with =", "stream_thread", "restart", "stream_thread.restart=ok", 0},
        {"thread page", "audio_file_mgr", "RD0", "a.wsf,b.wsf", 0},
        {"thread timeout", "phone_thread", "update_settings", "timeout", 5},
        {"missing reply", "phone", "x", nullptr, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(queue_check_reply(c.group, c.key, c.reply), c.expected);
    }
}

TEST(QueueReply, Kinds)
{
    EXPECT_EQ(queue_request_kind_of("arcnet"), QUEUE_ARCNET);
    for (const char *group : {"phone_thread", "network_relay_thread", "diag_thread",
                              "stream_thread", "notification_mgr_thread", "audio_file_mgr"})
        EXPECT_EQ(queue_request_kind_of(group), QUEUE_THREAD_COMMAND) << group;
    // Near misses: group names are compared whole, so a longer name that merely starts like a
    // special group stays a plain setting.
    for (const char *group : {"phone", "stream_one", "arcnet_x", "phone_threads"})
        EXPECT_EQ(queue_request_kind_of(group), QUEUE_SETTING) << group;
}

TEST(QueueReply, MaskedForLogs)
{
    char out[64];
    // The mask is four stars for a six-letter secret, so the length of the value does not show
    // either.
    queue_masked_reply("sip.password=secret", out, sizeof out);
    EXPECT_STREQ(out, "sip.password=****");
    queue_masked_reply("timeout", out, sizeof out);
    EXPECT_STREQ(out, "timeout");
    // A control character becomes "?", which keeps the logged reply on one line.
    queue_masked_reply("a\nb", out, sizeof out);
    EXPECT_STREQ(out, "a?b");
}

} // namespace
