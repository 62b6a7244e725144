// Helpers for tests inside the namespace harness: syslog lines, bounded waits, child programs.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads captured syslog lines from the file named in WENDRO_SYSLOG, filters and polls them, and
// starts, runs and stops child programs. The log file is the shared state behind the log helpers:
// every query reads it again from the start, so a mark is simply an earlier line count, passed
// back as the index where matching begins. A pid from harness_spawn is reaped by harness_stop,
// while harness_run reaps its own child.
std::string harness_log_path()
{
    const char *p = std::getenv("WENDRO_SYSLOG");
    return p ? p : "";
}

} // namespace

std::string harness_device_root()
{
    const char *p = std::getenv("DEVICE_ROOT");
    return p ? p : "";
}

std::vector<std::string> harness_log_lines()
{
    std::vector<std::string> lines;
    std::ifstream in(harness_log_path());
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

size_t harness_log_mark()
{
    return harness_log_lines().size();
}

std::vector<std::string> harness_log_matching(const std::string &pattern, size_t from)
{
    std::vector<std::string> found;
    regex_t re;
    // A pattern that does not compile yields the same empty result as no match, so a wait for one
    // or more lines runs to its deadline.
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return found;
    std::vector<std::string> lines = harness_log_lines();
    for (size_t i = from; i < lines.size(); i++) {
        if (regexec(&re, lines[i].c_str(), 0, nullptr, 0) == 0)
            found.push_back(lines[i]);
    }
    regfree(&re);
    return found;
}

bool harness_wait_log_count(const std::string &pattern, size_t count, double seconds, size_t from)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    for (;;) {
        // Looking before testing the deadline gives even a wait of 0 seconds one full check.
        if (harness_log_matching(pattern, from).size() >= count)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool harness_wait_log(const std::string &pattern, double seconds, size_t from)
{
    return harness_wait_log_count(pattern, 1, seconds, from);
}

namespace {

// The NULL-terminated argument vector of execv for argv.
std::vector<char *> harness_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

} // namespace

pid_t harness_spawn(const std::vector<std::string> &argv, const char *cwd)
{
    if (argv.empty())
        return -1;
    // The vector is built before the fork and points into argv's strings, so the child only has to
    // change directory and exec. Its failures come back as exit status 126 (chdir) or 127 (exec),
    // not as a return value here.
    std::vector<char *> args = harness_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        if (cwd && chdir(cwd) != 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

int harness_run(const std::vector<std::string> &argv, std::string *out)
{
    if (argv.empty())
        return -1;
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::vector<char *> args = harness_argv(argv);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below would never see end of file.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The output is drained before waitpid, so a child that writes more than the pipe holds cannot
    // block forever.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    if (out)
        *out = text;
    return WEXITSTATUS(status);
}

int harness_stop(pid_t pid, int sig, double seconds)
{
    if (pid <= 0)
        return -1;
    kill(pid, sig);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

std::string harness_regex_escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // Puts a backslash before each special character: "a.b[1]" becomes "a\.b\[1\]".
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            out += '\\';
        out += c;
    }
    return out;
}
