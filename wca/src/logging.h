// Logging of wca: one function, wca_log, that every source file calls; lines go to syslog
// (facility LOCAL7, identifier "WCA").
#pragma once

#include <syslog.h>

// Formats the message into a 1024-byte buffer and writes one syslog line at `level`.
// With a non-zero code the line is "[code] (function file:line) text", with code 0 the bare text.
// Returns `code`, so a caller can log and keep an error in one statement:
//   error = wca_log(LOG_ERR, EINVAL, __func__, "src/message", __LINE__, "Invalid length %u", len);
// The format is always a fixed text of the program; outside text is passed through "%s".
int wca_log(int level, int code, const char *function, const char *file, int line,
            const char *format, ...) __attribute__((format(printf, 6, 7)));

// Longest line wca_log writes: the 1023-byte text plus the "[code] (function file:line) " origin.
#define WCA_LOG_LINE_MAX (1024 + 128)

// Formats like wca_log into buf (WCA_LOG_LINE_MAX bytes) without writing it; used by tests.
void wca_log_format(char *buf, int code, const char *function, const char *file, int line,
                    const char *format, ...) __attribute__((format(printf, 6, 7)));
