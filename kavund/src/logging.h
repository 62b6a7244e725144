// Engine logging: one line per event to syslog (identifier "kavund", facility LOCAL7), formatted
// into a 256-byte buffer. A non-zero code gives the long form "[code] (function file:line) text";
// negative codes mark traces (-2 RTSP server, -4 argument lists, -1 flow errors).
#pragma once

#include <cstddef>
#include <cstdarg>

#define KAVUND_LOG_BUFFER 256

// Formats into buf (KAVUND_LOG_BUFFER bytes): "<error creating message>" when formatting fails,
// the first 244 characters and "<truncated>" when the text does not fit.
void system_log_format(char *buf, const char *format, va_list args);

int system_log(int priority, int code, const char *function, const char *file, int line,
               const char *format, ...) __attribute__((format(printf, 6, 7)));
int system_log_stdout(int priority, int code, const char *function, const char *file, int line,
                      const char *format, ...) __attribute__((format(printf, 6, 7)));

// Shorthand used by every engine file; KAVUND_FILE is set per file ("src/stream_control").
#define KLOG(priority, code, ...) system_log((priority), (code), __func__, KAVUND_FILE, __LINE__, __VA_ARGS__)
