// WS-Discovery of velkor. The discovery thread and its engine live in wsdd_udp.c (a second
// gSOAP runtime, see wsdd.cmake); this side holds the requests that the device service raises
// when scopes or the discovery mode change, and the reads and decisions the thread asks for.
// Each request is one atomic flag, set by the request workers and taken (tested and cleared in
// one step) by the discovery thread, so a request raised while the thread serves the same flag
// is served on a later pass.
#pragma once

#include "wsdd_udp.h"

#include <ctime>

extern "C" {
void wsdd_request_bye(void);
void wsdd_increment_metadata_version(void);
void wsdd_discovery_mode_updated(void);
}

// The clock wait of the discovery thread with its time source and pause given: while now() is
// not past 1514789999, at most 10 passes of pause(1); logs from the seventh pass on. Returns
// the passes slept.
int wsdd_wait_for_clock_with(time_t (*now)(), void (*pause)(unsigned seconds));
