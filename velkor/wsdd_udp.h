// The boundary between velkor's discovery runtime (wsdd_udp.c, a second gSOAP engine whose
// names are renamed to ws_* at link time) and the rest of the daemon. Everything here has C
// linkage: the discovery side calls the hooks below, which wsdd.cpp implements with the queue
// client; the daemon calls wsdd_thread.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WSDD_MULTICAST_GROUP "239.255.255.250"
#define WSDD_PORT 3702
#define WSDD_ENDPOINT_SIZE 256
#define WSDD_REFERENCE_SIZE 48
#define WSDD_TYPES_SIZE 1024
#define WSDD_SCOPES_SIZE 1024
#define WSDD_XADDRS_SIZE 100

// Discovery configuration, owned by the discovery thread (the user data of its context).
struct wdr_wsdd {
    volatile int *loop;     // the daemon's run flag
    uint32_t mode;          // 1 ad hoc, 2 managed with probe, 3 managed static
    uint8_t discoverable;
    uint8_t discoverable_remote; // read, used by nothing
    char endpoint[WSDD_ENDPOINT_SIZE];      // "soap.udp://239.255.255.250:3702"; empty in mode 3
    char endpoint_reference[WSDD_REFERENCE_SIZE]; // "urn:uuid:<ws_discovery.uuid>"
    uint32_t metadata_version;
    char types[WSDD_TYPES_SIZE];
};

// The discovery thread; its argument points to the run flag.
void *wsdd_thread(void *loop);

// Hooks implemented by wsdd.cpp.
// Fills the record from the settings: 0, -1 for a null record, or the first failed read's code.
int wsdd_get_conf(struct wdr_wsdd *conf);
int wsdd_read_discoverable(uint8_t *discoverable);
int wsdd_read_types(char *types, size_t size);
int wsdd_read_scopes(char *scopes, size_t size);
int wsdd_read_service_addr(char *xaddrs, size_t size);
// 1 when a probe with these Types and Scopes (blank-separated, either may be null) is to be
// answered by a device of the given types: both empty, or any type occurring in the device's
// types text, or any scope accepted by the scope match.
int wsdd_probe_matches(const char *device_types, const char *types, const char *scopes);
// Waits, at most 10 passes of 1 s, for a clock past 2018-01-01 07:00 UTC.
void wsdd_wait_for_clock(void);
// Loads the configuration with four tries (pauses 2, 4, 6, 8 s): 0 or the last failure.
int wsdd_load_conf(struct wdr_wsdd *conf);
int wsdd_log(int level, int code, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
// Request flags, taken with an atomic test-and-clear: 1 when raised since the last take.
int wsdd_take_hello_request(void);
int wsdd_take_bye_request(void);
int wsdd_take_metadata_update_request(void);
int wsdd_take_discovery_mode_update_request(void);
void wsdd_request_hello(void);

#ifdef __cplusplus
}
#endif
