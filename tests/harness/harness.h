// Helpers for tests that run inside tests/harness/ns-run: reading the syslog lines the
// harness captured, waiting for a line with a bounded deadline, and starting and stopping the
// programs under test. Patterns are POSIX extended regular expressions (as grep -E).
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// DEVICE_ROOT of the run ("" outside the harness).
std::string harness_device_root();

// All syslog lines captured so far, one entry per datagram ("<PRI>... TAG[PID]: TEXT").
std::vector<std::string> harness_log_lines();

// Number of lines captured so far: pass it as `from` to look only at lines that come later.
size_t harness_log_mark();

// Lines past line `from` that match the pattern.
std::vector<std::string> harness_log_matching(const std::string &pattern, size_t from = 0);

// Waits until a line past `from` matches the pattern, at most `seconds`. True when found.
bool harness_wait_log(const std::string &pattern, double seconds, size_t from = 0);

// Waits until at least `count` lines past `from` match, at most `seconds`.
bool harness_wait_log_count(const std::string &pattern, size_t count, double seconds,
                            size_t from = 0);

// Starts argv[0] with the arguments (execv, no shell) in directory cwd (null: unchanged).
// Returns the pid, or -1.
pid_t harness_spawn(const std::vector<std::string> &argv, const char *cwd = nullptr);

// Runs argv[0] (searched on the PATH, no shell) to its end; its standard output goes into
// *out when out is given. Returns its exit status, or -1 when it did not run or exit.
int harness_run(const std::vector<std::string> &argv, std::string *out = nullptr);

// Sends sig to pid and waits at most `seconds` for it to end (then SIGKILL). Returns the
// wait status, or -1 when it could not be reaped.
int harness_stop(pid_t pid, int sig, double seconds);

// Escapes a literal text for use inside a pattern.
std::string harness_regex_escape(const std::string &text);
