// One-shot calls by setting name: each opens its own queue pair, sends one request to wca's
// bridge, reads one reply and closes the pair, whatever the outcome. Results are the codes of
// queue.h.
#pragma once

#include <cstdint>

// Reads group.key (also a thread command in get form, e.g. phone_thread.update_settings) with
// the plain reader; the value into value (1024 bytes). The reply must answer the request
// (queue_check_reply).
int configuration_get_value(const char *group, const char *key, char *value);

// Reads group.key with the keyed reader (the key as the needle).
int configuration_get_value_s(const char *group, const char *key, char *value);

// Reads group.key as a boolean: "0", "1", then "false"/"true"/"disabled"/"enabled" at the
// start in any case; anything else gives 10. The output is set only on success.
int configuration_get_boolean_s(const char *group, const char *key, uint8_t *out);

// Reads group.key as a decimal number. The output is set only on success.
int configuration_get_integer_s(const char *group, const char *key, int *out);

// Writes group.key=value (also a thread command with a value). A value holding a control
// character is refused with 7 before anything is opened. A setting counts as written only
// when the reply carries it; a thread command on any reply but "timeout" (5).
int configuration_set_value(const char *group, const char *key, const char *value);
