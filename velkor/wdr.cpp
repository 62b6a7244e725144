// Handler pattern of the device-settings service (see wdr.h).
#include "wdr.h"

#include "get_types.h"
#include "logging.h"
#include "queue.h"
#include "set_types.h"
#include "soap.h"
#include "string_validation.h"

#include <cstring>
#include <iterator>
#include <string>

// Runs a topic's Get or Set by walking its field table and turning each row into requests and
// replies on one message-queue pair. Members of the two elements are reached by byte offset, and a
// null pointer there means the field was left out, so the same loops serve topics of different
// element types. A Get converts each reply into the answer. A Set checks the values it would write
// before it opens the pair, then writes them one by one and converts the echoes. The first failure
// ends the walk, and settings written before it stay written.
#define WDR_SRC "wdr"

namespace {

// Returns a reference to the pointer member itself, so that a converter given its address can
// store a new value in the answer. T must be the type the member really points to; the cast checks
// neither it nor the offset.
template <typename T>
T *&wdr_slot(void *element, size_t offset)
{
    return *reinterpret_cast<T **>(static_cast<char *>(element) + offset);
}

// For reading a request: returns a copy of the member's pointer, null when the client left the
// field out.
template <typename T>
T *wdr_slot(const void *element, size_t offset)
{
    return *reinterpret_cast<T *const *>(static_cast<const char *>(element) + offset);
}

bool wdr_present(const void *element, size_t offset)
{
    // Only the pointer is compared and never followed, so one void form does for rows of every
    // type.
    return wdr_slot<const void>(element, offset) != nullptr;
}

// Converts one reply value into the answer's field. 0 or a converter's code. get: the value
// was read by a Get (its scaling applies, a resolution is a stored height), else it is the echo
// of a Set's write.
int wdr_convert(struct soap *soap, const wdr_field &f, const char *value, void *response, bool get)
{
    switch (f.type) {
    case WDR_TEXT:
        return get_string(soap, value, &wdr_slot<char>(response, f.value));
    case WDR_BOOLEAN:
        return get_boolean(soap, value, &wdr_slot<enum xsd__boolean>(response, f.value));
    case WDR_STRING_LIST:
        return get_stringList(soap, value, &wdr_slot<struct wdr__stringList>(response, f.value));
    case WDR_INTEGER: {
        // The scaling below follows the pointer that get_int stores, so it has to wait for a
        // result of 0.
        int error = get_int(soap, value, &wdr_slot<int>(response, f.value));
        if (!error && get && f.read_scale)
            *wdr_slot<int>(response, f.value) = f.read_scale(*wdr_slot<int>(response, f.value));
        return error;
    }
    case WDR_HEX:
        return get_hex(soap, value, &wdr_slot<int>(response, f.value));
    case WDR_FLAG:
        return get_flag(soap, value, &wdr_slot<enum xsd__boolean>(response, f.value));
    case WDR_TOGGLE:
        return get_toggle(soap, value, &wdr_slot<enum wdr__toggle>(response, f.value));
    case WDR_RELAY_MODE:
        return get_relay_mode(soap, value, &wdr_slot<enum wdr__relayMode>(response, f.value));
    case WDR_RESOLUTION:
        // A Set's value here is the reply to the width, the second of its two writes, so it needs
        // another lookup than a Get's height. A Get that reads "576" and a Set echo of "704" both
        // answer "704x576".
        return get_string(soap, get ? wdr_resolution_for_height(value) : wdr_resolution_for_width_reply(value),
                          &wdr_slot<char>(response, f.value));
    }
    // Reached only by a row whose type has no case above.
    return 99;
}

// Writes one field of a Set request; the echoed value lands in value.
int wdr_write(const wdr_pair &p, const wdr_field &f, const void *request, char *value)
{
    // The number, boolean and enum cases follow the slot's pointer without a check, so the caller
    // must have found the field present, as wdr_set does.
    switch (f.type) {
    case WDR_TEXT:
        return set_string(p.request, p.reply, p.reply_name, f.group, f.key, wdr_slot<const char>(request, f.value), value);
    case WDR_BOOLEAN:
        return set_boolean(p.request, p.reply, p.reply_name, f.group, f.key,
                           *wdr_slot<const enum xsd__boolean>(request, f.value), value);
    case WDR_STRING_LIST:
        return set_stringList(p.request, p.reply, p.reply_name, f.group, f.key,
                              wdr_slot<const struct wdr__stringList>(request, f.value), value);
    case WDR_INTEGER: {
        int number = *wdr_slot<const int>(request, f.value);
        // Scales a local copy, so the request element keeps the number the client sent.
        if (f.write_scale)
            number = f.write_scale(number);
        return set_int(p.request, p.reply, p.reply_name, f.group, f.key, number, value);
    }
    case WDR_HEX: {
        int number = *wdr_slot<const int>(request, f.value);
        if (f.write_scale)
            number = f.write_scale(number);
        return set_hex(p.request, p.reply, p.reply_name, f.group, f.key, number, value);
    }
    case WDR_FLAG:
        return set_string(p.request, p.reply, p.reply_name, f.group, f.key,
                          *wdr_slot<const enum xsd__boolean>(request, f.value) ? "1" : "0", value);
    case WDR_TOGGLE:
        return set_toggle(p.request, p.reply, p.reply_name, f.group, f.key,
                          *wdr_slot<const enum wdr__toggle>(request, f.value), value);
    case WDR_RELAY_MODE:
        return set_relay_mode(p.request, p.reply, p.reply_name, f.group, f.key,
                              *wdr_slot<const enum wdr__relayMode>(request, f.value), value);
    case WDR_RESOLUTION: {
        // The client's text is not passed on: it only picks a table row, and the strings written
        // come from that row.
        const wdr_resolution &r = wdr_resolution_for_request(wdr_slot<const char>(request, f.value));
        int error = set_string(p.request, p.reply, p.reply_name, f.group, f.key, r.height, value);
        // The width goes out only after the height succeeded, and its echo replaces the height's
        // in value, which is what wdr_convert then expects. If the width fails, the new height is
        // already stored.
        return error ? error : set_string(p.request, p.reply, p.reply_name, f.group, f.key2, r.width, value);
    }
    }
    return 99;
}

// True when an integer field that must not be negative is.
bool wdr_negative(const wdr_field &f, const void *request)
{
    // Looks at the number as the client sent it, before any write_scale. An absent field gives
    // null and passes.
    const int *number = f.flags & WDR_NOT_NEGATIVE ? wdr_slot<const int>(request, f.value) : nullptr;
    return number && *number < 0;
}

// The operation's result for a field that failed with code.
int wdr_failure(const wdr_field &f, int code)
{
    // Resolution rows pass their own code through; for other types the detailed code shows up only
    // in the log line.
    return f.type == WDR_RESOLUTION ? code : 1;
}

// True when a text field or list item of the request holds a control character.
bool wdr_has_control(const wdr_field &f, const void *request)
{
    if (f.type == WDR_TEXT) {
        const char *text = wdr_slot<const char>(request, f.value);
        return text && string_validation_has_control(text);
    }
    if (f.type == WDR_STRING_LIST) {
        const struct wdr__stringList *list = wdr_slot<const struct wdr__stringList>(request, f.value);
        // The null list is tested in the loop condition, so an absent list has no control
        // characters; null items are skipped.
        for (int i = 0; list && i < list->__sizeValue; i++)
            if (list->Value[i] && string_validation_has_control(list->Value[i]))
                return true;
    }
    return false;
}

// True when a sound file's name could leave the sound directory or break the quoted name on
// the call-control line.
bool wdr_bad_file_name(const wdr_field &f, const void *request)
{
    // The flag has an effect on WDR_TEXT rows only, since the slot is read as a char pointer
    // below.
    if (!(f.flags & WDR_FILE_NAME) || f.type != WDR_TEXT)
        return false;
    const char *name = wdr_slot<const char>(request, f.value);
    // An absent name is no bad name: the field is simply not written. A name that is present but
    // empty is refused.
    if (!name)
        return false;
    std::string text = name;
    return text.empty() || text == "." || text == ".." || text.find_first_of("/\"") != std::string::npos ||
           string_validation_has_control(name);
}

// The common start of both operations: local-only rule, element, queue pair. 0 or the result.
int wdr_open(struct soap *soap, const wdr_topic &topic, const void *element, wdr_pair &pair)
{
    // Comes before the queues are opened, so a refused caller causes no queue traffic.
    if (soap_validate_localhost_endpoint(soap) != 0)
        return 99;
    if (!element)
        return velkor_log(3, 99, __func__, WDR_SRC, __LINE__, "%s: request element missing", topic.name);
    return get_queues(&pair.reply, pair.reply_name, &pair.request);
}

// The lookups below try the rows from the top and stop before the last one, which is their
// default. A new size therefore has to go above the 1080 row.
const wdr_resolution resolutions[] = {
    {"288", "352", "352x288"},
    {"576", "704", "704x576"},
    {"720", "1280", "1280x720"},
    {"1080", "1920", "1920x1080"},  // anything else
};

bool wdr_contains(const char *text, const char *part)
{
    // A null text contains nothing, which leads the lookups to their default row.
    return text && std::strstr(text, part);
}

} // namespace

const wdr_resolution &wdr_resolution_for_request(const char *text)
{
    // Matches the width anywhere in the text: "1280x720" holds neither "352" nor "704" but does
    // hold "1280", so the 720 row is used. A null or unknown text gets 1080 x 1920.
    for (size_t i = 0; i + 1 < std::size(resolutions); i++)
        if (wdr_contains(text, resolutions[i].width))
            return resolutions[i];
    return resolutions[std::size(resolutions) - 1];
}

const char *wdr_resolution_for_height(const char *height)
{
    for (size_t i = 0; i + 1 < std::size(resolutions); i++)
        if (wdr_contains(height, resolutions[i].height))
            return resolutions[i].text;
    return resolutions[std::size(resolutions) - 1].text;
}

const char *wdr_resolution_for_width_reply(const char *reply)
{
    // Accepts either dimension, so a reply of "1280" and one of "720" both give "1280x720".
    for (size_t i = 0; i + 1 < std::size(resolutions); i++)
        if (wdr_contains(reply, resolutions[i].width) || wdr_contains(reply, resolutions[i].height))
            return resolutions[i].text;
    return resolutions[std::size(resolutions) - 1].text;
}

int wdr_save_call_control(wdr_pair &pair)
{
    // ME has to succeed before MR is sent; a failure returns at once. The pair stays open, as it
    // belongs to the caller.
    for (const char *key : {"ME", "MR"}) {
        char value[QUEUE_VALUE_SIZE] = "";
        if (int code = set_int(pair.request, pair.reply, pair.reply_name, "arcnet", key, 1, value))
            return velkor_log(3, 1, __func__, WDR_SRC, __LINE__, "call-control save (%s) failed with %d", key, code);
    }
    return 0;
}

bool wdr_set_holds_fields(const wdr_topic &topic, const void *request)
{
    // Read-only rows do not count, so a request that holds nothing else gives false, as does a
    // null request.
    for (size_t i = 0; request && i < topic.count; i++)
        if (!(topic.fields[i].flags & WDR_READ_ONLY) && wdr_present(request, topic.fields[i].value))
            return true;
    return false;
}

int wdr_get(struct soap *soap, const wdr_topic &topic, const void *selectors, void *response)
{
    wdr_pair pair;
    int error = wdr_open(soap, topic, selectors, pair);
    if (error)
        return error;
    bool any = false;
    // Selectors of rows that Get never reads count here too. A request that selects only a
    // write-only field therefore reads nothing and returns 0, rather than falling back to every
    // readable field.
    for (size_t i = 0; i < topic.count; i++)
        any = any || wdr_present(selectors, topic.fields[i].selector);
    for (size_t i = 0; i < topic.count && !error; i++) {
        const wdr_field &f = topic.fields[i];
        if (f.flags & (WDR_WRITE_ONLY | WDR_SET_ONLY) || (any && !wdr_present(selectors, f.selector)))
            continue;
        // A fresh buffer for each row, so no reply can carry over into the next field.
        char value[QUEUE_VALUE_SIZE] = "";
        int code = get_value(pair.request, pair.reply, pair.reply_name, f.group, f.key, value);
        if (!code)
            code = wdr_convert(soap, f, value, response, true);
        if (code)
            error = velkor_log(3, wdr_failure(f, code), __func__, WDR_SRC, __LINE__, "Get%s: %s.%s failed with %d",
                               topic.name, f.group, f.key, code);
    }
    close_queues(pair.reply, pair.reply_name, pair.request);
    return error;
}

int wdr_refuse_bad_values(const wdr_topic &topic, const void *request)
{
    // Runs over the whole table before wdr_set opens its queues, so a bad value in the last row
    // also keeps the first from being written. A null request passes here and is reported by
    // wdr_open.
    for (size_t i = 0; request && i < topic.count; i++) {
        if (topic.fields[i].flags & WDR_READ_ONLY)
            continue;
        if (wdr_has_control(topic.fields[i], request))
            return velkor_log(3, 99, __func__, WDR_SRC, __LINE__, "Set%s: %s holds a control character, nothing written",
                              topic.name, topic.fields[i].name);
        if (wdr_bad_file_name(topic.fields[i], request))
            return velkor_log(3, 99, __func__, WDR_SRC, __LINE__, "Set%s: %s is no plain file name, nothing written",
                              topic.name, topic.fields[i].name);
        if (wdr_negative(topic.fields[i], request))
            return velkor_log(3, 99, __func__, WDR_SRC, __LINE__, "Set%s: %s is negative, nothing written",
                              topic.name, topic.fields[i].name);
    }
    return 0;
}

int wdr_set(struct soap *soap, const wdr_topic &topic, const void *request, void *response)
{
    // wdr_open repeats this test, but the value checks come before it; testing here as well
    // refuses a non-local caller before its values are looked at or logged.
    if (soap_validate_localhost_endpoint(soap) != 0)
        return 99;
    if (int refused = wdr_refuse_bad_values(topic, request))
        return refused;
    wdr_pair pair;
    int error = wdr_open(soap, topic, request, pair);
    if (error)
        return error;
    for (size_t i = 0; i < topic.count && !error; i++) {
        // set_order must hold topic.count valid indexes, each once: with {2, 0, 1} the third row
        // is written first. A repeated index would write one field twice and drop another.
        const wdr_field &f = topic.fields[topic.set_order ? topic.set_order[i] : i];
        if (f.flags & WDR_READ_ONLY || !wdr_present(request, f.value))
            continue;
        char value[QUEUE_VALUE_SIZE] = "";
        int code = wdr_write(pair, f, request, value);
        // A write-only field is written but its echo is not converted, so the secret stays out of
        // the answer.
        if (!code && !(f.flags & WDR_WRITE_ONLY))
            code = wdr_convert(soap, f, value, response, false);
        if (code)
            error = velkor_log(3, wdr_failure(f, code), __func__, WDR_SRC, __LINE__, "Set%s: %s.%s failed with %d",
                               topic.name, f.group, f.key, code);
        else if (f.after_write)
            error = f.after_write(pair, value);
    }
    // Runs while the pair is still open, so the follow-up can send requests of its own, and is
    // skipped once a field has failed.
    if (!error && topic.after_set)
        error = topic.after_set(soap, pair, request, response);
    close_queues(pair.reply, pair.reply_name, pair.request);
    return error;
}
