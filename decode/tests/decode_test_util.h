// Helpers of the decode tests: child processes with their output, a sandbox DEVICE_ROOT,
// multipart bodies, WAV fixtures made with ffmpeg and checks of the converted files with ffprobe.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct test_proc_t {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv with the current environment changed by set ("KEY=value") and unset (names),
// input on standard input. Waits at most timeout_ms, then kills the child.
test_proc_t test_run(const std::vector<std::string> &argv, const std::vector<std::string> &set = {},
                     const std::vector<std::string> &unset = {}, const std::string &input = "",
                     int timeout_ms = 60000);

// A DEVICE_ROOT of its own: var/, opt/audio/ and WendroCA/bin/ffmpeg linked to the system's.
struct test_root_t {
  std::string dir;
  test_root_t();
  ~test_root_t();
  test_root_t(const test_root_t &) = delete;
  test_root_t &operator=(const test_root_t &) = delete;
  std::string path(const std::string &device_path) const { return dir + device_path; }
};

// Sorted names in a directory (without "." and ".."); empty when it cannot be read.
std::vector<std::string> test_list_dir(const std::string &dir);
std::string test_read_file(const std::string &path);
void test_write_file(const std::string &path, const std::string &data);

// One part of a multipart body: its header lines and its data.
struct test_part_t {
  std::vector<std::string> headers;
  std::string data;
};
// "<boundary>\r\n" then each part's headers, a blank line, its data, "\r\n<boundary>" and after the
// last part "--\r\n". The boundary is the whole delimiter line, e.g. "------abc".
std::string test_form(const std::string &boundary, const std::vector<test_part_t> &parts);
// The front end's upload: a "filename" part with name, then the file as a "blob".
std::string test_upload(const std::string &name, const std::string &content);

// A WAV of seconds length with a 440 Hz tone; channels "mono", "left" (stereo, sound on the
// left only) or "right". Made once per path.
std::string test_make_wav(const std::string &dir, const std::string &channels, double seconds);

// A raw file as ffprobe reads it at the given muxer and rate, mono.
struct test_probe_t {
  int status = -1;
  std::string codec;
  double duration = 0;
  double mean_volume = -200;  // dB; about -91 for silence
};
test_probe_t test_probe_raw(const std::string &path, const std::string &muxer, int rate);
