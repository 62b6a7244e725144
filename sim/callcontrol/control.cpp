// Call-control service stand-in: the control socket that tests use. One command per line; each
// answer is zero or more data lines and then one final line, "OK ..." or "ERR ...". The
// commands and their words are in the table at the end of this file and in the README.
#include "callcontrol.h"
#include "../common/escape.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace {

// Turns text lines from a test's connection into changes of the shared state or into protocol
// lines queued for the logged-in clients. Buffered input is cut into lines, each line is split
// into this struct, and its first word picks a handler from one table. A handler either answers at
// once or parks its connection as a wait, which leaves later lines in the buffer. Waits are
// checked again after each known command and whenever control_check_waits is called, and finishing
// one resumes the buffered lines of that connection. The last functions serve the other end and
// judge whether a received answer has ended and how.
struct control_args {
  std::vector<std::string> words;  // words[0] is the command
  std::string rest;                // the line after the command and one blank, verbatim
};

// Sends the text plus a newline in a loop, since send may take only part of it. An interrupted
// call is retried; another error drops the rest without telling the caller, so handlers carry on
// as if the answer had gone out.
void reply(control_conn &cc, const std::string &text) {
  std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process.
    ssize_t n = send(cc.fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

// Accepts a decimal number only if it fills the whole string and lies within plus or minus
// 1000000000, so "12x" and an empty string fail. On failure v keeps its old value. Negative
// numbers pass, so callers that need zero or more check that themselves.
bool parse_int(const std::string &s, int &v) {
  if (s.empty()) return false;
  char *end = nullptr;
  long x = strtol(s.c_str(), &end, 10);
  // The bounds also catch overflow, because strtol then returns the largest or smallest long,
  // which lies outside them.
  if (*end != '\0' || x < -1000000000L || x > 1000000000L) return false;
  v = int(x);
  return true;
}

// Rest of the words after index `from`, joined by single blanks.
std::string join_from(const control_args &a, size_t from) {
  std::string s;
  // The blank goes in front of each word but the first: the words "next", "error", "no", "line"
  // from index 2 give "no line". Runs of blanks in the input have already been lost in the word
  // split.
  for (size_t i = from; i < a.words.size(); ++i) s += (i > from ? " " : "") + a.words[i];
  return s;
}

// Reply mode words: ok | error [TEXT] | fifo | none | delay MS | empty | split N | close
bool parse_rule(const control_args &a, size_t from, reply_rule &rule, std::string &why) {
  if (from >= a.words.size()) {
    why = "missing reply mode";
    return false;
  }
  const std::string &m = a.words[from];
  struct mode_row {
    const char *name;
    reply_mode mode;
    bool needs_number;
  };
  static const mode_row modes[] = {
      {"ok", reply_mode::ok, false},      {"error", reply_mode::error, false},
      {"fifo", reply_mode::fifo, false},  {"none", reply_mode::none, false},
      {"delay", reply_mode::delay, true}, {"empty", reply_mode::empty, false},
      {"split", reply_mode::split, true}, {"close", reply_mode::close, false},
  };
  for (const auto &row : modes) {
    if (m != row.name) continue;
    // Clears text and number left from earlier use. The rule may be half filled when the function
    // fails, so callers parse into a local rule and store it only on success.
    rule = reply_rule{};
    rule.mode = row.mode;
    // The bounds test must come before the access to the next word. For "delay 200" the word after
    // the mode becomes arg = 200; "delay" alone or "delay -1" is refused. Modes without a number
    // ignore further words, except error, which takes them as its text.
    if (row.needs_number &&
        (from + 1 >= a.words.size() || !parse_int(a.words[from + 1], rule.arg) || rule.arg < 0)) {
      why = std::string(row.name) + " needs a number";
      return false;
    }
    if (row.mode == reply_mode::error) {
      rule.text = join_from(a, from + 1);
      if (rule.text.empty()) rule.text = "command failed";
    }
    return true;
  }
  why = "unknown reply mode " + m;
  return false;
}

// Entries with a negative fd are skipped, so a client that is closed but still in the list does
// not count.
size_t logged_in_clients(const callcontrol_state &st) {
  size_t n = 0;
  for (const auto &c : st.clients)
    if (c.fd >= 0 && c.logged_in) ++n;
  return n;
}

// Queues the bytes with no delay for the logged-in clients and returns how many there are now. The
// number describes the moment of queueing and does not confirm delivery.
size_t broadcast(callcontrol_state &st, const std::string &bytes) {
  callcontrol_queue(st, 0, -1, bytes);
  return logged_in_clients(st);
}

const char *call_state_name(call_state s) {
  // The switch has no default, so a compiler with switch warnings on can point out a state added
  // to the enum but not named here. The return after it covers values outside the enum.
  switch (s) {
    case call_state::idle: return "idle";
    case call_state::incoming: return "incoming";
    case call_state::answering: return "answering";
    case call_state::outgoing: return "outgoing";
    case call_state::connected: return "connected";
  }
  return "?";
}

// Counts entries, not occurrences: an entry that holds the text twice counts once. The client
// prefix is part of the searched string, so "c2 " followed by the start of a command ties the
// match to client 2.
size_t log_matches(const callcontrol_state &st, const std::string &text) {
  size_t n = 0;
  for (const auto &r : st.log)
    if (("c" + std::to_string(r.client) + " " + r.text).find(text) != std::string::npos) ++n;
  return n;
}

// ---- handlers: each answers with reply(); false + why gives "ERR why" ----------------------

using handler = bool (*)(callcontrol_state &, control_conn &, const control_args &, std::string &);

bool do_port(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  reply(cc, "OK " + std::to_string(st.port));
  return true;
}

bool do_status(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  size_t connected = 0, logged_in = 0;
  for (const auto &c : st.clients) {
    if (c.fd < 0) continue;
    ++connected;
    if (c.logged_in) ++logged_in;
  }
  // An empty number is written as "-" so that the field still has a value for a reader that splits
  // at blanks. The commands figure is the current log size and falls to 0 after log-clear.
  reply(cc, "OK clients=" + std::to_string(connected) + " logged_in=" + std::to_string(logged_in) +
                " logins=" + std::to_string(st.logins) + " call=" + call_state_name(st.call) +
                " number=" + (st.call_number.empty() ? "-" : st.call_number) +
                " registration=" + std::to_string(st.registration) +
                " playing=" + (st.playing ? "1" : "0") + " commands=" + std::to_string(st.log.size()));
  return true;
}

bool do_inject(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  if (a.rest.empty()) {
    why = "missing line";
    return false;
  }
  // Uses the verbatim rest of the line, so repeated blanks inside the injected text survive; the
  // line end is added here.
  reply(cc, "OK " + std::to_string(broadcast(st, a.rest + "\r\n")));
  return true;
}

bool do_inject_raw(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  std::string raw;
  // Unlike inject, no line end is added. The caller must include one in the escaped bytes, which
  // also makes it possible to send a partial line or several lines at once.
  if (a.rest.empty() || !sim_unescape(a.rest, raw)) {
    why = "bad escaped bytes";
    return false;
  }
  reply(cc, "OK " + std::to_string(broadcast(st, raw)));
  return true;
}

// inject-split N MS LINE: the first N bytes of LINE "\r\n", the rest MS later.
bool do_inject_split(callcontrol_state &st, control_conn &cc, const control_args &a,
                     std::string &why) {
  int at = 0, pause = 0;
  if (a.words.size() < 4 || !parse_int(a.words[1], at) || !parse_int(a.words[2], pause) || at < 0 ||
      pause < 0) {
    why = "usage: inject-split N MS LINE";
    return false;
  }
  // The offset counts bytes of the finished line, including its CR and LF. With "inject-split 3
  // 200 NC[NOT_CONNECTED]" the first write is "NC[" and the rest follows 200 ms later. The text is
  // joined from words, so repeated blanks shrink to one.
  callcontrol_queue_split(st, 0, pause, -1, join_from(a, 3) + "\r\n", size_t(at));
  reply(cc, "OK " + std::to_string(logged_in_clients(st)));
  return true;
}

bool do_next(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  reply_rule rule;
  if (!parse_rule(a, 1, rule, why)) return false;
  st.next_rule = rule;
  // "next ok" therefore cancels a fault set earlier and not yet used, because ok needs no special
  // rule.
  st.next_rule_set = rule.mode != reply_mode::ok;
  reply(cc, "OK");
  return true;
}

bool do_mode(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  reply_rule rule;
  if (a.words.size() < 3) {
    why = "usage: mode COMMAND REPLY-MODE [ARG]";
    return false;
  }
  if (!parse_rule(a, 2, rule, why)) return false;
  // Only faults are kept in the map; ok removes the entry, and removing a name that has none is
  // harmless. The command name is stored as given, without a check that such a command exists.
  if (rule.mode == reply_mode::ok)
    st.rules.erase(a.words[1]);
  else
    st.rules[a.words[1]] = rule;
  reply(cc, "OK");
  return true;
}

bool do_drop(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  size_t n = 0;
  // The loop walks st.clients while closing its members, so callcontrol_close_client must not
  // erase from or add to that vector during the call; a closed entry is to be recognised by its
  // negative fd.
  for (auto &c : st.clients)
    if (c.fd >= 0) {
      callcontrol_close_client(st, c.id);
      ++n;
    }
  reply(cc, "OK " + std::to_string(n));
  return true;
}

// Requires exactly one argument, so a trailing extra word is refused as well.
bool parse_on_off(const control_args &a, bool &on, std::string &why) {
  if (a.words.size() == 2 && (a.words[1] == "on" || a.words[1] == "off")) {
    on = a.words[1] == "on";
    return true;
  }
  why = "expected on or off";
  return false;
}

bool do_refuse(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  bool on = false;
  if (!parse_on_off(a, on, why)) return false;
  callcontrol_set_refusing(st, on);
  // Success is judged by the listening descriptor, since the call returns nothing. The message
  // reads errno right after it, so no call that might change errno belongs between the two.
  if (!on && st.listen_fd < 0) {
    why = std::string("cannot listen again: ") + strerror(errno);
    return false;
  }
  reply(cc, "OK");
  return true;
}

bool do_login(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  static const struct {
    const char *name;
    login_mode mode;
  } modes[] = {{"normal", login_mode::normal},
               {"silent", login_mode::silent},
               {"reject", login_mode::reject},
               {"no-prompt-off", login_mode::no_prompt_off}};
  for (const auto &m : modes)
    if (a.words.size() == 2 && a.words[1] == m.name) {
      st.login = m.mode;
      reply(cc, "OK");
      return true;
    }
  why = "expected normal, silent, reject or no-prompt-off";
  return false;
}

// Maps three spellings onto one field: "off" gives -1, "same" gives 0 and a positive number is the
// delay itself. A literal "0" is refused, so the zero case has only one spelling.
bool do_greet(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  int ms = 0;
  if (a.words.size() == 2 && a.words[1] == "off") {
    st.greet_ms = -1;
  } else if (a.words.size() == 2 && a.words[1] == "same") {
    st.greet_ms = 0;
  } else if (a.words.size() == 2 && parse_int(a.words[1], ms) && ms > 0) {
    st.greet_ms = ms;
  } else {
    why = "expected off, same or a delay in ms";
    return false;
  }
  reply(cc, "OK");
  return true;
}

// register CODE [quiet]: 200 is registered, 0 not registered without a code.
bool do_register(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  int code = 0;
  if (a.words.size() < 2 || !parse_int(a.words[1], code) || code < 0 ||
      (a.words.size() == 3 && a.words[2] != "quiet") || a.words.size() > 3) {
    why = "usage: register CODE [quiet]";
    return false;
  }
  // The code must be stored before the line is built, because service_registration_line takes it
  // from the state. With "quiet" the state changes but nothing is queued, and the answer is "OK
  // 0".
  st.registration = code;
  size_t n = a.words.size() == 3 ? 0 : broadcast(st, service_registration_line(st) + "\r\n");
  reply(cc, "OK " + std::to_string(n));
  return true;
}

bool do_call(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  if (a.words.size() != 2) {
    why = "usage: call NUMBER";
    return false;
  }
  // Only the notification is queued; st.call is not changed here, so a status command sent
  // straight afterwards may still show the earlier state.
  reply(cc, "OK " + std::to_string(broadcast(st, "NC[INCOMING] " + a.words[1] + "\r\n")));
  return true;
}

// page start|end|active CH, with CH as the line carries it ("3", "0:1A").
bool do_page(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  // Parentheses, blanks and line ends are refused because CH is placed inside parentheses in a
  // single line, and any of them would change how that line reads.
  if (a.words.size() != 3 || a.words[2].empty() ||
      a.words[2].find_first_of("()\r\n ") != std::string::npos) {
    why = "usage: page start|end|active CH";
    return false;
  }
  const std::string &ch = a.words[2];
  auto &starting = st.pages_starting;
  std::string line;
  if (a.words[1] == "start") {
    line = "NQ[START(" + ch + ")]";
    // A second start for the same channel sends its line again but adds no second entry, so the
    // list holds a channel at most once.
    if (std::find(starting.begin(), starting.end(), ch) == starting.end()) starting.push_back(ch);
  } else if (a.words[1] == "end") {
    line = "NQ[END(" + ch + ")]";
    starting.erase(std::remove(starting.begin(), starting.end(), ch), starting.end());
  } else if (a.words[1] == "active") {
    // For channel 3 the line is "NQ[ENABLED(3) ACTIVE(3)]". Reporting the page active also ends
    // its starting phase, so the channel leaves the list just as it does on end; removing an
    // absent channel changes nothing.
    line = "NQ[ENABLED(" + ch + ") ACTIVE(" + ch + ")]";
    starting.erase(std::remove(starting.begin(), starting.end(), ch), starting.end());
  } else {
    why = "usage: page start|end|active CH";
    return false;
  }
  reply(cc, "OK " + std::to_string(broadcast(st, line + "\r\n")));
  return true;
}

bool do_hangup(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  reply(cc, "OK " + std::to_string(broadcast(st, "NC[NOT_CONNECTED]\r\n")));
  return true;
}

bool do_tone(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  // The argument must be one byte, but it need not be a digit, so "*" and "#" work too.
  if (a.words.size() != 2 || a.words[1].size() != 1) {
    why = "usage: tone DIGIT";
    return false;
  }
  reply(cc, "OK " + std::to_string(broadcast(st, "NT[" + a.words[1] + "]\r\n")));
  return true;
}

// "answer", "busy", "fail [TEXT]", "in-use" or "silent" from word `at` on; false for another.
bool far_end_words(const control_args &a, size_t at, far_end_mode &mode, std::string &text,
                   const std::string &default_text) {
  static const struct {
    const char *name;
    far_end_mode mode;
  } modes[] = {{"answer", far_end_mode::answer},
               {"busy", far_end_mode::busy},
               {"fail", far_end_mode::fail},
               {"in-use", far_end_mode::in_use},
               {"silent", far_end_mode::silent}};
  for (const auto &m : modes)
    if (a.words.size() > at && a.words[at] == m.name) {
      mode = m.mode;
      // Only fail takes its own text; the other modes, and fail without words, get the default.
      // For "far-end fail 486 Busy Here" the index is 1 and the text is joined from word 2 on.
      // When no mode matches, mode and text stay unset and must not be used.
      text = m.mode == far_end_mode::fail && a.words.size() > at + 1 ? join_from(a, at + 1)
                                                                      : default_text;
      return true;
    }
  return false;
}

bool do_far_end(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  far_end_mode mode;
  std::string text;
  // The current failure text is passed as the default, so switching to busy and back to a bare
  // "fail" keeps the text set earlier.
  if (!far_end_words(a, 1, mode, text, st.fail_text)) {
    why = "expected answer, busy, fail [TEXT], in-use or silent";
    return false;
  }
  st.far_end = mode;
  st.fail_text = text;
  reply(cc, "OK");
  return true;
}

// The far end of one number; other numbers keep far-end.
bool do_outcome(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  far_end_mode mode;
  std::string text;
  // The default here is a fixed text, not st.fail_text, so an outcome does not depend on what
  // far-end was given before. A later outcome for the same number replaces the earlier one.
  if (a.words.size() < 3 || !far_end_words(a, 2, mode, text, "404 Not Found")) {
    why = "usage: outcome NUMBER answer|busy|fail [TEXT]|in-use|silent";
    return false;
  }
  st.outcomes[a.words[1]] = {mode, text};
  reply(cc, "OK");
  return true;
}

// One "NT[d]" line per digit, GAP_MS apart (default 300).
bool do_tones(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  long gap = 300;
  if (a.words.size() == 3) {
    char *end = nullptr;
    gap = strtol(a.words[2].c_str(), &end, 10);
    // A malformed or out-of-range gap becomes -1, which the test below turns into the usage error
    // along with a wrong word count.
    if (*end != '\0' || gap < 0 || gap > 60000) gap = -1;
  }
  if (a.words.size() < 2 || a.words.size() > 3 || a.words[1].empty() || gap < 0) {
    why = "usage: tones DIGITS [GAP_MS]";
    return false;
  }
  int at = 0;
  for (char d : a.words[1]) {
    // All digits are queued at once with growing delays: "tones 123 200" places them at 0, 200 and
    // 400 ms. The answer is sent without waiting for the last one, and its number is the count of
    // digits, not of clients.
    callcontrol_queue(st, at, -1, std::string("NT[") + d + "]\r\n");
    at += int(gap);
  }
  reply(cc, "OK " + std::to_string(a.words[1].size()));
  return true;
}

bool do_timing(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  // Each row pairs a word with a pointer to a member of the state, so a new timing needs only a
  // row here and an update of the usage texts. Zero is accepted.
  static const struct {
    const char *name;
    int callcontrol_state::*field;
  } timings[] = {{"ring", &callcontrol_state::ring_ms},
                 {"answer", &callcontrol_state::answer_ms},
                 {"connect", &callcontrol_state::connect_ms},
                 {"play", &callcontrol_state::play_ms}};
  int ms = 0;
  for (const auto &t : timings)
    if (a.words.size() == 3 && a.words[1] == t.name && parse_int(a.words[2], ms) && ms >= 0) {
      st.*t.field = ms;
      reply(cc, "OK");
      return true;
    }
  why = "usage: timing ring|answer|connect|play MS";
  return false;
}

bool do_video(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  if (a.rest.empty()) {
    why = "usage: video off|LINE";
    return false;
  }
  // "off" is recognised only when it is the whole rest of the line; otherwise the text is stored
  // verbatim with its blanks.
  st.video_line = a.rest == "off" ? "" : a.rest;
  reply(cc, "OK");
  return true;
}

bool do_key(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  // A wrong number of words and a name that is not found both end as a null pointer and share one
  // error.
  const std::string *v = a.words.size() == 2 ? service_find_key(st, a.words[1]) : nullptr;
  if (!v) {
    why = "unknown key";
    return false;
  }
  // The value is escaped so that a line break inside it cannot split the answer into two lines.
  reply(cc, "OK " + sim_escape(*v));
  return true;
}

bool do_set(callcontrol_state &st, control_conn &cc, const control_args &a, std::string &why) {
  if (a.words.size() < 2) {
    why = "usage: set KEY [VALUE]";
    return false;
  }
  // Cuts the key and one blank off the verbatim rest to keep blanks inside the value: for "set
  // name a b" the rest is "name a b" and the cut at 5 leaves "a b". This relies on the key
  // following the command after a single blank. Without a value the key is set to an empty string.
  std::string value = a.rest.size() > a.words[1].size() ? a.rest.substr(a.words[1].size() + 1) : "";
  if (!service_set_key(st, a.words[1], value)) {
    why = "unknown key";
    return false;
  }
  reply(cc, "OK");
  return true;
}

bool do_log(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  for (const auto &r : st.log) {
    char stamp[48];
    // Splits microseconds into seconds and a six-digit fraction; the zero padding matters, as
    // 12000345 us must read "12.000345" and not "12.345".
    snprintf(stamp, sizeof stamp, "%lld.%06lld c%d ", (long long)(r.us / 1000000),
             (long long)(r.us % 1000000), r.client);
    reply(cc, stamp + r.text);
  }
  reply(cc, "OK " + std::to_string(st.log.size()));
  return true;
}

bool do_log_clear(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  // Waits that are already parked count over the same log, so they lose the matches gathered so
  // far and have to reach their count again.
  st.log.clear();
  reply(cc, "OK");
  return true;
}

// wait MS COUNT TEXT: until COUNT log entries hold TEXT, or MS pass. An entry reads as in the
// log: "c<client> <escaped bytes>".
bool do_wait(callcontrol_state &, control_conn &cc, const control_args &a, std::string &why) {
  int ms = 0, count = 0;
  if (a.words.size() < 4 || !parse_int(a.words[1], ms) || !parse_int(a.words[2], count) || ms < 0 ||
      count < 1) {
    why = "usage: wait MS COUNT TEXT";
    return false;
  }
  // Returning true without a reply is deliberate: control_check_waits sends the single final line
  // later. Entries logged before the command count too, so a test that wants only new ones has to
  // clear the log first.
  cc.waiting = true;
  cc.wait_login = false;
  cc.deadline_ms = callcontrol_now_ms() + ms;
  cc.count = size_t(count);
  cc.text = join_from(a, 3);
  return true;
}

// wait-login MS COUNT: until COUNT logins have succeeded since the start.
bool do_wait_login(callcontrol_state &, control_conn &cc, const control_args &a, std::string &why) {
  int ms = 0, count = 0;
  if (a.words.size() != 3 || !parse_int(a.words[1], ms) || !parse_int(a.words[2], count) || ms < 0 ||
      count < 1) {
    why = "usage: wait-login MS COUNT";
    return false;
  }
  cc.waiting = true;
  cc.wait_login = true;
  cc.deadline_ms = callcontrol_now_ms() + ms;
  // The count is a total and not a number of further logins. A test that expects one more login
  // reads logins from status and asks for that value plus one.
  cc.count = size_t(count);
  return true;
}

bool do_quit(callcontrol_state &st, control_conn &cc, const control_args &, std::string &) {
  st.quit = true;
  reply(cc, "OK");
  return true;
}

// Declared ahead because the table below needs the function's address, while the function itself
// walks the table.
bool do_help(callcontrol_state &, control_conn &cc, const control_args &, std::string &);

struct control_row {
  const char *name;
  handler fn;
  const char *usage;
};

// Both dispatch and help read this table, so a new command needs just a handler and a row. Names
// are compared exactly and the first match wins, so they must be unique.
const control_row control_table[] = {
    {"help", do_help, "help"},
    {"port", do_port, "port"},
    {"status", do_status, "status"},
    {"inject", do_inject, "inject LINE"},
    {"inject-raw", do_inject_raw, "inject-raw ESCAPED-BYTES"},
    {"inject-split", do_inject_split, "inject-split N MS LINE"},
    {"next", do_next, "next ok|error [TEXT]|fifo|none|delay MS|empty|split N|close"},
    {"mode", do_mode, "mode COMMAND ok|error [TEXT]|fifo|none|delay MS|empty|split N|close"},
    {"drop", do_drop, "drop"},
    {"refuse", do_refuse, "refuse on|off"},
    {"login", do_login, "login normal|silent|reject|no-prompt-off"},
    {"greet", do_greet, "greet off|same|MS"},
    {"register", do_register, "register CODE [quiet]"},
    {"call", do_call, "call NUMBER"},
    {"hangup", do_hangup, "hangup"},
    {"page", do_page, "page start|end|active CH"},
    {"tone", do_tone, "tone DIGIT"},
    {"far-end", do_far_end, "far-end answer|busy|fail [TEXT]|in-use|silent"},
    {"outcome", do_outcome, "outcome NUMBER answer|busy|fail [TEXT]|in-use|silent"},
    {"tones", do_tones, "tones DIGITS [GAP_MS]"},
    {"timing", do_timing, "timing ring|answer|connect|play MS"},
    {"video", do_video, "video off|LINE"},
    {"key", do_key, "key NAME"},
    {"set", do_set, "set KEY [VALUE]"},
    {"log", do_log, "log"},
    {"log-clear", do_log_clear, "log-clear"},
    {"wait", do_wait, "wait MS COUNT TEXT"},
    {"wait-login", do_wait_login, "wait-login MS COUNT"},
    {"quit", do_quit, "quit"},
};

bool do_help(callcontrol_state &, control_conn &cc, const control_args &, std::string &) {
  for (const auto &row : control_table) reply(cc, row.usage);
  reply(cc, "OK");
  return true;
}

void handle_line(callcontrol_state &st, control_conn &cc, const std::string &line) {
  control_args a;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    // Blanks in a row yield no empty words, because a word is kept only if it has at least one
    // character.
    if (end > pos) a.words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  // A blank line gets no answer at all, so a client must not wait for one.
  if (a.words.empty()) return;
  size_t after = line.find(a.words[0]) + a.words[0].size();
  // Skips exactly one blank after the command: in "inject  X" with two blanks, the rest keeps the
  // second. A line that ends with the command or with that blank gives an empty rest.
  a.rest = after < line.size() ? line.substr(after + 1) : "";
  for (const auto &row : control_table) {
    if (a.words[0] != row.name) continue;
    std::string why;
    // The error line is sent only when the handler returns false, so a handler must not have
    // replied before failing, or the client would see two final lines.
    if (!row.fn(st, cc, a, why)) reply(cc, "ERR " + why);
    // Lets a wait whose condition already holds finish immediately, and lets a command on one
    // connection release waits on another.
    control_check_waits(st);
    return;
  }
  reply(cc, "ERR unknown command " + a.words[0]);
}

bool final_line_is(const std::string &answer, const char *word) {
  if (answer.empty() || answer.back() != '\n') return false;
  // The search starts before the closing newline, so it finds the one in front of the last line.
  // For "a\nOK 2\n" it starts at index 5, finds index 1 and leaves "OK 2"; a one-line answer has
  // no earlier newline and starts at 0.
  size_t start = answer.size() >= 2 ? answer.rfind('\n', answer.size() - 2) : std::string::npos;
  start = start == std::string::npos ? 0 : start + 1;
  std::string last = answer.substr(start, answer.size() - 1 - start);
  // The word must stand alone or be followed by a blank, so a line such as "OKAY" does not pass as
  // a final line.
  return last == word || last.rfind(std::string(word) + " ", 0) == 0;
}

}  // namespace

void control_process_input(callcontrol_state &st, control_conn &cc) {
  size_t nl;
  // The waiting flag is tested again for each line, since the line just handled may have parked
  // the connection. An unfinished line stays in the buffer until more input arrives.
  while (cc.fd >= 0 && !cc.waiting && (nl = cc.input.find('\n')) != std::string::npos) {
    std::string line = cc.input.substr(0, nl);
    // The line has to leave the buffer before it is handled: handling can come back into this
    // function for the same connection through control_check_waits, and would otherwise run the
    // line twice.
    cc.input.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    handle_line(st, cc, line);
  }
}

void control_check_waits(callcontrol_state &st) {
  int64_t now = callcontrol_now_ms();
  // The loop holds references into st.controls while it runs further commands, so no handler may
  // add or remove connections. Deadlines take effect only when this function is called, so it has
  // to be called regularly even when no command arrives.
  for (auto &cc : st.controls) {
    if (!cc.waiting || cc.fd < 0) continue;
    size_t have = cc.wait_login ? size_t(st.logins) : log_matches(st, cc.text);
    // The condition is tested before the deadline, so a count reached just as time runs out still
    // succeeds. "wait 0 1 TEXT" thus works as a poll that answers immediately either way.
    if (have >= cc.count) {
      cc.waiting = false;
      reply(cc, "OK " + std::to_string(have));
    } else if (now >= cc.deadline_ms) {
      cc.waiting = false;
      reply(cc, "ERR timeout after " + std::to_string(have));
    } else {
      continue;
    }
    // The flag is already cleared here, so lines that queued up behind the wait can run now; one
    // of them may park the connection again.
    control_process_input(st, cc);
  }
}

// Looks only at the last complete line, so it can be asked again after each read while an answer
// is still arriving. The data lines of log begin with a time and those of help with a command
// name, so neither looks like an end.
bool control_answer_complete(const std::string &answer) {
  return final_line_is(answer, "OK") || final_line_is(answer, "ERR");
}

// Means success only once the answer is complete; before that, false may just mean that the final
// line has not arrived.
bool control_answer_ok(const std::string &answer) { return final_line_is(answer, "OK"); }
