// Controller board stand-in: plays the board's controller on a pseudo-terminal whose slave is
// linked at DEVICE_ROOT/dev/ttymxc2, and its reset line as a FIFO at
// DEVICE_ROOT/sys/class/leds/pic_reset/brightness. It reads command lines by code byte and
// fixed argument length (arguments may be 0x0D), answers each frame in one write, and has a
// control socket for tests: press a button, send any bytes, switch modes, read what it got.
#include "../common/escape.h"
#include "block_checksum.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum class Mode { application, bootloader, silent };

struct controller {
  Mode mode = Mode::application;
  bool ack = true;  // off: commands get no "K", events still follow
  std::string app_version = "1.2.3";
  std::string bl_version = "1.0.0";
  std::string model = "DS-CTRL";          // answer to 0x9A after the "K"
  std::string chip = "\x5A\x3C\x7E\x0F"; // answer to "T" after the "K", most significant first
  bool em = false;                        // "W" after a download is answered "EM" CR
  bool em_once = false;                   // em is switched off after its first "EM"
  std::vector<std::string> blocks;        // firmware blocks taken in bootloader mode
  int master = -1;
  int slave = -1;  // kept open: the master's reads fail with EIO once every slave is closed
  int reset = -1;
  int listener = -1;
  std::string input;                  // bytes of a command line not complete yet
  std::string reset_bytes;            // what the reset line got, pulses taken out
  int resets = 0;
  std::vector<std::string> received;  // every command line, CR included
  int relay = 0;                      // the contact by the last 0xA1: 0 off, 1 on, 3 timed
  long long relay_until = 0;          // monotonic ms at which a timed contact drops
  FILE *log = nullptr;
  int tone_ms = 0;                    // "DT" this long after a tone command; -1 never
  int dial_ms = 0;                    // "DD" this long after a pre-dial command; -1 never
  std::string progress;               // "ZR", "ZB" or "ZA" after the next 0xAA 0x01; empty none
  int progress_ms = 0;
  std::vector<std::pair<long long, std::string>> later;  // frames due at a monotonic ms
  // The answer to 0xAB: "echo" (the levels and fixed bytes), "values" (diag_values), "error"
  // ("E" 0x01 instead of "K") or "silent" ("K" and no measurement).
  std::string diag = "echo";
  unsigned diag_values[3] = {0, 0, 0};
};

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

long long now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

std::string hex(const std::string &bytes) {
  std::string out;
  char one[4];
  for (unsigned char b : bytes) {
    snprintf(one, sizeof one, "%s%02x", out.empty() ? "" : " ", b);
    out += one;
  }
  return out;
}

bool parse_hex(const std::vector<std::string> &words, size_t from, std::string &bytes) {
  bytes.clear();
  for (size_t i = from; i < words.size(); i++) {
    char *end = nullptr;
    unsigned long v = strtoul(words[i].c_str(), &end, 16);
    if (words[i].empty() || *end != '\0' || v > 0xFF) return false;
    bytes += char(v);
  }
  return !bytes.empty();
}

void frame(controller &c, const std::string &bytes) {
  if (c.master < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(c.master, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Argument bytes after the code byte; -1: up to the CR.
int argument_length(const std::string &in) {
  unsigned char code = in[0];
  switch (code) {
  case 'S': case 'W': case 'i': case 'T': case 0x9A: case 0x9B: case 0xA4: case 0xB6: case 0xDF:
    return 0;
  case 0xA0: case 0xA5: case 0xA6: case 0xA9: case 0xAA: case 0xC0: case 0xC1: return 1;
  case 0xA1: case 0xAB: return 2;
  case 0xA2: case 0xC2: case 0xA3: case 0xC3: return 4;
  default: return -1;  // "MZ...", 0xFD with a path, and codes it does not know
  }
}

// Sends a frame after ms milliseconds (at once for 0).
void frame_after(controller &c, int ms, const std::string &bytes) {
  if (ms <= 0) return frame(c, bytes);
  c.later.emplace_back(now_ms() + ms, bytes);
}

// Sends the frames that are due; the milliseconds until the next one (at most `longest`).
int frames_due(controller &c, int longest) {
  long long now = now_ms();
  int wait = longest;
  for (size_t i = 0; i < c.later.size();) {
    if (c.later[i].first <= now) {
      std::string bytes = c.later[i].second;
      c.later.erase(c.later.begin() + long(i));
      frame(c, bytes);
      continue;
    }
    wait = std::min<long long>(wait, c.later[i].first - now);
    i++;
  }
  return wait;
}

void answer(controller &c, const std::string &line) {
  if (c.mode == Mode::silent) return;
  std::string cmd = line.substr(0, line.size() - 1);
  if (cmd.empty()) return frame(c, std::string("E\x01\r", 3));
  unsigned char code = cmd[0];
  if (c.mode == Mode::bootloader) {
    if (code == 'S') frame(c, "BL" + c.bl_version + "\r");
    else if (code == 'W') {
      if (c.em && !c.blocks.empty()) {
        // The image failed its check: the bootloader stays, ready for another download.
        c.blocks.clear();
        if (c.em_once) c.em = c.em_once = false;
        return frame(c, "EM\r");
      }
      c.mode = Mode::application;
      frame(c, "AP\r");
    }
    return;
  }
  if (code == 0x9A) return frame(c, "K" + c.model + "\r");
  if (code == 'T') return frame(c, "K" + c.chip + "\r");
  if (code == 0x9B) {  // into the bootloader: a download follows
    c.mode = Mode::bootloader;
    c.blocks.clear();
    return frame(c, "BL\r");
  }
  if (code == 'S') return frame(c, "KAP" + c.app_version + ",BL" + c.bl_version + "\r");
  if (code == 'i') return;  // the controller restarts; it answers the next "S"
  bool known = argument_length(cmd) >= 0 || (cmd.size() >= 2 && cmd[0] == 'M' && cmd[1] == 'Z') ||
               code == 0xFD;
  if (!known) return frame(c, std::string("E\x02\r", 3));
  if (code == 0xA1) {  // relay contact: 0x00 off, 0x01 on, 0x03 t on for t half-seconds
    unsigned char how = cmd.size() > 1 ? cmd[1] : 0;
    c.relay = how == 0x01 ? 1 : how == 0x03 ? 3 : 0;
    if (how == 0x03) c.relay_until = now_ms() + 500LL * (cmd.size() > 2 ? (unsigned char)cmd[2] : 0);
  }
  if (code == 0xAB && c.diag == "error") return frame(c, std::string("E\x01\r", 3));
  if (c.ack) frame(c, "K\r");
  if ((code == 0xA2 || code == 0xC2) && c.dial_ms >= 0) frame_after(c, c.dial_ms, "DD\r");
  if ((code == 0xA3 || code == 0xC3) && c.tone_ms >= 0) frame_after(c, c.tone_ms, "DT\r");
  if (code == 0xAA && cmd.size() >= 2 && cmd[1] == 0x01 && !c.progress.empty()) {
    frame_after(c, c.progress_ms, c.progress + "\r");
    c.progress.clear();
  }
  if (code == 0xAB && c.diag == "echo") {
    std::string result = "[";
    result += cmd[1];
    result += cmd[2];
    result += std::string("\x40\x41\x42\x43\r", 5);
    frame(c, result);
  } else if (code == 0xAB && c.diag == "values") {
    std::string result = "[";
    for (unsigned v : c.diag_values) {  // least significant byte first
      result += char(v & 0xFF);
      result += char(v >> 8);
    }
    frame(c, result + "\r");
  }
}

void take_line(controller &c, const std::string &line) {
  c.received.push_back(line);
  if (c.log) {
    fprintf(c.log, "%lld %s\n", now_ms(), hex(line).c_str());
    fflush(c.log);
  }
  answer(c, line);
}

// A firmware block in bootloader mode: 2052 raw bytes without CR, answered "K", the block's
// 8 checksum bytes and CR.
void take_block(controller &c) {
  std::string block = c.input.substr(0, 2052);
  c.input.erase(0, 2052);
  c.blocks.push_back(block);
  auto sum = controller_block_checksum(reinterpret_cast<const uint8_t *>(block.data()), block.size());
  if (c.log) {
    fprintf(c.log, "%lld block %zu\n", now_ms(), c.blocks.size());
    fflush(c.log);
  }
  if (c.mode != Mode::silent) frame(c, "K" + std::string(sum.begin(), sum.end()) + "\r");
}

// Splits the bytes read so far into command lines (and blocks, in bootloader mode: whatever
// does not begin with an "S", "W" or "i" command line).
void commands(controller &c) {
  while (!c.input.empty()) {
    bool bootloader_line = c.input[0] != 0 && std::strchr("SWi", c.input[0]) != nullptr &&
                           (c.input.size() == 1 || c.input[1] == '\r');
    if (c.mode == Mode::bootloader && !bootloader_line) {
      if (c.input.size() < 2052) return;
      take_block(c);
      continue;
    }
    if (c.input[0] == '\r') {
      take_line(c, "\r");
      c.input.erase(0, 1);
      continue;
    }
    int args = argument_length(c.input);
    size_t end;
    if (args >= 0) {
      if (c.input.size() < size_t(args) + 2) return;
      end = size_t(args) + 1;
      if (c.input[end] != '\r') {  // not the line it should be: up to the next CR
        size_t cr = c.input.find('\r', end);
        if (cr == std::string::npos) return;
        take_line(c, c.input.substr(0, cr + 1));
        c.input.erase(0, cr + 1);
        continue;
      }
    } else {
      end = c.input.find('\r');
      if (end == std::string::npos) return;
    }
    take_line(c, c.input.substr(0, end + 1));
    c.input.erase(0, end + 1);
  }
}

std::vector<std::string> split(const std::string &line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t j = i;
    while (j < line.size() && line[j] != ' ') j++;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// One control command; the answer ends with a line "OK ..." or "ERR ...".
std::string control(controller &c, const std::string &line) {
  std::vector<std::string> w = split(line);
  if (w.empty()) return "ERR empty command\n";
  const std::string &cmd = w[0];
  if (cmd == "press" || cmd == "release") {
    if (w.size() != 2 || (w[1] != "call" && w[1] != "info")) return "ERR press|release call|info\n";
    unsigned char b = (w[1] == "info" ? 0x10 : 0x00) | (cmd == "press" ? 0x01 : 0x00);
    frame(c, std::string("o") + char(b) + "\r");
    return "OK\n";
  }
  if (cmd == "send") {
    std::string bytes;
    if (!parse_hex(w, 1, bytes)) return "ERR send HEX-BYTE...\n";
    frame(c, bytes);
    return "OK " + std::to_string(bytes.size()) + "\n";
  }
  if (cmd == "mode") {
    if (w.size() != 2) return "ERR mode application|bootloader|silent\n";
    if (w[1] == "application") c.mode = Mode::application;
    else if (w[1] == "bootloader") c.mode = Mode::bootloader;
    else if (w[1] == "silent") c.mode = Mode::silent;
    else return "ERR mode application|bootloader|silent\n";
    return "OK\n";
  }
  if (cmd == "ack") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return "ERR ack on|off\n";
    c.ack = w[1] == "on";
    return "OK\n";
  }
  if (cmd == "timing") {
    const char *use = "ERR timing tone|dial MS|off\n";
    if (w.size() != 3 || (w[1] != "tone" && w[1] != "dial")) return use;
    char *end = nullptr;
    long ms = w[2] == "off" ? -1 : strtol(w[2].c_str(), &end, 10);
    if (w[2] != "off" && (*end != '\0' || ms < 0 || ms > 600000)) return use;
    (w[1] == "tone" ? c.tone_ms : c.dial_ms) = int(ms);
    return "OK\n";
  }
  if (cmd == "progress") {
    const char *use = "ERR progress ringing|busy|answered|none [MS]\n";
    static const std::pair<const char *, const char *> kinds[] = {
        {"ringing", "ZR"}, {"busy", "ZB"}, {"answered", "ZA"}, {"none", ""}};
    if (w.size() < 2 || w.size() > 3) return use;
    const char *frame_text = nullptr;
    for (const auto &k : kinds)
      if (w[1] == k.first) frame_text = k.second;
    if (!frame_text) return use;
    long ms = 0;
    if (w.size() == 3) {
      char *end = nullptr;
      ms = strtol(w[2].c_str(), &end, 10);
      if (*end != '\0' || ms < 0 || ms > 600000) return use;
    }
    c.progress = frame_text;
    c.progress_ms = int(ms);
    return "OK\n";
  }
  if (cmd == "received") {
    std::string out;
    for (const std::string &r : c.received) out += hex(r) + "\n";
    return out + "OK " + std::to_string(c.received.size()) + "\n";
  }
  if (cmd == "pending") {  // frames still waiting for their time ("DT", "DD", call progress)
    return "OK " + std::to_string(c.later.size()) + "\n";
  }
  if (cmd == "clear") {
    c.received.clear();
    return "OK\n";
  }
  if (cmd == "diag") {
    const char *use = "ERR diag BASELINE MIC MUTED|echo|error|silent\n";
    if (w.size() == 2 && (w[1] == "echo" || w[1] == "error" || w[1] == "silent")) {
      c.diag = w[1];
      return "OK\n";
    }
    if (w.size() != 4) return use;
    unsigned values[3];
    for (int i = 0; i < 3; i++) {
      char *end = nullptr;
      long v = strtol(w[i + 1].c_str(), &end, 10);
      if (w[i + 1].empty() || *end != '\0' || v < 0 || v > 65535) return use;
      values[i] = unsigned(v);
    }
    std::copy(values, values + 3, c.diag_values);
    c.diag = "values";
    return "OK\n";
  }
  if (cmd == "relay") {  // the contact as the last 0xA1 left it
    if (c.relay == 3 && now_ms() < c.relay_until)
      return "OK timed " + std::to_string(c.relay_until - now_ms()) + "\n";
    return c.relay == 1 ? "OK on\n" : "OK off\n";
  }
  if (cmd == "resets") return "OK " + std::to_string(c.resets) + "\n";
  if (cmd == "blocks") {  // the blocks of the last download: checksum and the first 8 bytes
    std::string out;
    for (const std::string &b : c.blocks) {
      auto sum = controller_block_checksum(reinterpret_cast<const uint8_t *>(b.data()), b.size());
      out += hex(std::string(sum.begin(), sum.end())) + " | " + hex(b.substr(0, 8)) + "\n";
    }
    return out + "OK " + std::to_string(c.blocks.size()) + "\n";
  }
  if (cmd == "em") {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off" && w[1] != "once"))
      return "ERR em on|off|once\n";
    c.em = w[1] != "off";
    c.em_once = w[1] == "once";
    return "OK\n";
  }
  if (cmd == "model") {
    if (w.size() != 2) return "ERR model TEXT\n";
    c.model = w[1];
    return "OK\n";
  }
  return "ERR unknown command " + sim_escape(cmd) + "\n";
}

void serve_control(controller &c) {
  int fd = accept(c.listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string line;
  char ch;
  pollfd p = {fd, POLLIN, 0};
  while (line.size() < 4096 && poll(&p, 1, 2000) > 0) {
    ssize_t n = read(fd, &ch, 1);
    if (n <= 0 || ch == '\n') break;
    line += ch;
  }
  std::string reply = control(c, line);
  size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
}

void read_reset(controller &c) {
  char buffer[64];
  ssize_t n;
  while ((n = read(c.reset, buffer, sizeof buffer)) > 0) c.reset_bytes.append(buffer, size_t(n));
  size_t at;
  while ((at = c.reset_bytes.find("2550")) != std::string::npos) {
    c.reset_bytes.erase(0, at + 4);
    c.resets++;
    if (c.log) {
      fprintf(c.log, "%lld reset\n", now_ms());
      fflush(c.log);
    }
  }
}

int open_pty(controller &c, const fs::path &link) {
  c.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.master < 0 || grantpt(c.master) != 0 || unlockpt(c.master) != 0) return errno;
  const char *name = ptsname(c.master);
  if (!name) return errno;
  c.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.slave < 0) return errno;
  // Raw before the link opens it: no echo, no line editing, no CR/LF translation.
  termios tty;
  if (tcgetattr(c.slave, &tty) != 0) return errno;
  cfmakeraw(&tty);
  if (tcsetattr(c.slave, TCSANOW, &tty) != 0) return errno;
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  fs::remove(link, ec);
  fs::create_symlink(name, link, ec);
  return ec ? ec.value() : 0;
}

int open_reset(controller &c, const fs::path &fifo) {
  std::error_code ec;
  fs::create_directories(fifo.parent_path(), ec);
  struct stat st;
  if (lstat(fifo.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) fs::remove(fifo, ec);
  if (mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) return errno;
  // Held open for reading and writing, so the link's open for writing never waits.
  c.reset = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  return c.reset < 0 ? errno : 0;
}

int open_control(controller &c, const std::string &path) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  strcpy(addr.sun_path, path.c_str());
  unlink(path.c_str());
  c.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.listener < 0) return errno;
  if (bind(c.listener, (sockaddr *)&addr, sizeof addr) != 0) return errno;
  chmod(path.c_str(), 0600);
  return listen(c.listener, 8) == 0 ? 0 : errno;
}

int run_control_client(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: controller --ctl PATH COMMAND [ARGS...]\n");
    return 2;
  }
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (strlen(argv[2]) >= sizeof addr.sun_path) return 2;
  strcpy(addr.sun_path, argv[2]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
    fprintf(stderr, "controller: cannot connect to %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  std::string line;
  for (int i = 3; i < argc; i++) line += std::string(i > 3 ? " " : "") + argv[i];
  line += "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return 1;
  std::string reply;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, size_t(n));
  close(fd);
  fputs(reply.c_str(), stdout);
  return reply.rfind("OK", 0) == 0 || reply.find("\nOK") != std::string::npos ? 0 : 1;
}

int usage() {
  fprintf(stderr,
          "usage: controller [--root DIR] [--control PATH] [--log FILE]\n"
          "                  [--mode application|bootloader|silent] [--app-version V] [--bl-version V]\n"
          "                  [--model TEXT] [--tone-ms MS|off] [--dial-ms MS|off]\n"
          "       controller --ctl PATH COMMAND [ARGS...]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--ctl") == 0) return run_control_client(argc, argv);
  controller c;
  const char *env_root = getenv("DEVICE_ROOT");
  std::string root = env_root && *env_root ? env_root : "/";
  std::string control_path, log_path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--root") root = v;
    else if (a == "--control") control_path = v;
    else if (a == "--log") log_path = v;
    else if (a == "--app-version") c.app_version = v;
    else if (a == "--bl-version") c.bl_version = v;
    else if (a == "--model") c.model = v;
    else if (a == "--tone-ms") c.tone_ms = v == "off" ? -1 : atoi(v.c_str());
    else if (a == "--dial-ms") c.dial_ms = v == "off" ? -1 : atoi(v.c_str());
    else if (a == "--mode") {
      if (v == "application") c.mode = Mode::application;
      else if (v == "bootloader") c.mode = Mode::bootloader;
      else if (v == "silent") c.mode = Mode::silent;
      else return usage();
    } else return usage();
  }
  if (control_path.empty()) control_path = (fs::path(root) / "controller.ctl").string();
  if (!log_path.empty()) c.log = fopen(log_path.c_str(), "a");
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  int error = open_pty(c, fs::path(root) / "dev/ttymxc2");
  if (error == 0) error = open_reset(c, fs::path(root) / "sys/class/leds/pic_reset/brightness");
  if (error == 0) error = open_control(c, control_path);
  if (error != 0) {
    fprintf(stderr, "controller: cannot start: %s\n", strerror(error));
    return 1;
  }
  printf("controller on %s, control %s\n", ptsname(c.master), control_path.c_str());
  fflush(stdout);
  while (!stop) {
    pollfd p[3] = {{c.master, POLLIN, 0}, {c.reset, POLLIN, 0}, {c.listener, POLLIN, 0}};
    int r = poll(p, 3, frames_due(c, 500));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (p[0].revents & POLLIN) {
      char buffer[256];
      ssize_t n = read(c.master, buffer, sizeof buffer);
      if (n > 0) {
        c.input.append(buffer, size_t(n));
        commands(c);
      }
    }
    if (p[1].revents & POLLIN) read_reset(c);
    if (p[2].revents & POLLIN) serve_control(c);
    frames_due(c, 500);
  }
  unlink(control_path.c_str());
  return 0;
}
