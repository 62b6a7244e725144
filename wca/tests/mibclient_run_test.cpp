// The MIB client against the mibclient stand-in installed as /usr/bin/mibclient under the
// harness's DEVICE_ROOT: argument vectors, status mapping, length limits, refused texts, the
// program's fault modes, masked log lines, and the SIGCHLD handler around a set.
#include "child_proc_utils.h"
#include "device_path.h"
#include "harness.h"
#include "mibclient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Returns the whole file, or an empty string when it cannot be opened: calls() relies on that to
// show that the program never ran.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

class Mibclient : public ::testing::Test {
protected:
    std::string program, state;

    // Installs the program and clears its state before each test, since tests change its mode,
    // delete it and leave values, calls and fault rules behind.
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        program = device_path("/usr/bin/mibclient");
        state = device_path("/var/lib/mibclient");
        mkdir(device_path("/usr").c_str(), 0755);
        mkdir(device_path("/usr/bin").c_str(), 0755);
        std::ifstream in(MIBCLIENT_STAND_IN, std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
        // Closing writes out the buffered bytes and ends the write access; Linux refuses to
        // execute a file that is still open for writing.
        out.close();
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        mkdir(device_path("/var/lib").c_str(), 0755);
        mkdir(state.c_str(), 0700);
        unlink((state + "/values").c_str());
        unlink((state + "/calls.log").c_str());
        faults("");
    }

    // Replaces the whole rule set. A rule names the command, the object (or * for any) and what to
    // do, one per line; an empty text means normal behaviour.
    void faults(const std::string &rules) { write_file(state + "/faults", rules); }
    std::string calls() { return read_file(state + "/calls.log"); }
};

TEST_F(Mibclient, SetPassesTheValueAsOneArgumentAndGetReadsItBack)
{
    // Quotes, blanks, an empty text and shell syntax such as $(d) must reach the program
    // unchanged: a shell in between would split or expand them.
    const char *values[] = {"200", "Front door", "say \"hi\" 'there'", "", "a;b|c$(d)`e`",
                            "level 5: 720P off"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        unlink((state + "/calls.log").c_str());
        ASSERT_EQ(mibclient_set_oid("254.43.6.4", v), 0);
        char buffer[128];
        ASSERT_EQ(mibclient_get_oid("254.43.6.4", buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, v);
        EXPECT_EQ(calls(), std::string("set\t254.43.6.4\t") + v + "\nget\t254.43.6.4\n");
    }
    std::string longest(128, 'L');
    ASSERT_EQ(mibclient_set_oid("254.16.1", longest.c_str()), 0);
    char buffer[129];
    ASSERT_EQ(mibclient_get_oid("254.16.1", buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), longest);
}

TEST_F(Mibclient, SetStatusMapping)
{
    // result is a wait status for an ordinary exit: 3 << 8 = 768, the number in the log. Exit 127,
    // the code shells use for a command not found, is turned into 2 instead of 127 << 8.
    struct {
        const char *rule;
        int result;
        const char *log;
    } cases[] = {
        {"", 0, nullptr},
        {"set * exit 3\n", 3 << 8, "\\[768\\] .*MIB client command failed: .*/usr/bin/mibclient set 254.19.3.1.4 \"\\*\\*\\*\"$"},
        {"set * exit 127\n", 2, "\\[2\\] .*MIB client command not found: .*set 254.19.3.1.4 \"\\*\\*\\*\"$"},
        {"set 9.9 exit 1\n", 0, nullptr},  // a rule for another object
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        faults(c.rule);
        size_t mark = harness_log_mark();
        EXPECT_EQ(mibclient_set_oid("254.19.3.1.4", "hunter2"), c.result);
        if (c.log) {
            EXPECT_TRUE(harness_wait_log(c.log, 5, mark));
        }
        // Covers the whole log, not just this case's part: the value may not appear even in the
        // line that reports the failing command, where "***" takes its place.
        for (const auto &line : harness_log_lines())
            EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    }
}

TEST_F(Mibclient, MissingOrNotExecutableProgram)
{
    char buffer[128];
    // Without the execute bits the program counts as missing, with the same result 2 as after the
    // unlink below.
    ASSERT_EQ(chmod(program.c_str(), 0644), 0);
    size_t mark = harness_log_mark();
    EXPECT_EQ(mibclient_set_oid("254.43.6.3", "200"), 2);
    EXPECT_EQ(mibclient_get_oid("254.43.6.3", buffer, sizeof buffer), 2);
    EXPECT_TRUE(harness_wait_log_count("MIB client is not available on the system$", 2, 5, mark));
    ASSERT_EQ(unlink(program.c_str()), 0);
    EXPECT_EQ(mibclient_set_oid("254.43.6.3", "200"), 2);
    EXPECT_EQ(calls(), "");
}

TEST_F(Mibclient, RefusedBeforeTheProgramRuns)
{
    // Object ids end at 63 characters and values at 128. Going over a length gives 7, a control
    // character 22.
    std::string oid64(64, '1'), oid63(63, '1'), value129(129, 'v');
    struct {
        const char *name;
        std::string oid;
        std::string value;
        int result;
    } cases[] = {
        {"object id of 64 characters", oid64, "x", 7},
        {"value of 129 characters", "254.16.1", value129, 7},
        {"line feed in the value", "254.16.1", "a\nb", 22},
        {"carriage return in the value", "254.16.1", "a\rMN=evil", 22},
        {"escape character in the value", "254.16.1", "a\x1b[2J", 22},
        {"control character in the object id", "254.16.1\n", "x", 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mibclient_set_oid(c.oid.c_str(), c.value.c_str()), c.result);
    }
    char buffer[128];
    EXPECT_EQ(mibclient_get_oid(oid64.c_str(), buffer, sizeof buffer), 7);
    EXPECT_EQ(mibclient_get_oid("1.5\r", buffer, sizeof buffer), 22);
    // Must come before the last set, which does run the program and adds a call line.
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(mibclient_set_oid(oid63.c_str(), "x"), 0);  // the longest object id passes
}

TEST_F(Mibclient, GetUnderTheProgramsFaultModes)
{
    // In the raw rules the doubled backslash puts a backslash and an n into the rule as text,
    // while the final line feed ends the rule.
    struct {
        const char *rule;
        int result;
        const char *value;
    } cases[] = {
        {"", 0, "door-station"},
        {"get * exit 5\n", 0, "door-station"},  // get does not look at the exit status
        {"get * sleep 200\n", 0, "door-station"},
        {"get * error agent down\n", 22, ""},
        {"get * mibd\n", 0, ""},
        {"get * silent\n", 0, ""},
        {"get * lines\n", 0, "door-station"},
        {"get * long 2000\n", 22, ""},
        {"get * raw [[[\\n\n", 22, ""},
        {"get * raw 1.5 = value\\n\n", 22, ""},
        {"get * raw 1.5 = [spaced value   ]   \\n\n", 0, "spaced value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        faults(c.rule);
        // Old content shows whether a failing get clears the buffer: the expected value is then an
        // empty string.
        char buffer[128] = "stale";
        EXPECT_EQ(mibclient_get_oid("1.5", buffer, sizeof buffer), c.result);
        EXPECT_STREQ(buffer, c.value);
    }
    faults("");
    char buffer[128];
    EXPECT_EQ(mibclient_get_oid("9.9.9", buffer, sizeof buffer), 22);  // unknown object
}

TEST_F(Mibclient, ErrorOutputOfAPasswordObjectIsNotLogged)
{
    faults("get * raw Error: bad secret s3cr3t-value\\n\n");
    size_t mark = harness_log_mark();
    char buffer[128];
    // Same error text, two objects: for the password object only the id is logged, for 1.5 the
    // text itself.
    EXPECT_EQ(mibclient_get_oid("254.19.8.3.1.6", buffer, sizeof buffer), 22);
    EXPECT_TRUE(harness_wait_log("Received error from MIB client: 254\\.19\\.8\\.3\\.1\\.6$", 5, mark));
    EXPECT_EQ(mibclient_get_oid("1.5", buffer, sizeof buffer), 22);
    EXPECT_TRUE(harness_wait_log("Received error from MIB client: Error: bad secret", 5, mark));
    for (const auto &line : harness_log_matching("254\\.19\\.8\\.3\\.1\\.6", mark))
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

// Sets from several threads while the daemon's handler is installed: each set gets its own
// child's status, and children that end while the handler is off are reaped afterwards.
TEST_F(Mibclient, ConcurrentSetsWithTheHandlerInstalled)
{
    ASSERT_EQ(child_proc_utils_signal_handler_enable(), 0);
    std::vector<std::thread> threads;
    // Sized up front with one element per thread, so no lock is needed; the counts are read after
    // the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 60; i++) {
                std::string value = std::to_string(t) + "-" + std::to_string(i);
                if (mibclient_set_oid(("254.50." + std::to_string(t)).c_str(), value.c_str()) != 0)
                    failures[t]++;
            }
        });
    size_t mark = harness_log_mark();
    // An unrelated child that may end while sets are running: a set must not take its status, and
    // the handler must still report it.
    int pid = child_proc_utils_start_child("/bin/true", 1);
    ASSERT_GT(pid, 0);
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    EXPECT_TRUE(harness_wait_log("PID " + std::to_string(pid) + " exited normally", 5, mark));
    // Signal 0 only tests for existence, and a zombie still exists, so a failure shows the child
    // was reaped.
    EXPECT_NE(kill(pid, 0), 0);  // reaped, not left as a zombie
    child_proc_utils_signal_handler_disable();
}

} // namespace

// The program runs with the default signal mask and SIGPIPE at its default, whatever the
// calling thread blocks or the daemon ignores: a get reads back the program's own view.
TEST(MibclientChild, GetsTheDefaultSignalState)
{
    ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
    std::string program = device_path("/usr/bin/mibclient");
    mkdir(device_path("/usr").c_str(), 0755);
    mkdir(device_path("/usr/bin").c_str(), 0755);
    // Prints its own blocked and ignored signal masks in hex, in the "x = [...]" form the client
    // parses. $$ is the shell's pid, so awk reads the shell's status, not its own.
    write_file(program, "#!/bin/sh\n"
                        "echo \"x = [$(awk '/^SigBlk|^SigIgn/ {printf \"%s \", $2}' /proc/$$/status)]\"\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    // A thread of its own keeps the blocked SIGTERM away from the test's main thread; the SIGPIPE
    // setting is process-wide and so is put back by hand.
    std::thread caller([] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        void (*old)(int) = signal(SIGPIPE, SIG_IGN);
        char buffer[128];
        EXPECT_EQ(mibclient_get_oid("1.5", buffer, sizeof buffer), 0);
        signal(SIGPIPE, old);
        std::istringstream words(buffer);
        // All bits set, so an empty answer leaves values that fail the checks.
        unsigned long long blocked = ~0ull, ignored = ~0ull;
        words >> std::hex >> blocked >> ignored;
        EXPECT_EQ(blocked, 0u) << buffer;
        // Signal n is bit n - 1: SIGPIPE is 13 on Linux, so bit 12, 0x1000. Other ignored signals
        // may be inherited and are not judged.
        EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << buffer;
    });
    caller.join();
    unlink(program.c_str());
}
