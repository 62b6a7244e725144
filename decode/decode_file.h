// Placement of an upload: the check of the uploaded name, the target paths under /opt/audio, the
// byte copy, the ffmpeg conversions (one child per format, argument vector, no shell) and the
// .wsf descriptor that makes the sound visible to the sound-file thread of wca.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "decode.h"

// Longest uploaded name: one path component (it is stored under its own name in the run folder).
constexpr size_t DECODE_FILE_NAME_MAX = 255;
// Longest base: the base with the longest target extension (".g722") is one path component too.
constexpr size_t DECODE_FILE_BASE_MAX = DECODE_FILE_NAME_MAX - 5;

// One target format of the conversion.
struct decode_format_t {
  const char *label;   // in progress and error lines: "u-Law", "a-Law", "G722"
  const char *ext;     // target extension; an upload already carrying it is copied
  const char *muxer;   // ffmpeg's -f
  const char *rate;    // ffmpeg's -ar: 8000 for the G.711 laws, 16000 for G.722 (a 16 kHz codec)
  int code;            // exit code when this format cannot be written
  const char *error;   // its "Error:" text
};
extern const decode_format_t decode_formats[3];

// 0 when name can be a sound's file name, else DECODE_BAD_FILENAME with *reason set. The name
// becomes a file name in /opt/audio, a line of the sound list and a quoted argument of the play
// command, so besides "/", "." and ".." it must hold no quote and no control character, and its
// base must not be empty.
int decode_file_check_name(std::string_view name, const char **reason);

// The name without its last "." and what follows (the whole name without a ".").
std::string decode_file_base(std::string_view name);

// "<dir>/<base><ext>".
std::string decode_file_target(std::string_view dir, std::string_view name, std::string_view ext);

// True when the name's last extension is exactly ext.
bool decode_file_has_ext(std::string_view name, std::string_view ext);

// Byte copy. 0; 14 for an empty or missing path; 12 when the source cannot be opened, 11 when the
// destination cannot be opened or written; messages through error_msg.
int copy_file(const char *source, const char *destination, bool quiet);

// ffmpeg's argument vector for one format (argv[0] is the program path).
std::vector<std::string> decode_file_ffmpeg_args(const std::string &ffmpeg, const std::string &source,
                                                 const decode_format_t &format,
                                                 const std::string &target, bool verbose);

// Runs argv[0] with the vector, standard input on /dev/null (ffmpeg reads key commands from it)
// and standard output on standard error (a CGI's standard output belongs to the web server).
// The child is killed when the caller dies, so a killed run leaves no conversion writing on.
// 0 when it exited with 0, else an errno or -1.
int decode_file_run(const std::vector<std::string> &argv);

// Writes text as the whole content of path (mode 0644, flushed to disk); nothing stays on failure.
// 0, or DECODE_CANNOT_CREATE_WSF / DECODE_CANNOT_WRITE_WSF after the matching "Error:" line.
int decode_file_descriptor(const std::string &path, std::string_view text, bool quiet);

// One file of a sound to move into place: its temporary file in the sound folder, the target it
// replaces, and the run's exit code with its "Error:" text when it cannot be moved.
struct decode_file_move_t {
  std::string from;
  std::string to;
  int code;
  const char *error;
};

// Flushes the files to disk, then moves each onto its target in turn while holding the lock of
// dir (flock on the folder itself), so that runs placing the same sound take turns and every sound
// keeps all its files from one run. A target that is a directory fails before anything moves.
// Returns the index of the move that failed, or -1 when all moved.
int decode_file_place(const std::string &dir, const std::vector<decode_file_move_t> &moves);
