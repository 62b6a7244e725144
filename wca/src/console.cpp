// Console: the console thread, which bridges the named queues "/console_in" and "/console_out"
// to the message bus (queue 3), and the front end wca_console, an interactive shell on standard
// input and output. Both named queues carry whole message records unchanged; clients use queue
// number 3 as their sender, so replies reach them through queue 3 and the console thread.
#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <strings.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging.h"
#include "message.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

constexpr const char *CONSOLE_HINT = "please select mode using: '!<arcnet|cam|conf|led|pic|diag>'";
constexpr uint32_t CONSOLE_PRIORITY = 5;
constexpr uint32_t CONSOLE_CONFIG_PRIORITY = 12;

bool console_is_line_end(char c)
{
    return c == '\r' || c == '\n' || c == '\f';
}

bool console_is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void console_print(console_action_t *action, const char *text, const char *prompt)
{
    if (text != nullptr)
        std::snprintf(action->text, sizeof action->text, "%s\n%s>> ", text, prompt);
    else
        std::snprintf(action->text, sizeof action->text, "%s>> ", prompt);
}

void console_send(console_action_t *action, uint32_t priority, uint32_t dst, uint32_t id,
                  const void *data, size_t len)
{
    action->kind = CONSOLE_SEND;
    action->priority = priority;
    action->src = QUEUE_CONSOLE;
    action->dst = dst;
    action->id = id;
    action->len = static_cast<uint32_t>(len);
    std::memcpy(action->data, data, len);
}

// "#AA BB ..": hexadecimal bytes separated by blanks; every token must be a byte. 0 or EINVAL,
// with the bad token copied to bad.
int console_parse_hex(const char *text, uint8_t *bytes, size_t *count, char *bad, size_t bad_size)
{
    size_t n = 0;
    const char *p = text;
    while (true) {
        while (console_is_blank(*p))
            p++;
        if (*p == '\0' || console_is_line_end(*p))
            break;
        const char *start = p;
        while (*p != '\0' && !console_is_blank(*p) && !console_is_line_end(*p))
            p++;
        std::string_view token(start, static_cast<size_t>(p - start));
        char buf[16] = {};
        bool ok = token.size() < sizeof buf && n < 240;
        char *end = nullptr;
        unsigned long value = 0;
        if (ok) {
            std::memcpy(buf, token.data(), token.size());
            errno = 0;
            value = std::strtoul(buf, &end, 16);
            ok = errno == 0 && end != buf && *end == '\0' && buf[0] != '-' && buf[0] != '+' &&
                 value <= 0xff;
        }
        if (!ok) {
            std::snprintf(bad, bad_size, "%.*s", static_cast<int>(token.size()), token.data());
            return EINVAL;
        }
        bytes[n++] = static_cast<uint8_t>(value);
    }
    *count = n;
    return 0;
}

// Reads one unsigned decimal number; p moves past it. false when there is none.
bool console_parse_number(const char **p, uint32_t *out)
{
    while (console_is_blank(**p))
        (*p)++;
    if (**p < '0' || **p > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(*p, &end, 10);
    if (errno != 0 || value > UINT32_MAX)
        return false;
    *p = end;
    *out = static_cast<uint32_t>(value);
    return true;
}

// "&SRC DST ID "FORMAT" ARG,ARG..": a record with a typed head; the arguments are the comma-
// separated texts after the closing quote (a comma right after the quote is optional).
const char *console_parse_raw(const char *line, console_action_t *action)
{
    const char *p = line + 1;
    uint32_t head[3];
    for (uint32_t &field : head)
        if (!console_parse_number(&p, &field))
            return "usage: &SRC DST ID \"FORMAT\" TEXT,TEXT...";
    while (console_is_blank(*p))
        p++;
    if (*p != '"')
        return "usage: &SRC DST ID \"FORMAT\" TEXT,TEXT...";
    const char *format_start = ++p;
    const char *format_end = std::strchr(format_start, '"');
    if (format_end == nullptr)
        return "usage: &SRC DST ID \"FORMAT\" TEXT,TEXT...";

    char format[CONSOLE_LINE_MAX + 1];
    std::snprintf(format, sizeof format, "%.*s", static_cast<int>(format_end - format_start),
                  format_start);

    // The argument texts, each without its surrounding blanks.
    char rest[CONSOLE_LINE_MAX + 1];
    size_t rest_len = 0;
    for (p = format_end + 1; *p != '\0' && !console_is_line_end(*p); p++)
        rest[rest_len++] = *p;
    rest[rest_len] = '\0';
    char *r = rest;
    while (console_is_blank(*r))
        r++;
    if (*r == ',')
        r++;
    const char *args[CONSOLE_ARGS_MAX];
    size_t nargs = 0;
    bool any = false;
    for (char *q = r; *q != '\0'; q++)
        if (!console_is_blank(*q))
            any = true;
    while (any) {
        char *comma = std::strchr(r, ',');
        if (comma != nullptr)
            *comma = '\0';
        while (console_is_blank(*r))
            r++;
        char *end = r + std::strlen(r);
        while (end > r && console_is_blank(end[-1]))
            *--end = '\0';
        if (nargs == CONSOLE_ARGS_MAX)
            return "too many args to message";
        args[nargs++] = r;
        if (comma == nullptr)
            break;
        r = comma + 1;
    }

    char data[CONSOLE_LINE_MAX];
    size_t len = 0;
    switch (console_format(format, args, nargs, data, sizeof data, &len)) {
    case 0:
        break;
    case ENODATA:
        return "not enough args to message";
    case E2BIG:
        return "message too long";
    default:
        return "only %s and %% may be used in a message format";
    }
    console_send(action, CONSOLE_PRIORITY, head[1], head[2], data, len);
    action->src = head[0];
    return nullptr;
}

} // namespace

const console_mode_t console_modes[] = {
    {"arcnet\n", QUEUE_ARCNET, MSG_ARCNET, "ARC"},
    {"pic\n", QUEUE_PIC, MSG_PIC_COMMAND, "PIC"},
    {"diag\n", QUEUE_DIAGNOSTICS, MSG_DIAG, "DIAG"},
    {"cam\n", QUEUE_STREAM, MSG_STREAM_COMMAND, "CAM"},
    {"led\n", QUEUE_LED, MSG_LED, "LED"},
    {"conf\n", QUEUE_CONFIG, MSG_CONFIG_GET, "CONF"},
    {"notification\n", QUEUE_NOTIFICATION, MSG_NOTIFICATION, "NOTIFICATION"},
    {"", QUEUE_CONSOLE, MSG_REPLY, "WCA"},
};
const size_t console_mode_count = sizeof console_modes / sizeof console_modes[0];

const console_mode_t *console_mode_choose(const char *word)
{
    for (size_t i = 0; i + 1 < console_mode_count; i++)
        if (strcasecmp(word, console_modes[i].word) == 0)
            return &console_modes[i];
    return &console_modes[console_mode_count - 1];
}

void console_frontend_init(console_frontend_t *fe)
{
    fe->mode = &console_modes[console_mode_count - 1];
}

int console_format(const char *format, const char *const *args, size_t nargs, char *out,
                   size_t size, size_t *out_len)
{
    size_t n = 0;
    size_t next_arg = 0;
    auto put = [&](const char *text, size_t len) {
        if (n + len + 1 > size)
            return false;
        std::memcpy(out + n, text, len);
        n += len;
        return true;
    };
    for (const char *p = format; *p != '\0'; p++) {
        bool fits = true;
        if (*p != '%') {
            fits = put(p, 1);
        } else if (p[1] == '%') {
            fits = put("%", 1);
            p++;
        } else if (p[1] == 's') {
            if (next_arg == nargs)
                return ENODATA;
            const char *arg = args[next_arg++];
            fits = put(arg, std::strlen(arg));
            p++;
        } else {
            return EINVAL;
        }
        if (!fits)
            return E2BIG;
    }
    out[n] = '\0';
    *out_len = n;
    return 0;
}

void console_line_handle(console_frontend_t *fe, const char *line, console_action_t *action)
{
    std::memset(action, 0, sizeof *action);
    action->kind = CONSOLE_PRINT;
    const char *prompt = fe->mode->prompt;

    // Leading blanks, control characters and bytes outside 7-bit ASCII are skipped.
    while (*line != '\0' && (static_cast<unsigned char>(*line) <= ' ' ||
                             static_cast<unsigned char>(*line) >= 0x7f))
        line++;

    if (strncasecmp(line, "exit\n", 5) == 0) {
        action->kind = CONSOLE_EXIT;
        return;
    }
    if (*line == '\0') {
        console_print(action, nullptr, prompt);
        return;
    }
    if (*line == '!') {
        fe->mode = console_mode_choose(line + 1);
        console_print(action, nullptr, fe->mode->prompt);
        return;
    }
    if (*line == '#') {
        uint8_t bytes[256];
        size_t count = 0;
        char bad[32];
        if (console_parse_hex(line + 1, bytes, &count, bad, sizeof bad) != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "invalid hex byte: %s", bad);
            console_print(action, text, prompt);
            return;
        }
        console_send(action, CONSOLE_PRIORITY, fe->mode->queue, fe->mode->id, bytes, count);
        return;
    }
    if (*line == '&') {
        const char *error = console_parse_raw(line, action);
        if (error != nullptr) {
            action->kind = CONSOLE_PRINT;
            console_print(action, error, prompt);
        }
        return;
    }

    size_t len = 0;
    while (line[len] != '\0' && !console_is_line_end(line[len]))
        len++;
    const console_mode_t *mode = fe->mode;
    if (mode == &console_modes[console_mode_count - 1]) {
        console_print(action, CONSOLE_HINT, prompt);
    } else if (mode->queue == QUEUE_CONFIG) {
        bool set = std::memchr(line, '=', len) != nullptr;
        console_send(action, CONSOLE_CONFIG_PRIORITY, mode->queue,
                     set ? MSG_CONFIG_SET : MSG_CONFIG_GET, line, len);
    } else {
        console_send(action, CONSOLE_PRIORITY, mode->queue, mode->id, line, len);
        // The LED thread never answers, so the line is confirmed here.
        if (mode->queue == QUEUE_LED)
            console_print(action, "OK", prompt);
    }
}

// ---- Console thread ----

namespace {

constexpr const char *CONSOLE_FILE = "src/console";
constexpr unsigned CONSOLE_ERROR_PRIORITY = 13;
constexpr unsigned CONSOLE_DETACH_PRIORITY = 13;

mq_attr console_queue_attr()
{
    mq_attr attr {};
    attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    return attr;
}

// A console queue is our own when this process's user owns it and it carries whole records.
// Any other one (made beforehand by another local user, or with another message size) is never
// used: through it that user could read the answers, or speak as any thread to any queue.
bool console_queue_is_own(mqd_t mq)
{
    struct stat st {};
    mq_attr attr {};
    return fstat(mq, &st) == 0 && st.st_uid == geteuid() && mq_getattr(mq, &attr) == 0 &&
           attr.mq_msgsize == MESSAGE_QUEUE_MSGSIZE;
}

// Opens a console queue, creating it if missing, as one of our own with mode 0600 (set exactly,
// whatever the umask or an earlier creator left); a queue that is not our own is removed and
// created anew. The descriptor, or -1 with errno set.
mqd_t console_queue_open_own(const char *name, int flags)
{
    mq_attr attr = console_queue_attr();
    mqd_t mq = mq_open(name, flags | O_CREAT, 0600, &attr);
    if (mq != -1 && !console_queue_is_own(mq)) {
        wca_log(LOG_ERR, EPERM, __func__, CONSOLE_FILE, __LINE__,
                "%s is not a console queue of this user: created anew", name);
        mq_close(mq);
        mq_unlink(name);
        mq = mq_open(name, flags | O_CREAT | O_EXCL, 0600, &attr);
    }
    if (mq != -1)
        fchmod(mq, 0600);
    return mq;
}

void console_sleep_ms(long ms)
{
    struct timespec pause {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

struct console_thread_t {
    mqd_t from_console; // "/console_in"
    mqd_t to_console;   // "/console_out"; -1 until a client writes, and after "quit"
    mqd_t from_wca;     // queue 3
    mqd_t router;
    bool dropping;      // "/console_out" refused the last record
    uint32_t dropped;   // records dropped since it refused
};

// Passes a record that reached queue 3 to "/console_out". A client that ended while attached
// leaves the queue full: its records are dropped, one log line when that starts and one when
// the queue takes records again, and only the first of a run waits through the retries.
void console_to_client(console_thread_t *c, const message_t *record)
{
    size_t size = MESSAGE_HEAD_SIZE + record->len;
    int attempts = c->dropping ? 1 : static_cast<int>(MESSAGE_SEND_ATTEMPTS);
    int error = 0;
    for (int k = 1; k <= attempts; k++) {
        if (mq_send(c->to_console, reinterpret_cast<const char *>(record), size, 5) == 0) {
            if (c->dropping)
                wca_log(LOG_WARNING, -1, __func__, CONSOLE_FILE, __LINE__,
                        "to_console_mq takes records again, %u dropped", c->dropped);
            c->dropping = false;
            c->dropped = 0;
            return;
        }
        error = errno;
        if (k < attempts)
            console_sleep_ms(k);
    }
    if (!c->dropping)
        wca_log(LOG_ERR, error, __func__, CONSOLE_FILE, __LINE__,
                "to_console_mq refuses records, dropping them until it takes them again");
    c->dropping = true;
    c->dropped++;
}

// One record a client wrote: "quit" closes "/console_out", anything else goes to the router
// with its head unchanged.
void console_from_client(console_thread_t *c, const message_t *record)
{
    if (record->len >= 5 && strncasecmp(record->data, "quit\n", 5) == 0) {
        if (c->to_console != -1)
            mq_close(c->to_console);
        c->to_console = -1;
        c->dropping = false;
        c->dropped = 0;
        return;
    }
    if (c->to_console == -1) {
        c->to_console = mq_open(CONSOLE_OUT_NAME, O_WRONLY | O_NONBLOCK);
        if (c->to_console != -1 && !console_queue_is_own(c->to_console)) {
            // Answers carry settings; they never go to a queue another user can read.
            mq_close(c->to_console);
            c->to_console = -1;
            errno = EPERM;
        }
        if (c->to_console == -1)
            wca_log(LOG_ERR, errno, __func__, CONSOLE_FILE, __LINE__,
                    "failed to create to_console_mq");
    }
    if (message_forward(c->router, CONSOLE_PRIORITY, record) != 0)
        message_send(c->from_wca, CONSOLE_ERROR_PRIORITY, QUEUE_CONSOLE, QUEUE_CONSOLE, MSG_TEXT,
                     "%s", "ER[failed to send to wca]");
}

} // namespace

void *console(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    console_thread_t c {};
    c.from_wca = queues[QUEUE_CONSOLE];
    c.router = queues[QUEUE_DAEMON];
    c.to_console = -1;
    c.from_console = console_queue_open_own(CONSOLE_IN_NAME, O_RDONLY | O_NONBLOCK);
    if (c.from_console == -1) {
        wca_log(LOG_ERR, errno, __func__, CONSOLE_FILE, __LINE__,
                "failed to create from_console_mq");
        return nullptr;
    }

    // Every failure below is logged and the loop goes on, paced so that a queue that keeps
    // failing cannot spin the thread: the console must outlive its clients.
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c.from_console, &readable);
        FD_SET(c.from_wca, &readable);
        int top = c.from_console > c.from_wca ? c.from_console : c.from_wca;
        if (select(top + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno != 0 && errno != EINTR) {
                wca_log(LOG_ERR, errno, __func__, CONSOLE_FILE, __LINE__, "select failed");
                console_sleep_ms(100);
            }
            continue;
        }
        message_t record;
        if (FD_ISSET(c.from_console, &readable)) {
            int error = message_get(c.from_console, &record);
            if (error == 0) {
                console_from_client(&c, &record);
            } else if (error != EBADMSG) {
                wca_log(LOG_ERR, error, __func__, CONSOLE_FILE, __LINE__,
                        "mq_receive from_console_mq failed");
                console_sleep_ms(100);
            }
        }
        if (FD_ISSET(c.from_wca, &readable)) {
            int error = message_get(c.from_wca, &record);
            if (error == 0) {
                if (c.to_console != -1)
                    console_to_client(&c, &record);
            } else if (error != EBADMSG) {
                wca_log(LOG_ERR, error, __func__, CONSOLE_FILE, __LINE__,
                        "mq_receive from_wca_mq failed");
                console_sleep_ms(100);
            }
        }
    }
    return nullptr;
}

// ---- Client side: both client roles, and the front end wca_console ----

int console_client_open(mqd_t *from_wca, mqd_t *to_wca)
{
    mqd_t from = console_queue_open_own(CONSOLE_OUT_NAME, O_RDONLY | O_NONBLOCK);
    if (from == -1) {
        int error = errno;
        std::fprintf(stderr, "[%d] failed to create from_wca_mq\n", error);
        return error;
    }
    // Records left by an earlier client are not answers to this one.
    mq_attr actual {};
    if (mq_getattr(from, &actual) == 0 && actual.mq_msgsize > 0) {
        std::vector<char> buffer(static_cast<size_t>(actual.mq_msgsize));
        while (mq_receive(from, buffer.data(), buffer.size(), nullptr) >= 0) {
        }
    }
    mqd_t to = mq_open(CONSOLE_IN_NAME, O_WRONLY | O_NONBLOCK);
    if (to == -1) {
        int error = errno;
        std::fprintf(stderr, "[%d] failed to create to_wca_mq\n", error);
        mq_close(from);
        return error;
    }
    int error = message_send_buffer(to, CONSOLE_PRIORITY, QUEUE_CONSOLE, QUEUE_DAEMON,
                                    MSG_CONSOLE_ATTACH, "", 0);
    if (error != 0) {
        std::fprintf(stderr, "[%d] failed to attach to wca\n", error);
        mq_close(to);
        mq_close(from);
        return error;
    }
    *from_wca = from;
    *to_wca = to;
    return 0;
}

void console_client_close(mqd_t from_wca, mqd_t to_wca)
{
    message_send_buffer(to_wca, CONSOLE_DETACH_PRIORITY, QUEUE_CONSOLE, QUEUE_DAEMON,
                        MSG_CONSOLE_DETACH, "", 0);
    mq_close(to_wca);
    mq_close(from_wca);
}

namespace {

// Whether the shell that started the front end still has its own parent: the "PPid" line of
// the parent's status. A terminal that went away leaves the shell to PID 1.
bool console_parent_shell_alive()
{
    wca_log(LOG_WARNING, 0, __func__, CONSOLE_FILE, __LINE__,
            "Checking if parent shell is still active");
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(getppid()));
    FILE *status = std::fopen(path, "r");
    if (status == nullptr)
        return false;
    long grandparent = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "PPid:", 5) == 0) {
            char *end = nullptr;
            long n = std::strtol(line + 5, &end, 10);
            if (end != line + 5)
                grandparent = n;
            break;
        }
    }
    std::fclose(status);
    return grandparent >= 0 && grandparent != 1;
}

void console_write(const char *text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// A record that came back: printed as received, up to its len (or its first NUL).
void console_print_record(const message_t *record, const char *prompt)
{
    std::printf("\r%.*s\n%s>> ", static_cast<int>(record->len), record->data, prompt);
    std::fflush(stdout);
}

} // namespace

int wca_console(int, char **)
{
    mqd_t from_wca = -1;
    mqd_t to_wca = -1;
    int error = console_client_open(&from_wca, &to_wca);
    if (error != 0)
        return error;
    console_frontend_t fe;
    console_frontend_init(&fe);
    char prompt[32];
    std::snprintf(prompt, sizeof prompt, "%s>> ", fe.mode->prompt);
    console_write(prompt);

    // Input is read in blocks and cut into lines here (not through stdio), so that lines that
    // arrive together are all handled while select watches the descriptor.
    char input[4096];
    size_t have = 0;
    bool at_end = false;
    bool overlong = false;  // the rest of a refused line is skipped up to its end
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        FD_SET(from_wca, &readable);
        int top = from_wca > STDIN_FILENO ? from_wca : STDIN_FILENO;
        if (select(top + 1, &readable, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            std::fprintf(stderr, "select failed: %d\n", error);
            wca_log(LOG_ERR, error, __func__, CONSOLE_FILE, __LINE__, "select failed");
            console_client_close(from_wca, to_wca);
            return error;
        }
        if (FD_ISSET(from_wca, &readable)) {
            message_t record;
            if (message_get(from_wca, &record) == 0)
                console_print_record(&record, fe.mode->prompt);
        }
        if (!FD_ISSET(STDIN_FILENO, &readable))
            continue;
        if (!console_parent_shell_alive()) {
            mq_close(to_wca);
            mq_close(from_wca);
            return EFAULT;
        }
        ssize_t n = read(STDIN_FILENO, input + have, sizeof input - have);
        if (n > 0)
            have += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            at_end = true;

        // Whole lines, or the last text before the end. A line longer than CONSOLE_LINE_MAX
        // (its line end included) is refused whole: its tail never runs as a line of its own.
        size_t start = 0;
        while (start < have) {
            size_t limit = have - start < CONSOLE_LINE_MAX ? have - start : CONSOLE_LINE_MAX;
            const char *newline = static_cast<const char *>(std::memchr(input + start, '\n', limit));
            if (overlong) {
                const char *end = static_cast<const char *>(
                    std::memchr(input + start, '\n', have - start));
                start = end ? static_cast<size_t>(end - input) + 1 : have;
                overlong = end == nullptr;
                continue;
            }
            if (newline == nullptr && limit == CONSOLE_LINE_MAX) {
                overlong = true;
                start += limit;
                std::string refused = "line longer than " + std::to_string(CONSOLE_LINE_MAX - 1) +
                                      " characters: not sent\n" + fe.mode->prompt + ">> ";
                console_write(refused.c_str());
                continue;
            }
            size_t len = newline != nullptr ? static_cast<size_t>(newline - (input + start)) + 1
                         : at_end ? limit
                                  : 0;
            if (len == 0)
                break;
            char line[CONSOLE_LINE_MAX + 1];
            std::memcpy(line, input + start, len);
            line[len] = '\0';
            start += len;

            console_action_t action;
            console_line_handle(&fe, line, &action);
            if (action.kind == CONSOLE_EXIT) {
                console_client_close(from_wca, to_wca);
                return 0;
            }
            if (action.kind == CONSOLE_SEND) {
                error = message_send_buffer(to_wca, action.priority, action.src, action.dst,
                                            action.id, action.data, action.len);
                if (error != 0)
                    std::fprintf(stderr, "[%d] failed to send to wca\n", error);
            }
            console_write(action.text);
        }
        std::memmove(input, input + start, have - start);
        have -= start;
        if (at_end) {
            console_client_close(from_wca, to_wca);
            return 0;
        }
    }
}
