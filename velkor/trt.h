// ONVIF media service (trt): the handlers are found by the generated dispatcher; these are the
// pieces its tests reach.
#pragma once

#include "soap_generated.h"

#include <cstdint>

// The access class of a media operation by its name: 6 (Operator or Administrator) for the
// names that begin with Set, Create, Delete, Add or Remove and for Start/StopMulticastStreaming,
// -1 (open) for GetServiceCapabilities, 1 for the rest.
int trt_access_class(const char *operation);

// The snapshot rule: whether a request at `now` (seconds of CLOCK_MONOTONIC) asks wca for a new
// snapshot, given the time of the last request (`ever`: there was one). Strictly more than 5 s.
bool trt_snapshot_due(bool ever, int64_t last, int64_t now);
