// Requests on a queue pair the caller holds (see set_types.h).
#include "set_types.h"

#include "logging.h"
#include "queue.h"
#include "string_validation.h"

#include <cstdio>
#include <new>
#include <string>

namespace {

// One request and its reply. value null: a read ("%s,%s.%s"); else a write ("%s,%s.%s=%s").
int exchange(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
             const char *key, const char *value, char *buffer)
{
    // A null value is not refused here because it selects the read form. Setters that take a text
    // must therefore turn null away themselves, or a write would go out as a read.
    if (!reply_name || !group || !key || !buffer)
        return SET_TYPES_FAILED;
    int error = 0;
    if (!value) {
        error = message_send(request_mq, "%s,%s.%s", reply_name, group, key);
    } else {
        // A line end would write lines of its own into a key file or the call-control line.
        if (string_validation_has_control(value)) {
            // The log names the setting but leaves out the value itself.
            velkor_log(3, 22, __func__, "set_types", __LINE__,
                       "value for %s.%s holds a control character, not sent", group, key);
            return SET_TYPES_FAILED;
        }
        error = message_send(request_mq, "%s,%s.%s=%s", reply_name, group, key, value);
    }
    if (error)
        return error;
    char reply[QUEUE_VALUE_SIZE];
    // The reply is taken off the queue before its kind is looked at. Left there, it would be read
    // as the answer to the next request. The buffer is also handed over before the reply is
    // checked, so callers must look at the result before using its text.
    if ((error = message_recv(reply_mq, buffer, reply)))
        return error;
    if (queue_request_kind_of(group) == QUEUE_THREAD_COMMAND)
        return 0;
    return queue_check_reply(group, key, reply);
}

// The format must consume exactly one int, because it goes to snprintf unchecked; the callers here
// pass "%d" or "%x".
int exchange_number(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                    const char *key, const char *format, int value, char *buffer)
{
    // The longest text is "-2147483648", 11 characters and a NUL, so 16 bytes hold any 32-bit int
    // in either format.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return exchange(request_mq, reply_mq, reply_name, group, key, text, buffer);
}

} // namespace

int get_value(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
              const char *key, char *buffer)
{
    return exchange(request_mq, reply_mq, reply_name, group, key, nullptr, buffer);
}

int set_string(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
               const char *key, const char *value, char *buffer)
{
    // Without this test exchange would take the null for a read and could return 0 with nothing
    // written.
    if (!value)
        return SET_TYPES_FAILED;
    return exchange(request_mq, reply_mq, reply_name, group, key, value, buffer);
}

int set_int(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
            const char *key, int value, char *buffer)
{
    return exchange_number(request_mq, reply_mq, reply_name, group, key, "%d", value, buffer);
}

int set_hex(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
            const char *key, int value, char *buffer)
{
    // The value is printed as its unsigned bit pattern: 5060 goes out as "13c4", and -1 as
    // "ffffffff".
    return exchange_number(request_mq, reply_mq, reply_name, group, key, "%x", value, buffer);
}

int set_relay_mode(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                   const char *key, int mode, char *buffer)
{
    return exchange_number(request_mq, reply_mq, reply_name, group, key, "%d", mode, buffer);
}

int set_boolean(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                const char *key, int value, char *buffer)
{
    return exchange(request_mq, reply_mq, reply_name, group, key, value == 1 ? "true" : "false",
                    buffer);
}

int set_toggle(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
               const char *key, int value, char *buffer)
{
    return exchange(request_mq, reply_mq, reply_name, group, key,
                    value == 1 ? "Enabled" : "Disabled", buffer);
}

int set_stringList(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                   const char *key, int count, char *const *items, char *buffer)
{
    // A null array is accepted only with a count of 0. The joined text is then empty but not null,
    // so exchange still sends a write.
    if (count < 0 || (count > 0 && !items))
        return SET_TYPES_FAILED;
    std::string joined;
    try {
        for (int i = 0; i < count; i++) {
            // The comma is added before the item is tested for null, so a null item keeps its
            // place: "a", null, "b" becomes "a,,b".
            if (i > 0)
                joined += ',';
            if (items[i])
                joined += items[i];
        }
    } catch (const std::bad_alloc &) {
        // Nothing has been sent at this point, so running out of memory leaves the queue pair
        // without an outstanding request.
        return SET_TYPES_FAILED;
    }
    return exchange(request_mq, reply_mq, reply_name, group, key, joined.c_str(), buffer);
}

int set_value(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
              const char *key, const char *value)
{
    if (!value)
        return SET_TYPES_FAILED;
    // exchange refuses a null buffer, so a local one takes the text that is thrown away; failures
    // still reach the caller through the result.
    char dropped[QUEUE_VALUE_SIZE];
    return exchange(request_mq, reply_mq, reply_name, group, key, value, dropped);
}

int set_network_mode(mqd_t request_mq, mqd_t reply_mq, const char *reply_name,
                     const char *group, const char *key, int mode, char *buffer)
{
    // Any non-zero mode counts as on, unlike set_boolean and set_toggle, which accept just 1: a 2
    // gives "1" here but "false" there.
    return exchange(request_mq, reply_mq, reply_name, group, key, mode != 0 ? "1" : "0", buffer);
}

int set_dhcp_fallback(mqd_t request_mq, mqd_t reply_mq, const char *reply_name,
                      const char *group, const char *key, int fallback, char *buffer)
{
    // The off value is "2", not "0", so this setting cannot go through set_network_mode.
    return exchange(request_mq, reply_mq, reply_name, group, key, fallback == 1 ? "1" : "2",
                    buffer);
}
