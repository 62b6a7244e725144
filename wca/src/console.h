// Console: the console thread, which bridges the named queues "/console_in" and "/console_out"
// to the message bus (queue 3), and the front end wca_console, an interactive shell that sends
// typed lines as message records in one of several modes and prints what comes back.
// Both queues carry whole message records unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

// Console thread entry (thread 8, reads queue 3); takes the daemon's table of queue descriptors.
void *console(void *queue_table);

// Front end role; 0 after "exit" or end of input, else an errno value (14 when the shell that
// started it has lost its parent).
int wca_console(int argc, char **argv);

// Front end modes, chosen by a line "!word". The last row is "no mode".
struct console_mode_t {
    const char *word;   // with its line end, compared without regard to case
    uint32_t queue;     // destination of the typed lines
    uint32_t id;        // their message id (the CONF mode picks get or set by the text)
    const char *prompt; // printed as "%s>> "
};

extern const console_mode_t console_modes[];
extern const size_t console_mode_count;

// The mode named by the text after "!" (line end included), or the no-mode row.
const console_mode_t *console_mode_choose(const char *word);

// Longest input line the front end reads at once.
constexpr size_t CONSOLE_LINE_MAX = 255;
// Most argument texts of an "&" line.
constexpr size_t CONSOLE_ARGS_MAX = 16;

// What the front end does with one input line: print text, send a record and then print text
// (possibly nothing), or detach and end.
enum console_action_kind_t { CONSOLE_PRINT, CONSOLE_SEND, CONSOLE_EXIT };

struct console_action_t {
    console_action_kind_t kind;
    uint32_t priority;
    uint32_t src;
    uint32_t dst;
    uint32_t id;
    uint32_t len;
    uint8_t data[256];
    char text[512]; // printed as it is, after the send
};

struct console_frontend_t {
    const console_mode_t *mode;
};

void console_frontend_init(console_frontend_t *fe);

// Turns one input line (at most CONSOLE_LINE_MAX characters, line end included when it was read)
// into an action; a "!" line changes fe->mode.
void console_line_handle(console_frontend_t *fe, const char *line, console_action_t *action);

// Substitutes "%s" with the argument texts in order and "%%" with "%"; no other conversion is
// taken, and the typed format never reaches printf. 0, EINVAL for another conversion or a lone
// "%" at the end, ENODATA when there are fewer texts than "%s", E2BIG when the result does not
// fit in size - 1 characters.
int console_format(const char *format, const char *const *args, size_t nargs, char *out,
                   size_t size, size_t *out_len);

// Names of the console's two queues; both hold 64 records of 256 bytes and have mode 0600.
#define CONSOLE_IN_NAME "/console_in"
#define CONSOLE_OUT_NAME "/console_out"

// Opens the client side of the console, as both client roles do: "/console_out" to read
// (created if missing, non-blocking, emptied of records an earlier client left), then
// "/console_in" to write (it must exist), then sends MSG_CONSOLE_ATTACH. On failure prints the
// reason on standard error and returns the errno; nothing stays open.
int console_client_open(mqd_t *from_wca, mqd_t *to_wca);

// Sends MSG_CONSOLE_DETACH and closes both queues (neither is removed).
void console_client_close(mqd_t from_wca, mqd_t to_wca);
