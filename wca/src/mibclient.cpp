// MIB client of wca: reads and writes values of the MIB agent by object id through the outside
// program /usr/bin/mibclient ("get OID" prints the value in square brackets, "set OID VALUE"
// reports by its exit status). The program is started with fork/execv and an argument vector,
// never through a shell, so a value with blanks or quotes reaches it as one argument.
#include "mibclient.h"

#include "child_proc_utils.h"
#include "device_path.h"
#include "logging.h"
#include "utilities.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *program_path = "/usr/bin/mibclient";
// An object id fits the key table's `mibkey` field; a value is a setting of at most 128 characters.
constexpr size_t oid_max = 63;
constexpr size_t value_max = 128;
// The program's whole output; a 128-character value in its brackets fits with room to spare.
constexpr size_t output_max = 1024;

// Objects whose value is a password: their output is never logged.
const char *const secret_oids[] = {"254.19.3.1.4", "254.19.8.3.1.6"};

bool mibclient_is_secret(const char *oid)
{
    for (const char *s : secret_oids)
        if (std::strcmp(oid, s) == 0)
            return true;
    return false;
}

bool mibclient_has_control(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// The program under the device root when it can be executed; logs and returns 2 otherwise.
int mibclient_program(std::string &path)
{
    path = device_path(program_path);
    if (access(path.c_str(), X_OK) == 0)
        return 0;
    wca_log(LOG_ERR, errno, __func__, "src/mibclient", __LINE__,
            "MIB client is not available on the system");
    return ENOENT;
}

// Checks an object id (and a value, when given) before anything is run: 22 for a missing
// or control-character text, 7 when it is longer than the agent holds.
int mibclient_check(const char *oid, const char *value, const char *function)
{
    if (!oid)
        return wca_log(LOG_ERR, EINVAL, function, "src/mibclient", __LINE__, "OID is NULL");
    if (mibclient_has_control(oid))
        return wca_log(LOG_ERR, EINVAL, function, "src/mibclient", __LINE__,
                       "MIB object id holds a control character");
    if (value && mibclient_has_control(value))
        return wca_log(LOG_ERR, EINVAL, function, "src/mibclient", __LINE__,
                       "MIB value for %s holds a control character", oid);
    if (std::strlen(oid) > oid_max || (value && std::strlen(value) > value_max))
        return wca_log(LOG_ERR, E2BIG, function, "src/mibclient", __LINE__,
                       "MIB client command buffer is too small");
    return 0;
}

// Runs {path, "get", oid} with its standard output on a pipe and collects the output, at most
// output_max bytes; *overflow is set when there was more. The exit status is not used: the
// child is waited for only so that no zombie stays (the SIGCHLD handler may take it first).
// A program that has not ended its output within MIBCLIENT_WAIT_MS is killed: 110.
int mibclient_run_get(const std::string &path, const char *oid, std::string &output, bool *overflow)
{
    const char *argv[] = {path.c_str(), "get", oid, nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    pid_t pid = fork();
    if (pid < 0) {
        int error = errno;
        close(fds[0]);
        close(fds[1]);
        return error;
    }
    if (pid == 0) {
        // The program gets the default dispositions and mask back, as every started child:
        // the daemon ignores SIGPIPE and its threads may block signals.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(fds[1], STDOUT_FILENO) < 0)
            _exit(127);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    close(fds[1]);
    *overflow = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(MIBCLIENT_WAIT_MS);
    int error = 0;
    char chunk[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fds[0], POLLIN, 0};
        int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            error = ETIMEDOUT;
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t room = output_max - output.size();
        if (static_cast<size_t>(n) > room)
            *overflow = true;
        output.append(chunk, std::min(room, static_cast<size_t>(n)));
        if (*overflow)
            break;
    }
    close(fds[0]);
    if (*overflow)
        kill(pid, SIGKILL);  // the rest of its output is not read, so it may never end
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error;
}

} // namespace

int mibclient_parse_output(const char *oid, const char *output, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__, "Output buffer is NULL");
    buffer[0] = '\0';
    if (!oid || !output)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__, "OID is NULL");
    // The output without its trailing white space; what remains is what the agent said.
    std::string text(output);
    while (!text.empty() && std::strchr(" \t\r\n\v\f", text.back()))
        text.pop_back();
    const char *shown = mibclient_is_secret(oid) ? oid : text.c_str();
    if (text.empty())
        return 0;
    if (text.find("Error:") != std::string::npos)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__,
                       "Received error from MIB client: %s", shown);
    // The agent's way of saying the object holds nothing.
    if (text.find("]; mibd") != std::string::npos)
        return 0;
    if (text.find_first_not_of('[') == std::string::npos)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__,
                       "Failed to parse open bracket from MIB client: %s", shown);
    size_t open = text.find('[');
    if (open == std::string::npos || open + 1 == text.size())
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__,
                       "Failed to parse close bracket from MIB client: %s", shown);
    size_t close = text.find(']', open + 1);
    std::string value = text.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                         : close - open - 1);
    std::vector<char> trimmed(value.begin(), value.end());
    trimmed.push_back('\0');
    utilities_remove_trailing_whitespace(trimmed.data(), trimmed.size());
    size_t length = std::strlen(trimmed.data());
    // A value that does not fit is refused, never cut: a cut value would be stored as good.
    if (length >= size)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__,
                       "MIB value of %s does not fit its buffer", oid);
    std::memcpy(buffer, trimmed.data(), length + 1);
    return 0;
}

int mibclient_set_oid(const char *oid, const char *value)
{
    if (!value)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__, "Value is NULL");
    int error = mibclient_check(oid, value, __func__);
    std::string path;
    if (error == 0)
        error = mibclient_program(path);
    if (error != 0)
        return error;
    // The value is masked in every log line: it may be a password.
    std::string shown = path + " set " + oid + " \"***\"";
    const char *argv[] = {path.c_str(), "set", oid, value, nullptr};
    int status = 0;
    error = child_proc_utils_run_and_wait_bounded(argv, &status, MIBCLIENT_WAIT_MS);
    if (error != 0)
        return wca_log(LOG_ERR, error, __func__, "src/mibclient", __LINE__,
                       "Failed to run MIB client command: %s", shown.c_str());
    if (status == 0)
        return 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        return wca_log(LOG_ERR, ENOENT, __func__, "src/mibclient", __LINE__,
                       "MIB client command not found: %s", shown.c_str());
    return wca_log(LOG_ERR, status, __func__, "src/mibclient", __LINE__,
                   "MIB client command failed: %s", shown.c_str());
}

int mibclient_get_oid(const char *oid, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__, "Output buffer is NULL");
    buffer[0] = '\0';
    int error = mibclient_check(oid, nullptr, __func__);
    std::string path;
    if (error == 0)
        error = mibclient_program(path);
    if (error != 0)
        return error;
    std::string output;
    bool overflow = false;
    error = mibclient_run_get(path, oid, output, &overflow);
    if (error == ETIMEDOUT)
        return wca_log(LOG_ERR, error, __func__, "src/mibclient", __LINE__,
                       "MIB client gave no answer for %s within %d ms; stopped", oid,
                       MIBCLIENT_WAIT_MS);
    if (error != 0)
        return wca_log(LOG_ERR, error, __func__, "src/mibclient", __LINE__,
                       "Failed to run MIB client command: %s get %s", path.c_str(), oid);
    if (overflow)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/mibclient", __LINE__,
                       "MIB client output for %s is too long", oid);
    return mibclient_parse_output(oid, output.c_str(), buffer, size);
}
