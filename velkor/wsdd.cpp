// WS-Discovery requests and the discovery thread's reads (see wsdd.h).
#include "wsdd.h"

#include "configuration.h"
#include "logging.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_scope.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

// Holds what the discovery thread needs from the rest of the daemon: pending requests,
// configuration, the decision whether a probe is meant for this device, and a wait for a plausible
// clock. Other code raises a request by setting an atomic flag, and the matching take function
// reads and clears it. Configuration is read key by key into a wdr_wsdd, with a retrying loader
// around the single read.
#define WSDD_SRC "wsdd"

namespace {
// Each flag means "at least one request is pending". It is no counter, so three hello requests
// before the next take produce one hello.
std::atomic<uint8_t> _wsdd_request_hello{0};
std::atomic<uint8_t> _wsdd_request_bye{0};
std::atomic<uint8_t> _wsdd_request_metadata_update{0};
std::atomic<uint8_t> _wsdd_request_discovery_mode_update{0};

constexpr time_t WSDD_CLOCK_FLOOR = 1514789999; // 2018-01-01 07:00:00 UTC less one second
constexpr int WSDD_CLOCK_PASSES = 10;
constexpr int WSDD_CONF_TRIES = 4;

// These two adapt time and sleep to the function pointer types that wsdd_wait_for_clock_with
// takes.
time_t wsdd_now() { return time(nullptr); }
void wsdd_pause(unsigned seconds) { sleep(seconds); }

// Calls fn(entry) for each blank-separated entry of list until it returns true.
template <typename F> bool wsdd_any_entry(const char *list, F fn)
{
    if (!list)
        return false;
    std::string text(list);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of(" \t\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        // Two blanks in a row give an empty piece, which is skipped. In "a  b" the pieces start at
        // 0, 2 and 3, and fn sees only "a" and "b".
        if (end > at && fn(text.substr(at, end - at)))
            return true;
        at = end + 1;
    }
    return false;
}

// strspn gives the index of the first character that is not a blank; if that is the terminator,
// the text is blank.
bool wsdd_blank(const char *text) { return !text || !text[strspn(text, " \t\r\n")]; }
} // namespace

extern "C" {
void wsdd_request_hello(void) { _wsdd_request_hello.store(1); }
void wsdd_request_bye(void) { _wsdd_request_bye.store(1); }
void wsdd_increment_metadata_version(void) { _wsdd_request_metadata_update.store(1); }
void wsdd_discovery_mode_updated(void) { _wsdd_request_discovery_mode_update.store(1); }

// exchange reads and clears in one step, so a request raised just after it stays set for the next
// call. A separate load and store could wipe it out.
int wsdd_take_hello_request(void) { return _wsdd_request_hello.exchange(0) != 0; }
int wsdd_take_bye_request(void) { return _wsdd_request_bye.exchange(0) != 0; }
int wsdd_take_metadata_update_request(void) { return _wsdd_request_metadata_update.exchange(0) != 0; }
int wsdd_take_discovery_mode_update_request(void) { return _wsdd_request_discovery_mode_update.exchange(0) != 0; }

int wsdd_log(int level, int code, const char *function, int line, const char *format, ...)
{
    // Longer messages are cut to 1023 characters. The finished text goes on through "%s", so a
    // percent sign in it is not read as a format again.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return velkor_log(level, code, function, WSDD_SRC, line, "%s", text);
}

int wsdd_get_conf(struct wdr_wsdd *conf)
{
    if (!conf)
        return velkor_log(3, -1, __func__, WSDD_SRC, __LINE__, "wdr_wsdd configuration is null");
    // One buffer serves the mode and then the uuid, so each value has to be used before the next
    // read. A failed read returns at once and leaves the later members of conf as they were.
    char value[1024] = "";
    conf->metadata_version = 1;
    int error = configuration_get_value_s("ws_discovery", "mode", value);
    if (error)
        return velkor_log(3, error, __func__, WSDD_SRC, __LINE__,
                          "Error while getting ws discovery mode from configuration..");
    if (!strcasecmp(value, "managed-probe"))
        conf->mode = 2;
    else if (!strcasecmp(value, "managed-static"))
        conf->mode = 3;
    else {
        // An unknown mode is logged but is no error: it ends up as mode 1, the same as "adhoc".
        if (strcasecmp(value, "adhoc"))
            velkor_log(4, 0, __func__, WSDD_SRC, __LINE__, "%s is not a known WS-Discovery mode,defaulting to Adhoc",
                       value);
        conf->mode = 1;
    }
    // Mode 3 keeps the empty endpoint; modes 1 and 2 get the multicast address. The group must be
    // a string literal macro, because the port is joined to it at compile time.
    conf->endpoint[0] = '\0';
    if (conf->mode != 3)
        snprintf(conf->endpoint, sizeof conf->endpoint, "soap.udp://%s", WSDD_MULTICAST_GROUP ":3702");
    if ((error = configuration_get_boolean_s("ws_discovery", "discoverable", &conf->discoverable)))
        return velkor_log(3, error, __func__, WSDD_SRC, __LINE__,
                          "Error during configuration_get_boolean_s for ws discovery discoverable key");
    if ((error = configuration_get_boolean_s("ws_discovery", "discoverable_remote", &conf->discoverable_remote)))
        return velkor_log(3, error, __func__, WSDD_SRC, __LINE__,
                          "Error during configuration_get_boolean_s for ws discovery discoverable_remote key");
    if ((error = configuration_get_value_s("ws_discovery", "uuid", value)))
        return velkor_log(3, error, __func__, WSDD_SRC, __LINE__, "Error during configuration_get_value_s for UUID");
    snprintf(conf->endpoint_reference, sizeof conf->endpoint_reference, "urn:uuid:%s", value);
    if ((error = wsdd_read_types(conf->types, sizeof conf->types)))
        return velkor_log(3, error, __func__, WSDD_SRC, __LINE__,
                          "Error during configuration_get_value_s for ONVIF types");
    return 0;
}

int wsdd_load_conf(struct wdr_wsdd *conf)
{
    int error = 0;
    for (int attempt = 1; attempt <= WSDD_CONF_TRIES; attempt++) {
        if (!(error = wsdd_get_conf(conf))) {
            velkor_log(4, 0, __func__, WSDD_SRC, __LINE__, "Loaded wsdd configuration successfully");
            return 0;
        }
        velkor_log(3, error, __func__, WSDD_SRC, __LINE__, "Failed to load wsdd configuration.. tries left %d",
                   WSDD_CONF_TRIES - attempt);
        // The pauses grow by 2 s: success on the third attempt comes after 2 + 4 = 6 s, and four
        // failures take 20 s before the last error is returned.
        sleep(2 * attempt);
    }
    return error;
}

int wsdd_read_discoverable(uint8_t *discoverable)
{
    // Reads just this one key, so the current setting can be had without loading the whole
    // configuration again.
    return configuration_get_boolean_s("ws_discovery", "discoverable", discoverable);
}

int wsdd_read_types(char *types, size_t size)
{
    char value[1024] = "";
    int error = configuration_get_value_s("onvif", "types", value);
    // On an error types is left untouched; otherwise the value is cut to fit size and terminated.
    if (!error)
        snprintf(types, size, "%s", value);
    return error;
}

int wsdd_read_scopes(char *scopes, size_t size) { return onvif_scope_get_all(scopes, size); }

int wsdd_read_service_addr(char *xaddrs, size_t size) { return network_get_onvif_service_addr(xaddrs, size); }

int wsdd_probe_matches(const char *device_types, const char *types, const char *scopes)
{
    // A probe that names neither types nor scopes matches any device.
    if (wsdd_blank(types) && wsdd_blank(scopes))
        return 1;
    // A null list becomes an empty string, in which no type is found. The search is a
    // case-sensitive substring test, so a prefix in the probe must be spelled as in device_types.
    const std::string device(device_types ? device_types : "");
    if (wsdd_any_entry(types, [&](const std::string &type) { return device.find(type) != std::string::npos; }))
        return 1;
    // onvif_scope_match reports a match with 0, hence the comparison.
    return wsdd_any_entry(scopes, [](const std::string &scope) { return onvif_scope_match(scope.c_str()) == 0; });
}

// Drops the pass count, so the caller goes on after about 10 s at most, whether or not the clock
// was set.
void wsdd_wait_for_clock(void) { wsdd_wait_for_clock_with(wsdd_now, wsdd_pause); }
} // extern "C"

int wsdd_wait_for_clock_with(time_t (*now)(), void (*pause)(unsigned seconds))
{
    int passes = 0;
    // Returns 0 without a pause when the clock is already past the floor. Clock and pause are
    // parameters, so the loop can run without real time passing.
    while (now() <= WSDD_CLOCK_FLOOR && passes < WSDD_CLOCK_PASSES) {
        // Passes 1 to 6 are silent; 7 to 10 log, giving at most four lines.
        if (++passes >= 7)
            velkor_log(4, 0, __func__, WSDD_SRC, __LINE__,
                       "Time is not set.. attempting to wait for NTP update before WSD broadcast...");
        pause(1);
    }
    return passes;
}
