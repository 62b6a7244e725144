// Console front end line handling: modes, "#" hex lines, "&" raw records and the typed-format
// substitution, driven without queues.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console.h"
#include "wca_commands.h"

namespace {

// One input line and what the front end must do with it.
struct line_case {
    const char *line;
    console_action_kind_t kind;
    uint32_t priority, src, dst, id; // checked for CONSOLE_SEND
    // Kept as a std::string with its own length because a record can hold zero bytes, as the "#00
    // 0x41" row does.
    std::string data;                // checked for CONSOLE_SEND
    // Compared for every kind. It includes the prompt that follows a message, and a send can print
    // too: the LED row expects "OK" and a new prompt.
    std::string text;                // what is printed
};

// The lines of a session share one front end, so a mode chosen by one line decides where the later
// ones go. Reordering them changes the expected results.
struct session_case {
    const char *name;
    std::vector<line_case> lines;
};

constexpr auto P = CONSOLE_PRINT;
constexpr auto S = CONSOLE_SEND;
constexpr auto X = CONSOLE_EXIT;
const std::string HINT = "please select mode using: '!<arcnet|cam|conf|led|pic|diag>'\n";

TEST(ConsoleFrontend, Sessions)
{
    // In configuration mode the text picks the message: "phone.call_time=90" is a set, the same
    // name without "=" is a get, and both use priority 12 instead of 5. An unknown mode word drops
    // the current mode, so the "x" after "!nonsense" gets the hint. In a raw record the three
    // numbers are source, destination and id, and the arguments are split at commas: "%s %s" with
    // "1000,7" becomes "1000 7". Percent signs in plain mode text or in an argument pass through
    // unchanged.
    const session_case cases[] = {
        {"no mode prints the hint and sends nothing",
         {{"hello\n", P, 0, 0, 0, 0, "", HINT + "WCA>> "},
          {"\n", P, 0, 0, 0, 0, "", "WCA>> "},
          {" \t\x01\xff\n", P, 0, 0, 0, 0, "", "WCA>> "}}},
        {"every mode sends to its queue with its id",
         {{"!arcnet\n", P, 0, 0, 0, 0, "", "ARC>> "},
          {"GV[version]\n", S, 5, 3, QUEUE_ARCNET, MSG_ARCNET, "GV[version]", ""},
          {"!PIC\n", P, 0, 0, 0, 0, "", "PIC>> "},
          {"V\n", S, 5, 3, QUEUE_PIC, MSG_PIC_COMMAND, "V", ""},
          {"!diag\n", P, 0, 0, 0, 0, "", "DIAG>> "},
          {"D1\n", S, 5, 3, QUEUE_DIAGNOSTICS, MSG_DIAG, "D1", ""},
          {"!Cam\n", P, 0, 0, 0, 0, "", "CAM>> "},
          {"S\n", S, 5, 3, QUEUE_STREAM, MSG_STREAM_COMMAND, "S", ""},
          {"!led\n", P, 0, 0, 0, 0, "", "LED>> "},
          {"abc\n", S, 5, 3, QUEUE_LED, MSG_LED, "abc", "OK\nLED>> "},
          {"!notification\n", P, 0, 0, 0, 0, "", "NOTIFICATION>> "},
          {"text\n", S, 5, 3, QUEUE_NOTIFICATION, MSG_NOTIFICATION, "text", ""},
          {"!conf\n", P, 0, 0, 0, 0, "", "CONF>> "},
          {"phone.call_time=90\n", S, 12, 3, QUEUE_CONFIG, MSG_CONFIG_SET, "phone.call_time=90", ""},
          {"phone.call_time\n", S, 12, 3, QUEUE_CONFIG, MSG_CONFIG_GET, "phone.call_time", ""},
          {"!nonsense\n", P, 0, 0, 0, 0, "", "WCA>> "},
          {"x\n", P, 0, 0, 0, 0, "", HINT + "WCA>> "}}},
        {"a mode word without its line end is no mode",
         {{"!arcnet", P, 0, 0, 0, 0, "", "WCA>> "}}},
        {"text ends at CR, LF or form feed; leading junk is skipped",
         {{"!arcnet\n", P, 0, 0, 0, 0, "", "ARC>> "},
          {"  GV\r\n", S, 5, 3, QUEUE_ARCNET, MSG_ARCNET, "GV", ""},
          {"a b\fc\n", S, 5, 3, QUEUE_ARCNET, MSG_ARCNET, "a b", ""},
          {"100%s %n\n", S, 5, 3, QUEUE_ARCNET, MSG_ARCNET, "100%s %n", ""}}},
        {"hex bytes go to the mode's queue",
         {{"!pic\n", P, 0, 0, 0, 0, "", "PIC>> "},
          {"#A1 03 0A\n", S, 5, 3, QUEUE_PIC, MSG_PIC_COMMAND, "\xa1\x03\x0a", ""},
          {"#00 0x41\n", S, 5, 3, QUEUE_PIC, MSG_PIC_COMMAND, std::string("\0A", 2), ""},
          {"#\n", S, 5, 3, QUEUE_PIC, MSG_PIC_COMMAND, "", ""},
          {"#A1 zz\n", P, 0, 0, 0, 0, "", "invalid hex byte: zz\nPIC>> "},
          {"#100\n", P, 0, 0, 0, 0, "", "invalid hex byte: 100\nPIC>> "}}},
        {"hex bytes in no mode go to queue 3 with id 0",
         {{"#71 75 69 74 0A\n", S, 5, 3, QUEUE_CONSOLE, MSG_REPLY, "quit\n", ""}}},
        {"raw records carry their own head and a substituted format",
         {{"&3 12 1 \"%s %s\" 1000,7\n", S, 5, 3, QUEUE_TIMER, MSG_TIMER, "1000 7", ""},
          {"& 3 12 1 \"%s\", 250 \n", S, 5, 3, QUEUE_TIMER, MSG_TIMER, "250", ""},
          {"&3 12 1 \"100 %% 2\"\n", S, 5, 3, QUEUE_TIMER, MSG_TIMER, "100 % 2", ""},
          {"&5 10 55 \"%s\" %d%n\n", S, 5, 5, QUEUE_DAEMON, MSG_THREAD_READY, "%d%n", ""},
          {"&3 12 1 \"\"\n", S, 5, 3, QUEUE_TIMER, MSG_TIMER, "", ""}}},
        {"raw record errors send nothing",
         {{"&3 12 \"%s\" 1\n", P, 0, 0, 0, 0, "",
           "usage: &SRC DST ID \"FORMAT\" TEXT,TEXT...\nWCA>> "},
          {"&3 12 1 \"%s\n", P, 0, 0, 0, 0, "",
           "usage: &SRC DST ID \"FORMAT\" TEXT,TEXT...\nWCA>> "},
          {"&3 12 1 \"%d\" 5\n", P, 0, 0, 0, 0, "",
           "only %s and %% may be used in a message format\nWCA>> "},
          {"&3 12 1 \"%s %s\" 5\n", P, 0, 0, 0, 0, "", "not enough args to message\nWCA>> "},
          {"&3 12 1 \"%s\" 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17\n", P, 0, 0, 0, 0, "",
           "too many args to message\nWCA>> "},
          {"&99999999999 12 1 \"x\"\n", P, 0, 0, 0, 0, "",
           "usage: &SRC DST ID \"FORMAT\" TEXT,TEXT...\nWCA>> "}}},
        {"exit in any case ends; exit without its line end is text",
         {{"!conf\n", P, 0, 0, 0, 0, "", "CONF>> "},
          {"exit", S, 12, 3, QUEUE_CONFIG, MSG_CONFIG_GET, "exit", ""},
          {"  EXIT\n", X, 0, 0, 0, 0, "", ""}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        console_frontend_t fe;
        // A fresh front end for each session starts in no mode, so no mode leaks in from the
        // session before.
        console_frontend_init(&fe);
        for (const auto &l : c.lines) {
            SCOPED_TRACE(l.line);
            // Left uninitialised on purpose of the check below: the handler has to fill in the
            // kind and the text for every line, whatever it decides.
            console_action_t action;
            console_line_handle(&fe, l.line, &action);
            // A wrong kind ends the whole test here, since the remaining fields have meaning only
            // for the expected kind and later lines depend on this one.
            ASSERT_EQ(action.kind, l.kind);
            EXPECT_EQ(std::string(action.text), l.text);
            // Lines that print or exit carry no record, so their head and data are not looked at.
            if (l.kind != CONSOLE_SEND)
                continue;
            EXPECT_EQ(action.priority, l.priority);
            EXPECT_EQ(action.src, l.src);
            EXPECT_EQ(action.dst, l.dst);
            EXPECT_EQ(action.id, l.id);
            // Built from pointer and length, not as a C string, so that a zero byte inside the
            // data does not cut the comparison short.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(action.data), action.len),
                      l.data);
        }
    }
}

// Sixteen is the upper limit: the session table expects "too many args to message" for seventeen,
// even though that format uses just one of them.
TEST(ConsoleFrontend, RawRecordTakesSixteenArguments)
{
    console_frontend_t fe;
    console_frontend_init(&fe);
    console_action_t action;
    // The format has no separators, so the result is the sixteen letters run together, which shows
    // both that none is lost and that their order holds.
    console_line_handle(&fe,
                        "&3 12 1 \"%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s%s\" "
                        "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p\n",
                        &action);
    ASSERT_EQ(action.kind, CONSOLE_SEND);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(action.data), action.len),
              "abcdefghijklmnop");
}

TEST(ConsoleFormat, Substitution)
{
    // Calls the substitution directly, without the line parsing around it. A conversion other than
    // %s or %% gives EINVAL, a %s with no argument left gives ENODATA, and a result that does not
    // fit gives E2BIG. Surplus arguments are ignored here; the limit on their number shows up only
    // in the line tests.
    struct format_case {
        const char *name;
        const char *format;
        std::vector<const char *> args;
        // Counts the terminator: "abcd" fills a size of 5 exactly, while "abcde" would need 6 and
        // gives E2BIG.
        size_t size;
        int result;
        std::string out;
    } cases[] = {
        {"plain text", "abc", {}, 255, 0, "abc"},
        {"texts in order", "%s=%s", {"a", "b"}, 255, 0, "a=b"},
        {"percent", "100%%", {}, 255, 0, "100%"},
        {"argument texts are not formats", "%s", {"%n%s%x"}, 255, 0, "%n%s%x"},
        {"extra arguments are unused", "%s", {"a", "b"}, 255, 0, "a"},
        {"other conversions refused", "%d", {"1"}, 255, EINVAL, ""},
        {"lone percent at the end refused", "50%", {}, 255, EINVAL, ""},
        {"width refused", "%5s", {"a"}, 255, EINVAL, ""},
        {"missing argument", "%s %s", {"a"}, 255, ENODATA, ""},
        {"fits exactly", "%s", {"abcd"}, 5, 0, "abcd"},
        {"one too long", "%s", {"abcde"}, 5, E2BIG, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[256] = {};
        size_t len = 0;
        EXPECT_EQ(console_format(c.format, c.args.data(), c.args.size(), out, c.size, &len),
                  c.result);
        // Output and length are compared only on success, so the empty text in the error rows
        // makes no claim about what the buffer holds then.
        if (c.result == 0) {
            EXPECT_EQ(std::string(out, len), c.out);
            // The reported length leaves out the terminator, which must sit right behind the text.
            EXPECT_EQ(out[len], '\0');
        }
    }
}

} // namespace
