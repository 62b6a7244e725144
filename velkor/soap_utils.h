// SOAP utilities of velkor: zeroed allocations in a request's gSOAP memory and the
// xsd:duration converter.
#pragma once

#include "soap_generated.h"

#include <cstddef>

// size bytes from the request's memory (freed with the request), cleared to zero; null when
// soap is null, size is 0 or the allocation fails.
void *soap_utils_zmalloc(struct soap *soap, size_t size);

// count zeroed tt:IntRange records in the request's memory, their address in *out. 0; 22 when
// soap or out is null or count is 0; 12 when the allocation fails.
int soap_utils_get_tt__IntRange(struct soap *soap, struct tt__IntRange **out, size_t count);

// Seconds of an xsd:duration ("P1DT2H" gives 93600; years of 365.25 days, months of 30.4375
// days, seconds rounded): -22 for null, -9 when the text does not begin with "P", -33 when a
// designator comes after a later one.
int soap_utils_get_seconds_from_xsd_duration(const char *text);
