// Starting, counting, signalling and reaping children, with a compiled stub program copied
// to paths under DEVICE_ROOT, inside the harness's private PID namespace.
#include "child_proc_utils.h"
#include "device_path.h"
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Drives the child-process functions against real processes. The fixture installs copies of one
// stub program under several names, and the tests compare return codes, counts, log lines and
// waitpid results. Pids started through start() are kept in children_, which TearDown kills and
// reaps, so a test whose child is already reaped has to clear that list. SetUp turns the SIGCHLD
// handler off, and a test that needs it turns it on. An exec must be awaited before a process is
// looked up by path, because until then /proc shows the forking program's command line.
std::string first_arg(pid_t pid)
{
    // The arguments in cmdline are separated by NUL bytes, so reading up to '\0' yields argv[0]
    // alone. If the process is gone the open fails and the result is an empty string.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string arg;
    std::getline(in, arg, '\0');
    return arg;
}

// Waits until pid runs the program named first (its exec is done).
bool wait_exec(pid_t pid, const std::string &first)
{
    // 500 rounds of 10 ms give the exec about 5 seconds.
    for (int i = 0; i < 500; i++) {
        if (first_arg(pid) == first)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // Closing flushes the copy and drops the write descriptor; Linux refuses to execute a file
    // that is still open for writing (ETXTBSY).
    out.close();
    chmod(to.c_str(), mode);
}

class ChildProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        child_proc_utils_signal_handler_disable();
        struct rlimit no_core = {0, 0};  // SIGABRT of a stub leaves no core file behind
        setrlimit(RLIMIT_CORE, &no_core);
        bin_ = device_path("/WendroCA/bin");
        velkor_ = bin_ + "/velkor";
        copy_file(CHILD_STUB, velkor_, 0755);
        // This name begins with the whole of velkor_, which is what the prefix count needs. The
        // next copy ends in "_exit3", so the stub returns at once, and "plain" has the same bytes
        // without an execute bit.
        copy_file(CHILD_STUB, velkor_ + "_long", 0755);
        copy_file(CHILD_STUB, bin_ + "/prog_exit3", 0755);
        copy_file(CHILD_STUB, bin_ + "/plain", 0644);
        mark_ = harness_log_mark();
    }
    void TearDown() override
    {
        for (pid_t pid : children_) {
            // SIGKILL cannot be caught or blocked and also ends a stopped child, so the blocking
            // waitpid that follows returns.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        child_proc_utils_signal_handler_disable();
    }
    // Passes a refusal (zero or below) back unrecorded. The exec check is an EXPECT because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    pid_t start(const std::string &path)
    {
        int pid = child_proc_utils_start_child(path.c_str(), 1);
        if (pid > 0) {
            children_.push_back(pid);
            EXPECT_TRUE(wait_exec(pid, path)) << path;
        }
        return pid;
    }

    std::string bin_, velkor_;
    std::vector<pid_t> children_;
    size_t mark_ = 0;
};

} // namespace

TEST_F(ChildProc, CountsByPathPrefix)
{
    pid_t a = start(velkor_);
    pid_t b = start(velkor_ + "_long");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int count = 0;
    int *pids = nullptr;
    EXPECT_EQ(0, child_proc_utils_count_prog_running(velkor_.c_str(), &count, &pids));
    ASSERT_EQ(2, count);
    std::vector<int> found(pids, pids + count);
    std::sort(found.begin(), found.end());
    // Both sides are sorted, so the test does not depend on the order in which the pids are found.
    // The array belongs to the caller, who frees it.
    EXPECT_EQ((std::vector<int>{std::min(a, b), std::max(a, b)}), found);
    free(pids);

    // Both outputs may be null when the caller just wants to know whether something runs.
    EXPECT_EQ(0, child_proc_utils_count_prog_running(velkor_.c_str(), nullptr, nullptr));
    count = 0;
    std::string other = bin_ + "/kavund";
    EXPECT_EQ(-1, child_proc_utils_count_prog_running(other.c_str(), &count, nullptr));
    EXPECT_EQ(0, count);
    EXPECT_EQ(EINVAL, child_proc_utils_count_prog_running(nullptr, &count, nullptr));
}

TEST_F(ChildProc, RelativeNameIsNotCounted)
{
    // Here argv[0] is the bare "velkor", so its command line does not begin with the full path
    // that is counted below.
    pid_t pid = harness_spawn({"velkor"}, bin_.c_str());
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_TRUE(wait_exec(pid, "velkor"));
    int count = 0;
    EXPECT_EQ(-1, child_proc_utils_count_prog_running(velkor_.c_str(), &count, nullptr));
    EXPECT_EQ(0, count);
}

TEST_F(ChildProc, ProcessesOfAnotherUidAreNotCounted)
{
    uid_t other = geteuid() + 1;
    pid_t pid = fork();
    if (pid == 0) {
        // The group ids change first, since after giving up its uid the process may no longer
        // change them. _exit keeps the forked copy from running the test program's exit handlers.
        if (setresgid(other, other, other) != 0 || setresuid(other, other, other) != 0)
            _exit(126);
        char *argv[] = {const_cast<char *>(velkor_.c_str()), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_TRUE(wait_exec(pid, velkor_));
    int count = 0;
    EXPECT_EQ(-1, child_proc_utils_count_prog_running(velkor_.c_str(), &count, nullptr));
    pid_t mine = start(velkor_);
    int *pids = nullptr;
    EXPECT_EQ(0, child_proc_utils_count_prog_running(velkor_.c_str(), &count, &pids));
    // Two processes now run the same path, one per uid, and just the caller's own is reported.
    ASSERT_EQ(1, count);
    EXPECT_EQ(mine, pids[0]);
    free(pids);
}

TEST_F(ChildProc, StartRefusals)
{
    struct Case {
        const char *name;
        std::string path;
        int n;
        int expected;
    } cases[] = {
        {"not executable", bin_ + "/plain", 1, -9},
        {"missing", bin_ + "/missing", 1, -9},
        {"a directory", bin_, 1, -9},
        {"n below 1", velkor_, 0, -22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, child_proc_utils_start_child(c.path.c_str(), c.n));
    }
    EXPECT_EQ(-22, child_proc_utils_start_child(nullptr, 1));
    // No child was created by any of them.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    // With WNOHANG a running child would give 0 and a zombie its pid; ECHILD means there is
    // neither.
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(ChildProc, ReapingIsLoggedWithTheExitStatus)
{
    ASSERT_EQ(0, child_proc_utils_signal_handler_enable());
    // Started without start(), because this child ends at once and may be gone before wait_exec
    // could see its name.
    int quick = child_proc_utils_start_child((bin_ + "/prog_exit3").c_str(), 1);
    ASSERT_GT(quick, 0);
    EXPECT_TRUE(harness_wait_log("^<188>.*WCA\\[[0-9]+\\]: PID " + std::to_string(quick) +
                                 " exited normally\\.  Exit number:  3$", 5, mark_));

    pid_t slow = start(velkor_);
    ASSERT_EQ(0, child_proc_utils_send_signal(slow, SIGSTOP));
    // The stop is awaited in the log before the kill is sent, so that the handler has seen the
    // stopped state before death replaces it.
    EXPECT_TRUE(harness_wait_log("PID " + std::to_string(slow) + " was stopped by 19$", 5, mark_));
    ASSERT_EQ(0, child_proc_utils_send_signal(slow, SIGKILL));
    // The escaped pattern matches a backslash and the letter n in the log line, not a line feed.
    EXPECT_TRUE(harness_wait_log("PID " + std::to_string(slow) + " exited due to signal 9\\\\n\\.$", 5, mark_));
    // Reaped by the handler: nothing is left to wait for.
    EXPECT_EQ(-1, waitpid(slow, nullptr, WNOHANG));
    // The pid is free for reuse once reaped, so TearDown must not signal it.
    children_.clear();
}

TEST_F(ChildProc, SignalAndKill)
{
    EXPECT_EQ(EINVAL, child_proc_utils_send_signal(0, SIGTERM));
    EXPECT_EQ(EINVAL, child_proc_utils_send_signal(1, 0));
    EXPECT_EQ(ESRCH, child_proc_utils_send_signal(999999, SIGTERM));
    EXPECT_EQ(EINVAL, child_proc_utils_kill_and_reap_child(0, 10));
    // With the daemon's SIGCHLD handler off and on: the handler taking the child first is
    // as good a reap as the call's own.
    for (bool handler : {false, true}) {
        SCOPED_TRACE(handler ? "handler on" : "handler off");
        if (handler) {
            ASSERT_EQ(0, child_proc_utils_signal_handler_enable());
        }
        pid_t pid = start(velkor_);
        EXPECT_EQ(0, child_proc_utils_kill_and_reap_child(pid, 200));
        EXPECT_EQ(-1, waitpid(pid, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
        children_.clear();
    }
}

// A program that hangs is killed at the bound, and a second caller does not wait for the
// first one's hung program longer than its own bound.
TEST_F(ChildProc, BoundedRunKillsAHungProgram)
{
    ASSERT_EQ(0, child_proc_utils_signal_handler_enable());
    const char *hang[] = {velkor_.c_str(), nullptr};
    std::string quick_path = bin_ + "/prog_exit3";
    const char *quick[] = {quick_path.c_str(), nullptr};
    int status = 0;
    auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, child_proc_utils_run_and_wait_bounded(hang, &status, 300));
    auto took = std::chrono::steady_clock::now() - start_time;
    // The lower limit shows that the hung program got its full 300 ms; the upper one leaves room
    // for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(harness_wait_log("did not end within 300 ms and was killed$", 5, mark_));

    int first = -1;
    std::thread holder([&] {
        int st = 0;
        first = child_proc_utils_run_and_wait_bounded(hang, &st, 1500);
    });
    // Gives the holder 200 ms to start its run. The second call then gives up at about 500 ms,
    // well inside the holder's 1500 ms, although its own program would have ended at once.
    usleep(200 * 1000);
    start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, child_proc_utils_run_and_wait_bounded(quick, &status, 300));
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(1000));
    // Joining first makes it valid to read the result that the thread wrote.
    holder.join();
    EXPECT_EQ(ETIMEDOUT, first);
    // A program's own exit status 3 is not a failure of the call, which returns 0 and passes the
    // status on.
    EXPECT_EQ(0, child_proc_utils_run_and_wait_bounded(quick, &status, 2000));
    EXPECT_EQ(3, WEXITSTATUS(status));
}
