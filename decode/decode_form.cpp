// Multipart form data of an upload (RFC 7578 shape as the web front end sends it): a header state
// that reads part headers line by line and a data state that copies bytes up to the next
// CR LF + boundary. Header names and the two selecting values are compared exactly, quotes and all.
#include "decode_form.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

bool is_white(char c)
{
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Key or value of a form pair: white space cut at both ends, kept to its buffer's length.
std::string form_field(std::string_view text)
{
  std::string field(trim_lead_white(text));
  trim_trail_white(field);
  if (field.size() > DECODE_FORM_FIELD_MAX)
    field.resize(DECODE_FORM_FIELD_MAX);
  return field;
}

struct part_t {
  bool name_mode = false;     // data is the file name
  bool content_mode = false;  // data is the file
  size_t header_lines = 0;    // header lines read since the part's boundary
  std::string collected;      // data of a name part so far
};

// One header line of a part; selects the part's mode. 0 or DECODE_KEY_VALUE_NOT_FOUND.
int form_header(std::string_view line, part_t &part, const decode_opts_t &opts)
{
  size_t semi = line.find(';');
  std::string_view first = line.substr(0, semi);
  if (first == "Content-Type: text/plain") {
    decode_verbose(opts, "Found Content-Type: text/plain\n");
    return 0;
  }
  if (first != "Content-Disposition: form-data") {
    decode_verbose_text(opts, "Warning: unknown content: ", line);
    return 0;
  }
  decode_verbose(opts, "Found Content-Disposition: form-data\n");
  int error = 0;
  while (semi != std::string_view::npos) {
    std::string_view rest = line.substr(semi + 1);
    semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    line = rest;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (error == 0)
        error_msg("No key=value pair found", opts.quiet);
      error = DECODE_KEY_VALUE_NOT_FOUND;
      continue;
    }
    std::string key = form_field(pair.substr(0, eq));
    std::string value = form_field(pair.substr(eq + 1));
    decode_verbose_text(opts, "Found key = ", key + " with value = " + value, " pair\n");
    if (key == "name" && value == "\"filename\"") {
      part.name_mode = true;
      decode_verbose(opts, "Found filename section\n");
    } else if (key == "filename" && value == "\"blob\"") {
      part.content_mode = true;
      decode_verbose(opts, "Found file data blob section\n");
    }
  }
  return error;
}

// Writes all of data to fd; 0 or the errno of the failed write.
int write_all(int fd, const char *data, size_t len)
{
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n < 0 ? errno : EIO;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string_view trim_lead_white(std::string_view text)
{
  size_t i = 0;
  while (i < text.size() && is_white(text[i]))
    i++;
  return text.substr(i);
}

void trim_trail_white(std::string &text)
{
  while (!text.empty() && is_white(text.back()))
    text.pop_back();
}

int decode_form_boundary(std::string_view body, std::string &boundary, size_t &start)
{
  size_t eol = body.find("\r\n");
  if (body.empty() || body.front() != '-' || eol == std::string_view::npos ||
      eol > DECODE_FORM_BOUNDARY_MAX)
    return DECODE_BAD_BOUNDARY;
  boundary.assign(body.substr(0, eol));
  start = eol + 2;
  return 0;
}

int decode_form_parse(std::string_view body, std::string_view boundary, size_t start, int fd,
                      const decode_opts_t &opts, std::string &name)
{
  int error = 0;
  bool in_header = true;
  part_t part;
  size_t pos = start;
  const std::string delimiter = "\r\n" + std::string(boundary);
  decode_verbose(opts, "\nEntering header...\n");
  while (error == 0 && pos < body.size()) {
    if (in_header) {
      size_t eol = body.find("\r\n", pos);
      if (eol == std::string_view::npos) {
        error_msg("Bad header, no EOL found in stream", opts.quiet);
        error = DECODE_BAD_HEADER;
        break;
      }
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) {
        in_header = false;
        part.collected.clear();
        continue;
      }
      part.header_lines++;
      error = form_header(line, part, opts);
      continue;
    }
    // Data state: a CR LF followed by the whole boundary ends the part.
    if (body.compare(pos, delimiter.size(), delimiter) == 0) {
      pos += 2 + boundary.size() + 2;
      if (part.name_mode) {
        name = part.collected;
        decode_verbose_text(opts, "Found filename = \"", name, "\"\n");
      }
      part = part_t{};
      in_header = true;
      decode_verbose(opts, "\nEntering header...\n");
      continue;
    }
    // Every other byte up to the next CR LF + boundary belongs to the part: one write takes it all.
    size_t end = body.find(delimiter, pos + 1);
    if (end == std::string_view::npos)
      end = body.size();
    std::string_view run = body.substr(pos, end - pos);
    pos = end;
    decode_verbose_text(opts, "", run, "");
    if (part.content_mode) {
      int err = write_all(fd, run.data(), run.size());
      if (err != 0) {
        error_msg("Can't write output file", opts.quiet);
        decode_verbose(opts, "errno = %d\n", err);
        error = DECODE_BAD_WRITE;
      }
    }
    if (part.name_mode)
      part.collected.append(run);
  }
  // A part whose headers or data run into the end of the body was cut short: its data is not the
  // whole file (or name) the client sent.
  if (error == 0 && part.header_lines > 0) {
    error_msg("Bad body, the last part has no closing boundary", opts.quiet);
    error = DECODE_BAD_HEADER;
  }
  return error;
}
