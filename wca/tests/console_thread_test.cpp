// Console: the front end wca_console against a console queue read by the test itself, and the
// console thread inside the running daemon with the front end and the test client attached.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "harness.h"
#include "wca_client.h"

namespace {

using std::chrono::milliseconds;

struct received_t {
    unsigned priority;
    message_t record;
};

// Plays the console thread's side of "/console_in" for a front end running alone.
class ConsoleFrontend : public ::testing::Test {
protected:
    void SetUp() override
    {
        mq_unlink("/console_in");
        mq_unlink("/console_out");
        mq_attr attr {};
        attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        in_ = mq_open("/console_in", O_RDONLY | O_NONBLOCK | O_CREAT, 0600, &attr);
        ASSERT_NE(in_, -1) << strerror(errno);
    }
    void TearDown() override
    {
        if (out_ != -1)
            mq_close(out_);
        mq_close(in_);
        mq_unlink("/console_in");
        mq_unlink("/console_out");
    }

    // Every record the front end has written so far.
    std::vector<received_t> drain()
    {
        std::vector<received_t> got;
        received_t r {};
        while (mq_receive(in_, reinterpret_cast<char *>(&r.record), sizeof r.record,
                          &r.priority) >= 0) {
            got.push_back(r);
            r = {};
        }
        return got;
    }

    // Writes a record to "/console_out" as the console thread would.
    void answer(const std::string &data)
    {
        mq_attr attr {};
        attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        if (out_ == -1)
            out_ = mq_open("/console_out", O_WRONLY | O_NONBLOCK | O_CREAT, 0600, &attr);
        ASSERT_NE(out_, -1) << strerror(errno);
        message_t m {};
        m.src = QUEUE_CONFIG;
        m.dst = QUEUE_CONSOLE;
        m.id = MSG_CONFIG_VALUE;
        m.len = static_cast<uint32_t>(data.size());
        std::memcpy(m.data, data.data(), data.size());
        ASSERT_EQ(mq_send(out_, reinterpret_cast<const char *>(&m), MESSAGE_HEAD_SIZE + m.len, 5),
                  0);
    }

    mqd_t in_ = -1;
    mqd_t out_ = -1;
};

struct expected_record {
    unsigned priority;
    uint32_t dst, id;
    std::string data;
};

TEST_F(ConsoleFrontend, EveryModeSendsItsIdToItsQueue)
{
    struct line_row {
        const char *line;
        bool sends;
        expected_record record;
        const char *printed;
    } rows[] = {
        {"!arcnet\n", false, {}, "ARC>> "},
        {"GV[1]\n", true, {5, QUEUE_ARCNET, MSG_ARCNET, "GV[1]"}, ""},
        {"!pic\n", false, {}, "PIC>> "},
        {"#A1 03 0A\n", true, {5, QUEUE_PIC, MSG_PIC_COMMAND, "\xa1\x03\x0a"}, ""},
        {"!diag\n", false, {}, "DIAG>> "},
        {"D1\n", true, {5, QUEUE_DIAGNOSTICS, MSG_DIAG, "D1"}, ""},
        {"!cam\n", false, {}, "CAM>> "},
        {"S\n", true, {5, QUEUE_STREAM, MSG_STREAM_COMMAND, "S"}, ""},
        {"!led\n", false, {}, "LED>> "},
        {"x\n", true, {5, QUEUE_LED, MSG_LED, "x"}, "OK\nLED>> "},
        {"!notification\n", false, {}, "NOTIFICATION>> "},
        {"n\n", true, {5, QUEUE_NOTIFICATION, MSG_NOTIFICATION, "n"}, ""},
        {"!conf\n", false, {}, "CONF>> "},
        {"phone.call_time=90\n", true, {12, QUEUE_CONFIG, MSG_CONFIG_SET, "phone.call_time=90"}, ""},
        {"phone.call_time\n", true, {12, QUEUE_CONFIG, MSG_CONFIG_GET, "phone.call_time"}, ""},
        {"!wca\n", false, {}, "WCA>> "},
        {"hello\n", false, {},
         "please select mode using: '!<arcnet|cam|conf|led|pic|diag>'\nWCA>> "},
        {"&3 12 1 \"%s %s\" 100,7\n", true, {5, QUEUE_TIMER, MSG_TIMER, "100 7"}, ""},
    };
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    std::string printed = "WCA>> ";
    ASSERT_TRUE(wca_console_wait_output(&fe, printed, 5));
    std::vector<expected_record> expected = {{5, QUEUE_DAEMON, MSG_CONSOLE_ATTACH, ""}};
    for (const auto &row : rows) {
        ASSERT_TRUE(wca_console_type(&fe, row.line));
        printed += row.printed;
        if (row.sends)
            expected.push_back(row.record);
    }
    ASSERT_TRUE(wca_console_type(&fe, "Exit\n"));
    expected.push_back({13, QUEUE_DAEMON, MSG_CONSOLE_DETACH, ""});
    EXPECT_EQ(wca_console_finish(&fe, 5, false), 0);
    EXPECT_EQ(fe.seen, printed);

    // The queue hands out higher priorities first, in order of arrival within one priority.
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto &a, const auto &b) { return a.priority > b.priority; });
    std::vector<received_t> got = drain();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].priority, expected[i].priority);
        EXPECT_EQ(got[i].record.src, uint32_t{QUEUE_CONSOLE});
        EXPECT_EQ(got[i].record.dst, expected[i].dst);
        EXPECT_EQ(got[i].record.id, expected[i].id);
        EXPECT_EQ(wca_client_data(got[i].record), expected[i].data);
    }
}

// A line longer than a record's text is refused whole, in every mode: its tail is never sent
// as a line of its own.
TEST_F(ConsoleFrontend, OverlongLineIsRefusedWhole)
{
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    ASSERT_TRUE(wca_console_wait_output(&fe, "WCA>> ", 5));
    const std::string refused = "line longer than 254 characters: not sent\n";
    ASSERT_TRUE(wca_console_type(&fe, "!conf\n"));
    ASSERT_TRUE(wca_console_type(&fe, std::string(256, 'x') + "phone.call_time=77\n"));
    ASSERT_TRUE(wca_console_wait_output(&fe, "CONF>> " + refused + "CONF>> ", 5)) << fe.seen;
    ASSERT_TRUE(wca_console_type(&fe, "!arcnet\n"));
    // Split over several writes, the refusal still covers it all.
    ASSERT_TRUE(wca_console_type(&fe, std::string(200, 'y')));
    usleep(50 * 1000);
    ASSERT_TRUE(wca_console_type(&fe, std::string(200, 'y') + "CS 1234\n"));
    ASSERT_TRUE(wca_console_type(&fe, "GV[1]\n"));
    ASSERT_TRUE(wca_console_type(&fe, "!conf\n"));
    ASSERT_TRUE(wca_console_type(&fe, "phone." + std::string(200, 'z') + "\n"));
    ASSERT_TRUE(wca_console_type(&fe, "Exit\n"));
    EXPECT_EQ(wca_console_finish(&fe, 5, false), 0);
    EXPECT_NE(fe.seen.find("ARC>> " + refused + "ARC>> "), std::string::npos) << fe.seen;
    std::vector<std::string> sent;
    for (const received_t &r : drain())
        if (r.record.dst != QUEUE_DAEMON)
            sent.push_back(wca_client_data(r.record));
    std::sort(sent.begin(), sent.end());  // the queue orders them by priority
    EXPECT_EQ(sent, (std::vector<std::string>{"GV[1]", "phone." + std::string(200, 'z')}));
}

TEST_F(ConsoleFrontend, AnswersArePrintedOnTheirOwnLineWithThePrompt)
{
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    ASSERT_TRUE(wca_console_type(&fe, "!conf\n"));
    ASSERT_TRUE(wca_console_wait_output(&fe, "CONF>> ", 5));
    answer("phone.call_time=90");
    EXPECT_TRUE(wca_console_wait_output(&fe, "\rphone.call_time=90\nCONF>> ", 5));
    EXPECT_EQ(wca_console_finish(&fe, 5), 0);
}

TEST_F(ConsoleFrontend, RecordsLeftByAnEarlierClientAreNotShown)
{
    answer("stale");
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    ASSERT_TRUE(wca_console_wait_output(&fe, "WCA>> ", 5));
    answer("fresh");
    EXPECT_TRUE(wca_console_wait_output(&fe, "\rfresh\nWCA>> ", 5));
    EXPECT_EQ(fe.seen.find("stale"), std::string::npos);
    EXPECT_EQ(wca_console_finish(&fe, 5), 0);
}

TEST_F(ConsoleFrontend, EndOfInputDetachesAndEnds)
{
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    ASSERT_TRUE(wca_console_type(&fe, "!pic\n"));
    ASSERT_TRUE(wca_console_wait_output(&fe, "PIC>> ", 5));
    EXPECT_EQ(wca_console_finish(&fe, 5), 0);
    std::vector<received_t> got = drain();
    ASSERT_EQ(got.size(), 2u); // the detach (priority 13) comes out first
    EXPECT_EQ(got[0].record.id, uint32_t{MSG_CONSOLE_DETACH});
    EXPECT_EQ(got[0].priority, 13u);
    EXPECT_EQ(got[1].record.id, uint32_t{MSG_CONSOLE_ATTACH});
}

TEST_F(ConsoleFrontend, ShellWithoutParentEndsTheFrontEndWith14)
{
    // The front end runs in a subshell whose parent shell has ended, as when its terminal
    // went away: the subshell's parent is then PID 1.
    std::string status_file = std::string(getenv("WENDRO_RUN")) + "/console-status";
    unlink(status_file.c_str());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t sh = fork();
    if (sh == 0) {
        dup2(in[0], 3);
        close(in[0]);
        close(in[1]);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", "( \"$0\" 0<&3 3<&-; echo $? > \"$1\" ) &",
              WCA_CONSOLE_PROGRAM, status_file.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    int status = 0;
    ASSERT_EQ(waitpid(sh, &status, 0), sh);
    // Wait for the attach, so that the line below reaches a running front end.
    message_t m {};
    bool attached = false;
    for (int i = 0; i < 500 && !attached; i++) {
        attached = mq_receive(in_, reinterpret_cast<char *>(&m), sizeof m, nullptr) >= 0;
        if (!attached)
            std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(attached);
    ASSERT_EQ(write(in[1], "!pic\n", 5), 5);
    std::string result;
    for (int i = 0; i < 500 && result.empty(); i++) {
        std::ifstream f(status_file);
        std::getline(f, result);
        if (result.empty())
            std::this_thread::sleep_for(milliseconds(10));
    }
    close(in[1]);
    EXPECT_EQ(result, "14");
    EXPECT_TRUE(drain().empty()); // the line was not read, and nothing was detached
}

// The backup manager shares the client side: a record in "/console_out" that it cannot read
// (here a malformed one; also one that another client took first) does not end its wait.
TEST_F(ConsoleFrontend, BackupManagerWaitsPastARecordItCannotRead)
{
    pid_t manager = harness_spawn({WCA_BACKUP_MANAGER_PROGRAM, "backup", "/tmp/settings.xml"});
    ASSERT_GT(manager, 0);
    message_t request {};
    bool asked = false;
    for (int i = 0; i < 500 && !asked; i++) {
        while (!asked && mq_receive(in_, reinterpret_cast<char *>(&request), sizeof request,
                                    nullptr) >= 0)
            asked = request.id == MSG_CONFIG_BACKUP;
        if (!asked)
            std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_TRUE(asked);
    out_ = mq_open("/console_out", O_WRONLY | O_NONBLOCK);
    ASSERT_NE(out_, -1) << strerror(errno);
    message_t m {};
    m.src = QUEUE_CONFIG;
    m.dst = QUEUE_CONSOLE;
    m.id = MSG_CONFIG_BACKUP;
    m.len = 200; // with no data behind the head
    ASSERT_EQ(mq_send(out_, reinterpret_cast<const char *>(&m), MESSAGE_HEAD_SIZE, 5), 0);
    const std::string text = "SUCCESS: Backup completed successfully";
    m.len = static_cast<uint32_t>(text.size());
    std::memcpy(m.data, text.data(), text.size());
    ASSERT_EQ(mq_send(out_, reinterpret_cast<const char *>(&m), MESSAGE_HEAD_SIZE + m.len, 5), 0);
    int status = harness_stop(manager, 0, 10);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The console thread inside the running daemon.
class ConsoleThread : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(wca_daemon_start(&daemon_, WCA_PROGRAM), 0); }
    void TearDown() override { wca_daemon_stop(&daemon_); }

    // Writes a record through a client of its own (write-only: nobody else reads).
    static void inject(uint32_t src, uint32_t dst, uint32_t id, const std::string &data)
    {
        wca_client_t sender;
        ASSERT_EQ(wca_client_open(&sender, false, 5, true), 0);
        int error;
        for (int tries = 0; (error = wca_client_send_text(&sender, src, dst, id, data)) == EAGAIN &&
                            tries < 1000;
             tries++)
            std::this_thread::sleep_for(milliseconds(1));
        EXPECT_EQ(error, 0);
        wca_client_close(&sender);
    }

    wca_daemon_t daemon_;
};

mode_t queue_mode(const char *name)
{
    struct stat st {};
    if (stat((std::string("/dev/mqueue") + name).c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

TEST_F(ConsoleThread, QueuesAreOwnerOnly)
{
    wca_client_t client;
    ASSERT_EQ(wca_client_open(&client, false), 0);
    EXPECT_EQ(queue_mode("/console_in"), 0600u);
    EXPECT_EQ(queue_mode("/console_out"), 0600u);
    wca_client_close(&client);
}

TEST_F(ConsoleThread, BroadcastReachesAttachedFrontEndUntilExit)
{
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    // A record to queue 3 travels the same road as the attach, so once it is back the
    // front end is attached.
    ASSERT_TRUE(wca_console_type(&fe, "#68 69\n"));
    ASSERT_TRUE(wca_console_wait_output(&fe, "\rhi\nWCA>> ", 5));

    inject(QUEUE_ARCNET, QUEUE_BROADCAST, MSG_ARCNET, "NX[first]");
    EXPECT_TRUE(wca_console_wait_output(&fe, "\rNX[first]\nWCA>> ", 5));
    ASSERT_TRUE(wca_console_type(&fe, "exit\n"));
    EXPECT_EQ(wca_console_finish(&fe, 5, false), 0);

    // Detached: a later broadcast no longer reaches queue 3, while a record to 3 still does.
    wca_client_t reader;
    ASSERT_EQ(wca_client_open(&reader, false), 0);
    inject(QUEUE_ARCNET, QUEUE_BROADCAST, MSG_ARCNET, "NX[second]");
    inject(QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "marker");
    EXPECT_TRUE(wca_client_wait(&reader, {.id = MSG_TEXT, .data = "marker"}, 5));
    EXPECT_FALSE(wca_client_wait(&reader, {.data = "NX[second]"}, 0));
    wca_client_close(&reader);
}

TEST_F(ConsoleThread, KilledFrontEndDoesNotStopTheConsole)
{
    wca_console_process_t fe;
    ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
    ASSERT_TRUE(wca_console_type(&fe, "#68 69\n"));
    ASSERT_TRUE(wca_console_wait_output(&fe, "\rhi\nWCA>> ", 5));
    // Kill the front end itself (the shell's child), leaving it attached.
    std::string children;
    std::ifstream(std::string("/proc/") + std::to_string(fe.pid) + "/task/" +
                  std::to_string(fe.pid) + "/children") >>
        children;
    ASSERT_FALSE(children.empty());
    ASSERT_EQ(kill(std::stoi(children), SIGKILL), 0);
    wca_console_finish(&fe, 5);

    size_t mark = harness_log_mark();
    for (int i = 0; i < 100; i++)
        inject(QUEUE_ARCNET, QUEUE_BROADCAST, MSG_ARCNET, "NX[" + std::to_string(i) + "]");
    EXPECT_TRUE(harness_wait_log("to_console_mq refuses records", 10, mark));

    // A new client finds the console working.
    wca_client_t client;
    ASSERT_EQ(wca_client_open(&client, false), 0);
    inject(QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "still here");
    EXPECT_TRUE(wca_client_wait(&client, {.data = "still here"}, 5));
    EXPECT_TRUE(harness_wait_log("to_console_mq takes records again, [0-9]+ dropped$", 5, mark));
    EXPECT_EQ(harness_log_matching("to_console_mq refuses records", mark).size(), 1u);
    wca_client_close(&client);
}

TEST_F(ConsoleThread, MalformedRecordIsDroppedAndTheConsoleGoesOn)
{
    wca_client_t client;
    ASSERT_EQ(wca_client_open(&client, false), 0);
    // A head that claims 200 data bytes with none behind it.
    message_t bad {};
    bad.src = QUEUE_CONSOLE;
    bad.dst = QUEUE_CONSOLE;
    bad.len = 200;
    ASSERT_EQ(mq_send(client.to_wca, reinterpret_cast<const char *>(&bad), MESSAGE_HEAD_SIZE, 5), 0);
    ASSERT_EQ(wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "after"), 0);
    message_t got;
    ASSERT_TRUE(wca_client_wait(&client, {.src = QUEUE_CONSOLE}, 5, &got));
    EXPECT_EQ(wca_client_data(got), "after");
    wca_client_close(&client);
}

// Polls the condition every 10 ms for at most 5 s; true once it holds.
bool within_5s(const std::function<bool()> &condition)
{
    for (int i = 0; i < 500; i++) {
        if (condition())
            return true;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

// Bytes waiting in a queue of the bus, from the mqueue file system ("QSIZE:n ...").
long queue_bytes(const char *name)
{
    std::ifstream f(std::string("/dev/mqueue") + name);
    std::string field;
    f >> field;
    return field.rfind("QSIZE:", 0) == 0 ? std::stol(field.substr(6)) : -1;
}

TEST_F(ConsoleThread, QuitClosesConsoleOutUntilTheNextClientRecord)
{
    wca_client_t client;
    ASSERT_EQ(wca_client_open(&client, false), 0);
    ASSERT_EQ(wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "first"), 0);
    ASSERT_TRUE(wca_client_wait(&client, {.data = "first"}, 5));
    ASSERT_EQ(wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "QUIT\n"), 0);
    // Straight into queue 3 (no client record may reopen "/console_out" before it is taken).
    mqd_t own = mq_open("/wca_mq3", O_WRONLY | O_NONBLOCK);
    ASSERT_NE(own, -1) << strerror(errno);
    message_t m {};
    m.src = QUEUE_CONSOLE;
    m.dst = QUEUE_CONSOLE;
    m.id = MSG_TEXT;
    m.len = 7;
    std::memcpy(m.data, "dropped", 7);
    ASSERT_EQ(mq_send(own, reinterpret_cast<const char *>(&m), MESSAGE_HEAD_SIZE + m.len, 5), 0);
    mq_close(own);
    ASSERT_TRUE(within_5s([] { return queue_bytes("/wca_mq3") == 0; }));
    ASSERT_EQ(wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "reopened"), 0);
    EXPECT_TRUE(wca_client_wait(&client, {.data = "reopened"}, 5));
    EXPECT_FALSE(wca_client_wait(&client, {.data = "dropped"}, 0));
    EXPECT_FALSE(wca_client_wait(&client, {.data = "QUIT\n"}, 0)); // the quit goes no further
    wca_client_close(&client);
}

// A console queue made beforehand by another local user (or with another record size), as one
// would to read the console's answers or to speak as any thread.
void make_foreign_queue(const char *name, long msgsize)
{
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        uid_t other = 3000000000u + geteuid() % 1000000u;
        if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0)
            _exit(1);
        mq_attr attr {};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = msgsize;
        mqd_t mq = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0666, &attr);
        _exit(mq == -1 || fchmod(mq, 0666) != 0 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Waits at most 5 s until the queue belongs to this user with mode 0600.
bool queue_becomes_own(const char *name)
{
    return within_5s([name] {
        struct stat st {};
        return stat((std::string("/dev/mqueue") + name).c_str(), &st) == 0 &&
               st.st_uid == geteuid() && (st.st_mode & 07777) == 0600;
    });
}

TEST(ConsoleQueues, QueuesThatAreNotOurOwnAreCreatedAnew)
{
    struct Case {
        const char *name;
        const char *queue;  // the queue made beforehand
        bool foreign;       // by another user (else by us, with a wider mode)
        long msgsize;
    } cases[] = {
        {"console_in of another user", "/console_in", true, MESSAGE_QUEUE_MSGSIZE},
        {"console_out of another user", "/console_out", true, MESSAGE_QUEUE_MSGSIZE},
        {"console_out with another record size", "/console_out", true, 8192},
        {"console_out of our own with mode 0644", "/console_out", false, MESSAGE_QUEUE_MSGSIZE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mq_unlink("/console_in");
        mq_unlink("/console_out");
        if (c.foreign) {
            make_foreign_queue(c.queue, c.msgsize);
        } else {
            mq_attr attr {};
            attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
            attr.mq_msgsize = c.msgsize;
            mqd_t mq = mq_open(c.queue, O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
            ASSERT_NE(mq, -1) << strerror(errno);
            ASSERT_EQ(fchmod(mq, 0644), 0);
            mq_close(mq);
        }
        wca_daemon_t daemon;
        ASSERT_EQ(wca_daemon_start(&daemon, WCA_PROGRAM, 10, true), 0);
        wca_console_process_t fe;
        ASSERT_EQ(wca_console_start(&fe, WCA_CONSOLE_PROGRAM), 0);
        // The record goes out through "/console_in" and comes back through "/console_out".
        EXPECT_TRUE(wca_console_type(&fe, "#68 69\n"));
        EXPECT_TRUE(wca_console_wait_output(&fe, "\rhi\nWCA>> ", 5));
        EXPECT_TRUE(queue_becomes_own("/console_in"));
        EXPECT_TRUE(queue_becomes_own("/console_out"));
        EXPECT_TRUE(wca_console_type(&fe, "exit\n"));
        EXPECT_EQ(wca_console_finish(&fe, 5, false), 0);
        wca_daemon_stop(&daemon);
    }
    mq_unlink("/console_in");
    mq_unlink("/console_out");
}

TEST_F(ConsoleThread, AnswersNeverGoToAConsoleOutOfAnotherUser)
{
    make_foreign_queue("/console_out", MESSAGE_QUEUE_MSGSIZE);
    size_t mark = harness_log_mark();
    inject(QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "secret");
    EXPECT_TRUE(harness_wait_log("failed to create to_console_mq", 5, mark));
    // A record behind it to the spare queue, which nobody reads: once it is there, the router
    // has passed the first one to queue 3, and once queue 3 is empty the console thread has
    // taken it. Nothing of it is in the other user's queue.
    inject(QUEUE_CONSOLE, QUEUE_SPARE, MSG_TEXT, "marker");
    EXPECT_TRUE(
        within_5s([] { return queue_bytes("/wca_mq16") > 0 && queue_bytes("/wca_mq3") == 0; }));
    EXPECT_EQ(queue_bytes("/console_out"), 0);
}

TEST_F(ConsoleThread, RecordTheRouterCannotTakeIsAnsweredLocally)
{
    wca_client_t client;
    ASSERT_EQ(wca_client_open(&client, false), 0);
    // Only the router (the daemon's main thread) is held, by a ptrace stop of that one thread;
    // the console thread runs on. Queue 10 is then filled: nothing can free a slot, so the
    // console thread's forward must fail, every time.
    const pid_t router_thread = daemon_.pid;
    ASSERT_EQ(ptrace(PTRACE_SEIZE, router_thread, nullptr, nullptr), 0) << strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, router_thread, nullptr, nullptr), 0) << strerror(errno);
    int status = 0;
    ASSERT_EQ(waitpid(router_thread, &status, __WALL), router_thread);
    mqd_t router = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
    ASSERT_NE(router, -1) << strerror(errno);
    message_t filler {};
    filler.src = QUEUE_CONSOLE;
    filler.dst = QUEUE_SPARE;
    filler.id = MSG_TEXT;
    while (mq_send(router, reinterpret_cast<const char *>(&filler), MESSAGE_HEAD_SIZE, 5) == 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    mq_close(router);
    ASSERT_EQ(wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "lost"), 0);
    message_t got;
    EXPECT_TRUE(wca_client_wait(&client, {.src = QUEUE_CONSOLE, .dst = QUEUE_CONSOLE, .id = MSG_TEXT,
                                          .data = "ER[failed to send to wca]"},
                                5, &got));
    EXPECT_EQ(ptrace(PTRACE_DETACH, router_thread, nullptr, nullptr), 0) << strerror(errno);
    // The router goes on once it runs again.
    ASSERT_EQ(wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT, "after"), 0);
    EXPECT_TRUE(wca_client_wait(&client, {.data = "after"}, 5));
    wca_client_close(&client);
}

} // namespace
