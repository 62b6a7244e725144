// Converters from the value text of a wca reply to the typed fields of SOAP answers. Fields
// that are new are allocated in the SOAP context of the request being served (freed with it)
// and their address stored at the location; the others are written into the caller's storage.
// A missing context, value or location, or a failed allocation, gives 99; a reply that is no
// valid value for its field is read as far as it goes (0, false, the text unchanged).
//
// The field types of the answers (booleans, enumerations, string lists, ONVIF date and time)
// are generated from the service definitions, so the converters for them are templates over
// the generated type; the text rules below them are plain functions.
#pragma once

#include <stdsoap2.h>

#include <cstddef>
#include <ctime>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

constexpr int GET_TYPES_FAILED = 99;

// Text rules.
int get_types_boolean_of(const char *text);       // 1: begins with "1" or is "true" in any case
int get_types_int_of(const char *text);           // signed, automatic base ("010" is 8)
int get_types_toggle_of(const char *text);        // 1 (Enabled): "enabled" in any case
int get_types_relay_mode_of(const char *text);    // decimal number
int get_types_hex_of(const char *text);           // hexadecimal digits ("fff" is 4095)
int get_types_network_mode_of(const char *text);  // 0 (Static): begins with "0"; else 1 (DHCP)
int get_types_dhcp_fallback_of(const char *text); // 2 (LastKnownGood): begins with "2"; else 1
float get_types_float_of(const char *text);       // decimal floating-point number
std::vector<std::string> get_types_list_of(const char *text); // non-empty pieces between ","
std::string get_types_timezone_of(const struct tm *time);     // zone name, or "UTC0UTC"

// Argument check of get_date_time, get_timezone, get_ntp and get_float: logs "soap pointer
// is NULL", "value is NULL" and "location is NULL" (22) for each one missing; 99 or 0.
int check_params(const struct soap *soap, const void *value, const void *location);

// Logs a failed allocation ("failed to allocate <what>", code 12) and gives 99.
int get_types_allocation_failed(const char *function, const char *what);
// Logs "value is NULL" or "location is NULL" (code 22) and gives 99.
int get_types_missing(const char *function, const void *value, const void *location);

template <class T>
T *get_types_new(struct soap *soap)
{
    return static_cast<T *>(soap_malloc(soap, sizeof(T)));
}

// An enumeration field (booleans, toggles, relay modes, network modes, DHCP fallbacks).
template <class E>
int get_types_enum(struct soap *soap, int number, E **location)
{
    E *field = get_types_new<E>(soap);
    if (!field)
        return GET_TYPES_FAILED;
    *field = static_cast<E>(number);
    *location = field;
    return 0;
}

template <class B>
int get_boolean(struct soap *soap, const char *value, B **location)
{
    if (!value || !location)
        return get_types_missing(__func__, value, location);
    if (!soap)
        return GET_TYPES_FAILED;
    if (get_types_enum(soap, get_types_boolean_of(value), location))
        return get_types_allocation_failed(__func__, "memory");
    return 0;
}

inline int get_boolean_value(struct soap *soap, const char *value, int *location)
{
    if (!value || !location)
        return get_types_missing(__func__, value, location);
    if (!soap)
        return GET_TYPES_FAILED;
    *location = get_types_boolean_of(value);
    return 0;
}

inline int get_int(struct soap *soap, const char *value, int **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    int *field = get_types_new<int>(soap);
    if (!field)
        return GET_TYPES_FAILED;
    *field = get_types_int_of(value);
    *location = field;
    return 0;
}

// A hexadecimal setting of the call-control service (no "0x"; get_int would read "fff" as 0).
inline int get_hex(struct soap *soap, const char *value, int **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    return get_types_enum(soap, get_types_hex_of(value), location);
}

// A switch of the call-control service: true exactly when the value begins with "1".
template <class B>
int get_flag(struct soap *soap, const char *value, B **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    return get_types_enum(soap, value[0] == '1' ? 1 : 0, location);
}

inline int get_string(struct soap *soap, const char *value, char **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    char *field = soap_strdup(soap, value);
    if (!field)
        return GET_TYPES_FAILED;
    *location = field;
    return 0;
}

// L is the generated string list: a count __sizeValue and that many texts Value.
template <class L>
int get_stringList(struct soap *soap, const char *value, L **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    std::vector<std::string> items;
    try {
        items = get_types_list_of(value);
    } catch (const std::bad_alloc &) {
        return GET_TYPES_FAILED;
    }
    L *list = get_types_new<L>(soap);
    if (!list)
        return GET_TYPES_FAILED;
    list->__sizeValue = static_cast<int>(items.size());
    list->Value = nullptr;
    if (!items.empty()) {
        list->Value = static_cast<char **>(soap_malloc(soap, items.size() * sizeof(char *)));
        if (!list->Value)
            return GET_TYPES_FAILED;
        for (size_t i = 0; i < items.size(); i++)
            if (!(list->Value[i] = soap_strdup(soap, items[i].c_str())))
                return GET_TYPES_FAILED;
    }
    *location = list;
    return 0;
}

template <class E>
int get_toggle(struct soap *soap, const char *value, E **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    return get_types_enum(soap, get_types_toggle_of(value), location);
}

template <class E>
int get_relay_mode(struct soap *soap, const char *value, E **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    return get_types_enum(soap, get_types_relay_mode_of(value), location);
}

template <class E>
int get_network_mode(struct soap *soap, const char *value, E **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    return get_types_enum(soap, get_types_network_mode_of(value), location);
}

template <class E>
int get_dhcp_fallback(struct soap *soap, const char *value, E **location)
{
    if (!soap || !value || !location)
        return GET_TYPES_FAILED;
    return get_types_enum(soap, get_types_dhcp_fallback_of(value), location);
}

inline int get_ntp(struct soap *soap, const char *value, int *location)
{
    if (check_params(soap, value, location))
        return GET_TYPES_FAILED;
    *location = value[0] != '\0';
    return 0;
}

inline int get_float(struct soap *soap, const char *value, float **location)
{
    if (check_params(soap, value, location))
        return GET_TYPES_FAILED;
    float *field = get_types_new<float>(soap);
    if (!field)
        return GET_TYPES_FAILED;
    *field = get_types_float_of(value);
    *location = field;
    return 0;
}

// DT is the generated ONVIF date and time: pointers Date (Year, Month, Day) and Time (Hour,
// Minute, Second).
template <class DT>
int get_date_time(struct soap *soap, const struct tm *value, DT **location)
{
    if (check_params(soap, value, location))
        return GET_TYPES_FAILED;
    using date_t = std::remove_pointer_t<decltype(DT::Date)>;
    using time_t_ = std::remove_pointer_t<decltype(DT::Time)>;
    DT *field = get_types_new<DT>(soap);
    if (!field)
        return get_types_allocation_failed(__func__, "DateTime");
    date_t *date = get_types_new<date_t>(soap);
    if (!date)
        return get_types_allocation_failed(__func__, "Date");
    time_t_ *time = get_types_new<time_t_>(soap);
    if (!time)
        return get_types_allocation_failed(__func__, "Time");
    date->Year = value->tm_year + 1900;
    date->Month = value->tm_mon + 1;
    date->Day = value->tm_mday;
    time->Hour = value->tm_hour;
    time->Minute = value->tm_min;
    time->Second = value->tm_sec;
    field->Date = date;
    field->Time = time;
    *location = field;
    return 0;
}

// Z is the generated ONVIF time zone: one text TZ in the POSIX form.
template <class Z>
int get_timezone(struct soap *soap, const struct tm *value, Z **location)
{
    if (check_params(soap, value, location))
        return GET_TYPES_FAILED;
    Z *field = get_types_new<Z>(soap);
    if (!field)
        return get_types_allocation_failed(__func__, "memory");
    field->TZ = soap_strdup(soap, get_types_timezone_of(value).c_str());
    if (!field->TZ)
        return get_types_allocation_failed(__func__, "memory");
    *location = field;
    return 0;
}
