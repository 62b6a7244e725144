// Parsers of setting values (SMTP security and authentication words, notification flags,
// plain strings, booleans, integers).
#include "config_utils.h"

#include "logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Parsers return this result when they refuse input, so their failure code is whatever wca_log
// hands back for EINVAL; `function` and `line` name the refusing parser, not this helper.
int invalid(const char *function, int line, const char *text)
{
    return wca_log(LOG_ERR, EINVAL, function, "src/config_utils", line, "%s", text);
}

} // namespace

// Matches whole words, case included; on a refusal `*result` keeps its earlier value.
int config_utils_parse_configuration_smtp_connection_security(const char *value, int *result)
{
    if (!value || !result)
        return invalid(__func__, __LINE__, "Invalid parameters");
    if (std::strcmp(value, "tls") == 0)
        *result = 1;
    else if (std::strcmp(value, "starttls") == 0)
        *result = 0;
    else
        return invalid(__func__, __LINE__, "Invalid connection security");
    return 0;
}

int config_utils_parse_configuration_smtp_authentication_method(const char *value, int *result)
{
    // The position in this list is the stored number, so reordering changes results: "plain" gives
    // 2. The numbers agree with those of config_utils_parse_configuration_smtp_authentication,
    // which spells its words differently.
    static const char *const words[] = {"hmac-md5", "none", "plain", "login"};
    if (!value || !result)
        return invalid(__func__, __LINE__, "Invalid parameters");
    for (int i = 0; i < 4; i++) {
        if (std::strcmp(value, words[i]) == 0) {
            *result = i;
            return 0;
        }
    }
    return invalid(__func__, __LINE__, "Invalid authentication method");
}

int config_utils_parse_configuration_string(const char *value, char *field, size_t size)
{
    // A zero size must be refused here, because `size - 1` below would wrap to a huge length.
    if (!value || !field || size == 0)
        return invalid(__func__, __LINE__, "Invalid parameters");
    // Longer text is cut without an error, leaving room for the NUL: with size 4, "abcdef" is
    // stored as "abc" and 0 is returned.
    size_t n = strnlen(value, size - 1);
    std::memcpy(field, value, n);
    field[n] = '\0';
    return 0;
}

int config_utils_parse_configuration_notification_flags_string(const char *value, uint16_t *flags)
{
    if (!value || !flags)
        return invalid(__func__, __LINE__, "Invalid parameters");
    // Text without leading digits gives 0. The mask keeps the low ten bits, so "1025" becomes 1.
    long number = std::strtol(value, nullptr, 10);
    *flags = static_cast<uint16_t>(static_cast<unsigned long>(number) & 0x3ffu);
    return 0;
}

// Accepts the byte 1 that config_convert_value produces for true, as well as text. Only the first
// character is tested for '1', so "10" is true too; other text, such as "TRUE", gives 0 without an
// error.
int config_utils_parse_configuration_bool(const char *value, uint8_t *result)
{
    if (!value || !result)
        return invalid(__func__, __LINE__, "Invalid parameters");
    *result = (value[0] == 1 || value[0] == '1' || std::strcmp(value, "true") == 0) ? 1 : 0;
    return 0;
}

// Stops at the first non-digit after the number: "25x" gives 25, and text without a number gives 0
// with no error.
int config_utils_parse_configuration_int(const char *value, int *result)
{
    if (!value || !result)
        return invalid(__func__, __LINE__, "Invalid parameters");
    *result = std::atoi(value);
    return 0;
}

// Unlike the word parsers above, an unknown word still sets `*result`, to 1, before the error is
// returned.
int config_utils_parse_configuration_smtp_authentication(const char *value, int *result)
{
    if (!value || !result)
        return invalid(__func__, __LINE__, "Invalid parameters");
    if (std::strcmp(value, "plain") == 0)
        *result = 2;
    else if (std::strcmp(value, "login") == 0)
        *result = 3;
    else if (std::strcmp(value, "crammd5") == 0)
        *result = 0;
    else {
        *result = 1;
        return invalid(__func__, __LINE__, "Invalid authentication");
    }
    return 0;
}
