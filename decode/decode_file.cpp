// Placement of an upload: name check, target paths, byte copy, ffmpeg children and the descriptor.
#include "decode_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Turns an uploaded name into target paths, fills files by byte copy, ffmpeg child or direct
// write, and renames finished files into place. The table's rows supply the muxer and rate that
// decode_file_ffmpeg_args puts into a vector for decode_file_run. decode_file_place has to come
// after the writers, since it flushes and renames whatever its source paths hold at that moment.
// The functions keep no state between calls; what they share is the file system.
const decode_format_t decode_formats[3] = {
  {"u-Law", ".ul", "mulaw", "8000", DECODE_CANNOT_CREATE_ULAW_FILE, "Cannot create u-Law file"},
  {"a-Law", ".al", "alaw", "8000", DECODE_CANNOT_CREATE_ALAW_FILE, "Cannot create a-Law file"},
  {"G722", ".g722", "g722", "16000", DECODE_CANNOT_CREATE_G722_FILE, "Cannot create G722 file"},
};

namespace {

struct file_closer {
  void operator()(FILE *f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

}  // namespace

// The first failing test supplies the reason, and *reason stays untouched on success. A name such
// as ".wav" passes the earlier tests but has an empty base, so it is refused by the last one.
int decode_file_check_name(std::string_view name, const char **reason)
{
  const char *why = nullptr;
  if (name.empty())
    why = "empty filename specified";
  else if (name == "." || name == "..")
    why = "the name is \".\" or \"..\"";
  else if (name.size() > DECODE_FILE_NAME_MAX)
    why = "the name is too long";
  else if (decode_file_base(name).size() > DECODE_FILE_BASE_MAX)
    why = "the name's base is too long";
  else if (name.find('/') != std::string_view::npos)
    why = "the name holds \"/\"";
  else if (decode_file_base(name).empty())
    why = "the name has an empty base";
  for (char c : name) {
    if (why)
      break;
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets UTF-8 names through.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      why = "the name holds a control character";
    else if (c == '"')
      why = "the name holds a quote";
  }
  if (!why)
    return 0;
  *reason = why;
  return DECODE_BAD_FILENAME;
}

std::string decode_file_base(std::string_view name)
{
  // Without a dot rfind gives npos, and substr then takes the whole name. "a.b.wav" gives "a.b".
  return std::string(name.substr(0, name.rfind('.')));
}

std::string decode_file_target(std::string_view dir, std::string_view name, std::string_view ext)
{
  std::string path(dir);
  path += '/';
  path += decode_file_base(name);
  path += ext;
  return path;
}

bool decode_file_has_ext(std::string_view name, std::string_view ext)
{
  // The comparison includes the dot and is case-sensitive: "x.ul" matches ".ul", "x.UL" does not.
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == ext;
}

int copy_file(const char *source, const char *destination, bool quiet)
{
  if (!source || !destination || !*source || !*destination)
    return DECODE_BAD_FILENAME;
  file_ptr in(std::fopen(source, "rb"));
  if (!in) {
    error_msg("Cannot read template file", quiet);
    return DECODE_CANNOT_READ_FILE;
  }
  file_ptr out(std::fopen(destination, "wb"));
  if (!out) {
    error_msg("Cannot write destination file", quiet);
    return DECODE_CANNOT_WRITE_FILE;
  }
  char buf[65536];
  size_t n;
  int error = 0;
  while (error == 0 && (n = std::fread(buf, 1, sizeof buf, in.get())) > 0) {
    if (std::fwrite(buf, 1, n, out.get()) != n)
      error = DECODE_CANNOT_WRITE_FILE;
  }
  // fread returns 0 both at end of file and on an error, so only ferror tells a full copy from a
  // short one.
  if (error == 0 && std::ferror(in.get())) {
    error_msg("Cannot read template file", quiet);
    return DECODE_CANNOT_READ_FILE;
  }
  // Buffered bytes may reach the file only here, so a full disk can first show up in fclose.
  // release() keeps the deleter from closing the stream a second time.
  if (std::fclose(out.release()) != 0)
    error = DECODE_CANNOT_WRITE_FILE;
  if (error != 0)
    error_msg("Cannot write destination file", quiet);
  return error;
}

std::vector<std::string> decode_file_ffmpeg_args(const std::string &ffmpeg, const std::string &source,
                                                 const decode_format_t &format,
                                                 const std::string &target, bool verbose)
{
  std::vector<std::string> argv{ffmpeg};
  if (!verbose) {
    argv.emplace_back("-loglevel");
    argv.emplace_back("quiet");
  }
  // The first audio stream, mixed down to one channel: both channels of a stereo upload count.
  for (const char *arg : {"-y", "-i"})
    argv.emplace_back(arg);
  argv.push_back(source);
  // ffmpeg applies options to the file that follows them, so these must stay between the source
  // and the target. The u-Law row gives "-f mulaw -map 0:a:0 -ac 1 -ar 8000".
  for (const char *arg : {"-f", format.muxer, "-map", "0:a:0", "-ac", "1", "-ar", format.rate})
    argv.emplace_back(arg);
  argv.push_back(target);
  return argv;
}

int decode_file_run(const std::vector<std::string> &argv)
{
  if (argv.empty())
    return EINVAL;
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0)
    return errno;
  if (pid == 0) {
    // The death signal covers only a parent that dies after this call; comparing getppid() with
    // the pid saved before fork catches one that died earlier.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
      _exit(127);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
      _exit(127);
    // If a standard descriptor was closed, open may have returned 0, 1 or 2, which must stay open
    // for the new program.
    if (null > STDERR_FILENO)
      close(null);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return errno;
  }
  // A non-zero exit, a failed exec (127) and death by a signal all become -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

int decode_file_descriptor(const std::string &path, std::string_view text, bool quiet)
{
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error_msg("Cannot create .wsf file", quiet);
    return DECODE_CANNOT_CREATE_WSF;
  }
  int error = 0;
  // The mode given to open is cut by the umask and ignored for an existing file, so it is set
  // again here.
  if (fchmod(fd, 0644) != 0)
    error = DECODE_CANNOT_CREATE_WSF;
  size_t done = 0;
  while (error == 0 && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      error = DECODE_CANNOT_WRITE_WSF;
    else
      done += static_cast<size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0)
    error = DECODE_CANNOT_WRITE_WSF;
  if (close(fd) != 0 && error == 0)
    error = DECODE_CANNOT_WRITE_WSF;
  if (error != 0) {
    unlink(path.c_str());
    error_msg(error == DECODE_CANNOT_WRITE_WSF ? "Cannot write .wsf file" : "Cannot create .wsf file",
              quiet);
  }
  return error;
}

int decode_file_place(const std::string &dir, const std::vector<decode_file_move_t> &moves)
{
  for (size_t i = 0; i < moves.size(); i++) {
    // Flushing comes before the lock, so other runs do not wait for this disk work, and before the
    // renames, so a target name does not point at unwritten data after a crash.
    int fd = open(moves[i].from.c_str(), O_RDONLY | O_CLOEXEC);
    bool flushed = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
      close(fd);
    if (!flushed)
      return static_cast<int>(i);
  }
  int lock = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock < 0)
    return moves.empty() ? -1 : 0;
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  int failed = -1;
  for (size_t i = 0; failed < 0 && i < moves.size(); i++) {
    struct stat st {};
    // lstat does not follow links: a symbolic link to a directory passes, and rename replaces the
    // link itself.
    if (lstat(moves[i].to.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      failed = static_cast<int>(i);
  }
  for (size_t i = 0; failed < 0 && i < moves.size(); i++) {
    if (rename(moves[i].from.c_str(), moves[i].to.c_str()) != 0)
      failed = static_cast<int>(i);
  }
  close(lock);
  return failed;
}
