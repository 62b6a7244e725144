// MIB client of wca: reads and writes settings and status values of the MIB agent by object id
// through the outside program /usr/bin/mibclient, one run per call. Keeps no state.
#pragma once

#include <cstddef>

// Writes one value. 0, 2 when the program is not available or cannot be run, 7 when the
// command would be too long, the errno when the child fails to start, or the child's wait
// status when the program reports a failure.
int mibclient_set_oid(const char *oid, const char *value);

// Reads one value into buffer (cleared first, at most size - 1 characters, always
// terminated). 0 (also for an empty value), 22 for a missing buffer or OID or an output that
// cannot be parsed or reports an error, 2 when the program is not available, 7 when the
// command would be too long, or the errno when the program fails to start.
int mibclient_get_oid(const char *oid, char *buffer, size_t size);
