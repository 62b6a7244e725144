// Helpers of the decode tests (see the header).
#include "decode_test_util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs child processes with captured output and builds the fixtures the tests feed them. test_run
// forks, execs and pumps the three standard streams through pipes until both outputs end or the
// deadline passes. test_make_wav and test_probe_raw drive ffmpeg and ffprobe through it and take
// their results from its status and text. test_root_t owns a temporary tree for the object's
// lifetime, and test_upload is a fixed use of test_form.
extern char **environ;

namespace fs = std::filesystem;

test_proc_t test_run(const std::vector<std::string> &argv, const std::vector<std::string> &set,
                     const std::vector<std::string> &unset, const std::string &input, int timeout_ms)
{
  test_proc_t r;
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const std::string &u : unset)
      drop = drop || key == u;
    // A name given in set also drops the inherited entry, so the child sees one value: with set
    // "A=1", an inherited "A=0" goes and "A=1" is appended below.
    for (const std::string &s : set)
      drop = drop || key == s.substr(0, s.find('='));
    if (!drop)
      env.push_back(kv);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char *> args, envp;
  // The pointers borrow from argv and env, so neither may change before the exec. argv needs at
  // least the program's path, as execve searches no PATH.
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string &e : env)
    envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec removes the child's spare pipe ends, while the dup2 copies stay open. Otherwise
  // the child would hold the write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or reads on out and err would never
  // report end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A blocking write of a large input could hang both sides, with the child stuck on a full output
  // pipe that nobody reads.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool out_open = true, err_open = true;
  // A child that exits before reading all its input then makes write fail with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // poll skips negative descriptors and leaves their revents at 0, so a finished stream needs no
    // special case.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    char buf[65536];
    for (int i = 0; i < 2; i++) {
      // A hang-up can arrive with data still in the pipe, so reading goes on until read returns 0
      // or fails.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        } else {
          (i == 0 ? out_open : err_open) = false;
        }
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
      if (n > 0)
        sent += static_cast<size_t>(n);
      // EAGAIN only means the pipe is full, so the rest waits for the next round. Other errors
      // abandon the input.
      if (n < 0 && errno != EAGAIN) {
        close(in[1]);
        in[1] = -1;
      } else if (sent == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0)
    close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline reports 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

test_root_t::test_root_t()
{
  char tmpl[] = "/tmp/decode-test.XXXXXX";
  dir = mkdtemp(tmpl) ? tmpl : "";
  fs::create_directories(dir + "/var");
  fs::create_directories(dir + "/opt/audio");
  fs::create_directories(dir + "/WendroCA/bin");
  fs::create_symlink("/usr/bin/ffmpeg", dir + "/WendroCA/bin/ffmpeg");
}

test_root_t::~test_root_t()
{
  // The error_code overload keeps a failed removal from throwing out of the destructor. The ffmpeg
  // link itself is removed, not its target.
  std::error_code ec;
  if (!dir.empty())
    fs::remove_all(dir, ec);
}

std::vector<std::string> test_list_dir(const std::string &dir)
{
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string test_read_file(const std::string &path)
{
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  s << f.rdbuf();
  return s.str();
}

void test_write_file(const std::string &path, const std::string &data)
{
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::string test_form(const std::string &boundary, const std::vector<test_part_t> &parts)
{
  // Boundary "--b" with one part, header "H: 1" and data "x", gives "--b\r\nH:
  // 1\r\n\r\nx\r\n--b--\r\n".
  std::string body = boundary + "\r\n";
  for (size_t i = 0; i < parts.size(); i++) {
    for (const std::string &h : parts[i].headers)
      body += h + "\r\n";
    body += "\r\n" + parts[i].data + "\r\n" + boundary;
    body += i + 1 == parts.size() ? "--\r\n" : "\r\n";
  }
  return body;
}

std::string test_upload(const std::string &name, const std::string &content)
{
  return test_form("------decodeTestBoundary",
                   {{{"Content-Disposition: form-data; name=\"filename\""}, name},
                    {{"Content-Disposition: form-data; name=\"file\"; filename=\"blob\"",
                      "Content-Type: application/octet-stream"},
                     content}});
}

std::string test_make_wav(const std::string &dir, const std::string &channels, double seconds)
{
  // "left" at 1.5 seconds becomes left-1500.wav. Lengths that agree to the millisecond share a
  // file.
  std::string path = dir + "/" + channels + "-" + std::to_string(static_cast<int>(seconds * 1000)) +
                     ".wav";
  if (fs::exists(path))
    return path;
  std::string pan = channels == "left"    ? "pan=stereo|c0=c0|c1=0*c0"
                    : channels == "right" ? "pan=stereo|c0=0*c0|c1=c0"
                                          : "pan=mono|c0=c0";
  // Only a finished file gets the final name, so an interrupted run cannot leave a partial one for
  // the exists check to accept. The .wav ending tells ffmpeg the output format.
  std::string tmp = path + ".part.wav";
  test_proc_t p = test_run({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                            "-af", pan, tmp});
  if (p.status == 0)
    fs::rename(tmp, path);
  return path;
}

test_probe_t test_probe_raw(const std::string &path, const std::string &muxer, int rate)
{
  test_probe_t r;
  std::string ar = std::to_string(rate);
  // The G.722 reader has a fixed 16 kHz mono layout and takes no rate or channel options.
  std::vector<std::string> input{"-f", muxer};
  if (muxer != "g722")
    input.insert(input.end(), {"-ar", ar, "-ac", "1"});
  // The format options must stand before -i, because ffmpeg applies options to the file that
  // follows them.
  input.insert(input.end(), {"-i", path});
  std::vector<std::string> probe{"/usr/bin/ffprobe", "-v", "error"};
  probe.insert(probe.end(), input.begin(), input.end());
  probe.insert(probe.end(), {"-show_entries", "stream=codec_name:format=duration", "-of",
                             "default=noprint_wrappers=1"});
  test_proc_t p = test_run(probe);
  r.status = p.status;
  std::istringstream lines(p.out);
  // "duration=N/A" converts to 0.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("codec_name=", 0) == 0)
      r.codec = line.substr(11);
    else if (line.rfind("duration=", 0) == 0)
      r.duration = std::atof(line.c_str() + 9);
  }
  std::vector<std::string> detect{"/usr/bin/ffmpeg", "-nostdin", "-hide_banner"};
  detect.insert(detect.end(), input.begin(), input.end());
  detect.insert(detect.end(), {"-af", "volumedetect", "-f", "null", "-"});
  test_proc_t v = test_run(detect);
  // volumedetect reports in ffmpeg's log on stderr, so this run keeps the default log level. From
  // "mean_volume: -21.0 dB" atof stops at the space and gives -21. Without that line the -200
  // default stays.
  size_t at = v.err.find("mean_volume: ");
  if (v.status == 0 && at != std::string::npos)
    r.mean_volume = std::atof(v.err.c_str() + at + 13);
  return r;
}
