// The private folder of one run under /var (made from /var/audiofileXXXXXX): it holds the upload
// while it is converted, and its name tags the run's temporary files beside the sounds in
// /opt/audio. A run keeps its folder locked (flock) for its whole life, so a folder that nobody
// holds locked was left by a run that was killed; the next run removes it with its temporary files.
#pragma once

#include <string>

struct decode_run_t {
  std::string dir;   // <var>/audiofileXXXXXX
  std::string file;  // the upload in it: the temporary name, then the uploaded name
  std::string tag;   // "audiofileXXXXXX", the folder's own name
  int lock = -1;     // the folder, opened and locked for the run
};

// Temporary files of a run in the sound folder, by slot (the three formats, then the descriptor):
// new content before it is moved into place. Hidden, and without ".wsf" (the sound list counts
// every name that holds it).
constexpr int DECODE_RUN_SLOTS = 4;
std::string decode_run_temp(const std::string &audio, const std::string &tag, int slot);

// Under the lock of var itself: removes every unlocked run folder with its temporary files in
// audio, then makes, locks and sets up this run's folder with an empty temporary file in it.
// Returns the open temporary file, or -1 (run is then left unset).
int decode_run_open(decode_run_t &run, const std::string &var, const std::string &audio);

// Removes the run's temporary files in audio, whatever is left in its folder, and the folder;
// then lets go of its lock.
void decode_run_close(decode_run_t &run, const std::string &audio);
