// Command channel requests, the command registry and the log line format, without the queue.
#include "command_parser.h"
#include "logging.h"
#include "stream_control.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

// Drives requests the way the engine would, but from strings: a text is parsed into reply queue,
// token and arguments, then run against the registry, and the reply text is compared. Four small
// handlers stand for the possible outcomes: success, an error number, a short text and a text that
// fills the buffer. The registry is shared by the whole process, so the fixture clears and refills
// it around each test. This string carries what record_args received out to the test.
std::string last_args;

// Leaves the reply text alone, so the reply shows the result number: "!record=0". The arguments
// are copied, so the test can read them after the call.
int record_args(char *args, char *)
{
    last_args = args;
    return 0;
}

// A result other than 0 that must appear unchanged in the reply, as "!fail=5".
int fail_with_five(char *, char *)
{
    return 5;
}

// A handler that returns 0 and writes text gets that text in its reply in place of the number.
int text_reply(char *, char *reply_text)
{
    snprintf(reply_text, COMMAND_REPLY_TEXT, "%s", "ready");
    return 0;
}

// Fills the buffer exactly: COMMAND_REPLY_TEXT - 1 characters and the closing NUL.
int long_text_reply(char *, char *reply_text)
{
    snprintf(reply_text, COMMAND_REPLY_TEXT, "%s", std::string(COMMAND_REPLY_TEXT - 1, 'z').c_str());
    return 0;
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing first means that a registry left over from elsewhere can't keep its old
        // handlers, since a second registration doesn't replace the first.
        command_parser_cleanup();
        ASSERT_EQ(command_parser_initialize(), 0);
        ASSERT_EQ(command_parser_register("record", record_args), 0);
        ASSERT_EQ(command_parser_register("fail", fail_with_five), 0);
        ASSERT_EQ(command_parser_register("text", text_reply), 0);
        ASSERT_EQ(command_parser_register("long_reply_text_word", long_text_reply), 0);
    }
    void TearDown() override { command_parser_cleanup(); }
};

TEST_F(Channel, ParseTable)
{
    struct Case {
        const char *name;
        std::string text;
        stream_control_parse_result result;
        const char *queue;
        const char *token;
        const char *args;
    };
    // The length rows sit on the limits: a slash and 62 letters make a queue name of 63, which
    // passes, and one letter more is refused; "!" and 127 letters make a token of 128, also
    // refused. In the last row the explicit length 11 keeps the NUL and the junk after it inside
    // the string, so the parser itself has to stop at the NUL.
    const Case cases[] = {
        {"no arguments", "/q,!stop_rtsp", STREAM_CONTROL_OK, "/q", "!stop_rtsp", ""},
        {"arguments whole with commas", "/q,!start_call,dst=192.0.2.7,port=5004,fps=15", STREAM_CONTROL_OK,
         "/q", "!start_call", "dst=192.0.2.7,port=5004,fps=15"},
        {"empty word", "/q,!", STREAM_CONTROL_OK, "/q", "!", ""},
        {"leading commas skipped", "/q,,,!x,a", STREAM_CONTROL_OK, "/q", "!x", "a"},
        {"queue alone", "/q", STREAM_CONTROL_NO_TOKEN, "", "", ""},
        {"queue and comma", "/q,", STREAM_CONTROL_NO_TOKEN, "", "", ""},
        {"no leading slash", "q,!stop_call", STREAM_CONTROL_NO_QUEUE_NAME, "", "", ""},
        {"empty", "", STREAM_CONTROL_NO_QUEUE_NAME, "", "", ""},
        {"queue name of 63", "/" + std::string(62, 'a') + ",!x", STREAM_CONTROL_OK,
         nullptr, "!x", ""},
        {"queue name of 64", "/" + std::string(63, 'a') + ",!x", STREAM_CONTROL_TOO_LONG, "", "", ""},
        {"token of 128", "/q,!" + std::string(127, 'a'), STREAM_CONTROL_TOO_LONG, "", "", ""},
        {"text cut at NUL", std::string("/q,!x\0,junk", 11), STREAM_CONTROL_OK, "/q", "!x", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stream_control_request request;
        EXPECT_EQ(stream_control_parse_request(c.text.data(), c.text.size(), &request), c.result);
        // The fields are compared only after a successful parse; the empty strings in the other
        // rows are placeholders. A null queue skips that one comparison.
        if (c.result == STREAM_CONTROL_OK) {
            if (c.queue) {
                EXPECT_EQ(request.reply_queue, c.queue);
            }
            EXPECT_EQ(request.token, c.token);
            EXPECT_EQ(request.args, c.args);
        }
    }
}

TEST_F(Channel, ReceivedLengthBoundsTheText)
{
    // A full 266-byte message without NUL: nothing past the received length is read.
    char buffer[STREAM_CONTROL_MSG_SIZE + 8];
    // The 8 extra bytes hold 'z', so reading beyond the received length would show up as 'z' in
    // the arguments.
    memset(buffer, 'z', sizeof buffer);
    // "/q,!record," is 11 characters, so the 'a's fill the message to its last byte: 266 - 11 =
    // 255 of them.
    std::string text = "/q,!record," + std::string(STREAM_CONTROL_MSG_SIZE - 11, 'a');
    memcpy(buffer, text.data(), STREAM_CONTROL_MSG_SIZE);
    stream_control_request request;
    ASSERT_EQ(stream_control_parse_request(buffer, STREAM_CONTROL_MSG_SIZE, &request), STREAM_CONTROL_OK);
    EXPECT_EQ(request.args, std::string(STREAM_CONTROL_MSG_SIZE - 11, 'a'));
}

TEST_F(Channel, RunTable)
{
    struct Case {
        const char *name;
        const char *text;
        bool due;
        const char *reply;
    };
    // A reply fills the 266-byte message at most: 265 characters.
    const std::string long_reply = ("!long_reply_text_word=" + std::string(COMMAND_REPLY_TEXT - 1, 'z')).substr(0, 265);
    const Case cases[] = {
        {"handler result 0", "/q,!record,a,b", true, "!record=0"},
        {"reply text cut to the message", "/q,!long_reply_text_word", true, long_reply.c_str()},
        {"handler failure", "/q,!fail", true, "!fail=5"},
        {"reply text", "/q,!text", true, "!text=ready"},
        {"unknown word", "/q,!nosuch", true, "!nosuch=-2"},
        {"empty word", "/q,!", true, "!=-2"},
        {"token without !", "/q,record", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stream_control_request request;
        ASSERT_EQ(stream_control_parse_request(c.text, strlen(c.text), &request), STREAM_CONTROL_OK);
        // A new string for each row, so the empty reply expected for a token without "!" shows
        // that nothing was written.
        std::string reply;
        EXPECT_EQ(stream_control_run(request, &reply), c.due);
        EXPECT_EQ(reply, c.reply);
    }
}

TEST_F(Channel, HandlerGetsArgumentTextWhole)
{
    stream_control_request request;
    // An array rather than a pointer, so that sizeof gives the text's length; the 1 taken off is
    // the closing NUL.
    const char text[] = "/q,!record,dst=192.0.2.7,port=5004,fps=15";
    ASSERT_EQ(stream_control_parse_request(text, sizeof text - 1, &request), STREAM_CONTROL_OK);
    std::string reply;
    stream_control_run(request, &reply);
    EXPECT_EQ(last_args, "dst=192.0.2.7,port=5004,fps=15");
    // Without arguments the handler must still be called, with an empty string and not with null.
    // last_args still holds the earlier text, so finding it empty proves that the second call took
    // place.
    const char bare[] = "/q,!record";
    ASSERT_EQ(stream_control_parse_request(bare, sizeof bare - 1, &request), STREAM_CONTROL_OK);
    stream_control_run(request, &reply);
    EXPECT_EQ(last_args, "");
}

TEST_F(Channel, RegistryResults)
{
    char args[] = "";
    char reply[COMMAND_REPLY_TEXT] = {};
    // The registry's own failures are negative when executing, which keeps them apart from a
    // handler's positive result such as 5; registering reports bad arguments as positive 22.
    EXPECT_EQ(command_parser_execute(nullptr, args, reply), -22);
    EXPECT_EQ(command_parser_execute("nosuch", args, reply), -2);
    EXPECT_EQ(command_parser_register("", record_args), 22);
    EXPECT_EQ(command_parser_register(nullptr, record_args), 22);
    EXPECT_EQ(command_parser_register("x", nullptr), 22);
    // A second registration keeps the first handler.
    EXPECT_EQ(command_parser_register("fail", record_args), 0);
    EXPECT_EQ(command_parser_execute("fail", args, reply), 5);
    command_parser_cleanup();
    // After cleanup even a word that was registered gives -1, not the -2 of an unknown word.
    // TearDown then cleans up a second time, so cleanup has to allow that.
    EXPECT_EQ(command_parser_execute("fail", args, reply), -1);
}

// Turns variable arguments into the va_list that system_log_format takes. The returned string is a
// copy, made before the local buffer goes out of scope.
std::string format(const char *fmt, ...)
{
    char buf[KAVUND_LOG_BUFFER];
    va_list args;
    va_start(args, fmt);
    system_log_format(buf, fmt, args);
    va_end(args);
    return buf;
}

TEST(Logging, LongTextIsTruncated)
{
    std::string text(300, 'x');
    // The mark "<truncated>" is 11 characters long, so 244 + 11 = 255, the same length as the
    // longest text that passes whole below.
    EXPECT_EQ(format("%s", text.c_str()), std::string(244, 'x') + "<truncated>");
    std::string fits(255, 'y');
    EXPECT_EQ(format("%s", fits.c_str()), fits);
    // The second argument comes back as the result, so a caller can log an error and return it in
    // one statement.
    EXPECT_EQ(system_log(4, -4, "f", "src/test", 1, "trace %d", 1), -4);
}

}  // namespace
