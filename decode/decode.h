// Upload decoder: the CGI program the web server runs once per uploaded sound file. It reads the
// multipart form body from standard input, stores the file under the name sent in the form,
// converts it into the call-control service's formats under /opt/audio and answers with one exit
// code from a fixed table. It writes nothing on standard output; messages go to standard error.
#pragma once

#include <string_view>

// Exit codes; the lines that -r prints for them are in decode.cpp.
enum decode_code {
  DECODE_OK = 0,
  DECODE_WRONG_REQUEST_METHOD = 1,
  DECODE_ONLY_POST_ALLOWED = 2,
  DECODE_WRONG_CONTENT_LENGTH = 3,
  DECODE_BAD_READ = 4,
  DECODE_BAD_BOUNDARY = 5,
  DECODE_BAD_HEADER = 6,
  DECODE_BAD_WRITE = 7,
  DECODE_KEY_VALUE_NOT_FOUND = 8,
  DECODE_NO_MEMORY = 9,
  DECODE_CANNOT_CREATE_FILE = 10,
  DECODE_CANNOT_WRITE_FILE = 11,
  DECODE_CANNOT_READ_FILE = 12,
  DECODE_CANNOT_CLOSE_FILE = 13,
  DECODE_BAD_FILENAME = 14,
  DECODE_CANNOT_CREATE_WSF = 15,
  DECODE_CANNOT_WRITE_WSF = 16,
  DECODE_FFMPEG_BIN_NOT_FOUND = 17,
  DECODE_CANNOT_CREATE_SOURCE_FILE = 18,
  DECODE_CANNOT_CREATE_ULAW_FILE = 19,
  DECODE_CANNOT_CREATE_ALAW_FILE = 20,
  DECODE_CANNOT_CREATE_G722_FILE = 21,
  DECODE_USAGE_EXIT = 22,
};

// Largest request body taken (a sound file needs a few MB). The web server refuses larger
// requests itself (server.max-request-size in serve-cgi, in KiB: keep the two equal).
constexpr unsigned long long DECODE_BODY_MAX = 16ULL << 20;

// The command-line options of one run.
struct decode_opts_t {
  bool quiet = false;       // -q: no "Error:" lines and no warnings
  bool verbose = false;     // -v: progress lines (only without -q); ffmpeg keeps its own log
  bool descriptor = false;  // -t: write the .wsf descriptor
  bool convert = false;     // -c: write the mu-law, A-law and G.722 files
};

// "Error: <text>" on standard error unless quiet.
void error_msg(const char *text, bool quiet);

// A progress line on standard error, printed only with -v and without -q.
void decode_verbose(const decode_opts_t &opts, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// A progress line that carries outside text: prefix, text with every byte below 32 shown as "."
// (outside bytes never reach the log as control characters), suffix. Only with -v, without -q.
void decode_verbose_text(const decode_opts_t &opts, std::string_view prefix, std::string_view text,
                         std::string_view suffix = "\n");

// Usage text and exit code table on standard error; both return DECODE_USAGE_EXIT.
int usage(const char *program);
int return_codes_usage(const char *program);

// One whole run: options, CGI environment, body, parts, placement, conversion, descriptor.
// Returns the exit code.
int decode_main(int argc, char **argv);
