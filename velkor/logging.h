// Logging of velkor: one function, velkor_log, that every source file of the daemon calls;
// lines go to syslog (facility LOCAL7, identifier "kelpd").
#pragma once

#include <syslog.h>

// Formats the message into a 1024-byte buffer and writes one syslog line at `level` (3 for
// errors, 4 for notices and traces). With a non-zero code the line is
// "[code] (function file:line) text", with code 0 the bare text; -1 marks a trace.
// Returns `code`, so a caller logs and keeps an error in one statement:
//   error = velkor_log(3, error, __func__, "queue", __LINE__, "open to wca queue failure");
// The format is always a fixed text of the daemon; outside text is passed through "%s".
int velkor_log(int level, int code, const char *function, const char *file, int line,
               const char *format, ...) __attribute__((format(printf, 6, 7)));
