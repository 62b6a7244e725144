// Queue client of velkor (see queue.h). Every wait here is bounded: the request queue is
// written with mq_timedsend, the plain reader waits at most 10 s, the keyed reader 5 x 1 s.
#include "queue.h"

#include "logging.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>

namespace {

// Carries one request to wca and its reply back over POSIX message queues. The caller opens the
// pair with get_queues, writes with message_send, takes the reply with one of the two readers and
// ends with close_queues, which also removes the reply queue's name. The readers cut the value out
// of the reply; queue_check_reply is the separate test that the reply belongs to the request.
// Descriptors and names stay with the caller, so nothing is kept here between calls except the
// process-wide seed of rand.
constexpr int QUEUE_NAME_ATTEMPTS = 4;
constexpr int QUEUE_SEND_ATTEMPTS = 5;
constexpr int QUEUE_RECV_ATTEMPTS = 5;
constexpr size_t QUEUE_REQUEST_SIZE = 1023;
// One byte more than a reply may hold, so that a reply of 1024 bytes shows and is refused.
constexpr size_t QUEUE_RECEIVE_SIZE = QUEUE_REPLY_MSG_SIZE + 1;

constexpr const char *THREAD_PREFIXES[] = {
    "phone_thread", "network_relay_thread", "diag_thread", "stream_thread",
    "notification_mgr_thread", "audio_file_mgr",
};

// The timed queue calls take an absolute time on the realtime clock, not a duration, so the
// monotonic clock would not do here. Being absolute, one deadline can be shared by several
// attempts without lengthening the wait.
timespec deadline_in(int seconds)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    return ts;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Copies a reply text (shorter than QUEUE_VALUE_SIZE, the readers refuse longer ones).
void copy_text(char *out, const char *text)
{
    // The bound leaves room for the NUL: at most 1023 characters go into a buffer of
    // QUEUE_VALUE_SIZE bytes.
    size_t len = strnlen(text, QUEUE_VALUE_SIZE - 1);
    std::memcpy(out, text, len);
    out[len] = '\0';
}

// The value of a reply: the text after its first "=", else the whole text.
void copy_value(const char *reply, char *value)
{
    // Only the first "=" separates, so a value may hold more of them: "a.b=x=y" gives "x=y".
    const char *eq = std::strchr(reply, '=');
    copy_text(value, eq ? eq + 1 : reply);
}

} // namespace

// The name buffer must hold QUEUE_NAME_SIZE bytes, and the name must be kept until close_queues,
// which needs it to remove the queue.
int get_queues(mqd_t *reply_mq, char *reply_name, mqd_t *request_mq)
{
    if (!reply_mq || !reply_name || !request_mq)
        return velkor_log(3, QUEUE_NO_REPLY_QUEUE, __func__, "queue", __LINE__,
                          "open from wca queue failure");
    *reply_mq = -1;
    *request_mq = -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanoseconds of the monotonic clock vary the seed from call to call, so that successive
    // exchanges are unlikely to try the same names.
    srand(static_cast<unsigned>(now.tv_nsec));

    mq_attr attr{};
    attr.mq_maxmsg = QUEUE_REPLY_MSG_MAX;
    attr.mq_msgsize = QUEUE_REPLY_MSG_SIZE;
    int error = 0;
    for (int attempt = 0; attempt < QUEUE_NAME_ATTEMPTS && *reply_mq == -1; attempt++) {
        std::snprintf(reply_name, QUEUE_NAME_SIZE, "/wca_soap_mq%d", rand());
        *reply_mq = mq_open(reply_name, O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0600, &attr);
        // Saved at once because later calls may change errno. The value means something only when
        // the open failed, and it is read only then.
        error = errno;
    }
    if (*reply_mq == -1) {
        velkor_log(3, error, __func__, "queue", __LINE__, "open from wca queue failure");
        reply_name[0] = '\0';
        return QUEUE_NO_REPLY_QUEUE;
    }

    *request_mq = mq_open(QUEUE_REQUEST_NAME, O_WRONLY | O_CLOEXEC);
    if (*request_mq == -1) {
        velkor_log(3, errno, __func__, "queue", __LINE__, "open to wca queue failure");
        // A message queue outlives the process that made it, so the reply queue just created must
        // be unlinked here or its name would remain in the system. The -1 tells close_queues that
        // there is no request queue to close.
        close_queues(*reply_mq, reply_name, -1);
        *reply_mq = -1;
        reply_name[0] = '\0';
        return QUEUE_NO_REQUEST_QUEUE;
    }
    return 0;
}

// Takes the descriptors by value and cannot reset the caller's copies, so the caller must not use
// or close them again. A descriptor of -1 is skipped, which lets a half-opened pair be cleaned up.
int close_queues(mqd_t reply_mq, const char *reply_name, mqd_t request_mq)
{
    if (request_mq != -1)
        mq_close(request_mq);
    if (reply_mq != -1) {
        mq_close(reply_mq);
        if (reply_name && reply_name[0])
            mq_unlink(reply_name);
    }
    return 0;
}

int message_send(mqd_t request_mq, const char *format, ...)
{
    if (request_mq == -1)
        return velkor_log(3, QUEUE_NOT_OPEN, __func__, "queue", __LINE__,
                          "mq descriptor invalid, message not sent");
    char text[QUEUE_REQUEST_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The return value of vsnprintf is the length of the full text, even when the buffer cut it
    // short; a negative one means that formatting failed.
    if (n < 0 || n >= static_cast<int>(QUEUE_VALUE_SIZE))
        return velkor_log(3, QUEUE_TOO_LONG, __func__, "queue", __LINE__,
                          "request text of %d characters, not sent", n);

    // A bridge that stops reading leaves the request queue full: the attempts share one
    // deadline, and a send that would wait beyond it gives up.
    const timespec deadline = deadline_in(QUEUE_SEND_DEADLINE_S);
    for (int attempt = 0; attempt < QUEUE_SEND_ATTEMPTS; attempt++) {
        if (mq_timedsend(request_mq, text, std::strlen(text), 0, &deadline) == 0)
            return 0;
        // Copied before logging, which may itself change errno.
        int error = errno;
        switch (error) {
        // The deadline is already past, so another attempt on a full queue would fail at once;
        // this ends the loop early.
        case ETIMEDOUT:
            velkor_log(3, error, __func__, "queue", __LINE__,
                       "Unable to send message due to full queue");
            return QUEUE_NOT_SENT;
        case EAGAIN:
            velkor_log(3, error, __func__, "queue", __LINE__,
                       "Unable to send message due to full queue");
            break;
        // A signal costs one attempt but no extra time, as the next send runs against the same
        // deadline.
        case EINTR:
            velkor_log(3, error, __func__, "queue", __LINE__,
                       "call was interrupted by a signal handler..");
            break;
        case EINVAL:
            velkor_log(3, error, __func__, "queue", __LINE__, "call would have been blocked..");
            break;
        // A bad descriptor does not recover by retrying, so this returns without using up the
        // remaining attempts.
        case EBADF:
            return velkor_log(3, QUEUE_NOT_OPEN, __func__, "queue", __LINE__,
                              "mq descriptor invalid, message not sent");
        // A text longer than the request queue's own message size arrives here as EMSGSIZE. It is
        // tried again unchanged and ends as QUEUE_NOT_SENT.
        default:
            velkor_log(3, error, __func__, "queue", __LINE__, "mq_send() failed to send message");
            break;
        }
    }
    return QUEUE_NOT_SENT;
}

// Takes the first reply that arrives, whatever it answers. The value loses the part before "=", so
// a caller that wants to run queue_check_reply must ask for the whole text through reply.
int message_recv(mqd_t reply_mq, char *value, char *reply)
{
    if (reply_mq == -1)
        return velkor_log(3, QUEUE_NOT_OPEN, __func__, "queue", __LINE__,
                          "mq descriptor invalid, message not sent");
    if (!value)
        return velkor_log(3, QUEUE_MISSING_ARGUMENT, __func__, "queue", __LINE__,
                          "rx_buffer is null, unable to store response..");
    // The receive call fails if the buffer is smaller than the queue's message size of 1024; this
    // one has 1025 bytes.
    char buffer[QUEUE_RECEIVE_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    // Set once before the loop, so all attempts together wait at most QUEUE_RECV_DEADLINE_S.
    const timespec deadline = deadline_in(QUEUE_RECV_DEADLINE_S);
    for (int attempt = 0; attempt < QUEUE_RECV_ATTEMPTS; attempt++) {
        ssize_t len = mq_timedreceive(reply_mq, buffer, sizeof buffer, nullptr, &deadline);
        if (len < 0) {
            if (errno == ETIMEDOUT)
                return velkor_log(3, QUEUE_TIMED_OUT, __func__, "queue", __LINE__,
                                  "mq_timedreceive timed out after %d s", QUEUE_RECV_DEADLINE_S);
            velkor_log(3, -1, __func__, "queue", __LINE__, "failed to receive message");
            continue;
        }
        // The callers' buffers hold 1024 bytes including the NUL, so 1023 is the longest reply
        // that fits.
        if (len >= QUEUE_REPLY_MSG_SIZE)
            return velkor_log(3, QUEUE_TOO_LONG, __func__, "queue", __LINE__,
                              "oversized reply of %zd bytes rejected", len);
        // Messages are sent without a NUL, so the terminator has to be put here before the text is
        // searched or copied.
        buffer[len] = '\0';
        copy_value(buffer, value);
        if (reply)
            copy_text(reply, buffer);
        return 0;
    }
    return QUEUE_RECEIVE_FAILED;
}

int message_recv_s(mqd_t reply_mq, const char *key, char *value)
{
    if (reply_mq == -1)
        return velkor_log(3, QUEUE_NOT_OPEN, __func__, "queue", __LINE__,
                          "mq descriptor invalid, message not sent");
    if (!value || !key)
        return velkor_log(3, QUEUE_MISSING_ARGUMENT, __func__, "queue", __LINE__,
                          "rx_buffer is null, unable to store response..");
    char buffer[QUEUE_RECEIVE_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    int result = 0;
    // Counts down so that the logs can show the waits still left, from 4 to 0. Each pass takes at
    // most one message, so a foreign reply uses up a wait even if it came at once: five of them in
    // a row end the call well before 5 seconds.
    for (int left = QUEUE_KEYED_WAITS - 1; left >= 0; left--) {
        // Unlike in message_recv the deadline is renewed in each pass, giving every wait its own
        // second.
        const timespec deadline = deadline_in(1);
        ssize_t len = mq_timedreceive(reply_mq, buffer, sizeof buffer, nullptr, &deadline);
        if (len >= 0 && len < QUEUE_REPLY_MSG_SIZE) {
            buffer[len] = '\0';
            // The key may stand anywhere in the text: "model" is found in "device.model=X".
            // queue_check_reply compares more strictly, from the start of the setting's name.
            if (std::strstr(buffer, key)) {
                const char *eq = std::strchr(buffer, '=');
                // A reply that names the key but carries no value ends the call; the remaining
                // waits are not used.
                if (!eq)
                    return velkor_log(3, QUEUE_FOREIGN_REPLY, __func__, "queue", __LINE__,
                                      "Message mismatch, failed to get value with key request");
                copy_value(buffer, value);
                return 0;
            }
            char masked[QUEUE_VALUE_SIZE];
            // Foreign replies may carry values of other settings, so only the masked form goes to
            // the log.
            queue_masked_reply(buffer, masked, sizeof masked);
            result = velkor_log(3, QUEUE_FOREIGN_REPLY, __func__, "queue", __LINE__,
                                "message_recv_s:Unexpected response %s", masked);
            continue;
        }
        // A reply of 1024 bytes fills the buffer's limit: refused, and nothing more awaited.
        if (len >= 0)
            return velkor_log(3, QUEUE_TOO_LONG, __func__, "queue", __LINE__,
                              "mq_timedreceive had oversized message which was rejected, "
                              "%d attempts left", left);
        switch (errno) {
        case ETIMEDOUT:
            velkor_log(3, QUEUE_TIMED_OUT, __func__, "queue", __LINE__,
                       "mq_timedreceive timed out, %d attempts left", left);
            // A foreign reply is the more telling result and outlives later timeouts: one foreign
            // reply followed by four silent seconds returns QUEUE_FOREIGN_REPLY, five silent
            // seconds return QUEUE_TIMED_OUT.
            if (result != QUEUE_FOREIGN_REPLY)
                result = QUEUE_TIMED_OUT;
            break;
        case EMSGSIZE:
            result = velkor_log(3, QUEUE_TOO_LONG, __func__, "queue", __LINE__,
                                "mq_timedreceive had oversized message which was rejected, "
                                "%d attempts left", left);
            break;
        case EINVAL:
            result = velkor_log(3, QUEUE_RECEIVE_FAILED, __func__, "queue", __LINE__,
                                "mq_timedreceive EINVAL, %d attempts left", left);
            break;
        case EINTR:
            result = velkor_log(3, QUEUE_RECEIVE_FAILED, __func__, "queue", __LINE__,
                                "mq_timedreceive interrupted by a signal, %d attempts left", left);
            break;
        // The loop goes on here, unlike in message_send; the remaining passes fail at once rather
        // than waiting.
        case EBADF:
            result = velkor_log(3, QUEUE_NOT_OPEN, __func__, "queue", __LINE__,
                                "mq_timedreceive attempted with invalid mq descriptor, "
                                "%d attempts left", left);
            break;
        case EAGAIN:
            result = velkor_log(3, QUEUE_RECEIVE_FAILED, __func__, "queue", __LINE__,
                                "mq_timedreceive failed with EAGAIN, %d attempts left", left);
            break;
        default:
            break;
        }
    }
    return result;
}

queue_request_kind queue_request_kind_of(const char *group)
{
    if (!group)
        return QUEUE_SETTING;
    if (std::strcmp(group, "arcnet") == 0)
        return QUEUE_ARCNET;
    for (const char *prefix : THREAD_PREFIXES)
        if (std::strcmp(group, prefix) == 0)
            return QUEUE_THREAD_COMMAND;
    return QUEUE_SETTING;
}

int queue_check_reply(const char *group, const char *key, const char *reply)
{
    if (!group || !key || !reply)
        return QUEUE_MISSING_ARGUMENT;
    const std::string text = reply;
    // Tested before the kinds because a thread command accepts whatever else arrives. Only the
    // exact text counts, so a value that merely contains the word is not taken for a timeout.
    if (text == "timeout")
        return velkor_log(3, QUEUE_TIMED_OUT, __func__, "queue", __LINE__,
                          "No answer from wca for %s.%s", group, key);
    bool answers = true;
    switch (queue_request_kind_of(group)) {
    case QUEUE_THREAD_COMMAND:
        break;
    case QUEUE_ARCNET: {
        std::string command = key;
        // An arcnet key may carry its argument, which the reply need not repeat: both "MN" and
        // "MN=Door" expect a reply starting with "MN=". The added "=" keeps a longer command name
        // with the same start from passing.
        answers = starts_with(text, command.substr(0, command.find('=')) + "=");
        break;
    }
    case QUEUE_SETTING: {
        const std::string setting = std::string(group) + "." + key + "=";
        size_t colon = text.find(':');
        // Accepts "phone.call_time=30" and the same text behind a file name and colon. The colon
        // must come before the first "=", otherwise it belongs to a value:
        // "a.b=x:phone.call_time=30" does not answer for phone.call_time.
        answers = starts_with(text, setting) ||
                  (colon != std::string::npos && text.find('=') > colon &&
                   text.compare(colon + 1, setting.size(), setting) == 0);
        break;
    }
    }
    if (answers)
        return 0;
    char masked[QUEUE_VALUE_SIZE];
    queue_masked_reply(reply, masked, sizeof masked);
    return velkor_log(3, QUEUE_FOREIGN_REPLY, __func__, "queue", __LINE__,
                      "Reply for %s.%s refused: %s", group, key, masked);
}

// A null reply counts as empty, and a result longer than the buffer is cut to fit.
void queue_masked_reply(const char *reply, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    std::string text = reply ? reply : "";
    size_t eq = text.find('=');
    // The name stays readable while the value is replaced by a fixed mask, which does not show its
    // length either: "phone.access_code=1234" becomes "phone.access_code=****". A text without "="
    // keeps its wording.
    if (eq != std::string::npos)
        text = text.substr(0, eq + 1) + "****";
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    std::snprintf(out, size, "%s", text.c_str());
}
