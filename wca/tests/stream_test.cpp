// Stream control's handling of queue 7 against a recording environment: settings chain and
// argument lists, far-end video parameters, call video start and stop, thermal levels,
// snapshots, restarts and the engine check.
#include "stream.h"
#include "notification_manager.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The Stream tests drive the code under test with messages and direct calls, and read back what it
// did as lines of text in Fake::events, in the order of the calls. The fake functions make up the
// stream_env_t given to stream_init and reach the same Fake through ctx; its other fields script
// their answers. Nothing sent is delivered, so when the code posts a message to its own queue, the
// test has to hand it back through handle(). Comparing the whole list catches an extra call as
// well as a missing one.
struct Fake {
    std::vector<std::string> events;
    std::string reply;          // reply text the engine gives
    std::string write_root;     // when set, a snapshot command writes its file under it
    int cmd_result = 0;         // result of opening the queues
    bool sent = true;           // whether a command goes out
    int timer_failures = 0;     // timer requests refused before one is taken
    int running = 0;            // engines the check finds
    // What fake_start returns as the new engine's pid; a negative value plays a failed start.
    int next_pid = 500;
};

int fake_send(void *ctx, uint32_t dst, uint32_t id, unsigned prio, const void *data, uint32_t len)
{
    auto *f = static_cast<Fake *>(ctx);
    // Each refusal uses up one, so with timer_failures at 3 the fourth request is the first to be
    // recorded as sent.
    if (id == MSG_TIMER && f->timer_failures > 0) {
        f->timer_failures--;
        f->events.push_back("timer refused");
        return 11;
    }
    std::string text(static_cast<const char *>(data), len);
    // The payload is a raw key byte, written here as a number so that key 83 reads "83" and not
    // "S". The cast keeps keys above 127 from turning negative where char is signed.
    if (id == MSG_CONFIG_GET_KEYS)
        text = std::to_string(static_cast<uint8_t>(text[0]));
    // Order of the fields: destination queue, message id, priority, payload. The expected strings
    // in the tests depend on it.
    f->events.push_back("send " + std::to_string(dst) + " " + std::to_string(id) + " " +
                        std::to_string(prio) + " " + text);
    return 0;
}

int fake_cmd(void *ctx, int command, const char *args, char *reply, bool *sent)
{
    auto *f = static_cast<Fake *>(ctx);
    f->events.push_back(std::string("cmd ") + stream_server_command_word(command) +
                        (args && args[0] ? std::string(" ") + args : ""));
    // The reply is filled in whatever the result is, so a case can combine any reply with any sent
    // flag and return value.
    if (reply)
        std::snprintf(reply, STREAM_SERVER_MSG_SIZE + 1, "%s", f->reply.c_str());
    // args is an absolute device path, so putting write_root in front places the file inside the
    // test's temporary directory.
    if (command == STREAM_CMD_SNAPSHOT && !f->write_root.empty())
        std::ofstream(f->write_root + args) << "jpeg";
    if (sent)
        *sent = f->sent;
    return f->cmd_result;
}

// Returns at once, so the tests can check pauses of seconds without waiting for them.
void fake_pause(void *ctx, int ms) { static_cast<Fake *>(ctx)->events.push_back("pause " + std::to_string(ms)); }
int fake_night(void *ctx, int on)
{
    static_cast<Fake *>(ctx)->events.push_back("night " + std::to_string(on));
    return 0;
}
// Adds to *count instead of setting it, so the caller must start from 0, and leaves the allocated
// array to the caller. With no engine it returns -1 and touches neither output. Pids begin at 100,
// hence "kill 100" and "kill 101" for two engines.
int fake_count(void *ctx, int *count, int **pids)
{
    auto *f = static_cast<Fake *>(ctx);
    if (f->running == 0)
        return -1;
    *pids = static_cast<int *>(std::malloc(sizeof(int) * f->running));
    for (int i = 0; i < f->running; i++)
        (*pids)[i] = 100 + i;
    *count += f->running;
    return 0;
}
int fake_start(void *ctx)
{
    auto *f = static_cast<Fake *>(ctx);
    f->events.push_back("start");
    return f->next_pid;
}
int fake_kill(void *ctx, pid_t pid)
{
    static_cast<Fake *>(ctx)->events.push_back("kill " + std::to_string(pid));
    return 0;
}

class Stream : public ::testing::Test {
protected:
    // Case loops call this again to begin each case with a new Fake and a newly initialised st. f
    // is reset in place because env holds its address twice, for the command channel and for the
    // other calls; both therefore record into one list.
    void SetUp() override
    {
        f = Fake();
        stream_env_t env = {fake_send, {fake_cmd, &f}, fake_pause, fake_night,
                            fake_count, fake_start, fake_kill, &f};
        stream_init(&st, &env);
    }
    // Runs the message through stream_handle at once on the test's thread. The zeroed message
    // leaves bytes of 0 after the text, which len does not count; data has to fit into r.data.
    void handle(uint32_t id, const std::string &data, uint32_t src = QUEUE_DAEMON)
    {
        message_t r = {};
        r.src = src;
        r.dst = QUEUE_STREAM;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        stream_handle(&st, &r);
    }
    // A configuration value is one key byte followed by the text without a terminator: key 86 with
    // "h264" makes a message of 5 bytes.
    void setting(int key, const std::string &value)
    {
        handle(MSG_CONFIG_VALUE, std::string(1, static_cast<char>(key)) + value);
    }
    // The key table's defaults as the configuration thread answers them.
    void settings_chain(bool rtsp_enabled = true)
    {
        // A switch that is on is the single byte 1, one that is off is an empty value; numbers are
        // decimal text. Key 108 has to stay last, because its arrival sets night mode and asks for
        // the RTSP start, and by then the other values must be in place.
        const std::pair<int, std::string> values[] = {
            {83, "554"}, {84, rtsp_enabled ? "\1" : ""}, {85, ""}, {86, "h264"}, {87, "1920"},
            {88, "1080"}, {89, "30"}, {90, "6192"}, {91, "40"}, {92, "15"}, {93, "5004"},
            {94, "234.87.68.82"}, {95, "255"}, {96, ""}, {97, "3"}, {98, "15"}, {99, "3600"},
            {100, "2500"}, {101, "15"}, {102, "1920"}, {103, "1080"}, {104, "g711a"}, {105, "64"},
            {106, "8"}, {107, "5006"}, {108, "\1"}};
        for (const auto &v : values)
            setting(v.first, v.second);
    }
    // The order matters: the connected message starts video from the settings and far-end
    // parameters already stored. ASSERT_EQ returns only from this function, so a test wraps the
    // call in ASSERT_NO_FATAL_FAILURE to stop when it fails.
    void start_call_video()
    {
        settings_chain();
        handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
        handle(MSG_CALL_CONNECTED, "");
        ASSERT_EQ(1, st.params.call.running);
        f.events.clear();
    }
    // Matches whole lines: asking for the beginning of an event gives 0.
    size_t count(const std::string &event)
    {
        size_t n = 0;
        for (const auto &e : f.events)
            n += e == event;
        return n;
    }
    Fake f;
    stream_thread_t st;
};

// What the values in settings_chain must produce, for example port from key 83, video_bitrate 6192
// from key 90 and audio_samplerate 8 from key 106. A value changed there has to be changed here
// too.
const char rtsp_list[] =
    "fps=30,port=554,width=1920,height=1080,video_encoder=h264,audio_encoder=g711a,"
    "video_bitrate=6192,video_quality=40,audio_bitrate=64,audio_samplerate=8";

// The end of the chain does not send start_rtsp itself. It posts "ready" to the thread's own
// queue, and the command goes out when that message is handled, so the first list holds no cmd
// line.
TEST_F(Stream, SettingsChainSetsNightModeAndStartsRtspWithItsList)
{
    settings_chain();
    EXPECT_EQ((std::vector<std::string>{"night 1", "send 7 64 13 ready"}), f.events);
    f.events.clear();
    handle(MSG_RTSP_START, "ready", QUEUE_STREAM);
    EXPECT_EQ((std::vector<std::string>{std::string("cmd start_rtsp ") + rtsp_list}), f.events);

    // RTSP disabled: night mode only.
    f.events.clear();
    settings_chain(false);
    EXPECT_EQ((std::vector<std::string>{"night 1"}), f.events);
}

// The engine's argument list separates its pairs with commas, so "h264,port=1" taken as an encoder
// name would add a second port to it.
TEST_F(Stream, TextSettingWithASeparatorKeepsTheOldValue)
{
    settings_chain();
    setting(86, "h264,port=1");
    EXPECT_STREQ("h264", st.params.video_encoder);
}

// The last two hex digits of profile-level-id are the H.264 level. With wide limits 1d gives
// 352x288, 1e and 1f give 704x576, 28 gives 1280x720 and 2a gives 1920x1080, each with its own
// bitrate.
TEST_F(Stream, ProfileLevelAndLimitsGiveTheCallPictureAndRate)
{
    // A limit on the picture selects a smaller standard size, not the limit itself: a width of 703
    // is one short of 704, so level 2a falls to 352x288 at 250. The rate limit simply caps the
    // number, so 600 replaces the 1000 of 704x576.
    const struct {
        const char *level;
        int max_w, max_h, max_rate;
        int w, h, rate;
    } cases[] = {
        {"42e01d", 1920, 1080, 8000, 352, 288, 250},   {"42e01e", 1920, 1080, 8000, 704, 576, 1000},
           {"42e01f", 1920, 1080, 8000, 704, 576, 1000},
        {"42e01f", 1920, 1080, 600, 704, 576, 600},    {"42e028", 1920, 1080, 8000, 1280, 720, 2000},
        {"42e02a", 1920, 1080, 8000, 1920, 1080, 8000}, {"42e02a", 1920, 1080, 2500, 1920, 1080, 2500},
        {"42e02a", 1280, 720, 8000, 1280, 720, 2000},  {"42e02a", 703, 1080, 8000, 352, 288, 250},
        {"42e028", 1920, 575, 8000, 352, 288, 250},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.level) + " " + std::to_string(c.max_w) + "x" +
                     std::to_string(c.max_h) + " max " + std::to_string(c.max_rate));
        SetUp();
        setting(100, std::to_string(c.max_rate));
        // 12 differs from the 15 used elsewhere, so the fps checked below can only come from key
        // 101. The limits are sent before the parameter line because the picture and rate are
        // worked out when that line arrives.
        setting(101, "12");
        setting(102, std::to_string(c.max_w));
        setting(103, std::to_string(c.max_h));
        handle(MSG_VIDEO_PARAMS, std::string("NV fmtp=96;profile-level-id=") + c.level +
                                     ";URI=192.0.2.7:5004:5006");
        EXPECT_EQ(1, st.params.call.valid);
        EXPECT_EQ(c.w, st.params.call.width);
        EXPECT_EQ(c.h, st.params.call.height);
        EXPECT_EQ(c.rate, st.params.call.bitrate);
        EXPECT_EQ(12, st.params.call.fps);
        // memcmp compares padding bytes too, so equal fields alone are not enough if the structure
        // has any.
        EXPECT_EQ(0, std::memcmp(&st.params.call, &st.params.last_call, sizeof st.params.call));
    }
}

// In the expected list the URI gives dst, port 5004 and bind_port 5006. Level 1f gives 704x576 at
// 1000, which is below the 2500 of key 100, and fps 15 comes from key 101.
TEST_F(Stream, ConnectedCallStartsVideoWithTheCallList)
{
    settings_chain();
    handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
    f.events.clear();
    handle(MSG_CALL_CONNECTED, "");
    EXPECT_EQ((std::vector<std::string>{"pause 2000",
                                        "cmd start_call dst=192.0.2.7,fps=15,port=5004,bind_port=5006,"
                                        "width=704,height=576,bitrate=1000,fmtp=96"}),
              f.events);
    EXPECT_EQ(1, st.params.call.running);
    // A start uses the parameters up: a later connected message needs a new parameter line.
    EXPECT_EQ(0, st.params.call.valid);

    // The end of the call stops it.
    f.events.clear();
    handle(MSG_CALL_DISCONNECTED, "");
    EXPECT_EQ((std::vector<std::string>{"cmd stop_call"}), f.events);
    EXPECT_EQ(0, st.params.call.running);
}

TEST_F(Stream, FailedCallStartIsTriedOnceMoreWithTheLastParameters)
{
    settings_chain();
    handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
    f.events.clear();
    // This makes each command fail, the stop between the two tries included. The second failure
    // ends the attempts, and running stays 0.
    f.cmd_result = 24;
    handle(MSG_CALL_CONNECTED, "");
    const std::string start = "cmd start_call dst=192.0.2.7,fps=15,port=5004,bind_port=5006,"
                              "width=704,height=576,bitrate=1000,fmtp=96";
    EXPECT_EQ((std::vector<std::string>{"pause 2000", start, "cmd stop_call", "pause 1000", start}),
              f.events);
    EXPECT_EQ(0, st.params.call.running);
}

// The lines lack, in turn, the URI, the profile, the second port together with the profile, and
// the value after a name. Without valid parameters the connected message does nothing at all, so
// not even the 2000 ms pause is recorded.
TEST_F(Stream, IncompleteLinesLeaveTheCallVoiceOnly)
{
    const char *lines[] = {"NV fmtp=96;profile-level-id=42e01f", "NV fmtp=96;URI=192.0.2.7:5004:5006",
                           "NV URI=192.0.2.7:5004", "NV profile-level-id"};
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        SetUp();
        settings_chain();
        handle(MSG_VIDEO_PARAMS, line);
        f.events.clear();
        handle(MSG_CALL_CONNECTED, "");
        EXPECT_EQ(0, st.params.call.valid);
        EXPECT_TRUE(f.events.empty());
    }
}

// The new line stops the old video but starts nothing: its parameters wait, with valid at 1, for
// the next connected message, which this test does not send.
TEST_F(Stream, NewParametersStopARunningCallVideo)
{
    ASSERT_NO_FATAL_FAILURE(start_call_video());
    handle(MSG_VIDEO_PARAMS, "NV fmtp=97;profile-level-id=42e028;URI=192.0.2.8:6004:6006");
    EXPECT_EQ((std::vector<std::string>{"cmd stop_call"}), f.events);
    EXPECT_EQ(1, st.params.call.valid);
    EXPECT_EQ(97, st.params.call.fmtp);
}

TEST_F(Stream, SecureCallStartsVideoOnlyAfterTheAccessCode)
{
    settings_chain();
    handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
    handle(MSG_SECURE_MODE_ON, "");
    f.events.clear();
    handle(MSG_CALL_CONNECTED, "");
    // The pause is the first thing a start records, so its absence shows that no start was even
    // begun.
    EXPECT_EQ(0u, count("pause 2000"));
    // A hold keeps the secure-mode hold: connected again, still no video.
    handle(MSG_CALL_HELD, "");
    handle(MSG_CALL_CONNECTED, "");
    EXPECT_EQ(0, st.params.call.running);
    // The code starts the video at once, without another connected message, so the parameters must
    // have survived both the secure mode and the hold.
    handle(MSG_ACCESS_GRANTED, "");
    EXPECT_EQ(1, st.params.call.running);
}

// At level 3 RTSP is stopped and a message with the id of the chain's "ready", here with empty
// text, is posted to start it again. At level 5 the stop is the last event, so RTSP stays off.
TEST_F(Stream, ThermalLevelsThreeThenFive)
{
    settings_chain();
    f.events.clear();
    handle(MSG_THERMAL_LEVEL, "3", QUEUE_THERMAL);
    handle(MSG_THERMAL_LEVEL, "5", QUEUE_THERMAL);
    EXPECT_EQ((std::vector<std::string>{"cmd update_thermal_level 3", "cmd stop_rtsp",
                                        "send 7 64 13 ", "cmd update_thermal_level 5",
                                        "cmd stop_rtsp"}),
              f.events);
    // No call video at level 5; a level out of range is dropped.
    handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
    handle(MSG_CALL_CONNECTED, "");
    EXPECT_EQ(0, st.params.call.running);
    f.events.clear();
    handle(MSG_THERMAL_LEVEL, "9", QUEUE_THERMAL);
    handle(MSG_THERMAL_LEVEL, "x", QUEUE_THERMAL);
    EXPECT_TRUE(f.events.empty());
    // Neither the 9 nor the text without a number replaced the stored level.
    EXPECT_EQ(5, st.thermal_level);
}

// A restart requests the settings again and forgets the call, but keeps the thermal level, which
// no setting would bring back.
TEST_F(Stream, RestartDropsCallParametersAndHangUpStillStopsTheVideo)
{
    st.child = 42;
    ASSERT_NO_FATAL_FAILURE(start_call_video());
    handle(MSG_THERMAL_LEVEL, "2", QUEUE_THERMAL);
    f.events.clear();
    handle(MSG_STREAM_RESTART, "restart", QUEUE_SOAP);
    // Keys 83 to 108 are requested one by one: 108 - 83 + 1 = 26 events at indexes 0 to 25. The
    // RTSP stop and the answer to the sender follow at 26 and 27.
    EXPECT_EQ(26u, f.events.size() - 2);
    EXPECT_EQ("send 11 29 12 83", f.events.front());
    EXPECT_EQ("send 11 29 12 108", f.events[25]);
    EXPECT_EQ("cmd stop_rtsp", f.events[26]);
    EXPECT_EQ("send 6 55 13 stream_thread.restart=ok", f.events[27]);
    EXPECT_EQ(0, st.params.call.running);
    EXPECT_EQ(2, st.thermal_level);
    f.events.clear();
    // The restart set running to 0 without sending stop_call, so the engine may still be sending
    // video. The end of the call must therefore send the stop whatever running says.
    handle(MSG_CALL_DISCONNECTED, "");
    EXPECT_EQ((std::vector<std::string>{"cmd stop_call"}), f.events);
    // From another sender: no answer.
    f.events.clear();
    handle(MSG_STREAM_RESTART, "restart", QUEUE_CONSOLE);
    EXPECT_EQ(0u, count("send 6 55 13 stream_thread.restart=ok"));
}

TEST_F(Stream, SettingsChainRestartsARunningCallVideo)
{
    ASSERT_NO_FATAL_FAILURE(start_call_video());
    // Key 108 alone completes the chain, since the other values are still stored. Its empty value
    // turns night mode off. The call starts again with its earlier parameters although valid is
    // already 0, and after a pause of 1000 instead of 2000.
    setting(108, "");
    EXPECT_EQ((std::vector<std::string>{"night 0", "send 7 64 13 ready", "cmd stop_call", "pause 1000",
                                        "cmd start_call dst=192.0.2.7,fps=15,port=5004,bind_port=5006,"
                                        "width=704,height=576,bitrate=1000,fmtp=96"}),
              f.events);
    EXPECT_EQ(1, st.params.call.running);
}

// A reply of 0 is a success even without a file, while another number is a failure even when the
// file exists, as the row with 14 shows. A command that was not sent fails, whether or not opening
// the queues gave an error.
TEST_F(Stream, StreamCommandAnswers)
{
    char root[] = "/tmp/stream-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    // The variable holds for the whole process, so it is removed at the end to keep later tests
    // off this directory.
    setenv("DEVICE_ROOT", root, 1);
    std::string dir = std::string(root) + "/dev/shm/snapshots";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    // The fake engine writes the file when `writes` is set.
    const struct {
        const char *reply;
        bool sent;
        int open_error;
        bool writes;
        bool ok;
    } cases[] = {{"!snapshot=0", true, 0, false, true},
                 // No answer within the wait: the file decides.
                 {"", true, 0, true, true},
                 {"", true, 0, false, false},
                 {"!snapshot=14", true, 0, true, false},
                 {"!snapshot=2", true, 0, false, false},
                 {"", false, 0, false, false},
                 {"", false, 24, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " sent " + std::to_string(c.sent) + " open " +
                     std::to_string(c.open_error) + " writes " + std::to_string(c.writes));
        SetUp();
        // A file left by an earlier row could turn a row without an answer into a success.
        ASSERT_EQ(0, system(("rm -f " + dir + "/*").c_str()));
        // With child at 0, as SetUp leaves it, no snapshot would be requested; the part after the
        // loop relies on that.
        st.child = 42;
        f.reply = c.reply;
        f.sent = c.sent;
        f.cmd_result = c.open_error;
        f.write_root = c.writes ? root : "";
        handle(MSG_STREAM_COMMAND, "s", QUEUE_SOAP);
        ASSERT_EQ(2u, f.events.size());
        EXPECT_EQ(0u, f.events[0].find("cmd snapshot /dev/shm/snapshots/snapshot-"));
        if (c.ok)
            EXPECT_EQ(0u, f.events[1].find("send 6 47 13 snapshot=snapshot-")) << f.events[1];
        else
            EXPECT_EQ("send 6 47 13 error", f.events[1]);
    }
    // No engine runs (no camera, or the program is missing): nothing is asked, the answer is
    // the failure.
    SetUp();
    f.reply = "!snapshot=0";
    handle(MSG_STREAM_COMMAND, "s", QUEUE_SOAP);
    EXPECT_EQ((std::vector<std::string>{"send 6 47 13 error"}), f.events);

    SetUp();
    // "S" is answered with ok even without an engine, and "x" gets no answer, so two messages
    // leave one event.
    handle(MSG_STREAM_COMMAND, "S", QUEUE_PHONE);
    handle(MSG_STREAM_COMMAND, "x", QUEUE_PHONE);
    EXPECT_EQ((std::vector<std::string>{"send 5 47 13 ok"}), f.events);

    // A second temporary snapshot deletes the file of the first.
    st.child = 42;
    f.reply = "!snapshot=0";
    handle(MSG_STREAM_COMMAND, "s", QUEUE_SOAP);
    // The buffer holds the device path, so root goes in front. SetUp cleared write_root, so the
    // fake writes nothing here and the test creates the first file itself, before the second
    // command has to delete it.
    std::string first = std::string(root) + st.previous_snapshot_buffer;
    std::ofstream(first) << "jpeg";
    handle(MSG_STREAM_COMMAND, "s", QUEUE_SOAP);
    EXPECT_NE(0, access(first.c_str(), F_OK));
    unsetenv("DEVICE_ROOT");
    ASSERT_EQ(0, system((std::string("rm -rf ") + root).c_str()));
}

TEST_F(Stream, EngineCheck)
{
    f.running = 0;
    kavund_process_check(&st);
    // A pause, the start and the 26 setting requests make 28.
    ASSERT_EQ(28u, f.events.size());
    EXPECT_EQ("pause 3000", f.events[0]);
    EXPECT_EQ("start", f.events[1]);
    EXPECT_EQ("send 11 29 12 83", f.events[2]);
    EXPECT_EQ(500, st.child);

    f.events.clear();
    f.running = 2;
    kavund_process_check(&st);
    // With two engines neither is kept: both are killed, and after a further pause the usual start
    // follows. The list is cut to five events because the setting requests come after them.
    EXPECT_EQ((std::vector<std::string>{"kill 100", "kill 101", "pause 1000", "pause 3000", "start"}),
              std::vector<std::string>(f.events.begin(), f.events.begin() + 5));

    f.events.clear();
    // A single engine is adopted, not restarted: child changes from the 500 of the last start to
    // the pid found, 100.
    f.running = 1;
    kavund_process_check(&st);
    EXPECT_TRUE(f.events.empty());
    EXPECT_EQ(100, st.child);

    // None runs and the start fails: no engine is taken for running.
    f.running = 0;
    f.next_pid = -2;
    kavund_process_check(&st);
    EXPECT_EQ(0, st.child);
}

// The level is kept in st, not in the engine, so a new process has to be told it. The command must
// come before the setting requests, because their answers lead to the RTSP start.
TEST_F(Stream, NewEngineGetsTheThermalLevelBeforeItsFirstStart)
{
    settings_chain();
    handle(MSG_THERMAL_LEVEL, "4", QUEUE_THERMAL);
    f.events.clear();
    f.running = 0;
    kavund_process_check(&st);
    ASSERT_GE(f.events.size(), 3u);
    EXPECT_EQ("start", f.events[1]);
    EXPECT_EQ("cmd update_thermal_level 4", f.events[2]);
    EXPECT_EQ("send 11 29 12 83", f.events[3]);
    f.events.clear();
    settings_chain();
    // Level 4 does not hold RTSP back, in contrast to level 5 below.
    EXPECT_EQ(1u, count("send 7 64 13 ready"));

    // At level 5 the new engine gets 5 and its settings start no RTSP.
    handle(MSG_THERMAL_LEVEL, "5", QUEUE_THERMAL);
    f.events.clear();
    kavund_process_check(&st);
    EXPECT_EQ(1u, count("cmd update_thermal_level 5"));
    f.events.clear();
    settings_chain();
    EXPECT_EQ(0u, count("send 7 64 13 ready"));
    // Level 0 needs no command: a new engine starts there.
    SetUp();
    kavund_process_check(&st);
    EXPECT_EQ(0u, count("cmd update_thermal_level 0"));
}

TEST_F(Stream, RestartKeepsTheSecureModeHold)
{
    settings_chain();
    handle(MSG_SECURE_MODE_ON, "");
    // The parameter line is sent after the restart because a restart drops earlier ones. Secure
    // mode is not announced again, so the hold that blocks the video can only date from before the
    // restart.
    handle(MSG_STREAM_RESTART, "restart", QUEUE_SOAP);
    settings_chain();
    handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
    handle(MSG_CALL_CONNECTED, "");
    EXPECT_EQ(0, st.params.call.running);
    handle(MSG_ACCESS_GRANTED, "");
    EXPECT_EQ(1, st.params.call.running);
}

// 63 characters is the longest host accepted; 64 are refused, not cut to 63, since a shortened
// name would send the video to a different host. The control character makes the last one invalid
// at a normal length.
TEST_F(Stream, FarEndHostIsTakenWholeOrNotAtAll)
{
    const std::string longest(63, 'h');
    const struct {
        std::string host;
        bool valid;
    } cases[] = {{longest, true}, {longest + "h", false}, {std::string(200, 'h'), false},
                 {"192.0.2.\x01", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host.size());
        SetUp();
        settings_chain();
        // An earlier line's host is not kept in place of a refused one.
        handle(MSG_VIDEO_PARAMS, "NV fmtp=96;profile-level-id=42e01f;URI=192.0.2.7:5004:5006");
        // This line carries a URI alone. The 63-character case still becomes valid, so format and
        // profile are kept from the line before, while a refused host leaves the host empty.
        handle(MSG_VIDEO_PARAMS, "NV URI=" + c.host + ":5004:5006");
        EXPECT_EQ(c.valid ? 1 : 0, st.params.call.valid);
        EXPECT_EQ(c.valid ? c.host : "", std::string(st.params.call.host));
    }
}

TEST(StreamVideo, AvailableUnlessTheHardwareSaysNoVideo)
{
    char root[] = "/tmp/stream-video.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    setenv("DEVICE_ROOT", root, 1);
    // Neither the directory nor the marker exists yet, and that counts as video being available.
    EXPECT_EQ(1, stream_video_check_available());
    std::string dir = std::string(root) + "/WendroCA/opt/.hardware_conf";
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    // The file is empty: its presence decides, not its content.
    std::ofstream(dir + "/VIDEO_DISABLED") << "";
    EXPECT_EQ(0, stream_video_check_available());
    unsetenv("DEVICE_ROOT");
    ASSERT_EQ(0, system((std::string("rm -rf ") + root).c_str()));
}

TEST_F(Stream, StartWithAndWithoutCamera)
{
    // 14 plays a failed camera check: the notification is the only event, with no timer request
    // that would lead to an engine check.
    stream_start(&st, 14);
    // A whole notification record, as every other sender sends it.
    notification_t n{};
    n.type = NOTIFICATION_CAMERA_FAILURE;
    // The record contains zero bytes, so the string is built with an explicit length; without it
    // the text would end at the first zero.
    EXPECT_EQ((std::vector<std::string>{"send 18 79 0 " +
                                        std::string(reinterpret_cast<const char *>(&n), sizeof n)}),
              f.events);
    f.events.clear();
    // With one engine running the engine check records nothing, which leaves the message to queue
    // 10 and the timer request.
    f.running = 1;
    stream_start(&st, 0);
    EXPECT_EQ((std::vector<std::string>{"send 10 55 13 stream", "send 12 1 5 5000 0"}), f.events);
}

// Handling a timer message requests the next one, so giving up after a refusal would end the
// engine checks. Three refusals cost three pauses of a second, and the fourth request is taken.
TEST_F(Stream, CheckTimerIsRequestedUntilTaken)
{
    f.running = 1;
    f.timer_failures = 3;
    handle(MSG_TIMER, "0", QUEUE_TIMER);
    EXPECT_EQ((std::vector<std::string>{"timer refused", "pause 1000", "timer refused", "pause 1000",
                                        "timer refused", "pause 1000", "send 12 1 5 5000 0"}),
              f.events);
}

// A list that does not fit returns 27, and a missing structure or buffer returns 22. Even zeroed
// parameters are too long: "fps=0,port=0,width=0" already has 20 characters, which leaves no room
// for the terminator in small.
TEST(StreamServer, ArgumentListsThatDoNotFit)
{
    rtsp_stream_params_t p = {};
    char small[20];
    EXPECT_EQ(27, stream_server_format_rtsp_args(&p, small, sizeof small));
    EXPECT_EQ(22, stream_server_format_rtsp_args(nullptr, small, sizeof small));
    call_stream_params_t c = {};
    // The host alone is longer than the 20 bytes of small.
    std::memset(c.host, 'h', 63);
    EXPECT_EQ(27, stream_server_format_call_args(&c, small, sizeof small));
    EXPECT_EQ(22, stream_server_format_call_args(&c, nullptr, 0));
    // A number without a word gives this text and not a null pointer, so a caller can put the
    // result into a string directly.
    EXPECT_STREQ("unknown", stream_server_command_word(8));
    EXPECT_STREQ("rtsp_auth", stream_server_command_word(7));
    EXPECT_STREQ("update_thermal_level", stream_server_command_word(6));
}

} // namespace
