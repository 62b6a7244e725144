// Call-control link: the one TCP connection to the call-control service (line protocol,
// 127.0.0.1 port 107), thread 3 on queue 1. See arcnet.h for what it owns.
//
// One command is in flight at a time: queue 1 is not read while a requester is pending. Every
// command is answered: by its reply line, or by the link itself when the reply does not come
// within ARCNET_REPLY_MS, the connection is lost, or the write fails; so a silent service
// never stops the queue. Lines are carried over between reads and handled whole.
#include "arcnet.h"

#include "child_proc_utils.h"
#include "device_path.h"
#include "logging.h"
#include "mibclient.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

const char *const ARCNET_FILE = "src/arcnet";

// Classification of notification lines: for the class letter, the first keyword found
// anywhere in the line decides ("also" must be found as well); no keyword found gives
// `otherwise`.
struct arcnet_keyword_t {
    const char *keyword;
    const char *also;
    uint32_t id;
};

struct arcnet_class_t {
    char letter;
    arcnet_keyword_t keywords[9];
    uint32_t otherwise;
};

const arcnet_class_t arcnet_classes[] = {
    {'C',
     {{"INCO", nullptr, MSG_CALL_INCOMING},
      {"CANC", nullptr, MSG_CALL_CANCELLED},
      {"FAILED_IN_USE", nullptr, MSG_CALL_FAILED_IN_USE},
      {"FAIL", nullptr, MSG_CALL_FAILED},
      {"[CON", nullptr, MSG_CALL_CONNECTED},
      {"[NOT", nullptr, MSG_CALL_DISCONNECTED},
      {"RING", nullptr, MSG_CALL_RINGING},
      {"BUSY", nullptr, MSG_CALL_BUSY},
      {"HELD", nullptr, MSG_CALL_HELD}},
     MSG_ARCNET},
    {'F', {{"EOF", nullptr, MSG_FILE_ENDED}, {"SOF", nullptr, MSG_FILE_STARTED}}, MSG_ARCNET},
    {'Q',
     {{"START(", nullptr, MSG_PAGE_START},
      {"END(", nullptr, MSG_PAGE_END},
      {"ENABLED(", "ACTIVE(", MSG_PAGE_ACTIVE},
      {"ENABLED(", nullptr, MSG_PAGE_ENABLED},
      {"DISABLED(", nullptr, MSG_PAGE_DISABLED}},
     MSG_PAGE_EVENT},
    {'R', {{"[REG", nullptr, MSG_REGISTERED}, {"[NOT", nullptr, MSG_NOT_REGISTERED}}, MSG_ARCNET},
    {'T', {}, MSG_REMOTE_TOUCH_TONE},
    {'V', {}, MSG_VIDEO_PARAMS},
};

// LED records (led_command_t: flags, green, orange): replace the orange pattern only. They
// carry sender 7, as every LED record of the link does; the LED thread ignores the sender.
const uint8_t ARCNET_LED_LOST[3] = {2, 0, 0x0F};
const uint8_t ARCNET_LED_UP[3] = {2, 0, 0};
// Controller commands of the offline switch; sent as the console so its answer reaches it.
const uint8_t ARCNET_PIC_LOGOFF[2] = {0xA9, 0x04};
const uint8_t ARCNET_PIC_LOGON[2] = {0xA9, 0x05};

int64_t arcnet_now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void arcnet_send(arcnet_t *s, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                 const void *data, size_t len)
{
    message_send_buffer(s->router, priority, src, dst, id, data, static_cast<uint32_t>(len));
}

void arcnet_send_text(arcnet_t *s, uint32_t dst, uint32_t id, const char *text)
{
    arcnet_send(s, 5, QUEUE_ARCNET, dst, id, text, std::strlen(text));
}

// A command or reply as it may be logged: the value of the SIP password ("UP=...", "UP[...]")
// is masked.
std::string arcnet_loggable(const char *text)
{
    if (std::strncmp(text, "UP", 2) == 0 && (text[2] == '=' || text[2] == '['))
        return std::string(text, 3) + "***";
    return text;
}

// The key of a refused command, for its log line: up to the first "=", blank or control byte.
std::string arcnet_command_key(const char *data, size_t len)
{
    size_t n = 0;
    while (n < len && data[n] != '=' && data[n] != ' ' &&
           static_cast<unsigned char>(data[n]) >= 0x20 && data[n] != 0x7f)
        n++;
    return std::string(data, n);
}

// Answers the command in flight, if any, and clears it.
void arcnet_answer(arcnet_t *s, uint32_t id, const char *text)
{
    if (s->pending == 0)
        return;
    arcnet_send_text(s, s->pending, id, text);
    s->pending = 0;
}

// Writes all of len bytes to the connection (never raising SIGPIPE): 0, 14 for a write of
// nothing, or the errno.
int arcnet_write(int fd, const char *data, size_t len)
{
    if (fd < 0)
        return EBADF;
    if (len == 0)
        return EFAULT;
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno ? errno : EIO;
        if (n == 0)
            return EFAULT;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// One read of at most size bytes during the login, waiting at most ms: the count (0 = end of
// stream), or minus the errno (ETIMEDOUT when nothing came, ECANCELED when the console switched
// the link offline meanwhile). A login that has not ended by serve_from_ms (monotonic) counts
// as the link being down: from then on queue 1 is served meanwhile, its commands answered at
// once (arcnet_handle_record) instead of waiting for the login; before, they wait.
ssize_t arcnet_read_timed(arcnet_t *s, int fd, char *buffer, size_t size, int ms,
                          int64_t serve_from_ms)
{
    struct pollfd p[2] = {{fd, POLLIN, 0}, {static_cast<int>(s->own), POLLIN, 0}};
    int64_t deadline = arcnet_now_ms() + ms;
    for (;;) {
        int64_t now = arcnet_now_ms();
        int left = static_cast<int>(deadline - now);
        if (left <= 0)
            return -ETIMEDOUT;
        nfds_t count = 1;
        if (s->own != static_cast<mqd_t>(-1) && now >= serve_from_ms)
            count = 2;
        else if (s->own != static_cast<mqd_t>(-1))
            left = static_cast<int>(std::min<int64_t>(left, serve_from_ms - now));
        p[1].revents = 0;
        int r = poll(p, count, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -errno;
        if (r == 0)
            continue;  // the deadline, or the time to serve the queue too
        if (count == 2 && (p[1].revents & POLLIN)) {
            message_t record;
            if (message_get(s->own, &record) == 0)
                arcnet_handle_record(s, &record);
            if (s->offline)
                return -ECANCELED;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -errno : n;
    }
}

// Reads until the text seen holds `needle`; what follows it is returned in rest.
int arcnet_read_until(arcnet_t *s, int fd, const char *needle, std::string &rest,
                      int64_t serve_from_ms)
{
    std::string seen;
    size_t keep = std::strlen(needle) - 1;
    for (;;) {
        char chunk[ARCNET_CHUNK];
        ssize_t n = arcnet_read_timed(s, fd, chunk, sizeof chunk, ARCNET_LOGIN_READ_MS,
                                      serve_from_ms);
        if (n <= 0) {
            int error = n == 0 ? ECONNRESET : static_cast<int>(-n);
            return wca_log(LOG_ERR, error, __func__, ARCNET_FILE, __LINE__, "failed to read socket");
        }
        seen.append(chunk, static_cast<size_t>(n));
        size_t at = seen.find(needle);
        if (at != std::string::npos) {
            rest = seen.substr(at + std::strlen(needle));
            return 0;
        }
        // A needle cut between two reads is still found.
        if (seen.size() > keep)
            seen.erase(0, seen.size() - keep);
    }
}

// The registration status writer: one thread of its own, started with the first status, so
// that a slow or hung MIB agent never holds the link. Holds at most one waiting status.
struct arcnet_status_writer_t {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool waiting = false;  // a status waits to be written
    bool busy = false;     // a write runs
    char value[ARCNET_STATUS_SIZE] = {};
    int (*set_oid)(const char *, const char *) = nullptr;
};

arcnet_status_writer_t &arcnet_status_writer()
{
    static arcnet_status_writer_t *writer = new arcnet_status_writer_t;  // lives with the process
    return *writer;
}

void arcnet_status_writer_run()
{
    arcnet_status_writer_t &w = arcnet_status_writer();
    std::unique_lock<std::mutex> hold(w.lock);
    for (;;) {
        w.changed.wait(hold, [&w] { return w.waiting; });
        char value[ARCNET_STATUS_SIZE];
        std::memcpy(value, w.value, sizeof value);
        int (*set_oid)(const char *, const char *) = w.set_oid;
        w.waiting = false;
        w.busy = true;
        hold.unlock();
        if (set_oid(ARCNET_REGISTRATION_OID, value) != 0)
            wca_log(LOG_ERR, 14, __func__, ARCNET_FILE, __LINE__,
                    "Failed to set registration status to %s", value);
        hold.lock();
        w.busy = false;
        w.changed.notify_all();
    }
}

void arcnet_status_hand_over(int (*set_oid)(const char *, const char *), const char *value)
{
    arcnet_status_writer_t &w = arcnet_status_writer();
    std::lock_guard<std::mutex> hold(w.lock);
    std::snprintf(w.value, sizeof w.value, "%s", value);
    w.set_oid = set_oid;
    w.waiting = true;
    if (!w.started) {
        try {
            std::thread(arcnet_status_writer_run).detach();
            w.started = true;
        } catch (const std::system_error &) {
            w.waiting = false;
            wca_log(LOG_ERR, EAGAIN, __func__, ARCNET_FILE, __LINE__,
                    "cannot start the registration status writer; status %s not written", value);
            return;
        }
    }
    w.changed.notify_all();
}

bool arcnet_retry_connect(int error)
{
    switch (error) {
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
        return true;
    default:
        return false;
    }
}

// Restart rule for an "ER" line holding "FIFO_NOT_READY". The marker is created exclusively
// and never through a link, so a planted entry only counts as "exists".
void arcnet_fifo_not_ready(arcnet_t *s)
{
    wca_log(LOG_ERR, 14, __func__, ARCNET_FILE, __LINE__, "FIFO NOT Ready error detected from arcnet");
    std::string marker = device_path(ARCNET_FIFO_MARKER);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        wca_log(LOG_ERR, 14, __func__, ARCNET_FILE, __LINE__,
                "/tmp/arcnet_fifo_not_ready already exists, avoiding bootloop");
        return;
    }
    if (fd < 0) {
        // Without the marker a restart could repeat on every boot's first report.
        wca_log(LOG_ERR, errno, __func__, ARCNET_FILE, __LINE__,
                "failed to create %s, not restarting the applications", ARCNET_FIFO_MARKER);
        return;
    }
    close(fd);
    arcnet_drop_connection(s);
    // Not waited for: nothing it returns is used, and the daemon's SIGCHLD handler reaps it.
    std::string script = device_path(ARCNET_RESTART_SCRIPT);
    int pid = child_proc_utils_start_child(script.c_str(), 1);
    if (pid < 0)
        wca_log(LOG_ERR, -pid, __func__, ARCNET_FILE, __LINE__, "failed to run %s",
                ARCNET_RESTART_SCRIPT);
}

void arcnet_keep_alive(arcnet_t *s)
{
    if (s->connection >= 0)
        (void)arcnet_write(s->connection, "\n", 1);
}

// Reads one chunk from the connection and handles it; a read error or the end of the stream
// becomes the link's own notification line and the connection is dropped.
void arcnet_read_connection(arcnet_t *s)
{
    char chunk[ARCNET_CHUNK];
    size_t room = ARCNET_CHUNK - s->tail_len;
    ssize_t n = read(s->connection, chunk, room);
    if (n < 0 && errno == EINTR)
        return;
    if (n > 0) {
        arcnet_handle_chunk(s, chunk, static_cast<size_t>(n));
        return;
    }
    char text[32];
    if (n < 0) {
        wca_log(LOG_ERR, errno, __func__, ARCNET_FILE, __LINE__, "arcnet read error");
        std::snprintf(text, sizeof text, "%s", "NE[arcnet read error]");
    } else {
        wca_log(LOG_ERR, 14, __func__, ARCNET_FILE, __LINE__, "arcnet disconnected");
        std::snprintf(text, sizeof text, "%s", "NE[arcnet disconnected]");
    }
    arcnet_drop_connection(s);
    arcnet_handle_line(s, text);
}

// A line longer than a record carries: dropped whole, with one log line (its length only: it
// may hold anything). A reply of that length still releases its requester.
void arcnet_overlong(arcnet_t *s, char first, size_t seen)
{
    wca_log(LOG_ERR, EMSGSIZE, __func__, ARCNET_FILE, __LINE__,
            "dropping a line from arcnet of %s%zu bytes: longer than %u", first == 'N' ? "" : "at least ",
            seen, ARCNET_LINE_MAX);
    if (first != 'N')
        arcnet_answer(s, MSG_REPLY, "NE[reply too long]");
}

// Handles the reply deadline of the command in flight: answered "NE[no reply]" and the
// connection is made anew, so that a late reply can never meet the next command.
void arcnet_reply_overdue(arcnet_t *s)
{
    wca_log(LOG_ERR, ETIMEDOUT, __func__, ARCNET_FILE, __LINE__,
            "no reply from arcnet for queue %u within %u ms", s->pending, ARCNET_REPLY_MS);
    arcnet_answer(s, MSG_REPLY, "NE[no reply]");
    arcnet_drop_connection(s);
}

} // namespace

void arcnet_serve(arcnet_t *s, mqd_t own)
{
    // Commands kept while the link was down go first, in their order.
    if (s->pending == 0 && s->deferred_count > 0 && !s->offline && s->connection >= 0) {
        message_t record = s->deferred[0];
        s->deferred_count--;
        std::memmove(&s->deferred[0], &s->deferred[1], s->deferred_count * sizeof(message_t));
        arcnet_handle_record(s, &record);
        return;
    }
    // Then those taken while another was in flight; one kept too long is not sent any more.
    while (s->pending == 0 && s->waiting_count > 0) {
        message_t record = s->waiting[0].record;
        int64_t waited = arcnet_now_ms() - s->waiting[0].since_ms;
        s->waiting_count--;
        std::memmove(&s->waiting[0], &s->waiting[1], s->waiting_count * sizeof s->waiting[0]);
        const bool offline_switch =
            (record.len == 7 && std::memcmp(record.data, "logoff\n", 7) == 0) ||
            (record.len == 6 && std::memcmp(record.data, "logon\n", 6) == 0);
        if (waited > ARCNET_COMMAND_MAX_AGE_MS && record.src != QUEUE_DAEMON && !offline_switch &&
            record.id == MSG_ARCNET && record.dst != QUEUE_BROADCAST) {
            wca_log(LOG_ERR, ETIMEDOUT, __func__, ARCNET_FILE, __LINE__,
                    "command %s from queue %u waited %lld ms behind others: not sent",
                    arcnet_command_key(record.data, record.len).c_str(), record.src,
                    static_cast<long long>(waited));
            if (record.src >= 1 && record.src <= WCA_QUEUE_COUNT && record.src != QUEUE_ARCNET)
                arcnet_send_text(s, record.src, MSG_REPLY, "NE[no reply]");
            continue;
        }
        arcnet_handle_record(s, &record);
        return;
    }
    struct pollfd p[2];
    int n = 0;
    int conn_at = -1, queue_at = -1;
    if (!s->offline && s->connection >= 0) {
        p[n] = {s->connection, POLLIN, 0};
        conn_at = n++;
    }
    if (s->pending == 0 || (s->waiting_count < ARCNET_WAITING_MAX && s->connection >= 0)) {
        p[n] = {static_cast<int>(own), POLLIN, 0};
        queue_at = n++;
    }
    int wait = ARCNET_WAIT_MS;
    if (s->pending != 0) {
        int64_t left = s->pending_deadline_ms - arcnet_now_ms();
        if (left < wait)
            wait = left < 0 ? 0 : static_cast<int>(left);
    }
    int r = poll(p, static_cast<nfds_t>(n), wait);
    if (r == 0 || (r < 0 && errno == EINTR)) {
        if (s->pending != 0 && arcnet_now_ms() >= s->pending_deadline_ms)
            arcnet_reply_overdue(s);
        else
            arcnet_keep_alive(s);
        return;
    }
    if (r < 0) {
        wca_log(LOG_ERR, errno, __func__, ARCNET_FILE, __LINE__, "select failed");
        arcnet_drop_connection(s);
        return;
    }
    if (conn_at >= 0 && (p[conn_at].revents & (POLLIN | POLLHUP | POLLERR)))
        arcnet_read_connection(s);
    // A connection lost in this same pass leaves the command in queue 1 for the next
    // connection, as every command waits while the link is disconnected.
    bool can_serve = s->offline || s->connection >= 0;
    if (queue_at >= 0 && (p[queue_at].revents & POLLIN) && can_serve &&
        (s->pending == 0 || s->waiting_count < ARCNET_WAITING_MAX)) {
        message_t record;
        int error = message_get(own, &record);
        if (error != 0) {
            wca_log(LOG_ERR, error, __func__, ARCNET_FILE, __LINE__, "receive error");
        } else if (s->pending == 0) {
            arcnet_handle_record(s, &record);
        } else {
            s->waiting[s->waiting_count].record = record;
            s->waiting[s->waiting_count].since_ms = arcnet_now_ms();
            s->waiting_count++;
        }
    }
    if (s->pending != 0 && arcnet_now_ms() >= s->pending_deadline_ms)
        arcnet_reply_overdue(s);
}

void arcnet_init(arcnet_t *s, mqd_t router)
{
    std::memset(s, 0, sizeof *s);
    s->router = router;
    s->own = static_cast<mqd_t>(-1);
    s->connection = ARCNET_NEVER_CONNECTED;
    s->attempts_left = ARCNET_ATTEMPTS;
    s->set_oid = mibclient_set_oid;
}

bool arcnet_command_is_clean(const char *data, size_t len, bool final_eol)
{
    if (final_eol && len > 0 && (data[len - 1] == '\n' || data[len - 1] == '\r'))
        len--;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

uint32_t arcnet_classify(const char *line)
{
    if (!line || line[0] != 'N')
        return MSG_ARCNET;
    for (const arcnet_class_t &c : arcnet_classes) {
        if (line[1] != c.letter)
            continue;
        for (const arcnet_keyword_t &k : c.keywords) {
            if (k.keyword && std::strstr(line, k.keyword) && (!k.also || std::strstr(line, k.also)))
                return k.id;
        }
        return c.otherwise;
    }
    return MSG_ARCNET;
}

void arcnet_registration(arcnet_t *s, char *line)
{
    if (std::strstr(line, "[REG")) {
        std::snprintf(s->status, sizeof s->status, "%s", "200");
    } else if (std::strstr(line, "[NOT")) {
        char *code = std::strstr(line, "CODE:");
        if (code) {
            code += 5;
            char *end = std::strchr(code, ']');
            if (end)
                *end = '\0';
            // The code comes from outside: at most 15 characters are kept.
            std::snprintf(s->status, sizeof s->status, "%.15s", code);
        } else {
            std::snprintf(s->status, sizeof s->status, "%s", "001");
        }
    } else {
        return;
    }
    if (s->status_published && std::strcmp(s->status, s->published) == 0)
        return;
    arcnet_status_hand_over(s->set_oid, s->status);
    std::memcpy(s->published, s->status, sizeof s->published);
    s->status_published = true;
}

bool arcnet_status_wait_idle(int ms)
{
    arcnet_status_writer_t &w = arcnet_status_writer();
    std::unique_lock<std::mutex> hold(w.lock);
    return w.changed.wait_for(hold, std::chrono::milliseconds(ms),
                              [&w] { return !w.waiting && !w.busy; });
}

void arcnet_handle_line(arcnet_t *s, char *line)
{
    if (line[0] == 'N') {
        uint32_t id = arcnet_classify(line);
        // The far end's digits spell access and door codes: the line is kept, the digit masked.
        if (id == MSG_REMOTE_TOUCH_TONE)
            wca_log(LOG_WARNING, 0, __func__, ARCNET_FILE, __LINE__, "Touch Tone '%c' received",
                    'x');
        if (line[1] == 'R')
            arcnet_registration(s, line);
        arcnet_send_text(s, QUEUE_BROADCAST, id, line);
        return;
    }
    if (std::strncmp(line, "ER", 2) == 0 && std::strstr(line, "FIFO_NOT_READY")) {
        // The line is still the reply to the command in flight, which is answered first.
        arcnet_answer(s, MSG_ARCNET, line);
        arcnet_fifo_not_ready(s);
        return;
    }
    if (s->pending == 0) {
        wca_log(LOG_ERR, 0, __func__, ARCNET_FILE, __LINE__, "No destination for response: %s",
                arcnet_loggable(line).c_str());
        return;
    }
    arcnet_answer(s, MSG_ARCNET, line);
}

void arcnet_handle_chunk(arcnet_t *s, const char *data, size_t len)
{
    // A line may drop the connection (the restart rule); the rest of this read then
    // belongs to the old connection and must not be joined to the next one's first line.
    const int connection = s->connection;
    char buffer[2 * ARCNET_CHUNK + 1];
    std::memcpy(buffer, s->tail, s->tail_len);
    size_t total = s->tail_len;
    size_t take = len < sizeof buffer - 1 - total ? len : sizeof buffer - 1 - total;
    std::memcpy(buffer + total, data, take);
    total += take;
    buffer[total] = '\0';
    s->tail_len = 0;

    size_t start = 0;
    for (size_t i = 0; i < total && s->connection == connection; i++) {
        char c = buffer[i];
        if (c != '\n' && c != '\r' && c != '\f')
            continue;
        buffer[i] = '\0';
        if (s->overlong)
            s->overlong = false;  // the end of a line already dropped
        else if (i - start > ARCNET_LINE_MAX)
            arcnet_overlong(s, buffer[start], i - start);
        else if (i > start)
            arcnet_handle_line(s, buffer + start);
        start = i + 1;
    }
    if (s->connection != connection) {
        s->tail_len = 0;
        return;
    }
    // The unterminated rest waits for the next read, unless it is already too long for a line:
    // then the whole line is dropped up to its end, never cut into lines of its own.
    if (!s->overlong && total - start > ARCNET_LINE_MAX) {
        arcnet_overlong(s, buffer[start], total - start);
        s->overlong = true;
    }
    if (s->overlong) {
        s->tail_len = 0;
        return;
    }
    s->tail_len = total - start;
    std::memcpy(s->tail, buffer + start, s->tail_len);
}

void arcnet_handle_record(arcnet_t *s, const message_t *record)
{
    if (record->dst == QUEUE_BROADCAST)
        return;
    if (record->src == QUEUE_BROADCAST || record->src > WCA_QUEUE_COUNT) {
        wca_log(LOG_ERR, EINVAL, __func__, ARCNET_FILE, __LINE__,
                "dropping command id %u: sender %u out of range", record->id, record->src);
        return;
    }
    // Only commands go to the service: an answer of another thread to a record that claimed
    // to come from the link (its sender forged) must not, and the link's own sender would
    // make every reply a new command.
    if (record->id != MSG_ARCNET || record->src == QUEUE_ARCNET) {
        wca_log(LOG_ERR, EINVAL, __func__, ARCNET_FILE, __LINE__,
                "dropping record id %u from queue %u: not a command for arcnet", record->id,
                record->src);
        return;
    }
    const char *data = record->data;
    size_t len = record->len;
    s->pending = record->src;
    if (len == 7 && std::memcmp(data, "logoff\n", 7) == 0) {
        s->pending = 0;
        arcnet_drop_connection(s);
        arcnet_send(s, 10, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, ARCNET_PIC_LOGOFF,
                    sizeof ARCNET_PIC_LOGOFF);
        s->offline = true;
        return;
    }
    if (len == 6 && std::memcmp(data, "logon\n", 6) == 0) {
        arcnet_send(s, 10, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, ARCNET_PIC_LOGON,
                    sizeof ARCNET_PIC_LOGON);
        s->pending = 0;
        s->offline = false;
        s->attempts_left = ARCNET_ATTEMPTS;
        return;
    }
    if (s->offline) {
        wca_log(LOG_WARNING, 0, __func__, ARCNET_FILE, __LINE__,
                "Arcnet offline mode, dropping message %s", arcnet_loggable(data).c_str());
        arcnet_answer(s, MSG_REPLY, "NA[offline]");
        return;
    }
    // A line end inside a command would make several service commands whose extra replies
    // would go to later requesters.
    if (!arcnet_command_is_clean(data, len, true)) {
        wca_log(LOG_ERR, EINVAL, __func__, ARCNET_FILE, __LINE__,
                "refusing command %s from queue %u: control character",
                arcnet_command_key(data, len).c_str(), record->src);
        arcnet_answer(s, MSG_REPLY, "NE[invalid command]");
        return;
    }
    if (s->connection < 0) {
        s->pending = 0;
        if (record->src != QUEUE_DAEMON) {
            // Answered now, so it can never be sent after its requester gave up on it.
            arcnet_send_text(s, record->src, MSG_REPLY, "NE[arcnet disconnected]");
        } else if (s->deferred_count < ARCNET_DEFERRED_MAX) {
            s->deferred[s->deferred_count++] = *record;
        } else {
            wca_log(LOG_ERR, ENOBUFS, __func__, ARCNET_FILE, __LINE__,
                    "dropping command %s: arcnet is down and %u commands already wait",
                    arcnet_command_key(data, len).c_str(), ARCNET_DEFERRED_MAX);
        }
        return;
    }
    int error = arcnet_write(s->connection, data, len);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, ARCNET_FILE, __LINE__, "failed to write to arcnet");
        arcnet_answer(s, MSG_REPLY, "NE[write failed]");
        arcnet_drop_connection(s);
        return;
    }
    s->pending_deadline_ms = arcnet_now_ms() + ARCNET_REPLY_MS;
}

void arcnet_drop_connection(arcnet_t *s)
{
    if (s->connection >= 0)
        close(s->connection);
    s->connection = ARCNET_CLOSED;
    s->tail_len = 0;
    s->overlong = false;
    arcnet_answer(s, MSG_REPLY, "NE[arcnet disconnected]");
    // The kept ones meet a link that is down: answered (or kept for later) as such now.
    uint32_t kept = s->waiting_count;
    s->waiting_count = 0;
    for (uint32_t i = 0; i < kept; i++) {
        message_t record = s->waiting[i].record;
        arcnet_handle_record(s, &record);
    }
}

void arcnet_serve_disconnected(arcnet_t *s, int ms)
{
    const int64_t deadline = arcnet_now_ms() + ms;
    for (;;) {
        int64_t left = deadline - arcnet_now_ms();
        if (left <= 0 || s->offline)
            return;
        if (s->own == static_cast<mqd_t>(-1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
            return;
        }
        struct pollfd p = {static_cast<int>(s->own), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            wca_log(LOG_ERR, errno, __func__, ARCNET_FILE, __LINE__, "select failed");
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 100)));
            continue;
        }
        if (r == 0 || !(p.revents & POLLIN))
            continue;
        message_t record;
        if (message_get(s->own, &record) == 0)
            arcnet_handle_record(s, &record);
    }
}

int arcnet_login_password(char *password, size_t size)
{
    std::string path = device_path(ARCNET_PASSWORD_FILE);
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) {
        if (errno != ENOENT)
            return wca_log(LOG_ERR, errno, __func__, ARCNET_FILE, __LINE__,
                           "cannot read the login password setting %s", ARCNET_PASSWORD_FILE);
        std::snprintf(password, size, "%s", ARCNET_DEFAULT_PASSWORD);
        return 0;
    }
    char line[128];
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    size_t n = got ? std::strcspn(line, "\r\n") : 0;
    if (got)
        line[n] = '\0';
    // The password is one word of the login line; it is never logged.
    if (n == 0 || n >= size || !arcnet_command_is_clean(line, n, false) || std::strchr(line, ' '))
        return wca_log(LOG_ERR, EINVAL, __func__, ARCNET_FILE, __LINE__,
                       "login password setting %s holds no usable password", ARCNET_PASSWORD_FILE);
    std::memcpy(password, line, n + 1);
    return 0;
}

int arcnet_connect(arcnet_t *s)
{
    int error = 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        error = wca_log(LOG_ERR, errno, __func__, ARCNET_FILE, __LINE__, "failed to create arcnet socket");

    if (error == 0) {
        struct sockaddr_in address;
        std::memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_port = htons(ARCNET_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int attempt = 1;; attempt++) {
            if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
                break;
            int e = errno;
            if (arcnet_retry_connect(e) && attempt < 5) {
                arcnet_serve_disconnected(s, 2000 * attempt);
                if (s->offline) {
                    error = ECANCELED;  // switched offline meanwhile: no login now
                    break;
                }
                continue;
            }
            error = wca_log(LOG_ERR, e, __func__, ARCNET_FILE, __LINE__, "failed to connect arcnet socket");
            break;
        }
    }

    // Commands wait for a quick login; a slow one is taken for the link being down.
    const int64_t serve_from_ms = arcnet_now_ms() + ARCNET_LOGIN_GRACE_MS;
    char password[64];
    if (error == 0)
        error = arcnet_login_password(password, sizeof password);
    if (error == 0) {
        char login[128];
        int n = std::snprintf(login, sizeof login, "login %s %s\n", "WDR_CTL", password);
        if (n < 0 || static_cast<size_t>(n) >= sizeof login)
            error = wca_log(LOG_ERR, 14, __func__, ARCNET_FILE, __LINE__, "failed to create login sequence");
        else if ((error = arcnet_write(fd, login, static_cast<size_t>(n))) != 0)
            wca_log(LOG_ERR, error, __func__, ARCNET_FILE, __LINE__, "failed to write login sequence");
        std::memset(login, 0, sizeof login);
        std::memset(password, 0, sizeof password);
    }
    std::string rest;
    if (error == 0)
        error = arcnet_read_until(s, fd, "WDR_CTL>", rest, serve_from_ms);
    if (error == 0) {
        error = arcnet_write(fd, "set prompt off\n", 15);
        if (error != 0)
            wca_log(LOG_ERR, error, __func__, ARCNET_FILE, __LINE__, "failed to write prompt off seq");
    }
    if (error == 0)
        error = arcnet_read_until(s, fd, "prompt: off", rest, serve_from_ms);

    if (error != 0) {
        if (fd >= 0)
            close(fd);
        s->connection = ARCNET_CLOSED;
        return error;
    }
    s->connection = fd;
    s->tail_len = 0;
    // What shared the read with "prompt: off" is handled as the service's first lines once
    // the caller has announced the connection; here it only waits in the tail.
    size_t keep = std::min(rest.size(), static_cast<size_t>(ARCNET_CHUNK));
    std::memcpy(s->tail, rest.data(), keep);
    s->tail_len = keep;
    return 0;
}

void *arcnet(void *queue_table)
{
    const mqd_t *queue = wca_thread_queues(queue_table);
    mqd_t own = queue[QUEUE_ARCNET];
    arcnet_t state;  // the thread's own, fresh on every start
    arcnet_t *s = &state;
    arcnet_init(s, queue[QUEUE_DAEMON]);
    s->own = own;

    int error = 0;
    while (error == 0) {
        if (!s->offline && s->connection < 0) {
            if (s->connection == ARCNET_CLOSED)
                arcnet_send(s, 5, QUEUE_STREAM, QUEUE_LED, MSG_LED, ARCNET_LED_LOST,
                            sizeof ARCNET_LED_LOST);
            if (arcnet_connect(s) != 0) {
                wca_log(LOG_ERR, 70, __func__, ARCNET_FILE, __LINE__,
                        "Failed to connect to arcnet, %d %s left", s->attempts_left,
                        s->attempts_left == 1 ? "retry" : "retries");
                if (s->attempts_left == 0) {
                    error = 70;
                    break;
                }
                s->attempts_left--;
                arcnet_serve_disconnected(s, ARCNET_ATTEMPT_PAUSE_MS);
                continue;
            }
            message_send(s->router, 13, QUEUE_ARCNET, QUEUE_DAEMON, MSG_THREAD_READY, "%s", "arcnet");
            arcnet_send(s, 5, QUEUE_STREAM, QUEUE_LED, MSG_LED, ARCNET_LED_UP, sizeof ARCNET_LED_UP);
            if (s->attempts_left <= 9)
                wca_log(LOG_WARNING, 0, __func__, ARCNET_FILE, __LINE__, "Connected to arcnet");
            s->attempts_left = ARCNET_ATTEMPTS;
            arcnet_handle_chunk(s, "", 0);
        }
        arcnet_serve(s, own);
    }

    wca_log(LOG_WARNING, 0, __func__, ARCNET_FILE, __LINE__, "shutting down arcnet");
    arcnet_drop_connection(s);
    const uint8_t thread = THREAD_ARCNET;
    message_send_buffer(s->router, 13, QUEUE_ARCNET, QUEUE_DAEMON, MSG_THREAD_RESTART, &thread, 1);
    return nullptr;
}
