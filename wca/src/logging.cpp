// Logging of wca: formats into a fixed buffer and writes one whole syslog line per call.
#include "logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr size_t LOG_BUFFER_SIZE = 1024;
constexpr char LOG_TRUNCATED[] = "<truncated>";

std::atomic<bool> log_open{false};

void log_vformat(char *out, int code, const char *function, const char *file, int line,
                 const char *format, va_list args)
{
    char text[LOG_BUFFER_SIZE];
    std::memset(text, 0, sizeof text);
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) {
        std::snprintf(text, sizeof text, "%s", "<error creating message>");
    } else if (static_cast<size_t>(n) >= sizeof text) {
        // Cut to 1023 bytes; the last 11 of them (1012..1022) say that the text was cut.
        std::memcpy(text + sizeof text - 1 - (sizeof LOG_TRUNCATED - 1), LOG_TRUNCATED,
                    sizeof LOG_TRUNCATED - 1);
        text[sizeof text - 1] = '\0';
    }
    if (code != 0)
        std::snprintf(out, WCA_LOG_LINE_MAX, "[%d] (%s %s:%d) %s", code,
                      function ? function : "?", file ? file : "?", line, text);
    else
        std::snprintf(out, WCA_LOG_LINE_MAX, "%s", text);
}

} // namespace

void wca_log_format(char *buf, int code, const char *function, const char *file, int line,
                    const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vformat(buf, code, function, file, line, format, args);
    va_end(args);
}

int wca_log(int level, int code, const char *function, const char *file, int line,
            const char *format, ...)
{
    if (!log_open.exchange(true)) {
        // The console fallback only where a syslog daemon is meant to run: a program started
        // on a machine without /dev/log (a test run, a build host) must not write every line
        // to the machine's console.
        int options = LOG_PID | LOG_NDELAY;
        if (access("/dev/log", F_OK) == 0)
            options |= LOG_CONS;
        openlog("WCA", options, LOG_LOCAL7);
    }

    char full[WCA_LOG_LINE_MAX];
    va_list args;
    va_start(args, format);
    log_vformat(full, code, function, file, line, format, args);
    va_end(args);
    syslog(level, "%s", full);
    return code;
}
