// Test client of wca's console (see wca_client.h).
#include "wca_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The steady clock is used so that a change of the system time does not stretch or shorten a wait.
// Fractions count to the microsecond: 0.25 becomes 250000.
clock_type::time_point deadline_after(double seconds)
{
    return clock_type::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Milliseconds left until the deadline, at least 0.
long ms_left(clock_type::time_point deadline)
{
    // Rounded down, so in the last millisecond this gives 0 and the following select() only looks
    // without waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// Reads one record, waiting at most ms. 0, or ETIMEDOUT.
int read_one(mqd_t mq, message_t *record, long ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    // On Linux an mqd_t is a file descriptor, which is what allows select() on a message queue.
    FD_SET(mq, &readable);
    // 1250 ms is split into 1 s and 250000 µs.
    struct timeval tv {ms / 1000, (ms % 1000) * 1000};
    int n = select(mq + 1, &readable, nullptr, nullptr, &tv);
    // A failed or interrupted select() is also reported as ETIMEDOUT; the callers loop on their
    // own deadline and simply try again.
    if (n <= 0)
        return ETIMEDOUT;
    std::memset(record, 0, sizeof *record);
    ssize_t got = mq_receive(mq, reinterpret_cast<char *>(record), sizeof *record, nullptr);
    // The first test also catches the -1 of a failed receive and must come first, because the
    // subtraction is unsigned and would wrap for a short record. A malformed record is off the
    // queue by now and is lost to the caller.
    if (got < static_cast<ssize_t>(MESSAGE_HEAD_SIZE) ||
        record->len > static_cast<size_t>(got) - MESSAGE_HEAD_SIZE)
        return EBADMSG;
    record->data[record->len] = '\0';
    return 0;
}

} // namespace

int wca_client_open(wca_client_t *c, bool attach, double seconds, bool write_only)
{
    // Set before anything can fail, since wca_client_close() decides by these values what there is
    // to close and whether to detach.
    c->to_wca = -1;
    c->from_wca = -1;
    c->attached = false;
    c->backlog.clear();
    if (!write_only) {
        mq_attr attr {};
        // These sizes take effect only if the queue is created here; an existing one keeps its
        // own.
        attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        c->from_wca = mq_open("/console_out", O_RDONLY | O_NONBLOCK | O_CREAT, 0600, &attr);
        if (c->from_wca == -1)
            return errno;
        message_t stale;
        // Throws away records left from an earlier run. The queue is non-blocking, so the loop
        // ends as soon as it is empty. It precedes the attach, so no answer to that can be lost.
        while (mq_receive(c->from_wca, reinterpret_cast<char *>(&stale), sizeof stale, nullptr) >= 0) {
        }
    }
    auto deadline = deadline_after(seconds);
    for (;;) {
        c->to_wca = mq_open("/console_in", O_WRONLY | O_NONBLOCK);
        if (c->to_wca != -1)
            break;
        int error = errno;
        // Only a queue that does not exist yet is waited for; any other error returns at once. The
        // error is saved first because closing may change errno.
        if (error != ENOENT || clock_type::now() >= deadline) {
            wca_client_close(c);
            return error;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (attach) {
        int error = wca_client_send(c, QUEUE_CONSOLE, QUEUE_DAEMON, MSG_CONSOLE_ATTACH, "", 0);
        if (error != 0) {
            wca_client_close(c);
            return error;
        }
        // Set only after the attach was sent, so a failed attach is not followed by a detach.
        c->attached = true;
    }
    return 0;
}

void wca_client_close(wca_client_t *c)
{
    // The detach needs the queue still open, so it comes before mq_close(). Its result is ignored.
    // Calling this again does nothing, as the handles are then -1.
    if (c->attached && c->to_wca != -1)
        wca_client_send(c, QUEUE_CONSOLE, QUEUE_DAEMON, MSG_CONSOLE_DETACH, "", 0, 13);
    c->attached = false;
    if (c->to_wca != -1)
        mq_close(c->to_wca);
    if (c->from_wca != -1)
        mq_close(c->from_wca);
    c->to_wca = -1;
    c->from_wca = -1;
    c->backlog.clear();
}

int wca_client_send(wca_client_t *c, uint32_t src, uint32_t dst, uint32_t id, const void *data,
                    size_t len, unsigned priority)
{
    if (len > MESSAGE_MAX_DATA)
        return EMSGSIZE;
    message_t record {};
    record.src = src;
    record.dst = dst;
    record.id = id;
    record.len = static_cast<uint32_t>(len);
    if (len > 0)  // an empty record may come without data
        std::memcpy(record.data, data, len);
    // Only the head and the used part of the data are sent. The queue was opened non-blocking, so
    // a full one returns EAGAIN at once.
    if (mq_send(c->to_wca, reinterpret_cast<const char *>(&record), MESSAGE_HEAD_SIZE + len,
                priority) != 0)
        return errno;
    return 0;
}

int wca_client_send_text(wca_client_t *c, uint32_t src, uint32_t dst, uint32_t id,
                         const std::string &text, unsigned priority)
{
    return wca_client_send(c, src, dst, id, text.data(), text.size(), priority);
}

bool wca_client_matches(const message_t &record, const wca_client_match_t &m)
{
    // A negative src, dst or id in the pattern matches any value.
    if ((m.src >= 0 && record.src != m.src) || (m.dst >= 0 && record.dst != m.dst) ||
        (m.id >= 0 && record.id != m.id))
        return false;
    if (m.data == nullptr)
        return true;
    std::string data = wca_client_data(record);
    // rfind() with position 0 looks only at the start of the data, so an empty prefix matches
    // every record.
    return m.prefix ? data.rfind(m.data, 0) == 0 : data == m.data;
}

bool wca_client_wait(wca_client_t *c, const wca_client_match_t &m, double seconds,
                     message_t *out)
{
    // Records that earlier waits passed over are searched first, oldest first. Tests can therefore
    // wait for records in another order than they arrive.
    for (auto it = c->backlog.begin(); it != c->backlog.end(); ++it) {
        if (wca_client_matches(*it, m)) {
            if (out != nullptr)
                *out = *it;
            // The record is copied out before this, as erasing it ends its life.
            c->backlog.erase(it);
            return true;
        }
    }
    if (c->from_wca == -1)
        return false;
    auto deadline = deadline_after(seconds);
    for (;;) {
        message_t record;
        int error = read_one(c->from_wca, &record, ms_left(deadline));
        if (error == 0) {
            if (wca_client_matches(record, m)) {
                if (out != nullptr)
                    *out = record;
                return true;
            }
            // Kept for a later wait or for wca_client_collect().
            c->backlog.push_back(record);
        }
        // Tested after the read, so even a wait of 0 seconds looks at the queue once.
        if (clock_type::now() >= deadline)
            return false;
    }
}

std::vector<message_t> wca_client_collect(wca_client_t *c, double seconds)
{
    // The records passed over come first, then the new ones, which keeps the order of arrival.
    // Emptying the backlog stops them from being returned twice.
    std::vector<message_t> records(c->backlog.begin(), c->backlog.end());
    c->backlog.clear();
    if (c->from_wca == -1)
        return records;
    auto deadline = deadline_after(seconds);
    // There is no early end: with a readable queue the call takes the full time.
    while (clock_type::now() < deadline) {
        message_t record;
        if (read_one(c->from_wca, &record, ms_left(deadline)) == 0)
            records.push_back(record);
    }
    return records;
}

std::string wca_client_data(const message_t &record)
{
    // Built by length, so NUL bytes within the data are kept.
    return std::string(record.data, record.len);
}

int wca_daemon_start(wca_daemon_t *d, const char *program, double seconds,
                     bool keep_console_queues)
{
    if (!keep_console_queues) {
        // Without the old queues, the check for /console_in below can only succeed on one created
        // after this point.
        mq_unlink("/console_in");
        mq_unlink("/console_out");
    }
    // Taken before the start, so that the ready line of an earlier daemon in the same log is not
    // mistaken for this one's.
    size_t mark = harness_log_mark();
    std::string root = harness_device_root();
    d->pid = harness_spawn({program}, root.empty() ? nullptr : root.c_str());
    if (d->pid <= 0)
        return errno ? errno : EIO;
    // The timer's ready message starts thread 10 (LEDs), the last of its row.
    bool ready = harness_wait_log("creating thread 10$", seconds, mark);
    // A fresh deadline: waiting for the queue gets its own full time after the wait for the log
    // line.
    auto deadline = deadline_after(seconds);
    struct stat st {};
    while (ready && stat("/dev/mqueue/console_in", &st) != 0) {
        if (clock_type::now() >= deadline)
            ready = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ready) {
        // A daemon that did not become ready is stopped, so the caller has none to clean up.
        wca_daemon_stop(d);
        return ETIMEDOUT;
    }
    return 0;
}

int wca_daemon_stop(wca_daemon_t *d)
{
    int status = harness_stop(d->pid, SIGTERM, 5);
    d->pid = -1;
    return status;
}

int wca_console_start(wca_console_process_t *p, const char *console_program)
{
    int in[2], out[2];
    if (pipe(in) != 0)
        return errno;
    if (pipe(out) != 0) {
        int error = errno;
        close(in[0]);
        close(in[1]);
        return error;
    }
    p->seen.clear();
    p->pid = fork();
    if (p->pid == 0) {
        // The child reads from the first pipe and writes to the second. It must also close its
        // copy of in[1], or it would hold its own input open and never see the end of it.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        // The shell stays the front end's parent (no exec of the last command).
        execl("/bin/sh", "sh", "-c", "\"$0\"; exit $?", console_program, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    p->input = in[1];
    p->output = out[0];
    // Makes console_read_available() return when the pipe is empty instead of blocking.
    fcntl(p->output, F_SETFL, fcntl(p->output, F_GETFL) | O_NONBLOCK);
    // If the console has already exited, a write in wca_console_type() then fails instead of
    // ending the test program.
    signal(SIGPIPE, SIG_IGN);
    return p->pid > 0 ? 0 : EAGAIN;
}

bool wca_console_type(wca_console_process_t *p, const std::string &text)
{
    // A partial write counts as a failure too.
    return write(p->input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

namespace {

void console_read_available(wca_console_process_t *p)
{
    char buf[4096];
    ssize_t n;
    // Ends on an empty pipe as well as on end of file. The text is added to seen, which keeps all
    // output since the start.
    while ((n = read(p->output, buf, sizeof buf)) > 0)
        p->seen.append(buf, static_cast<size_t>(n));
}

} // namespace

bool wca_console_wait_output(wca_console_process_t *p, const std::string &text, double seconds)
{
    auto deadline = deadline_after(seconds);
    for (;;) {
        console_read_available(p);
        // Searches everything seen so far, so text that was printed before this call is found at
        // once.
        if (p->seen.find(text) != std::string::npos)
            return true;
        if (clock_type::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int wca_console_finish(wca_console_process_t *p, double seconds, bool close_input)
{
    if (close_input && p->input != -1) {
        // Closing our end lets the console read end of file, after which it can finish by itself.
        close(p->input);
        p->input = -1;
    }
    auto deadline = deadline_after(seconds);
    int status = -1;
    for (;;) {
        // Read on every round, because a console that fills the pipe would block and never exit.
        console_read_available(p);
        pid_t r = waitpid(p->pid, &status, WNOHANG);
        if (r == p->pid)
            break;
        // On timeout, or when waitpid() fails, the shell is killed and reaped, and the -1 set here
        // makes the call return -1.
        if (r < 0 || clock_type::now() >= deadline) {
            kill(p->pid, SIGKILL);
            waitpid(p->pid, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Collects what was written between the last read and the exit.
    console_read_available(p);
    if (p->input != -1)
        close(p->input);
    close(p->output);
    p->input = -1;
    p->output = -1;
    if (status == -1 || !WIFEXITED(status))
        return -1;
    // The shell passes on the front end's own status; a front end ended by a signal shows up as
    // 128 plus its number, such as 139 for signal 11.
    return WEXITSTATUS(status);
}
