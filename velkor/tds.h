// ONVIF device service (tds): the handlers are found by the generated dispatcher; these are
// the pieces other services share.
#pragma once

#include "soap_generated.h"

#include <cstddef>

// The access check of an operation of class cls (security_check_access; a class below 0 is
// no check), then the removal of the request's security header. 0 or the refusal.
int tds_access(struct soap *soap, int cls);

// The sender fault of a refused operation (ter:ActionNotSupported, its reason text).
int tds_refuse(struct soap *soap, const char *operation);
size_t tds_refusal_count();

// A copy of the remembered date-and-time settings, taken under their lock.
void tds_remembered_date_time(int *type, int *daylight, char *tz, size_t size);
