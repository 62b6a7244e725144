// Text rules of the converters (see get_types.h).
#include "get_types.h"

#include "logging.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Only the first character is compared with '1', so "10" gives 1 while " 1" and an empty text give
// 0.
int get_types_boolean_of(const char *text)
{
    return text[0] == '1' || strcasecmp(text, "true") == 0 ? 1 : 0;
}

int get_types_int_of(const char *text)
{
    // Base 0 also takes a 0x prefix: "0x1F" gives 31, while "08" stops at the 8 and gives 0.
    return static_cast<int>(std::strtol(text, nullptr, 0));
}

int get_types_toggle_of(const char *text)
{
    return strcasecmp(text, "enabled") == 0 ? 1 : 0;
}

int get_types_relay_mode_of(const char *text)
{
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

int get_types_hex_of(const char *text)
{
    return static_cast<int>(std::strtol(text, nullptr, 16));
}

int get_types_network_mode_of(const char *text)
{
    // An empty text gives 1, since only a leading '0' selects 0.
    return text[0] == '0' ? 0 : 1;
}

int get_types_dhcp_fallback_of(const char *text)
{
    return text[0] == '2' ? 2 : 1;
}

float get_types_float_of(const char *text)
{
    return std::strtof(text, nullptr);
}

// For "a,,b" start goes 0, 2, 3, 5 and the result is "a" and "b"; an empty text gives an empty
// list. Spaces are kept.
std::vector<std::string> get_types_list_of(const char *text)
{
    std::vector<std::string> items;
    std::string rest = text;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t comma = rest.find(',', start);
        // Ending the last piece at the size moves start past it; npos + 1 would wrap to 0 and loop
        // forever.
        if (comma == std::string::npos)
            comma = rest.size();
        if (comma > start)
            items.push_back(rest.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

std::string get_types_timezone_of(const struct tm *time)
{
    // Testing the pointer first matters, as a std::string cannot be built from null.
    return time->tm_zone && time->tm_zone[0] ? time->tm_zone : "UTC0UTC";
}

int check_params(const struct soap *soap, const void *value, const void *location)
{
    // velkor_log returns its code, so one missing argument leaves 22 here, which becomes 99 at the
    // end.
    int result = 0;
    if (!soap)
        result = velkor_log(3, 22, __func__, "get_types", __LINE__, "soap pointer is NULL");
    if (!value)
        result = velkor_log(3, 22, __func__, "get_types", __LINE__, "value is NULL");
    if (!location)
        result = velkor_log(3, 22, __func__, "get_types", __LINE__, "location is NULL");
    return result ? GET_TYPES_FAILED : 0;
}

int get_types_allocation_failed(const char *function, const char *what)
{
    // The function name is the caller's, but the line number logged is this one.
    velkor_log(3, 12, function, "get_types", __LINE__, "failed to allocate %s", what);
    return GET_TYPES_FAILED;
}

int get_types_missing(const char *function, const void *value, const void *location)
{
    if (!value)
        velkor_log(3, 22, function, "get_types", __LINE__, "value is NULL");
    if (!location)
        velkor_log(3, 22, function, "get_types", __LINE__, "location is NULL");
    return GET_TYPES_FAILED;
}
