// Upload decoder run: options, the CGI environment (REQUEST_METHOD, CONTENT_LENGTH, the body on
// standard input), the parts, the placement under /opt/audio, the conversions and the descriptor.
// Each run works in a private directory made from /var/audiofileXXXXXX: the temporary file and
// the renamed upload live there, so an uploaded name can never replace or delete anything else.
// The converted files are written under temporary names beside their targets and moved into
// place together, so concurrent uploads of one name each leave a whole sound, the later winning.
#include "decode.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "decode_file.h"
#include "decode_form.h"
#include "decode_path.h"
#include "decode_run.h"

namespace {

constexpr const char *VERSION = "0.99";

constexpr const char *return_code_lines[] = {
  " 0 - OK: no errors, successful execution",
  " 1 - WRONG_REQUEST_METHOD: no REQUEST_METHOD variable",
  " 2 - ONLY_POST_ALLOWED: GET is not supported, currently only POST method is supported",
  " 3 - WRONG_CONTENT_LENGTH: cannot get content length, CONTENT_LENGTH var is not set or it is zero",
  " 4 - BAD_READ: program read less bytes than content length",
  " 5 - BAD_BOUNDARY: process cannot find proper boundary string",
  " 6 - BAD_HEADER: attempt to read beyond data length or no EOL found in header stream",
  " 7 - BAD_WRITE: cannot write temp file",
  " 8 - KEY_VALUE_NOT_FOUND: cannot find any key=value pair in data stream",
  " 9 - NO_MEMORY: cannot allocate enough memory",
  "10 - CANNOT_CREATE_FILE: attempt to create temp file failed",
  "11 - CANNOT_WRITE_FILE: cannot write file",
  "12 - CANNOT_READ_FILE: cannot read file",
  "13 - CANNOT_CLOSE_FILE: cannot close temp file",
  "14 - BAD_FILENAME: empty filename specified",
  "15 - CANNOT_CREATE_WSF: cannot open .wsf file for writing",
  "16 - CANNOT_WRITE_WSF: cannot write content into .wsf file",
  "17 - FFMPEG_BIN_NOT_FOUND: 'ffmpeg' executable not found, conversion into u-Law, a-Law and G722 is not possible",
  "18 - CANNOT_CREATE_SOURCE_FILE: cannot copy temp file into source sound file (for example, .wav)",
  "19 - CANNOT_CREATE_ULAW_FILE: cannot convert source sound file into u-Law file",
  "20 - CANNOT_CREATE_ALAW_FILE: cannot convert source sound file into a-Law file",
  "21 - CANNOT_CREATE_G722_FILE: cannot convert source sound file into G722 file",
  "22 - USAGE_EXIT: program just prints usage and exits",
};

void title(const char *program)
{
  std::fprintf(stderr, "%s (ver %s) - utility for decoding POST data from front-end for Q-70 device\n",
               program, VERSION);
}

struct free_deleter {
  void operator()(char *p) const { std::free(p); }
};

// Reads exactly len bytes (a pipe from the web server returns them in pieces); false when the
// input ends or fails first.
bool read_body(char *buf, size_t len)
{
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(STDIN_FILENO, buf + done, len - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Removes the upload from the run's folder (once); a file left behind is only warned about.
void cleanup(decode_run_t &run, const decode_opts_t &opts)
{
  if (run.file.empty())
    return;
  if (unlink(run.file.c_str()) != 0) {
    decode_verbose(opts, "errno after unlink = %d\n", errno);
    if (!opts.quiet)
      std::fprintf(stderr, "Warning: cannot delete template file\n");
  }
  run.file.clear();
}

// Parses the body into the run's temporary file, checks the name and gives the upload that name
// in the run's folder.
int receive(std::string_view body, std::string_view boundary, size_t start, int fd,
            decode_run_t &run, const decode_opts_t &opts, std::string &name)
{
  int error = decode_form_parse(body, boundary, start, fd, opts, name);
  int close_err = close(fd) == 0 ? 0 : errno;
  if (error == 0 && close_err != 0) {
    error_msg("Cannot close output file", opts.quiet);
    decode_verbose(opts, "errno = %d\n", close_err);
    error = DECODE_CANNOT_CLOSE_FILE;
  }
  const char *reason = nullptr;
  if (error == 0 && decode_file_check_name(name, &reason) != 0) {
    std::string text = std::string("Bad file name, ") + reason;
    error_msg(text.c_str(), opts.quiet);
    error = DECODE_BAD_FILENAME;
  }
  if (error == 0) {
    std::string source = run.dir + "/" + name;
    if (rename(run.file.c_str(), source.c_str()) != 0) {
      error_msg("Cannot create source file", opts.quiet);
      error = DECODE_CANNOT_CREATE_SOURCE_FILE;
    } else {
      run.file = source;
    }
  }
  return error;
}

// Copies or converts the upload into each format's temporary file in turn; the first failure
// ends the run with its format's code.
int convert(const std::string &ffmpeg, const decode_run_t &run, const std::string &name,
            const std::string (&temps)[3], const decode_opts_t &opts)
{
  for (size_t i = 0; i < 3; i++) {
    const decode_format_t &format = decode_formats[i];
    int err;
    if (decode_file_has_ext(name, format.ext)) {
      decode_verbose_text(opts, std::string("Copying ") + format.label + " file from '",
                          run.file + "' to '" + temps[i], "'\n");
      err = copy_file(run.file.c_str(), temps[i].c_str(), opts.quiet);
    } else {
      std::vector<std::string> argv =
          decode_file_ffmpeg_args(ffmpeg, run.file, format, temps[i], opts.verbose);
      std::string line;
      for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + a;
      decode_verbose_text(opts, std::string("Conversion to ") + format.label + ": ", line);
      err = decode_file_run(argv);
    }
    if (err != 0) {
      error_msg(format.error, opts.quiet);
      return format.code;
    }
  }
  return 0;
}

// Writes the sound's files (with -c the three formats, with -t the descriptor) as temporary files
// beside the targets, then moves them all into place together, the descriptor last. A sound is
// therefore replaced whole or not at all: after any failure the files it had stay as they were.
int store(const std::string &ffmpeg, decode_run_t &run, const std::string &audio,
          const std::string &name, const decode_opts_t &opts)
{
  std::string targets[3], temps[3];
  for (size_t i = 0; i < 3; i++) {
    targets[i] = decode_file_target(audio, name, decode_formats[i].ext);
    temps[i] = decode_run_temp(audio, run.tag, static_cast<int>(i));
    decode_verbose_text(opts, std::string("Location for ") + decode_formats[i].label + " file: ",
                        targets[i]);
  }
  std::vector<decode_file_move_t> moves;
  int error = 0;
  if (opts.convert) {
    error = convert(ffmpeg, run, name, temps, opts);
    for (size_t i = 0; i < 3; i++)
      moves.push_back({temps[i], targets[i], decode_formats[i].code, decode_formats[i].error});
  }
  cleanup(run, opts);
  if (error == 0 && opts.descriptor) {
    std::string wsf = targets[0].substr(0, targets[0].rfind('.')) + ".wsf";
    std::string temp = decode_run_temp(audio, run.tag, 3);
    decode_verbose_text(opts, "Creating .wsf file, wsf_destination = ", wsf);
    int err = decode_file_descriptor(temp, decode_file_base(name), opts.quiet);
    if (err != 0) {
      if (err != DECODE_CANNOT_CREATE_WSF)
        error_msg("Cannot create .wsf file", opts.quiet);
      error = DECODE_CANNOT_CREATE_WSF;
    }
    moves.push_back({temp, wsf, DECODE_CANNOT_CREATE_WSF, "Cannot create .wsf file"});
  }
  if (error == 0) {
    int failed = decode_file_place(audio, moves);
    if (failed >= 0) {
      error_msg(moves[failed].error, opts.quiet);
      error = moves[failed].code;
    }
  }
  return error;
}

}  // namespace

void error_msg(const char *text, bool quiet)
{
  if (!quiet)
    std::fprintf(stderr, "Error: %s\n", text);
}

void decode_verbose(const decode_opts_t &opts, const char *fmt, ...)
{
  if (!opts.verbose || opts.quiet)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void decode_verbose_text(const decode_opts_t &opts, std::string_view prefix, std::string_view text,
                         std::string_view suffix)
{
  if (!opts.verbose || opts.quiet)
    return;
  std::string line(prefix);
  for (char c : text)
    line += static_cast<unsigned char>(c) < 32 ? '.' : c;
  line += suffix;
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int usage(const char *program)
{
  title(program);
  std::fprintf(stderr, "Usage: %s [-h] [-q] [-v] [-t] [-c]\n", program);
  std::fputs(" -h\tprints this help\n", stderr);
  std::fputs(" -r\tprint return codes\n", stderr);
  std::fputs(" -q\tdon't print any messages, be quiet\n", stderr);
  std::fputs(" -v\tverbose output, prints extra information\n", stderr);
  std::fputs(" -t\tcreate corresponding .wsf file\n", stderr);
  std::fputs(" -c\tcreate u-Law, a-Law and G722 from source sound file\n", stderr);
  std::fputs("\n", stderr);
  return DECODE_USAGE_EXIT;
}

int return_codes_usage(const char *program)
{
  title(program);
  std::fputs("\nExit code description\n", stderr);
  std::fputs("=====================\n", stderr);
  for (const char *line : return_code_lines)
    std::fprintf(stderr, "%s\n", line);
  std::fputs("\n", stderr);
  return DECODE_USAGE_EXIT;
}

int decode_main(int argc, char **argv)
{
  const char *program = argc > 0 && argv[0] ? argv[0] : "decode";
  if (const char *slash = std::strrchr(program, '/'))
    program = slash + 1;

  decode_opts_t opts;
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "qrvtch")) != -1) {
    switch (c) {
    case 'q': opts.quiet = true; break;
    case 'v': opts.verbose = true; break;
    case 't': opts.descriptor = true; break;
    case 'c': opts.convert = true; break;
    case 'r': return return_codes_usage(program);
    default: return usage(program);
    }
  }

  std::string ffmpeg = decode_path("/WendroCA/bin/ffmpeg");
  if (access(ffmpeg.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "Error: ffmpeg executable not found in %s\n",
                 decode_path("/WendroCA/bin").c_str());
    return DECODE_FFMPEG_BIN_NOT_FOUND;
  }

  const char *method = std::getenv("REQUEST_METHOD");
  if (!method) {
    error_msg("Bad request method", opts.quiet);
    return DECODE_WRONG_REQUEST_METHOD;
  }
  if (std::strcmp(method, "POST") != 0) {
    error_msg("Currently only POST method allowed", opts.quiet);
    return DECODE_ONLY_POST_ALLOWED;
  }

  const char *length_text = std::getenv("CONTENT_LENGTH");
  long long length = 0;
  if (length_text) {
    errno = 0;
    length = std::strtoll(length_text, nullptr, 10);
    if (errno == ERANGE)
      length = 0;
  }
  if (length <= 0) {
    error_msg("Wrong content length", opts.quiet);
    return DECODE_WRONG_CONTENT_LENGTH;
  }
  decode_verbose(opts, "CONTENT_LENGTH = %lld\n", length);

  if (static_cast<unsigned long long>(length) > DECODE_BODY_MAX) {
    std::string text = "Not enough space/cannot allocate memory, the upload is larger than " +
                       std::to_string(DECODE_BODY_MAX) + " bytes";
    error_msg(text.c_str(), opts.quiet);
    return DECODE_NO_MEMORY;
  }
  std::unique_ptr<char, free_deleter> body(
      static_cast<char *>(std::calloc(static_cast<size_t>(length) + 1, 1)));
  if (!body) {
    error_msg("Not enough space/cannot allocate memory", opts.quiet);
    return DECODE_NO_MEMORY;
  }
  size_t len = static_cast<size_t>(length);
  if (!read_body(body.get(), len)) {
    error_msg("Bad read from stdin", opts.quiet);
    return DECODE_BAD_READ;
  }
  std::string_view data(body.get(), len);

  std::string boundary;
  size_t start = 0;
  if (decode_form_boundary(data, boundary, start) != 0) {
    error_msg("Wrong boundary", opts.quiet);
    return DECODE_BAD_BOUNDARY;
  }
  decode_verbose_text(opts, "We found boundary = ", boundary);

  std::string audio = decode_path("/opt/audio");
  decode_run_t run;
  int fd = decode_run_open(run, decode_path("/var"), audio);
  if (fd < 0) {
    error_msg("Cannot create output temp file", opts.quiet);
    return DECODE_CANNOT_CREATE_FILE;
  }
  decode_verbose_text(opts, "Created file with name = '", run.file, "'\n");
  decode_verbose(opts, "**** Starting stream's processing ****\n");

  std::string name;
  int error = receive(data, boundary, start, fd, run, opts, name);
  body.reset();  // the conversions need only the file
  if (error == 0)
    error = store(ffmpeg, run, audio, name, opts);
  cleanup(run, opts);
  decode_run_close(run, audio);
  return error;
}
