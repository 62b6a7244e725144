// Key exchange with the call-control service for the configuration thread (see
// okv_interface.h): MSG_ARCNET through the router to the call-control link, and a bounded,
// matched wait for the answer line on the caller's own queue.
#include "okv_interface.h"

#include "arcnet.h"
#include "logging.h"
#include "wca_commands.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

const char *const OKV_FILE = "src/okv_interface";

// Keeps a record of another thread for the caller; a full store drops it with a log line.
void okv_hold(okv_held_t *held, const message_t &record)
{
    if (held && held->count < OKV_HELD_MAX) {
        held->record[held->count++] = record;
        return;
    }
    wca_log(LOG_ERR, ENOBUFS, __func__, OKV_FILE, __LINE__,
            "dropping id %u from %u during the key exchange: no room to keep it", record.id,
            record.src);
}

int okv_check_text(const char *key, const char *value, std::string &text)
{
    if (!key || !*key)
        return wca_log(LOG_ERR, EINVAL, __func__, OKV_FILE, __LINE__, "Invalid key");
    // The key ends at "=" and the answer's key at "["; neither may hide inside the key.
    if (!arcnet_command_is_clean(key, std::strlen(key), false) || std::strpbrk(key, "=["))
        return wca_log(LOG_ERR, EINVAL, __func__, OKV_FILE, __LINE__, "Invalid key %s", key);
    // The value is never logged: the key names settings such as the SIP password.
    if (value && !arcnet_command_is_clean(value, std::strlen(value), false))
        return wca_log(LOG_ERR, EINVAL, __func__, OKV_FILE, __LINE__,
                       "Invalid value for key %s: control character", key);
    text = key;
    if (value) {
        text += '=';
        text += value;
    }
    if (text.size() > OKV_TEXT_MAX)
        return wca_log(LOG_ERR, E2BIG, __func__, OKV_FILE, __LINE__,
                       "Key text for %s too long: %zu characters", key, text.size());
    return 0;
}

// The link's own answer (MSG_REPLY) instead of the service's: 107 while it is down or offline,
// 110 when the service did not reply, else 14.
int okv_refused(const char *key, const char *text)
{
    int error = EFAULT;
    if (std::strcmp(text, "NE[arcnet disconnected]") == 0 || std::strcmp(text, "NA[offline]") == 0)
        error = ENOTCONN;
    else if (std::strcmp(text, "NE[no reply]") == 0)
        error = ETIMEDOUT;
    return wca_log(LOG_ERR, error, __func__, OKV_FILE, __LINE__, "arcnet refused key %s: %s", key,
                   text);
}

} // namespace

int okv_interface_transmit(mqd_t router, uint32_t sender, const char *text)
{
    int error = message_send(router, 13, sender, QUEUE_ARCNET, MSG_ARCNET, "%s", text);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, OKV_FILE, __LINE__, "Failed to send message to queue");
    return error;
}

int okv_interface_receive_next_arcnet_message(mqd_t own, message_t *record, int ms)
{
    int error = message_timedreceive(own, record, ms);
    if (error != 0 && error != ETIMEDOUT)
        wca_log(LOG_ERR, error, __func__, OKV_FILE, __LINE__, "Failed to receive message from queue");
    return error;
}

int okv_interface_parse_reply(const char *line, const char *key, char *value, size_t size)
{
    if (!line || !value || size == 0)
        return EINVAL;
    value[0] = '\0';
    if (std::strncmp(line, "ER", 2) == 0)
        return wca_log(LOG_ERR, EFAULT, __func__, OKV_FILE, __LINE__,
                       "Error reply from arcnet: %s", line);
    const char *open = std::strchr(line, '[');
    if (key && (!open || std::strlen(key) != static_cast<size_t>(open - line) ||
                std::strncmp(line, key, open - line) != 0))
        return EBADMSG;
    if (!open || open == line || open[1] == '\0')
        return wca_log(LOG_ERR, EINVAL, __func__, OKV_FILE, __LINE__, "Invalid message data received");
    const char *begin = open + 1;
    const char *close = std::strchr(begin, ']');
    size_t n = close ? static_cast<size_t>(close - begin) : std::strlen(begin);
    if (n >= size)
        return wca_log(LOG_ERR, E2BIG, __func__, OKV_FILE, __LINE__,
                       "Message data size is too large for buffer");
    std::memcpy(value, begin, n);
    value[n] = '\0';
    return 0;
}

int okv_interface_transfer(mqd_t router, mqd_t own, uint32_t sender, const char *key,
                           const char *value, char *result, size_t size, okv_held_t *held)
{
    if (!result || size == 0)
        return wca_log(LOG_ERR, EINVAL, __func__, OKV_FILE, __LINE__, "Invalid result buffer");
    result[0] = '\0';
    std::string text;
    int error = okv_check_text(key, value, text);
    if (error == 0) {
        error = okv_interface_transmit(router, sender, text.c_str());
        if (error != 0)
            wca_log(LOG_ERR, error, __func__, OKV_FILE, __LINE__, "Failed to transmit key to queue");
    }
    if (error != 0)
        return error;

    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(OKV_WAIT_MS);
    uint32_t tries = OKV_STALE_TRIES;
    char reply[OKV_REPLY_SIZE];
    error = ETIMEDOUT;
    while (tries > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            error = ETIMEDOUT;
            break;
        }
        message_t record;
        error = okv_interface_receive_next_arcnet_message(own, &record, static_cast<int>(left.count()));
        if (error == ETIMEDOUT)
            break;
        if (error == EINTR)
            continue;
        if (error != 0)
            break;
        if (record.src != QUEUE_ARCNET || record.dst != sender ||
            (record.id != MSG_ARCNET && record.id != MSG_REPLY)) {
            okv_hold(held, record);
            continue;
        }
        if (held && held->late > 0) {
            // An answer for this very key settles the count: the ones before it were lost.
            if (record.id == MSG_ARCNET && std::strncmp(record.data, "ER", 2) != 0) {
                int parsed = okv_interface_parse_reply(record.data, key, reply, sizeof reply);
                if (parsed != EBADMSG) {
                    held->late = 0;
                    error = parsed;
                    break;
                }
            }
            held->late--;
            continue;
        }
        if (record.id == MSG_REPLY)
            return okv_refused(key, record.data);
        error = okv_interface_parse_reply(record.data, key, reply, sizeof reply);
        if (error != EBADMSG)
            break;  // the answer to this exchange, good or bad
        wca_log(LOG_ERR, error, __func__, OKV_FILE, __LINE__,
                "Failed to receive response from queue... retrying %u more times", tries);
        tries--;
    }
    if (error == ETIMEDOUT) {
        wca_log(LOG_ERR, error, __func__, OKV_FILE, __LINE__, "No answer from arcnet for key %s", key);
        if (held && held->late < OKV_HELD_MAX)
            held->late++;  // its answer may still come, before the next exchange's own
    }
    if (error != 0)
        return error;
    size_t n = std::strlen(reply);
    if (n >= size)
        return wca_log(LOG_ERR, E2BIG, __func__, OKV_FILE, __LINE__,
                       "Value of key %s does not fit %zu bytes", key, size);
    std::memcpy(result, reply, n + 1);
    return 0;
}

bool okv_interface_take_held(okv_held_t *held, message_t *record)
{
    if (!held || held->count == 0 || !record)
        return false;
    *record = held->record[0];
    held->count--;
    std::memmove(&held->record[0], &held->record[1], held->count * sizeof(message_t));
    return true;
}
