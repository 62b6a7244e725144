// Message layer of wca: records on the POSIX queues of the bus (16-byte head, then len data
// bytes). Sends never block: the queues are non-blocking and a failed send is tried five
// times with waits of 1 to 4 ms, then the record is dropped.
#include "message.h"

#include "logging.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <time.h>

namespace {

// Wording for the retry log lines: 1 gives "retry", any other count, 0 included, gives "retries".
const char *retry_word(int left)
{
    return left == 1 ? "retry" : "retries";
}

void message_sleep_ms(int ms)
{
    // Splits into whole seconds and nanoseconds: 4 ms becomes 0 s and 4000000 ns.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the unslept rest back into t, so a signal resumes the wait instead of
    // cutting it short or starting it over.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Waits until mq is readable: 1 readable, 0 timed out, -1 failed (errno set).
int message_wait_readable(mqd_t mq, int ms)
{
    // On Linux a queue descriptor is a file descriptor, which is what lets poll wait on it. A
    // negative ms waits without limit.
    struct pollfd p = {static_cast<int>(mq), POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n > 0 && (p.revents & POLLIN))
        return 1;
    if (n > 0) {  // POLLERR / POLLNVAL: not a queue we can read
        // poll itself succeeded here and left errno alone, so an error is set for callers that
        // read errno after -1.
        errno = (p.revents & POLLNVAL) ? EBADF : EIO;
        return -1;
    }
    return n;
}

// Checks the size of a received queue message against its head. 0 or 74.
int message_check_received(mqd_t mq, const message_t *record, ssize_t n)
{
    // The size test must come first: with fewer than 16 bytes the unsigned subtraction would wrap
    // to a huge number and len would not have been received. For 20 bytes, a len of 4 passes and 5
    // is malformed; a len below the bytes received is accepted.
    if (n < static_cast<ssize_t>(MESSAGE_HEAD_SIZE) ||
        record->len > static_cast<uint32_t>(n) - MESSAGE_HEAD_SIZE)
        return wca_log(LOG_ERR, EBADMSG, __func__, "src/message", __LINE__,
                       "dropping malformed message from queue %d: %zd bytes, len %u", mq, n,
                       n >= static_cast<ssize_t>(MESSAGE_HEAD_SIZE) ? record->len : 0u);
    return 0;
}

// One receive into a zeroed record, without retries. 0, the errno, or 74 for a malformed one.
int message_read_once(mqd_t mq, message_t *record)
{
    std::memset(record, 0, sizeof *record);
    // mq_receive fails with EMSGSIZE when the buffer is smaller than the queue's message size; the
    // 272-byte record covers the bus's 256.
    ssize_t n = mq_receive(mq, reinterpret_cast<char *>(record), sizeof *record, nullptr);
    if (n < 0)
        return errno ? errno : EIO;
    int error = message_check_received(mq, record, n);
    // The message has already left the queue; clearing the record keeps its contents from being
    // taken for data.
    if (error != 0)
        std::memset(record, 0, sizeof *record);
    return error;
}

} // namespace

int message_send(mqd_t mq, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                 const char *format, ...)
{
    char text[255];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return wca_log(LOG_ERR, EIO, __func__, "src/message", __LINE__,
                       "failed to create message for queue %d", mq);
    // vsnprintf returns the length the full text would have had, so 255 or more means it was cut.
    // Such a text is refused, not sent shortened.
    if (n >= static_cast<int>(sizeof text))
        return wca_log(LOG_ERR, EMSGSIZE, __func__, "src/message", __LINE__,
                       "message too long for queue %d", mq);
    return message_send_buffer(mq, priority, src, dst, id, text, static_cast<uint32_t>(n));
}

int message_send_buffer(mqd_t mq, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                        const void *data, uint32_t len)
{
    // This bound protects the copy into data, not the queue limit: a len of 250 passes, makes a
    // 266-byte message, and mq_send then refuses it on a 256-byte queue.
    if (len > MESSAGE_DATA_SIZE)
        return wca_log(LOG_ERR, EMSGSIZE, __func__, "src/message", __LINE__,
                       "message too long for queue %d", mq);
    if (len > 0 && !data)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/message", __LINE__,
                       "no data for queue %d", mq);

    message_t record;
    // Clears the whole record, although only the head and len data bytes are sent.
    std::memset(&record, 0, sizeof record);
    record.src = src;
    record.dst = dst;
    record.id = id;
    record.len = len;
    if (len > 0)
        std::memcpy(record.data, data, len);

    int error = 0;
    // Every kind of failure is retried, not just a full queue. The waits of 1, 2, 3 and 4 ms can
    // hold the calling thread for about 10 ms in total.
    for (int k = 1; k <= static_cast<int>(MESSAGE_SEND_ATTEMPTS); k++) {
        if (mq_send(mq, reinterpret_cast<const char *>(&record), MESSAGE_HEAD_SIZE + len,
                    priority) == 0) {
            if (k > 1)
                wca_log(LOG_WARNING, -1, __func__, "src/message", __LINE__,
                        "mq_send for queue %d successful", mq);
            return 0;
        }
        // Saved before logging and sleeping, since either may change errno.
        error = errno ? errno : EIO;
        int left = static_cast<int>(MESSAGE_SEND_ATTEMPTS) - k;
        wca_log(LOG_ERR, error, __func__, "src/message", __LINE__,
                "mq_send for queue %d failed, backing off for %dms, %d %s left", mq, k, left,
                retry_word(left));
        if (k < static_cast<int>(MESSAGE_SEND_ATTEMPTS))
            message_sleep_ms(k);
    }
    // The data is not logged: set requests and their replies carry secrets.
    wca_log(LOG_WARNING, -1, __func__, "src/message", __LINE__,
            "failed message: src: %d, dst: %d, id: %d len: %u", src, dst, id, len);
    return error;
}

// The head goes out as received, so src still names the first sender and replies reach it rather
// than the forwarder.
int message_forward(mqd_t mq, unsigned priority, const message_t *record)
{
    if (!record)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/message", __LINE__, "no record to forward");
    // mq_send reads head plus len bytes straight from the caller's record; a larger len would read
    // past its end.
    if (record->len > MESSAGE_DATA_SIZE)
        return wca_log(LOG_ERR, EMSGSIZE, __func__, "src/message", __LINE__,
                       "message too long for queue %d", mq);
    int error = 0;
    for (int k = 1; k <= static_cast<int>(MESSAGE_SEND_ATTEMPTS); k++) {
        if (mq_send(mq, reinterpret_cast<const char *>(record), MESSAGE_HEAD_SIZE + record->len,
                    priority) == 0)
            return 0;
        error = errno ? errno : EIO;
        int left = static_cast<int>(MESSAGE_SEND_ATTEMPTS) - k;
        wca_log(LOG_ERR, error, __func__, "src/message", __LINE__,
                "mq_send for queue %d failed %d %s left, SRC: %d DST: %d MSGID: %d", mq, left,
                retry_word(left), record->src, record->dst, record->id);
        if (k < static_cast<int>(MESSAGE_SEND_ATTEMPTS))
            message_sleep_ms(k);
    }
    return error;
}

int message_get(mqd_t mq, message_t *record)
{
    if (!record)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/message", __LINE__, "no record to read into");
    int error = 0;
    for (int k = 1; k <= static_cast<int>(MESSAGE_SEND_ATTEMPTS); k++) {
        error = message_read_once(mq, record);
        // A malformed message is already consumed, so another attempt would read a different one;
        // the caller decides whether to go on.
        if (error == 0 || error == EBADMSG)
            return error;
        int left = static_cast<int>(MESSAGE_SEND_ATTEMPTS) - k + 1;
        wca_log(LOG_ERR, error, __func__, "src/message", __LINE__,
                "mq_receive for queue %d failed %d %s left", mq, left, retry_word(left));
    }
    return error;
}

int message_receive(mqd_t mq, message_t *record)
{
    if (!record)
        return wca_log(LOG_ERR, EINVAL, __func__, "src/message", __LINE__, "no record to read into");
    // Counts failed waits over the whole call and is not reset by a dropped message; the fifth
    // ends the call. Interrupted waits are not counted.
    int failures = 0;
    for (;;) {
        int ready = message_wait_readable(mq, -1);
        if (ready < 0) {
            int error = errno;
            if (error == 0 || error == EINTR)
                continue;
            failures++;
            int left = static_cast<int>(MESSAGE_SEND_ATTEMPTS) - failures;
            wca_log(LOG_ERR, error, __func__, "src/message", __LINE__,
                    "select for fd %d failed %d %s left", mq, left, retry_word(left));
            if (failures >= static_cast<int>(MESSAGE_SEND_ATTEMPTS))
                return error;
            continue;
        }
        if (ready == 0)
            continue;
        int error = message_get(mq, record);
        // Any other error has already used up the five reads in message_get, so it ends the call.
        if (error != EBADMSG && error != EAGAIN)
            return error;
        // A malformed message was dropped, or another reader took it: wait for the next one.
    }
}

int message_timedreceive(mqd_t mq, message_t *record, int ms)
{
    if (!record)
        return EINVAL;
    // A negative ms becomes 0, a plain check of the queue, because poll would take it as an
    // endless wait.
    int ready = message_wait_readable(mq, ms < 0 ? 0 : ms);
    if (ready < 0) {
        int error = errno ? errno : EIO;
        return wca_log(LOG_ERR, error, __func__, "src/message", __LINE__,
                       "select failed for message_timedreceive");
    }
    if (ready == 0)
        return ETIMEDOUT;
    // A read interrupted by a signal is repeated once; an interrupted wait is returned above
    // without a second try.
    int error = message_read_once(mq, record);
    if (error == EINTR)
        error = message_read_once(mq, record);
    // Both cases mean no usable record, so they are reported as a time-out, possibly before ms has
    // passed. The LED thread, for one, plays its next step on that result.
    if (error == EBADMSG || error == EAGAIN)
        return ETIMEDOUT;
    if (error != 0)
        return error;
    // len may be smaller than the bytes received, so the terminator is written explicitly. A
    // 256-byte queue message keeps len at 240 or less, which leaves room for it in data.
    record->data[record->len] = '\0';
    return 0;
}
