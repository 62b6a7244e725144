// Logging of velkor: formats into a fixed buffer and writes one whole syslog line per call.
#include "logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t LOG_BUFFER_SIZE = 1024;
constexpr char LOG_TRUNCATED[] = "<truncated>";

// Opening the log twice is harmless; the flag only spares the call.
std::atomic<bool> log_opened{false};

} // namespace

int velkor_log(int level, int code, const char *function, const char *file, int line,
               const char *format, ...)
{
    if (!log_opened.exchange(true))
        openlog("kelpd", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL7);

    char text[LOG_BUFFER_SIZE];
    std::memset(text, 0, sizeof text);
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        std::snprintf(text, sizeof text, "%s", "<error creating message>");
    } else if (static_cast<size_t>(n) >= sizeof text) {
        // Cut to 1023 bytes; the last 11 of them (1012..1022) say that the text was cut.
        std::memcpy(text + sizeof text - 1 - (sizeof LOG_TRUNCATED - 1), LOG_TRUNCATED,
                    sizeof LOG_TRUNCATED - 1);
        text[sizeof text - 1] = '\0';
    }
    if (code != 0)
        syslog(level, "[%d] (%s %s:%d) %s", code, function ? function : "?", file ? file : "?",
               line, text);
    else
        syslog(level, "%s", text);
    return code;
}
