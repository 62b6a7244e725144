// MIB client of wca: reads and writes settings and status values of the MIB agent by object id
// through the outside program /usr/bin/mibclient, one run per call. Keeps no state.
#pragma once

#include <cstddef>

// Longest run of the program for one read or write; a run still going then is killed and the
// call fails with 110 (ETIMEDOUT).
enum : int { MIBCLIENT_WAIT_MS = 5000 };

// Writes one value. 0, 2 when the program is not available or cannot be run, 7 when the
// object id is longer than 63 or the value longer than 128 characters, 22 for a missing text
// or one that holds a control character, 110 when it did not end within MIBCLIENT_WAIT_MS
// (or another program's run held the process's child switch that long), the errno when the
// child fails to start, or the child's wait status when the program reports a failure. The
// value is never logged.
int mibclient_set_oid(const char *oid, const char *value);

// Reads one value into buffer (cleared first, at most size - 1 characters, always
// terminated). 0 (also for an empty value), 22 for a missing buffer or OID, an OID with a
// control character, or an output that cannot be parsed, reports an error, is longer than
// 1024 bytes or holds a value that does not fit; 2 when the program is not available, 7 when
// the OID is longer than 63 characters, 110 when its output did not end within
// MIBCLIENT_WAIT_MS (the program is killed), or the errno when the program fails to start.
int mibclient_get_oid(const char *oid, char *buffer, size_t size);

// The value part of the program's output for oid, by the rules of get: empty output or the
// agent's "]; mibd" note give an empty value, "Error:" and outputs without a bracketed value
// give 22, and the text after the first "[" up to the next "]" (or the end) is the value,
// without trailing white space. A value that does not fit into size - 1 characters gives 22.
// The output of a password object is never logged.
int mibclient_parse_output(const char *oid, const char *output, char *buffer, size_t size);
