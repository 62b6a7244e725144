// RTSP users of the device-settings service (GetRtsp, SetRtsp): the ONVIF user list shown and
// changed as the web front end's RTSP user list.
#pragma once

#include <cstddef>

constexpr size_t RTSP_FIELD_SIZE = 64;

// Splits one SetRtsp record "name\tpassword\tlevel\top" (op one of a, e, d, n): 0; -3 for an
// empty record (or one of white space only); -1 for a missing tab; -2 for another operation
// character. Name and password (RTSP_FIELD_SIZE bytes each) are refused with -1 when longer
// than 63 characters, never cut; level_text gets the level field (RTSP_FIELD_SIZE bytes, cut).
int split_onvif_user_line(const char *record, char *name, char *password, char *level_text, char *op);
