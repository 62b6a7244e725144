// Requests on a queue pair that the caller holds (see queue.h): one setting read or write per
// call, its reply read with the plain reader and its value left in buffer (1024 bytes). Each
// takes the request queue, the reply queue, the reply queue's name, the group and the key.
// Results: 99 when the name, group, key, value or buffer is missing, or when a value holds a
// control character (refused before sending); else the code of message_send (nothing is read
// when it fails) or of message_recv; then, for settings and arcnet commands, the reply must
// answer the request (queue_check_reply: 5 for "timeout", 6 for anything else). Replies to
// thread commands are handed to the caller as they are, whatever they say.
#pragma once

#include <mqueue.h>

constexpr int SET_TYPES_FAILED = 99;

int get_value(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
              const char *key, char *buffer);
int set_string(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
               const char *key, const char *value, char *buffer);
// "%d"
int set_int(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
            const char *key, int value, char *buffer);
// "%x": lower-case digits, no "0x"
int set_hex(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
            const char *key, int value, char *buffer);
// The relay mode's number 0 to 7.
int set_relay_mode(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                   const char *key, int mode, char *buffer);
// "true" when value is 1, else "false".
int set_boolean(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                const char *key, int value, char *buffer);
// "Enabled" when value is 1, else "Disabled".
int set_toggle(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
               const char *key, int value, char *buffer);
// The items joined by "," in order (no items: the empty text; a null item counts as empty).
int set_stringList(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                   const char *key, int count, char *const *items, char *buffer);
// The same for the generated string list type (a count __sizeValue and the texts Value).
template <class L>
int set_stringList(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
                   const char *key, const L *list, char *buffer)
{
    if (!list)
        return SET_TYPES_FAILED;
    return set_stringList(request_mq, reply_mq, reply_name, group, key, list->__sizeValue,
                          list->Value, buffer);
}
// A text whose reply is received and dropped.
int set_value(mqd_t request_mq, mqd_t reply_mq, const char *reply_name, const char *group,
              const char *key, const char *value);
// "1" when mode is not 0, else "0".
int set_network_mode(mqd_t request_mq, mqd_t reply_mq, const char *reply_name,
                     const char *group, const char *key, int mode, char *buffer);
// "1" when fallback is 1, else "2".
int set_dhcp_fallback(mqd_t request_mq, mqd_t reply_mq, const char *reply_name,
                      const char *group, const char *key, int fallback, char *buffer);
