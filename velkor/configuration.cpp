// One-shot calls by setting name (see configuration.h).
#include "configuration.h"

#include "logging.h"
#include "queue.h"
#include "string_validation.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// A queue pair that is closed, and its reply queue removed, when the call ends.
struct queue_pair {
    // The destructor also runs after a failed open, so the descriptors start at -1, the value
    // mq_open returns on failure, and the name starts empty.
    mqd_t reply = -1;
    mqd_t request = -1;
    char name[QUEUE_NAME_SIZE] = {};
    int open() { return get_queues(&reply, name, &request); }
    ~queue_pair() { close_queues(reply, name, request); }
};

// Group is tested before key, so when both are null only the group is logged.
int check_group_key(const char *group, const char *key)
{
    if (!group)
        return velkor_log(3, QUEUE_MISSING_ARGUMENT, __func__, "configuration", __LINE__,
                          "group is NULL");
    if (!key)
        return velkor_log(3, QUEUE_MISSING_ARGUMENT, __func__, "configuration", __LINE__,
                          "key is NULL");
    return 0;
}

// The output argument of the typed reads: logged with 22, answered with 7.
int check_output(const void *out, const char *what)
{
    if (out)
        return 0;
    velkor_log(3, 22, __func__, "configuration", __LINE__, "%s is NULL", what);
    return QUEUE_MISSING_ARGUMENT;
}

} // namespace

// The pair is opened before the arguments are checked, so an open error takes precedence over a
// null argument. Every return after that still closes the pair through its destructor.
int configuration_get_value(const char *group, const char *key, char *value)
{
    queue_pair pair;
    int error = pair.open();
    if (error)
        return error;
    if ((error = check_group_key(group, key)))
        return error;
    if (!value)
        return velkor_log(3, QUEUE_MISSING_ARGUMENT, __func__, "configuration", __LINE__,
                          "value is NULL");
    // The request starts with the name of this call's reply queue, then a comma and the setting,
    // as in "<name>,advanced_phone.vox_delay".
    if ((error = message_send(pair.request, "%s,%s.%s", pair.name, group, key)))
        return error;
    char reply[QUEUE_VALUE_SIZE];
    // The value goes straight into the caller's buffer before the reply is checked below, so it
    // counts only when the result is 0.
    if ((error = message_recv(pair.reply, value, reply)))
        return error;
    return queue_check_reply(group, key, reply);
}

// Each step runs only while error is still 0, so the first failure is kept and logged once more at
// the end. The pair lives in the inner block and is closed before that log line.
int configuration_get_value_s(const char *group, const char *key, char *value)
{
    int error = check_group_key(group, key);
    if (!error)
        error = check_output(value, "value buffer");
    if (!error) {
        queue_pair pair;
        error = pair.open();
        if (!error)
            error = message_send(pair.request, "%s,%s.%s", pair.name, group, key);
        if (!error)
            error = message_recv_s(pair.reply, key, value);
    }
    if (error)
        velkor_log(3, error, __func__, "configuration", __LINE__,
                   "error thrown in configuration get value");
    return error;
}

int configuration_get_boolean_s(const char *group, const char *key, uint8_t *out)
{
    int error = check_group_key(group, key);
    if (!error)
        error = check_output(out, "bool_buffer");
    if (error)
        return error;
    char value[QUEUE_VALUE_SIZE];
    if ((error = configuration_get_value_s(group, key, value)))
        return error;
    struct {
        const char *prefix;
        uint8_t value;
    } const words[] = {{"false", 0}, {"true", 1}, {"disabled", 0}, {"enabled", 1}};
    // The first character alone decides here, before the words are tried.
    if (value[0] == '0' || value[0] == '1') {
        *out = value[0] == '1';
        return 0;
    }
    // Compares only as many characters as the word has, so "Enabled" and "ENABLED,5" both give 1.
    // An empty value matches no word and ends in the error below.
    for (const auto &w : words)
        if (strncasecmp(value, w.prefix, std::strlen(w.prefix)) == 0) {
            *out = w.value;
            return 0;
        }
    return velkor_log(3, QUEUE_NO_BOOLEAN, __func__, "configuration", __LINE__,
                      "Did not find boolean in response: %s", value);
}

int configuration_get_integer_s(const char *group, const char *key, int *out)
{
    int error = check_group_key(group, key);
    if (!error)
        error = check_output(out, "int_buffer");
    if (error)
        return error;
    char value[QUEUE_VALUE_SIZE];
    // A failed read is logged here again with the key, on top of the line from
    // configuration_get_value_s, and its code is passed on.
    if ((error = configuration_get_value_s(group, key, value)))
        return velkor_log(3, error, __func__, "configuration", __LINE__,
                          "Failure while retreiving value from configuration: %s", key);
    *out = static_cast<int>(std::strtol(value, nullptr, 10));
    return 0;
}

int configuration_set_value(const char *group, const char *key, const char *value)
{
    int error = check_group_key(group, key);
    if (error)
        return error;
    // The comma expression logs 22 but returns QUEUE_MISSING_ARGUMENT, the same split as in
    // check_output.
    if (!value)
        return velkor_log(3, 22, __func__, "configuration", __LINE__, "value is NULL"),
               QUEUE_MISSING_ARGUMENT;
    if (string_validation_has_control(value))
        return velkor_log(3, QUEUE_MISSING_ARGUMENT, __func__, "configuration", __LINE__,
                          "value for %s.%s holds a control character, not sent", group, key);
    queue_pair pair;
    if ((error = pair.open()))
        return error;
    // Same form as a read with "=value" added: vox_delay set to 5 is sent as
    // "<name>,advanced_phone.vox_delay=5".
    if ((error = message_send(pair.request, "%s,%s.%s=%s", pair.name, group, key, value)))
        return error;
    // message_recv fills two buffers; the value part is not needed here, since the check works on
    // the reply text.
    char dropped[QUEUE_VALUE_SIZE];
    char reply[QUEUE_VALUE_SIZE];
    if ((error = message_recv(pair.reply, dropped, reply)))
        return error;
    return queue_check_reply(group, key, reply);
}
