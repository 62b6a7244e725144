// Queue client of velkor against the scripted bridge, inside the namespace harness: the
// one-shot calls, the requests on a held pair, the reply rule on real replies, and the bounds
// of every wait (keyed time-out, plain reader, full request queue), over-long texts and
// replies, the reply queues' mode and that none is left behind.
#include "configuration.h"
#include "harness.h"
#include "queue.h"
#include "set_types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Exercises the queue client against a bridge fake that the fixture spawns anew for each test that
// runs in the harness. A test scripts the fake's next answer through the control path, calls a
// client function and checks its result code and output. The fake's log then shows which request
// texts really went out, so a refused call is told apart from a failed answer. Teardown stops the
// fake and requires that no reply queue remains. Waits are measured on the steady clock, so a
// change of system time cannot bend them.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fallback matters even for skipped tests: the fixture's path members are built from this
// before SetUp can skip, and a std::string made from a null pointer would be undefined behaviour.
std::string run_dir()
{
    const char *run = std::getenv("WENDRO_RUN");
    return run ? run : "/tmp";
}

// Matches by prefix in the mqueue file system. The request queue, wca_mq_soap, does not begin with
// this prefix and so is not counted. The iterator throws if /dev/mqueue is missing.
std::vector<std::string> reply_queues()
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator("/dev/mqueue"))
        if (e.path().filename().string().rfind("wca_soap_mq", 0) == 0)
            names.push_back(e.path().string());
    return names;
}

class QueueClient : public ::testing::Test {
protected:
    std::string log_path = run_dir() + "/bridge.log";
    std::string control_path = run_dir() + "/bridge.ctl";
    // -1 means that there is no fake to stop; a test that stops it itself must put -1 back for
    // TearDown.
    pid_t fake = -1;

    void SetUp() override
    {
        if (harness_device_root().empty())
            GTEST_SKIP() << "runs inside the namespace harness";
        // An earlier test's log would still hold its "ready" line and end the wait below before
        // the new fake is up.
        fs::remove(log_path);
        std::string table = run_dir() + "/bridge.table";
        // The temporary stream is closed at the end of this statement, so the table is complete on
        // disk before the fake starts.
        std::ofstream(table) << "phone.mic_volume=5\nphone.spk_volume=16\nphone.auto_answer=TRUE\n"
                                "phone.secure_mode=yes\nphone.call_time=120\n"
                                "phone.speed_dial_numbers=1001,1002\narcnet.WI=192.168.1.10\n";
        fake = harness_spawn({BRIDGE_FAKE, "--log", log_path, "--control", control_path,
                              "--table", table});
        ASSERT_GT(fake, 0);
        // Polls for about two seconds, 100 rounds of 20 ms, and goes on as soon as the log holds a
        // "ready" line.
        for (int i = 0; i < 100 && requests_logged("ready").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(requests_logged("ready").empty()) << "bridge fake did not start";
    }

    void TearDown() override
    {
        // googletest runs TearDown after a skip or a failed SetUp too, when there may be no
        // process to stop.
        if (fake > 0)
            harness_stop(fake, SIGTERM, 5);
        EXPECT_TRUE(reply_queues().empty()) << "a reply queue was left behind";
    }

    // The path is opened without O_CREAT, so it must already exist. A failed assertion in here
    // returns from this helper only; the calling test goes on.
    void control(const std::string &command)
    {
        int fd = open(control_path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string line = command + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        close(fd);
    }

    // Request texts the fake received (the part after the reply queue's name), or the log's
    // lines equal to `exact` when it is given.
    std::vector<std::string> requests_logged(const std::string &exact = "")
    {
        std::vector<std::string> out;
        std::ifstream in(log_path);
        for (std::string line; std::getline(in, line);) {
            // Drops the first word of the line. In a line without a space, find gives npos, npos +
            // 1 wraps to 0 and the whole line is kept.
            std::string text = line.substr(line.find(' ') + 1);
            if (!exact.empty()) {
                if (text == exact)
                    out.push_back(text);
                continue;
            }
            // Cuts at the first comma only, so commas inside a value survive:
            // "<queue>,phone.speed_dial_numbers=1001,1003" gives
            // "phone.speed_dial_numbers=1001,1003". Control lines are left out even if they hold a
            // comma, and lines without one, such as "ready", are no requests.
            size_t comma = text.find(',');
            if (text.rfind("control ", 0) != 0 && comma != std::string::npos)
                out.push_back(text.substr(comma + 1));
        }
        return out;
    }
};

TEST_F(QueueClient, OneShotReadsAndWrites)
{
    char value[QUEUE_VALUE_SIZE];
    EXPECT_EQ(configuration_get_value("phone", "mic_volume", value), 0);
    EXPECT_STREQ(value, "5");
    EXPECT_EQ(configuration_set_value("phone", "mic_volume", "63"), 0);
    EXPECT_EQ(configuration_get_value_s("phone", "mic_volume", value), 0);
    EXPECT_STREQ(value, "63");
    int number = 0;
    EXPECT_EQ(configuration_get_integer_s("phone", "call_time", &number), 0);
    EXPECT_EQ(number, 120);
    uint8_t flag = 0;
    EXPECT_EQ(configuration_get_boolean_s("phone", "auto_answer", &flag), 0);
    EXPECT_EQ(flag, 1);
    // 7 is neither boolean value, so it shows that a failed conversion leaves the caller's
    // variable untouched: "yes" is no accepted boolean and gives 10.
    flag = 7;
    EXPECT_EQ(configuration_get_boolean_s("phone", "secure_mode", &flag), 10);
    EXPECT_EQ(flag, 7);
    // One text per call, in call order. The secure_mode read is among them, so its 10 comes from
    // judging the answer and not from a refusal to send.
    EXPECT_EQ(requests_logged(),
              (std::vector<std::string>{"phone.mic_volume", "phone.mic_volume=63",
                                        "phone.mic_volume", "phone.call_time", "phone.auto_answer",
                                        "phone.secure_mode"}));
}

// configuration_set_value judges what came back; thread commands count on any reply but
// "timeout".
TEST_F(QueueClient, SetValueJudgesTheReply)
{
    struct {
        const char *name;
        const char *next;  // answer mode for the request, "" for the fake's own answer
        const char *group;
        const char *key;
        int expected;
    } const cases[] = {
        {"stored", "", "phone", "call_time", 0},
        {"not in the key file", "", "phone", "no_such_key", 6},
        {"timeout", "timeout", "phone", "call_time", 5},
        {"foreign setting", "foreign", "phone", "call_time", 6},
        {"refusal text", "raw phone.call_time has an invalid value", "phone", "call_time", 6},
        {"thread command acknowledged", "", "stream_thread", "restart", 0},
        {"thread command empty answer", "raw ", "notification_mgr_thread",
         "update_configuration", 0},
        {"thread command timeout", "timeout", "stream_thread", "restart", 5},
        {"arcnet stored", "", "arcnet", "WT", 0},
        {"arcnet error form", "raw WT not allowed=null", "arcnet", "WT", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // "raw " is not the same as "": it scripts an empty answer, while "" leaves the fake to
        // answer by itself. A scripted mode has to wear off after one request, since "arcnet
        // stored" follows a time-out case and expects 0.
        if (c.next[0])
            control(std::string("next ") + c.next);
        EXPECT_EQ(configuration_set_value(c.group, c.key, "1"), c.expected);
    }
}

// Requests on a held pair: the text each typed writer sends, and the result of its reply.
TEST_F(QueueClient, RequestsOnAHeldPair)
{
    mqd_t reply = -1, request = -1;
    char name[QUEUE_NAME_SIZE];
    ASSERT_EQ(get_queues(&reply, name, &request), 0);
    // The queue's name brings its own leading slash, so joining it to the mount point gives the
    // path. Mode 0600 leaves reading and writing to the owner alone.
    struct stat st {};
    ASSERT_EQ(stat(("/dev/mqueue" + std::string(name)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    char buffer[QUEUE_VALUE_SIZE];
    // The casts only satisfy the char * element type; the texts are literals, and writing to them
    // would be undefined.
    char *items[] = {const_cast<char *>("1001"), const_cast<char *>("1003")};
    EXPECT_EQ(get_value(request, reply, name, "phone", "speed_dial_numbers", buffer), 0);
    EXPECT_STREQ(buffer, "1001,1002");
    // Each writer turns its argument into text, which the request list at the end of the test pins
    // down: -5 goes out as "-5", hex 255 as "ff" without a prefix, boolean 1 as "true" but 2 as
    // "false", toggle 1 as "Enabled", and network mode 5 as "1".
    EXPECT_EQ(set_int(request, reply, name, "phone", "call_time", -5, buffer), 0);
    EXPECT_STREQ(buffer, "-5");
    EXPECT_EQ(set_hex(request, reply, name, "phone", "call_time", 255, buffer), 0);
    EXPECT_EQ(set_boolean(request, reply, name, "phone", "auto_answer", 1, buffer), 0);
    EXPECT_EQ(set_boolean(request, reply, name, "phone", "auto_answer", 2, buffer), 0);
    EXPECT_EQ(set_toggle(request, reply, name, "phone", "secure_mode", 1, buffer), 0);
    EXPECT_EQ(set_relay_mode(request, reply, name, "phone", "call_time", 7, buffer), 0);
    EXPECT_EQ(set_stringList(request, reply, name, "phone", "speed_dial_numbers", 2, items,
                             buffer), 0);
    // A count of 0 with a null list is valid: it sends an empty value,
    // "phone.speed_dial_numbers=", and the buffer comes back empty.
    EXPECT_EQ(set_stringList(request, reply, name, "phone", "speed_dial_numbers", 0, nullptr,
                             buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(set_network_mode(request, reply, name, "phone", "call_time", 5, buffer), 0);
    EXPECT_EQ(set_dhcp_fallback(request, reply, name, "phone", "call_time", 2, buffer), 0);
    EXPECT_EQ(set_value(request, reply, name, "phone", "call_time", "30"), 0);
    // A refusal fails the field; a thread command's reply is handed on as it stands.
    EXPECT_EQ(set_string(request, reply, name, "phone", "no_such_key", "x", buffer), 6);
    control("next timeout");
    EXPECT_EQ(get_value(request, reply, name, "phone", "call_time", buffer), 5);
    EXPECT_EQ(get_value(request, reply, name, "diag_thread", "D1", buffer), 0);
    EXPECT_STREQ(buffer, "k");
    // The same "timeout" that gave 5 for a setting gives 0 here, with the word left in the buffer,
    // so a caller of get_value must look for it itself. configuration_set_value differs: it
    // returns 5 for a thread command's time-out.
    control("next timeout");
    EXPECT_EQ(get_value(request, reply, name, "diag_thread", "D1", buffer), 0);
    EXPECT_STREQ(buffer, "timeout");
    // A value holding a control character is refused before anything is sent.
    EXPECT_EQ(set_string(request, reply, name, "phone", "access_code", "12\n[x]", buffer), 99);
    // DEL (0x7f) counts as a control character although it lies above the printable range. A null
    // group ends in the same 99, while the one-shot writer reports a bad value as 7.
    EXPECT_EQ(set_string(request, reply, name, "phone", "access_code", "12\x7f", buffer), 99);
    EXPECT_EQ(set_string(request, reply, name, nullptr, "access_code", "1", buffer), 99);
    EXPECT_EQ(configuration_set_value("phone", "access_code", "1\r\n"), 7);
    close_queues(reply, name, request);

    // The four refused calls leave no text here, which proves that they stopped before the send.
    EXPECT_EQ(requests_logged(),
              (std::vector<std::string>{
                  "phone.speed_dial_numbers", "phone.call_time=-5", "phone.call_time=ff",
                  "phone.auto_answer=true", "phone.auto_answer=false", "phone.secure_mode=Enabled",
                  "phone.call_time=7", "phone.speed_dial_numbers=1001,1003",
                  "phone.speed_dial_numbers=", "phone.call_time=1", "phone.call_time=2",
                  "phone.call_time=30", "phone.no_such_key=x", "phone.call_time", "diag_thread.D1",
                  "diag_thread.D1"}));
    EXPECT_TRUE(harness_wait_log("kelpd\\[[0-9]+\\]: \\[22\\] .*value for phone.access_code "
                                 "holds a control character, not sent$", 2));
    // Looks for the newline in its escaped form, a backslash and an n, as well as for the
    // bracketed tail of the value.
    EXPECT_TRUE(harness_log_matching("12\\\\n|\\[x\\]").empty()) << "a value was logged";
}

TEST_F(QueueClient, KeyedReaderBounds)
{
    char value[QUEUE_VALUE_SIZE];
    control("next drop");
    // The dropped request gets no answer at all, so the result 5 has to come from the reader's own
    // limit of about five seconds.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(configuration_get_value_s("phone", "mic_volume", value), 5);
    EXPECT_NEAR(seconds_since(start), 5.0, 1.0);

    // Replies without the key are dropped and logged without their value.
    size_t mark = harness_log_mark();
    control("next raw sip.password=secret");
    EXPECT_EQ(configuration_get_value_s("phone", "mic_volume", value), 6);
    EXPECT_TRUE(harness_wait_log("message_recv_s:Unexpected response sip.password=\\*\\*\\*\\*$", 2,
                                 mark));
    EXPECT_TRUE(harness_log_matching("secret", mark).empty());

    control("next big");
    EXPECT_EQ(configuration_get_value_s("phone", "mic_volume", value), 8);
    // This text names the right key but has no "=" after it, so it is an error report and not a
    // value.
    control("next raw phone.mic_volume could not be read");
    EXPECT_EQ(configuration_get_value_s("phone", "mic_volume", value), 6);
}

TEST_F(QueueClient, PlainReaderBounds)
{
    char value[QUEUE_VALUE_SIZE];
    control("next big");
    EXPECT_EQ(configuration_get_value("phone", "mic_volume", value), 8);
    // A thread command is used because its reply needs no key; for a setting the same text would
    // be refused with 6. All 1023 characters must arrive uncut, whereas the oversized reply above
    // gives 8.
    control("next raw " + std::string(1023, 'y'));
    EXPECT_EQ(configuration_get_value("diag_thread", "D1", value), 0);
    EXPECT_EQ(std::string(value), std::string(1023, 'y'));

    // A dropped request: the plain reader gives up after 10 s.
    control("next drop");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(configuration_get_value("phone", "mic_volume", value), 5);
    EXPECT_NEAR(seconds_since(start), 10.0, 1.5);
}

TEST_F(QueueClient, OverLongRequests)
{
    // Over the request queue's 256 bytes: five failed sends, nothing awaited.
    auto start = std::chrono::steady_clock::now();
    // The request is "phone.access_code=" (18 characters) plus 300, more than a queue message can
    // hold. The bound of one second shows that no reply is waited for.
    EXPECT_EQ(configuration_set_value("phone", "access_code", std::string(300, 'a').c_str()), 3);
    EXPECT_LT(seconds_since(start), 1.0);
    // 1024 characters or more: refused before any attempt.
    EXPECT_EQ(configuration_set_value("phone", "access_code", std::string(1010, 'a').c_str()), 8);
    EXPECT_TRUE(requests_logged().empty());
}

TEST_F(QueueClient, FullRequestQueue)
{
    control("pause");
    // Gives the fake time to stop reading; if it still took messages off the queue, the 65th send
    // below would find room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mqd_t reply = -1, request = -1;
    char name[QUEUE_NAME_SIZE];
    ASSERT_EQ(get_queues(&reply, name, &request), 0);
    // 64 messages fill the queue. The next send blocks for about five seconds and then returns 3,
    // the same code as for an over-long request.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(message_send(request, "%s,phone.call_time", name), 0) << i;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_send(request, "%s,phone.call_time", name), 3);
    EXPECT_NEAR(seconds_since(start), 5.0, 1.0);
    close_queues(reply, name, request);
    control("resume");
}

TEST_F(QueueClient, NoRequestQueue)
{
    harness_stop(fake, SIGTERM, 5);
    fake = -1;
    // Both start at 5 so that the checks for -1 prove that get_queues itself resets them on
    // failure.
    mqd_t reply = 5, request = 5;
    char name[QUEUE_NAME_SIZE];
    EXPECT_EQ(get_queues(&reply, name, &request), 1);
    EXPECT_EQ(reply, -1);
    EXPECT_EQ(request, -1);
    char value[QUEUE_VALUE_SIZE];
    EXPECT_EQ(configuration_get_value("phone", "mic_volume", value), 1);
}

// No reply queue can be created: the IPC namespace's queue limit is lowered, and the caller
// runs without CAP_SYS_RESOURCE, which would pass over the limit.
TEST_F(QueueClient, NoReplyQueue)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the queue limit is written by root only (ns-run --as-root)";
    const char *limit_path = "/proc/sys/fs/mqueue/queues_max";
    std::string saved;
    // Read before it is changed, so that the old limit can be written back at the end.
    std::ifstream(limit_path) >> saved;
    ASSERT_FALSE(saved.empty());
    {
        // The inner block closes the stream, which puts the lowered limit in force before the
        // fork.
        std::ofstream limit(limit_path);
        limit << "1\n";  // "/wca_mq_soap" is the one queue
        ASSERT_TRUE(limit.good());
    }
    // The capability is dropped in a child so that the test process keeps its own. The child
    // leaves by _exit, which skips the exit handlers and stream buffers inherited from the test
    // program.
    pid_t child = fork();
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 of the capability interface spreads its 64 bits over two elements.
        // CAP_SYS_RESOURCE is 24, so it is bit 24 of element 0 (24 / 32 = 0).
        __user_cap_data_struct data[2] = {};
        syscall(SYS_capget, &header, data);
        data[CAP_SYS_RESOURCE / 32].effective &= ~(1u << (CAP_SYS_RESOURCE % 32));
        // 100 keeps a failed capability change apart from the result codes of get_queues, which
        // become the exit status below.
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(100);
        mqd_t reply = -1, request = -1;
        char name[QUEUE_NAME_SIZE];
        _exit(get_queues(&reply, name, &request));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Restored before the assertions, since a failing ASSERT returns at once and would leave the
    // limit at one queue.
    std::ofstream(limit_path) << saved << "\n";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(harness_wait_log("kelpd\\[[0-9]+\\]: \\[[0-9]+\\] .*open from wca queue failure$",
                                 2));
}

} // namespace
