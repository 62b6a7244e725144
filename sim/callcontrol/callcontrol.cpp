// Call-control service stand-in: the program. Listens for the door station's call-control link
// on TCP (127.0.0.1 port 107 unless told otherwise), frames what it reads into commands, sends
// replies and notifications at their time, records every command received, and serves the
// test control socket. Run with --ctl to send one control command and print its answer.
#include "callcontrol.h"
#include "../common/escape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

constexpr size_t read_chunk = 4096;

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

service_client *find_client(callcontrol_state &st, int id) {
  for (auto &c : st.clients)
    if (c.id == id && c.fd >= 0) return &c;
  return nullptr;
}

bool write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

void deliver(callcontrol_state &st, const pending_output &out) {
  if (out.call_guard && out.call_guard != st.call_gen) return;
  if (out.play_guard && out.play_guard != st.play_gen) return;
  service_note_notification(st, out.notes);
  std::vector<int> failed;
  for (auto &c : st.clients) {
    if (c.fd < 0 || (out.client >= 0 ? c.id != out.client : !c.logged_in)) continue;
    if (!write_all(c.fd, out.bytes)) failed.push_back(c.id);
  }
  for (int id : failed) callcontrol_close_client(st, id);
}

// Sends every output that is due, oldest first; `only_client` limits it to one client's.
void flush_due(callcontrol_state &st, int only_client = -2) {
  int64_t now = callcontrol_now_ms();
  std::vector<pending_output> due;
  auto is_due = [&](const pending_output &o) {
    return o.due_ms <= now && (only_client == -2 || o.client == only_client);
  };
  for (const auto &o : st.outputs)
    if (is_due(o)) due.push_back(o);
  st.outputs.erase(std::remove_if(st.outputs.begin(), st.outputs.end(), is_due), st.outputs.end());
  std::sort(due.begin(), due.end(), [](const pending_output &a, const pending_output &b) {
    return a.due_ms != b.due_ms ? a.due_ms < b.due_ms : a.seq < b.seq;
  });
  for (const auto &o : due) deliver(st, o);
}

int open_listener(callcontrol_state &st) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(st.port));
  if (inet_pton(AF_INET, st.address.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  st.port = ntohs(sa.sin_port);
  return fd;
}

int open_control(const std::string &path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 8) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Splits what one read brought into commands: each ends at "\r\n", "\n" or "\r", and an
// unterminated tail is one command as well (the link writes each command in one write).
void handle_client_input(callcontrol_state &st, int id, const std::string &chunk) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t end = chunk.find_first_of("\r\n", pos);
    if (end == std::string::npos) {
      end = chunk.size();
    } else {
      end += (chunk[end] == '\r' && end + 1 < chunk.size() && chunk[end + 1] == '\n') ? 2 : 1;
    }
    service_client *c = find_client(st, id);
    if (!c) return;
    service_handle_line(st, *c, chunk.substr(pos, end - pos));
    pos = end;
  }
}

void read_client(callcontrol_state &st, int id) {
  service_client *c = find_client(st, id);
  if (!c) return;
  char buf[read_chunk];
  ssize_t n = read(c->fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    callcontrol_close_client(st, id);
    return;
  }
  handle_client_input(st, id, std::string(buf, size_t(n)));
}

void read_control(callcontrol_state &st, size_t index) {
  control_conn &cc = st.controls[index];
  char buf[read_chunk];
  ssize_t n = read(cc.fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    close(cc.fd);
    cc.fd = -1;
    return;
  }
  cc.input.append(buf, size_t(n));
  control_process_input(st, cc);
}

int poll_timeout(const callcontrol_state &st) {
  int64_t now = callcontrol_now_ms(), next = now + 500;
  for (const auto &o : st.outputs) next = std::min(next, o.due_ms);
  for (const auto &cc : st.controls)
    if (cc.waiting) next = std::min(next, cc.deadline_ms);
  return int(std::max<int64_t>(0, next - now));
}

void serve(callcontrol_state &st) {
  while (!st.quit && !stop_requested) {
    std::vector<pollfd> fds;
    std::vector<int> owner;  // -1 listener, -2 control listener, >0 client id, <= -10 control
    auto add = [&](int fd, int who) {
      fds.push_back({fd, POLLIN, 0});
      owner.push_back(who);
    };
    if (st.listen_fd >= 0) add(st.listen_fd, -1);
    if (st.control_fd >= 0) add(st.control_fd, -2);
    for (const auto &c : st.clients) add(c.fd, c.id);
    for (size_t i = 0; i < st.controls.size(); ++i) add(st.controls[i].fd, -10 - int(i));
    int n = poll(fds.data(), fds.size(), poll_timeout(st));
    if (n < 0 && errno != EINTR) {
      perror("poll");
      return;
    }
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int who = owner[i];
      if (who == -1 && st.listen_fd >= 0) {
        int fd = accept4(st.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          service_client c;
          c.id = st.next_client_id++;
          c.fd = fd;
          st.clients.push_back(c);
        }
      } else if (who == -2) {
        int fd = accept4(st.control_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          control_conn cc;
          cc.fd = fd;
          st.controls.push_back(cc);
        }
      } else if (who > 0) {
        read_client(st, who);
      } else if (who <= -10) {
        size_t index = size_t(-10 - who);
        if (index < st.controls.size() && st.controls[index].fd >= 0) read_control(st, index);
      }
    }
    flush_due(st);
    control_check_waits(st);
    st.clients.erase(std::remove_if(st.clients.begin(), st.clients.end(),
                                    [](const service_client &c) { return c.fd < 0; }),
                     st.clients.end());
    st.controls.erase(std::remove_if(st.controls.begin(), st.controls.end(),
                                     [](const control_conn &c) { return c.fd < 0; }),
                      st.controls.end());
  }
}

// --ctl PATH WORDS...: one control command, its answer on standard output.
int run_control_client(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: callcontrol --ctl PATH COMMAND [ARGS...]\n");
    return 2;
  }
  sockaddr_un sa{};
  std::string path = argv[2];
  if (path.size() >= sizeof sa.sun_path) return 2;
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    perror(path.c_str());
    return 2;
  }
  std::string line;
  for (int i = 3; i < argc; ++i) line += (i > 3 ? " " : "") + std::string(argv[i]);
  line += "\n";
  if (!write_all(fd, line)) return 2;
  std::string answer;
  char buf[read_chunk];
  while (!control_answer_complete(answer)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  close(fd);
  fputs(answer.c_str(), stdout);
  return control_answer_complete(answer) && control_answer_ok(answer) ? 0 : 1;
}

bool read_password_file(const std::string &path, std::string &password) {
  std::ifstream in(path);
  if (!in || !std::getline(in, password)) return false;
  while (!password.empty() && isspace((unsigned char)password.back())) password.pop_back();
  return !password.empty();
}

void usage() {
  fprintf(stderr,
          "usage: callcontrol [--address A] [--port N] [--password-file F] [--control PATH]\n"
          "                   [--log FILE] [--greet off|same|MS] [--set KEY=VALUE]...\n"
          "       callcontrol --ctl PATH COMMAND [ARGS...]\n");
}

}  // namespace

int64_t callcontrol_now_ms() { return now_us() / 1000; }

void callcontrol_queue(callcontrol_state &st, int delay_ms, int client, std::string bytes,
                       uint64_t call_guard, uint64_t play_guard) {
  pending_output o;
  o.due_ms = callcontrol_now_ms() + std::max(0, delay_ms);
  o.seq = st.next_seq++;
  o.client = client;
  o.notes = bytes;
  o.bytes = std::move(bytes);
  o.call_guard = call_guard;
  o.play_guard = play_guard;
  st.outputs.push_back(std::move(o));
}

void callcontrol_queue_split(callcontrol_state &st, int delay_ms, int pause_ms, int client,
                             const std::string &bytes, size_t cut) {
  cut = std::min(cut, bytes.size());
  callcontrol_queue(st, delay_ms, client, bytes.substr(0, cut));
  st.outputs.back().notes.clear();
  callcontrol_queue(st, delay_ms + pause_ms, client, bytes.substr(cut));
  st.outputs.back().notes = bytes;
}

void callcontrol_record(callcontrol_state &st, int client, const std::string &raw) {
  command_record r;
  r.us = now_us();
  r.client = client;
  r.text = sim_escape(service_mask_secrets(raw));
  if (st.log_file) {
    fprintf(st.log_file, "%lld.%06lld c%d %s\n", (long long)(r.us / 1000000),
            (long long)(r.us % 1000000), client, r.text.c_str());
    fflush(st.log_file);
  }
  st.log.push_back(std::move(r));
}

// Sends what is already due for the client (a refusal of its login), then closes it.
void callcontrol_close_client(callcontrol_state &st, int client_id) {
  service_client *c = find_client(st, client_id);
  if (!c) return;
  flush_due(st, client_id);
  c = find_client(st, client_id);
  if (!c) return;
  close(c->fd);
  c->fd = -1;
  st.outputs.erase(std::remove_if(st.outputs.begin(), st.outputs.end(),
                                  [&](const pending_output &o) { return o.client == client_id; }),
                   st.outputs.end());
}

void callcontrol_set_refusing(callcontrol_state &st, bool refusing) {
  st.refusing = refusing;
  if (refusing && st.listen_fd >= 0) {
    close(st.listen_fd);
    st.listen_fd = -1;
  } else if (!refusing && st.listen_fd < 0) {
    st.listen_fd = open_listener(st);
  }
}

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "--ctl") == 0) return run_control_client(argc, argv);
  callcontrol_state st;
  service_init_keys(st);
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string val = argv[++i];
    if (opt == "--address") {
      st.address = val;
    } else if (opt == "--port") {
      st.port = atoi(val.c_str());
    } else if (opt == "--password-file") {
      if (!read_password_file(val, st.password)) {
        fprintf(stderr, "callcontrol: cannot read a password from %s\n", val.c_str());
        return 2;
      }
    } else if (opt == "--control") {
      st.control_path = val;
    } else if (opt == "--log") {
      log_path = val;
    } else if (opt == "--greet") {
      st.greet_ms = val == "off" ? -1 : val == "same" ? 0 : atoi(val.c_str());
    } else if (opt == "--set") {
      size_t eq = val.find('=');
      if (eq == std::string::npos || !service_set_key(st, val.substr(0, eq), val.substr(eq + 1))) {
        fprintf(stderr, "callcontrol: unknown key in %s\n", val.c_str());
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  if (!log_path.empty() && !(st.log_file = fopen(log_path.c_str(), "a"))) {
    perror(log_path.c_str());
    return 1;
  }
  st.listen_fd = open_listener(st);
  if (st.listen_fd < 0) {
    fprintf(stderr, "callcontrol: cannot listen on %s:%d: %s\n", st.address.c_str(), st.port,
            strerror(errno));
    return 1;
  }
  if (!st.control_path.empty() && (st.control_fd = open_control(st.control_path)) < 0) {
    fprintf(stderr, "callcontrol: cannot open control socket %s: %s\n", st.control_path.c_str(),
            strerror(errno));
    return 1;
  }
  printf("callcontrol listening on %s:%d\n", st.address.c_str(), st.port);
  fflush(stdout);
  serve(st);

  for (auto &c : st.clients)
    if (c.fd >= 0) close(c.fd);
  for (auto &cc : st.controls)
    if (cc.fd >= 0) close(cc.fd);
  if (st.listen_fd >= 0) close(st.listen_fd);
  if (st.control_fd >= 0) {
    close(st.control_fd);
    unlink(st.control_path.c_str());
  }
  if (st.log_file) fclose(st.log_file);
  return 0;
}
