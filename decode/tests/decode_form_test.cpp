// Multipart parser of decode: boundary line, part headers, part data, truncated and odd bodies.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "decode_form.h"
#include "decode_test_util.h"

namespace {

// The delimiter as it stands in the body, with its leading dashes, which is also the form
// decode_form_boundary returns.
const std::string B = "------decodeTestBoundary";
const std::string DISP_NAME = "Content-Disposition: form-data; name=\"filename\"";
const std::string DISP_BLOB = "Content-Disposition: form-data; name=\"file\"; filename=\"blob\"";

// What one parse gave: the code, the file name and the bytes written for the file part. A body
// refused for its boundary leaves both strings empty.
struct parsed_t {
  int code;
  std::string name;
  std::string content;
};

// Runs the parser over body as decode does: boundary first, content into a temporary file.
parsed_t parse(const std::string &body)
{
  parsed_t r{-1, "", ""};
  std::string boundary;
  size_t start = 0;
  int code = decode_form_boundary(body, boundary, start);
  if (code != 0) {
    r.code = code;
    return r;
  }
  // fclose as the deleter closes the file on return, and a tmpfile is removed by being closed.
  std::unique_ptr<FILE, int (*)(FILE *)> f(std::tmpfile(), std::fclose);
  decode_opts_t opts;
  opts.quiet = true;
  r.code = decode_form_parse(body, boundary, start, fileno(f.get()), opts, r.name);
  // The parser writes through the descriptor, which shares its offset with the stream, so reading
  // has to go back to the start first.
  std::rewind(f.get());
  char buf[4096];
  size_t n;
  // Appending by count keeps NUL bytes, which the binary row depends on.
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
    r.content.append(buf, n);
  return r;
}

// The first line up to CR LF is the boundary, and start is the offset just behind that line:
// "--abc" has 5 characters, so start is 7. 255 characters is the longest accepted. The outputs are
// checked only when the code is 0.
TEST(DecodeFormBoundary, FirstLineIsTheBoundary)
{
  struct row {
    const char *name;
    std::string body;
    int code;
    std::string boundary;
  };
  const row rows[] = {
    {"plain", "--abc\r\nrest", 0, "--abc"},
    {"only the line", "-x\r\n", 0, "-x"},
    {"no leading dash", "abc\r\nrest", DECODE_BAD_BOUNDARY, ""},
    {"no CR LF", "--abc rest", DECODE_BAD_BOUNDARY, ""},
    {"LF only", "--abc\nrest", DECODE_BAD_BOUNDARY, ""},
    {"empty", "", DECODE_BAD_BOUNDARY, ""},
    {"255 characters", std::string(255, '-') + "\r\n", 0, std::string(255, '-')},
    {"256 characters", std::string(256, '-') + "\r\n", DECODE_BAD_BOUNDARY, ""},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    std::string boundary;
    size_t start = 0;
    EXPECT_EQ(decode_form_boundary(c.body, boundary, start), c.code);
    if (c.code == 0) {
      EXPECT_EQ(boundary, c.boundary);
      EXPECT_EQ(start, c.boundary.size() + 2);
    }
  }
}

TEST(DecodeFormParse, PartsNamesAndData)
{
  // Holds NULs, a lone CR and a CR directly before CR LF, so a search for the boundary has to
  // begin again inside a failed match without losing a byte.
  const std::string bin("\x00\x01\r\xff\r\r\n\x00", 8);
  struct row {
    const char *name;
    std::string body;
    int code;
    std::string file_name;
    std::string content;
  };
  // The CR LF before a boundary belongs to the boundary, so data ending in its own CR LF keeps it.
  // A missing name part is no parse error: the name stays empty and is refused later by the name
  // check. File data is written as it is read, so the cut-off bodies give DECODE_BAD_HEADER with
  // part of the content already in the file; a caller must look at the code before using either
  // output.
  const row rows[] = {
    {"name then file", test_upload("chime.wav", "RIFFdata"), 0, "chime.wav", "RIFFdata"},
    {"file then name", test_form(B, {{{DISP_BLOB}, "RIFFdata"}, {{DISP_NAME}, "chime.wav"}}), 0,
     "chime.wav", "RIFFdata"},
    {"CR LF in the data stays", test_upload("a.wav", "one\r\ntwo\r\n"), 0, "a.wav", "one\r\ntwo\r\n"},
    {"boundary prefix in the data stays",
     test_upload("a.wav", "x\r\n" + B.substr(0, B.size() - 1) + "z\r\n" + B.substr(0, 4)), 0, "a.wav",
     "x\r\n" + B.substr(0, B.size() - 1) + "z\r\n" + B.substr(0, 4)},
    {"boundary without CR LF in the data stays", test_upload("a.wav", "x" + B + "y\n" + B), 0, "a.wav",
     "x" + B + "y\n" + B},
    {"binary data", test_upload("a.wav", bin), 0, "a.wav", bin},
    {"empty file", test_upload("a.wav", ""), 0, "a.wav", ""},
    {"other fields are dropped",
     test_form(B, {{{"Content-Disposition: form-data; name=\"submit\""}, "Upload"},
                   {{DISP_NAME}, "a.wav"},
                   {{DISP_BLOB}, "data"},
                   {{"Content-Disposition: form-data; name=\"note\""}, "more"}}),
     0, "a.wav", "data"},
    {"missing name part", test_form(B, {{{DISP_BLOB}, "data"}}), 0, "", "data"},
    {"a later name part replaces the first",
     test_form(B, {{{DISP_NAME}, "first.wav"}, {{DISP_BLOB}, "d"}, {{DISP_NAME}, "second.wav"}}), 0,
     "second.wav", "d"},
    {"values compare with their quotes",
     test_form(B, {{{"Content-Disposition: form-data; name=filename"}, "a.wav"},
                   {{"Content-Disposition: form-data; name=\"file\"; filename=blob"}, "data"}}),
     0, "", ""},
    {"white space around key and value",
     test_form(B, {{{"Content-Disposition: form-data;  name =\t\"filename\" "}, "a.wav"},
                   {{DISP_BLOB}, "data"}}),
     0, "a.wav", "data"},
    {"text/plain part header",
     test_form(B, {{{"Content-Type: text/plain", DISP_NAME}, "a.wav"}, {{DISP_BLOB}, "data"}}), 0,
     "a.wav", "data"},
    {"header names compare exactly",
     test_form(B, {{{"content-disposition: form-data; name=\"filename\""}, "a.wav"},
                   {{DISP_BLOB}, "data"}}),
     0, "", "data"},
    {"closing boundary without CR LF", B + "\r\n" + DISP_NAME + "\r\n\r\na.wav\r\n" + B + "--", 0,
     "a.wav", ""},
    {"pair without =",
     test_form(B, {{{"Content-Disposition: form-data; name=\"filename\"; broken"}, "a.wav"}}),
     DECODE_KEY_VALUE_NOT_FOUND, "", ""},
    {"header without CR LF", B + "\r\n" + DISP_NAME, DECODE_BAD_HEADER, "", ""},
    {"body ends in the headers", B + "\r\n" + DISP_NAME + "\r\n", DECODE_BAD_HEADER, "", ""},
    {"body ends in the file's data",
     B + "\r\n" + DISP_NAME + "\r\n\r\na.wav\r\n" + B + "\r\n" + DISP_BLOB + "\r\n\r\nRIFFda",
     DECODE_BAD_HEADER, "a.wav", "RIFFda"},
    {"body ends inside the closing boundary",
     B + "\r\n" + DISP_NAME + "\r\n\r\na.wav\r\n" + B + "\r\n" + DISP_BLOB + "\r\n\r\nRIFF\r\n" +
         B.substr(0, 10),
     DECODE_BAD_HEADER, "a.wav", "RIFF\r\n" + B.substr(0, 10)},
  };
  // Name and content are compared for failing rows too, which fixes what the parser leaves behind
  // after an error.
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    parsed_t r = parse(c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.name, c.file_name);
    EXPECT_EQ(r.content, c.content);
  }
}

TEST(DecodeFormParse, FailedWriteIsBadWrite)
{
  std::string body = test_upload("a.wav", "data");
  std::string boundary;
  size_t start = 0;
  ASSERT_EQ(decode_form_boundary(body, boundary, start), 0);
  // /dev/null would accept any write, but a descriptor opened for reading refuses it, so the
  // parser's first write fails.
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  decode_opts_t opts;
  opts.quiet = true;
  std::string name;
  EXPECT_EQ(decode_form_parse(body, boundary, start, fd, opts, name), DECODE_BAD_WRITE);
  close(fd);
}

// The two functions differ in use: trim_lead_white returns its result, while trim_trail_white
// changes the string it is given, hence the copy. Text of white space alone becomes empty with
// either one.
TEST(DecodeFormTrim, WhiteSpaceAtEitherEnd)
{
  struct row {
    const char *text;
    const char *lead;
    const char *trail;
  };
  const row rows[] = {
    {"  a b  ", "a b  ", "  a b"}, {"\t\r\nx", "x", "\t\r\nx"}, {"   ", "", ""}, {"", "", ""},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_lead_white(c.text), c.lead);
    std::string t = c.text;
    trim_trail_white(t);
    EXPECT_EQ(t, c.trail);
  }
}

}  // namespace
