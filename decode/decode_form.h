// Multipart form data of an upload: the boundary line, the part headers and the part data. Only
// two parts matter: the one named "filename" (its data is the file name) and the one whose
// filename is "blob" (its data is the file itself).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "decode.h"

// Longest boundary line (without its CR LF) and form key or value kept.
constexpr size_t DECODE_FORM_BOUNDARY_MAX = 255;
constexpr size_t DECODE_FORM_FIELD_MAX = 255;

// The text after its leading white space.
std::string_view trim_lead_white(std::string_view text);
// Cuts trailing white space in place; an all-white text becomes empty.
void trim_trail_white(std::string &text);

// The body's first line (it must begin with "-" and end in CR LF) is the boundary. Sets boundary
// and start (the position after the line's CR LF) and returns 0, or DECODE_BAD_BOUNDARY.
int decode_form_boundary(std::string_view body, std::string &boundary, size_t &start);

// Runs the parser over body from start. The file's bytes are written to fd as they arrive; the
// last name part's data is set in name (left empty without one). Returns 0, DECODE_BAD_HEADER,
// DECODE_BAD_WRITE or DECODE_KEY_VALUE_NOT_FOUND, each after its "Error:" line.
int decode_form_parse(std::string_view body, std::string_view boundary, size_t start, int fd,
                      const decode_opts_t &opts, std::string &name);
