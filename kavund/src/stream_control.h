// Control thread and command channel: reads the POSIX queue /kavund-server, runs each command
// through the registry and answers on the client's own reply queue.
//
// Request: "<reply queue>,!<word>[,<argument text>]" (at most 265 characters).
// Reply:   "!<word>=<result>" without a terminating NUL, priority 0.
#pragma once

#include <atomic>
#include <string>

#define STREAM_CONTROL_QUEUE "/kavund-server"
#define STREAM_CONTROL_MSG_SIZE 266
#define STREAM_CONTROL_MAX_MSG 10
#define STREAM_CONTROL_QUEUE_NAME 64
#define STREAM_CONTROL_TOKEN 128

extern std::atomic<int> terminate_application;
// Set by "shutdown": the control thread removes the command queue when it ends.
extern std::atomic<int> remove_command_queue;

struct stream_control_request {
    std::string reply_queue;   // begins with "/"
    std::string token;         // the command token, "!" included
    std::string args;          // everything after the token's comma, or empty
};

enum stream_control_parse_result {
    STREAM_CONTROL_OK = 0,
    STREAM_CONTROL_NO_QUEUE_NAME,   // no leading "/" or no first token (standard-error line)
    STREAM_CONTROL_NO_TOKEN,        // no command token: nothing runs, no reply
    STREAM_CONTROL_TOO_LONG,        // reply queue name or token exceeds its buffer
};

// Splits the received bytes (cut at len and at the first NUL) into a request.
stream_control_parse_result stream_control_parse_request(const char *data, size_t len,
                                                         stream_control_request *out);
// Runs one parsed request and formats its reply; false when no reply is due (token without "!").
bool stream_control_run(stream_control_request &request, std::string *reply);

int stream_control_start();
// Work the control thread does between commands (at least every 250 ms); set before the start.
void stream_control_set_idle_work(void (*work)());
// Waits for the control thread to end; it sees terminate_application within 250 ms.
void stream_control_join();
// Closes the command queue and leaves it in place.
void stream_control_close();
// Closes and removes the command queue.
void stream_control_cleanup();
