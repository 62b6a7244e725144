// Call-control service stand-in: shared state of the program. The service speaks the line
// protocol of the local call-control service on TCP (127.0.0.1 port 107 by default) to the
// door station's call-control link, and offers a control socket to tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// How the next reply (or every reply to one command) is given. "ok" is the service's own
// answer; the others are faults that tests ask for through the control socket.
enum class reply_mode { ok, error, fifo, none, delay, empty, split, close };

struct reply_rule {
  reply_mode mode = reply_mode::ok;
  std::string text;  // error text for reply_mode::error
  int arg = 0;       // delay in ms, or split offset in bytes
};

enum class login_mode { normal, silent, reject, no_prompt_off };
enum class far_end_mode { answer, busy, fail, in_use, silent };
enum class call_state { idle, incoming, answering, outgoing, connected };

// One TCP client of the service (the call-control link; a test may open more).
struct service_client {
  int id = 0;
  int fd = -1;
  std::string input;  // bytes of a line not yet ended
  bool logged_in = false;
  bool prompt = true;  // the prompt follows each reply until "set prompt off"
};

// Output waiting for its time. A guard that is non-zero must still equal the current call or
// playback generation when the event is due, so that the end of a call cancels its pending
// notifications.
struct pending_output {
  int64_t due_ms = 0;
  uint64_t seq = 0;
  int client = -1;  // -1: every logged-in client (notifications)
  std::string bytes;
  uint64_t call_guard = 0;
  uint64_t play_guard = 0;
  // The text whose notification lines update the call state on delivery: the bytes, or for
  // the last part of a line sent in two writes the whole line (the first part has none).
  std::string notes;
};

// One received command (or keep-alive), as the tests read it back.
struct command_record {
  int64_t us = 0;  // monotonic clock
  int client = 0;
  std::string text;  // escaped bytes, secrets masked
};

// A control connection; `wait` and `wait-login` park it until a condition or deadline.
struct control_conn {
  int fd = -1;
  std::string input;
  bool waiting = false;
  bool wait_login = false;  // else: wait for log entries
  int64_t deadline_ms = 0;
  size_t count = 0;
  std::string text;
};

struct callcontrol_state {
  std::string address = "127.0.0.1";
  int port = 107;
  std::string password = "zorbu";
  std::string control_path;
  int listen_fd = -1;
  int control_fd = -1;
  bool refusing = false;
  bool quit = false;

  std::map<std::string, std::string> keys;
  std::vector<service_client> clients;
  int next_client_id = 1;
  std::vector<pending_output> outputs;
  uint64_t next_seq = 1;
  std::vector<command_record> log;
  FILE *log_file = nullptr;
  std::vector<control_conn> controls;

  reply_rule next_rule;
  bool next_rule_set = false;
  std::map<std::string, reply_rule> rules;  // by command name
  login_mode login = login_mode::normal;
  int greet_ms = 300;  // registration report after "prompt: off"; 0 = same write, -1 = none
  uint64_t logins = 0;

  int registration = 200;
  call_state call = call_state::idle;
  std::string call_number;
  std::string waiting_number;  // a second incoming call while busy
  uint64_t call_gen = 1;
  far_end_mode far_end = far_end_mode::answer;
  std::string fail_text = "404 Not Found";
  // The far end of single numbers ("outcome NUMBER ..."): mode and failure text.
  std::map<std::string, std::pair<far_end_mode, std::string>> outcomes;
  std::string video_line = "NV fmtp=96;profile-level-id=42801f;URI=127.0.0.1:5000:5002";
  int ring_ms = 500;
  int answer_ms = 1500;
  int connect_ms = 200;
  int play_ms = 2000;
  bool playing = false;
  uint64_t play_gen = 1;
  // Pages started by `page start CH` whose "PK CH" has not come yet, as the lines carry CH.
  std::vector<std::string> pages_starting;
};

// callcontrol.cpp: clock, output queue, command log, connections.
int64_t callcontrol_now_ms();
void callcontrol_queue(callcontrol_state &st, int delay_ms, int client, std::string bytes,
                       uint64_t call_guard = 0, uint64_t play_guard = 0);
// The bytes in two writes, the first `cut` bytes after `delay_ms`, the rest `pause_ms` later.
void callcontrol_queue_split(callcontrol_state &st, int delay_ms, int pause_ms, int client,
                             const std::string &bytes, size_t cut);
void callcontrol_record(callcontrol_state &st, int client, const std::string &raw);
void callcontrol_close_client(callcontrol_state &st, int client_id);
void callcontrol_set_refusing(callcontrol_state &st, bool refusing);

// service.cpp: the service's side of the line protocol.
void service_init_keys(callcontrol_state &st);
bool service_set_key(callcontrol_state &st, const std::string &name, const std::string &value);
const std::string *service_find_key(const callcontrol_state &st, const std::string &name);
void service_handle_line(callcontrol_state &st, service_client &c, const std::string &raw);
void service_note_notification(callcontrol_state &st, const std::string &bytes);
std::string service_registration_line(const callcontrol_state &st);
std::string service_mask_secrets(const std::string &raw);

// control.cpp: the test control socket.
void control_process_input(callcontrol_state &st, control_conn &cc);
void control_check_waits(callcontrol_state &st);
bool control_answer_complete(const std::string &answer);
bool control_answer_ok(const std::string &answer);
