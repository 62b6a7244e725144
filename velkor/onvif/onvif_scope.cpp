// ONVIF scopes of the device (see onvif_scope.h).
#include "onvif/onvif_scope.h"

#include "configuration.h"
#include "logging.h"
#include "queue.h"
#include "string_validation.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Builds the blank-separated scope list that the device presents and edits its configurable part.
// The fixed part is assembled from arcnet and device settings on each read, the configurable part
// is one text under onvif.dynamic_scopes, and nothing is cached here. Reads join the two parts and
// copy them to the caller's buffer as the last step, so an error leaves that buffer untouched.
// Edits write the whole text back, and add and remove first read the current one. Matching splits
// the joined list again and tests the probe item by item.
#define SCOPE_SRC "onvif/onvif_scope"

namespace {

// The list uses the blank as its separator, so a blank inside a name would cut one scope into two.
// "Front Door" becomes "Front_Door"; other characters pass unchanged.
std::string scope_blanks_to_underscores(const char *text)
{
    std::string out(text);
    for (char &c : out)
        if (c == ' ')
            c = '_';
    return out;
}

// A scope that can be stored as one item of the blank-separated list.
bool scope_storable(const char *scope)
{
    // Bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, count as large
    // values. With a signed char they would be negative and fall under the test for blank and
    // below. An empty scope passes.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(scope); *p; p++)
        if (*p <= ' ' || *p == 0x7F)
            return false;
    return true;
}

int scope_buffer_check(char *buffer, size_t size)
{
    if (!buffer)
        return velkor_log(3, 22, __func__, SCOPE_SRC, __LINE__, "Null scope buffer");
    // The smallest accepted size is 256. onvif_scope_get_fixed also relies on this when it
    // computes size - 1, which cannot wrap around here.
    if (size <= 255)
        return velkor_log(3, 22, __func__, SCOPE_SRC, __LINE__, "Buffer too small");
    return 0;
}

int scope_store(const std::string &text)
{
    std::string stored = text;
    string_validation_strip_whitespace(stored.data(), stored.size());
    // The strip helper edits the raw characters and cannot change the string's own length, so the
    // length is taken again from the first NUL. The limit below therefore applies to the stripped
    // text, not to the text passed in.
    stored.resize(strlen(stored.c_str()));
    if (stored.size() > ONVIF_SCOPE_DYNAMIC_LIMIT)
        return 4;
    return configuration_set_value("onvif", "dynamic_scopes", stored.c_str());
}

// Splits at blanks and drops empty items, so leading, trailing or repeated blanks do no harm: "a
// b " gives "a" and "b". The text must not be null.
std::vector<std::string> scope_split(const char *text)
{
    std::vector<std::string> items;
    std::string item;
    for (const char *p = text;; p++) {
        // The terminating NUL is handled like a separator, so the last item is pushed before the
        // loop ends.
        if (!*p || *p == ' ') {
            if (!item.empty())
                items.push_back(item);
            item.clear();
            if (!*p)
                break;
        } else {
            item += *p;
        }
    }
    return items;
}

} // namespace

int onvif_scope_get_fixed(char *buffer, size_t size)
{
    if (int error = scope_buffer_check(buffer, size))
        return error;
    char name[QUEUE_VALUE_SIZE] = "", location[QUEUE_VALUE_SIZE] = "";
    char model[QUEUE_VALUE_SIZE] = "", manufacturer[QUEUE_VALUE_SIZE] = "";
    if (int error = configuration_get_value_s("arcnet", "MN", name))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching device name from arcnet");
    if (int error = configuration_get_value_s("arcnet", "MO", location))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching device location from arcnet");
    int error = configuration_get_value_s("device", "model", model);
    // The manufacturer is read only if the model was, so a failure of the first read keeps its
    // code, and one log call serves both.
    if (!error)
        error = configuration_get_value_s("device", "manufacturer", manufacturer);
    if (error)
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching device model from configuration");
    // The manufacturer comes before the model as a path step of its own, so a probe that ends at
    // "/hardware/" plus the manufacturer matches whatever the model is.
    std::string text = std::string(ONVIF_SCOPE_BASE) + "/name/" + scope_blanks_to_underscores(name) + " " +
                       ONVIF_SCOPE_BASE + "/location/" + scope_blanks_to_underscores(location) + " " +
                       ONVIF_SCOPE_BASE + "/hardware/" + scope_blanks_to_underscores(manufacturer) + "/" +
                       scope_blanks_to_underscores(model) + " " + ONVIF_SCOPE_BASE + "/Profile/Streaming";
    // Four settings of up to 1023 characters can far exceed the caller's buffer, so the text is
    // built in a string and measured before the copy. With a size of 256 the longest text accepted
    // has 254 characters.
    if (text.size() >= size - 1)
        return velkor_log(3, 4, __func__, SCOPE_SRC, __LINE__, "String formatting exceeded buffers size");
    memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

int onvif_scope_get_dynamic(char *buffer, size_t size)
{
    if (int error = scope_buffer_check(buffer, size))
        return error;
    char value[QUEUE_VALUE_SIZE] = "";
    if (int error = configuration_get_value_s("onvif", "dynamic_scopes", value))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching dynamic scopes from configuration");
    // The length is measured before stripping, so surrounding whitespace in the stored text counts
    // against the buffer here.
    if (strlen(value) >= size)
        return velkor_log(3, 4, __func__, SCOPE_SRC, __LINE__, "String formatting exceeded buffers size");
    string_validation_strip_whitespace(value, sizeof value);
    memcpy(buffer, value, strlen(value) + 1);
    return 0;
}

int onvif_scope_get_all(char *buffer, size_t size)
{
    // A null buffer gives 1 and a small one 4 here, while the two partial getters give 22 for
    // both.
    if (!buffer)
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Null scope buffer");
    if (size <= 255)
        return velkor_log(3, 4, __func__, SCOPE_SRC, __LINE__, "Buffer too small");
    char fixed[QUEUE_VALUE_SIZE], dynamic[QUEUE_VALUE_SIZE];
    if (int error = onvif_scope_get_fixed(fixed, sizeof fixed))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching fixed scopes");
    if (int error = onvif_scope_get_dynamic(dynamic, sizeof dynamic))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching dynamic scopes");
    std::string all = fixed;
    // The separator is added only when there are configurable scopes, so the list does not end in
    // a blank.
    if (dynamic[0])
        all += std::string(" ") + dynamic;
    if (all.size() >= size)
        return velkor_log(3, 4, __func__, SCOPE_SRC, __LINE__, "String formatting exceeded buffers size");
    memcpy(buffer, all.c_str(), all.size() + 1);
    return 0;
}

int onvif_scope_set(char *const *list, int count)
{
    if (!list)
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Null scope list");
    if (count < 1)
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "invalid scope count: %d", count);
    std::string text;
    for (int i = 0; i < count; i++) {
        // A null entry counts as an empty scope. A list holding just one such entry stores an
        // empty text, which clears the configurable scopes.
        const char *scope = list[i] ? list[i] : "";
        // The log names the zero-based position instead of the scope, since the refused text may
        // hold control characters.
        if (!scope_storable(scope))
            return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Invalid scope %d: blank or control character", i);
        if (!text.empty())
            text += ' ';
        text += scope;
        // Checking in each pass stops the text from growing with a long list. Scopes of 150 and 61
        // characters make 150 + 1 + 61 = 212 and still fit; one more character gives 4.
        if (text.size() > ONVIF_SCOPE_DYNAMIC_LIMIT)
            return velkor_log(3, 4, __func__, SCOPE_SRC, __LINE__, "Scope too large: %zu", strlen(scope));
    }
    return scope_store(text);
}

// Appends without looking for the scope in the list, so adding it twice stores it twice;
// onvif_scope_remove drops both.
int onvif_scope_add(const char *scope)
{
    if (!scope)
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Invalid scope arg in onvif_scope_add");
    if (!scope_storable(scope))
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Invalid scope: blank or control character");
    char value[QUEUE_VALUE_SIZE] = "";
    if (int error = configuration_get_value_s("onvif", "dynamic_scopes", value))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching dynamic scopes");
    // With an empty list the text starts with a blank. It counts towards the limit, and
    // scope_split skips it on later reads.
    std::string text = std::string(value) + " " + scope;
    if (text.size() > ONVIF_SCOPE_DYNAMIC_LIMIT)
        return velkor_log(3, 4, __func__, SCOPE_SRC, __LINE__, "Cannot add new scope, would not fit in configuration.");
    return configuration_set_value("onvif", "dynamic_scopes", text.c_str());
}

// Rebuilds the list from the items that differ from the scope. A scope that is not in the list is
// no error: the same items are written back and the result is 0.
int onvif_scope_remove(const char *scope)
{
    if (!scope)
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Invalid scope arg in onvif_scope_remove");
    char value[QUEUE_VALUE_SIZE] = "";
    if (int error = configuration_get_value_s("onvif", "dynamic_scopes", value))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching dynamic scopes");
    std::string text;
    for (const std::string &item : scope_split(value)) {
        // The whole item must be equal, unlike in matching: removing "a/b" leaves "a/b/c" in
        // place.
        if (item == scope)
            continue;
        if (!text.empty())
            text += ' ';
        text += item;
    }
    if (int error = configuration_set_value("onvif", "dynamic_scopes", text.c_str()))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "error while setting the config after deleting scope: %s",
                          string_validation_has_control(scope) ? "(control characters)" : scope);
    return 0;
}

int onvif_scope_match(const char *probe)
{
    if (!probe)
        return velkor_log(3, 1, __func__, SCOPE_SRC, __LINE__, "Null scope buffer");
    char all[QUEUE_VALUE_SIZE];
    if (int error = onvif_scope_get_all(all, sizeof all))
        return velkor_log(3, error, __func__, SCOPE_SRC, __LINE__, "Error while fetching all scopes from system");
    return onvif_scope_match_in(all, probe);
}

// Both texts must be non-null; onvif_scope_match checks its probe before calling this.
int onvif_scope_match_in(const char *scopes, const char *probe)
{
    size_t len = strlen(probe);
    for (const std::string &scope : scope_split(scopes))
        if (scope.compare(0, len, probe) == 0 && (scope.size() == len || scope[len] == '/'))
            return 0;
    return 2;
}
