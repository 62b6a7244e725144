// Run folders under /var: made and locked per run, swept when their run is gone.
#include "decode_run.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char RUN_PREFIX[] = "audiofile";
constexpr size_t RUN_PREFIX_LEN = sizeof RUN_PREFIX - 1;

// flock that waits through signals.
int lock_fd(int fd, int how)
{
  int rc;
  while ((rc = flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc;
}

// A name mkdtemp makes from the run template: the prefix and six letters or digits.
bool is_run_name(const char *name)
{
  if (std::strncmp(name, RUN_PREFIX, RUN_PREFIX_LEN) != 0 || std::strlen(name) != RUN_PREFIX_LEN + 6)
    return false;
  for (const char *p = name + RUN_PREFIX_LEN; *p; p++) {
    if (!std::isalnum(static_cast<unsigned char>(*p)))
      return false;
  }
  return true;
}

// Removes a run's temporary files in audio, the entries of its folder (open as fd, which is
// closed) and the folder itself (named name in the folder var_fd).
void remove_run(int var_fd, const char *name, int fd, const std::string &audio)
{
  for (int slot = 0; slot < DECODE_RUN_SLOTS; slot++)
    unlink(decode_run_temp(audio, name, slot).c_str());
  if (DIR *d = fdopendir(fd)) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  } else {
    close(fd);
  }
  unlinkat(var_fd, name, AT_REMOVEDIR);
}

// Every run folder in var that no live run holds locked.
void sweep(int var_fd, const std::string &audio)
{
  int scan = dup(var_fd);
  DIR *d = scan >= 0 ? fdopendir(scan) : nullptr;
  if (!d) {
    if (scan >= 0)
      close(scan);
    return;
  }
  while (dirent *e = readdir(d)) {
    if (!is_run_name(e->d_name))
      continue;
    int fd = openat(var_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      continue;
    if (lock_fd(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);  // its run is alive
      continue;
    }
    remove_run(var_fd, e->d_name, fd, audio);
  }
  closedir(d);
}

}  // namespace

std::string decode_run_temp(const std::string &audio, const std::string &tag, int slot)
{
  return audio + "/." + tag + "-new" + std::to_string(slot);
}

int decode_run_open(decode_run_t &run, const std::string &var, const std::string &audio)
{
  int var_fd = open(var.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (var_fd < 0)
    return -1;
  // Runs that make their folder and one that sweeps take turns, so a folder is never swept in
  // the moment between its mkdtemp and its lock.
  lock_fd(var_fd, LOCK_EX);
  sweep(var_fd, audio);
  decode_run_t made;
  made.dir = var + "/" + RUN_PREFIX + "XXXXXX";
  int fd = -1;
  if (mkdtemp(made.dir.data())) {
    made.tag = made.dir.substr(made.dir.size() - RUN_PREFIX_LEN - 6);
    made.lock = open(made.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    made.file = made.dir + "/" + RUN_PREFIX + "XXXXXX";
    if (made.lock >= 0 && lock_fd(made.lock, LOCK_EX | LOCK_NB) == 0)
      fd = mkostemp(made.file.data(), O_CLOEXEC);
    if (fd < 0) {
      if (made.lock >= 0)
        close(made.lock);
      rmdir(made.dir.c_str());
    }
  }
  close(var_fd);
  if (fd >= 0)
    run = made;
  return fd;
}

void decode_run_close(decode_run_t &run, const std::string &audio)
{
  if (run.lock < 0)
    return;
  for (int slot = 0; slot < DECODE_RUN_SLOTS; slot++)
    unlink(decode_run_temp(audio, run.tag, slot).c_str());
  rmdir(run.dir.c_str());
  close(run.lock);
  run.lock = -1;
}
