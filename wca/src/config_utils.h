// Parsers of setting values into the types the notification manager keeps. Each returns 0
// or 22 and logs its failure at level 3 (file "src/config_utils"); the output is written only
// as each function says.
#pragma once

#include <cstddef>
#include <cstdint>

// "tls" -> 1, "starttls" -> 0; else 22 "Invalid connection security".
int config_utils_parse_configuration_smtp_connection_security(const char *value, int *result);

// "hmac-md5" -> 0, "none" -> 1, "plain" -> 2, "login" -> 3 (case-sensitive); else 22
// "Invalid authentication method".
int config_utils_parse_configuration_smtp_authentication_method(const char *value, int *result);

// Copies value into field (size bytes), cut to size - 1 characters; always NUL-terminated.
int config_utils_parse_configuration_string(const char *value, char *field, size_t size);

// Decimal number: bit k into flag k (bit k of *flags), k = 0..9; higher bits ignored.
int config_utils_parse_configuration_notification_flags_string(const char *value, uint16_t *flags);

// First byte 1, first byte '1', or "true" -> 1; anything else 0.
int config_utils_parse_configuration_bool(const char *value, uint8_t *result);

// Decimal number -> its value (atoi).
int config_utils_parse_configuration_int(const char *value, int *result);

// "plain" -> 2, "login" -> 3, "crammd5" -> 0; else 1 is written and 22 "Invalid authentication".
int config_utils_parse_configuration_smtp_authentication(const char *value, int *result);
