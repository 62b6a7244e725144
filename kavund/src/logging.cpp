// Engine logging to syslog; see logging.h for the line format.
#include "logging.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace {
// Formats a message into a fixed stack buffer and writes it to syslog or stdout. Both public
// functions only collect their variable arguments for emit, which picks the output and the long or
// short form. They return the code they were given, so a caller can log and return an error in one
// statement.
std::once_flag log_opened;
const char truncated_marker[] = "<truncated>";
}

void system_log_format(char *buf, const char *format, va_list args)
{
    int n = vsnprintf(buf, KAVUND_LOG_BUFFER, format, args);
    // vsnprintf returns the length the whole text needs without its terminator, so a result of
    // exactly 256 already means a cut.
    if (n < 0) {
        snprintf(buf, KAVUND_LOG_BUFFER, "%s", "<error creating message>");
    } else if (n >= KAVUND_LOG_BUFFER) {
        // sizeof counts the marker's terminator: 256 - 12 = 244, and the copy fills bytes 244 to
        // 255, ending the string at the buffer's last byte.
        const size_t keep = KAVUND_LOG_BUFFER - sizeof truncated_marker;  // 244 characters
        memcpy(buf + keep, truncated_marker, sizeof truncated_marker);
    }
}

namespace {
void emit(bool to_syslog, int priority, int code, const char *function, const char *file, int line,
          const char *format, va_list args)
{
    char text[KAVUND_LOG_BUFFER];
    system_log_format(text, format, args);
    if (to_syslog) {
        std::call_once(log_opened, [] { openlog("kavund", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL7); });
        if (code != 0)
            syslog(priority, "[%d] (%s %s:%d) %s", code, function, file, line, text);
        else
            syslog(priority, "%s", text);
    } else if (code != 0) {
        printf("[%d] (%s %s:%d) %s\n", code, function, file, line, text);
    } else {
        printf("%s\n", text);
    }
}
}  // namespace

int system_log(int priority, int code, const char *function, const char *file, int line,
               const char *format, ...)
{
    va_list args;
    va_start(args, format);
    emit(true, priority, code, function, file, line, format, args);
    va_end(args);
    return code;
}

int system_log_stdout(int priority, int code, const char *function, const char *file, int line,
                      const char *format, ...)
{
    va_list args;
    va_start(args, format);
    emit(false, priority, code, function, file, line, format, args);
    va_end(args);
    return code;
}
