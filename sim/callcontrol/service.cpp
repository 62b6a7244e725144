// Call-control service stand-in: the service's side of the line protocol. Login with the
// prompt, one reply line per command ("KEY[value]" or "ER[text]", never beginning with "N"),
// the key store, and the call, registration, playback and paging commands together with the
// notification lines ("NC", "NR", "NF", "NV") that follow them.
#include "callcontrol.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

constexpr size_t line_max = 240;  // one service line, "\r\n" included
// Also used by send_reply as the shift for follow-up lines, so that they are not due before the
// second half of a split reply.
constexpr int split_pause_ms = 50;
constexpr const char *prompt_text = "WDR_CTL>";
constexpr const char *login_user = "WDR_CTL";

// ---- key store -------------------------------------------------------------------------------

enum class key_kind { text, flag, decimal, hex, ipv4, ipv4_list, mac, channel };

// The kind restricts what key_access accepts in a write. The initial value goes into the store
// through service_init_keys without being checked against it.
struct key_row {
  const char *name;
  const char *initial;
  key_kind kind;
};

// Every key the door station reads or writes, with the value a freshly installed unit holds.
// Addresses are loopback ones so that nothing in a test ever follows them off the machine.
const key_row key_table[] = {
    // network, interface 0
    {"WH0", "0", key_kind::flag},
    {"WI0", "127.0.0.1", key_kind::ipv4},
    {"WK0", "255.0.0.0", key_kind::ipv4},
    {"WG0", "127.0.0.1", key_kind::ipv4},
    {"WD0", "127.0.0.1", key_kind::ipv4_list},
    {"WM0", "020000000001", key_kind::mac},
    {"WT", "127.0.0.1", key_kind::text},
    // VLAN interface 1
    {"WH1", "1", key_kind::flag},
    {"WI1", "0.0.0.0", key_kind::ipv4},
    {"WK1", "0.0.0.0", key_kind::ipv4},
    {"WG1", "0.0.0.0", key_kind::ipv4},
    {"WM1", "020000000002", key_kind::mac},
    {"VA", "0", key_kind::flag},
    {"VB", "0", key_kind::hex},
    {"VC", "0", key_kind::decimal},
    {"VF", "0", key_kind::decimal},
    {"VG", "0", key_kind::decimal},
    // unit: name, location, serial number, save and restart requests
    {"MN", "Q-70", key_kind::text},
    {"MO", "Entrance", key_kind::text},
    {"MS", "Q70-000001", key_kind::text},
    {"ME", "0", key_kind::flag},
    {"MR", "0", key_kind::flag},
    // SIP account
    {"UC", "Door", key_kind::text},
    {"UD", "wendro", key_kind::text},
    {"UL", "13C4", key_kind::hex},
    {"UP", "", key_kind::text},
    {"UR", "127.0.0.1", key_kind::text},
    {"US", "0.0.0.0", key_kind::text},
    {"UT", "E10", key_kind::hex},
    {"UU", "wendro", key_kind::text},
    {"UX", "0.0.0.0", key_kind::text},
    // paging: multicast address, mode ("F" plain, anything else group), channel played
    {"UG0", "239.255.0.1:5001", key_kind::text},
    {"VH", "F", key_kind::text},
    {"PK", "*", key_kind::channel},
    // audio: voice-activation level; controller line relayed by the door station
    {"AD", "57", key_kind::hex},
    {"MZ", "0", key_kind::text},
};

// Keys written without an interface number name interface 0.
struct alias_row {
  const char *alias;
  const char *key;
};
const alias_row alias_table[] = {
    {"WH", "WH0"}, {"WI", "WI0"}, {"WK", "WK0"}, {"WG", "WG0"}, {"WD", "WD0"}, {"WM", "WM0"},
};

// Returns a pointer into the constant table, or null for an unknown name. The name must already be
// free of aliases, so callers run resolve_alias first.
const key_row *find_row(const std::string &name) {
  for (const auto &row : key_table)
    if (name == row.name) return &row;
  return nullptr;
}

std::string resolve_alias(const std::string &name) {
  for (const auto &a : alias_table)
    if (name == a.alias) return a.key;
  return name;
}

// An empty string fails, which lets the callers below skip a separate check for missing digits.
// Reading the characters as unsigned char keeps bytes above 0x7f from reaching isdigit or isxdigit
// as negative values, for which their behaviour is undefined.
bool all_of(const std::string &s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (!pred(ch)) return false;
  return true;
}

bool valid_ipv4(const std::string &s) {
  int parts = 0;
  size_t pos = 0;
  // The test is <= so that a trailing dot is still seen: for "1.2.3.4." the fifth round starts at
  // pos 8, equal to the size, finds an empty part and fails. Without the dot, pos ends one past
  // the size and the loop stops with four parts.
  while (pos <= s.size()) {
    size_t end = s.find('.', pos);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(pos, end - pos);
    // The order of these tests matters: std::stoi is reached with one to three digits, so it can
    // neither throw on empty or non-numeric text nor overflow.
    if (part.size() > 3 || !all_of(part, isdigit) || std::stoi(part) > 255) return false;
    ++parts;
    pos = end + 1;
  }
  return parts == 4;
}

// Three shapes pass: "*", a plain number of up to five digits such as "3", and a pair such as
// "1:1A" with up to three decimal digits before the colon and up to two hex digits after it. A
// second colon fails because it is not a hex digit.
bool valid_channel(const std::string &s) {
  if (s == "*") return true;
  size_t colon = s.find(':');
  if (colon == std::string::npos) return s.size() <= 5 && all_of(s, isdigit);
  std::string group = s.substr(0, colon), low = s.substr(colon + 1);
  return group.size() <= 3 && all_of(group, isdigit) && low.size() <= 2 && all_of(low, isxdigit);
}

bool valid_value(key_kind kind, const std::string &v) {
  // Control characters are refused for every kind, text included, because a CR or LF in a stored
  // value would break the one-line reply that echoes it. Bytes from 0x80 up pass here.
  for (unsigned char ch : v)
    if (ch < 0x20 || ch == 0x7f) return false;
  switch (kind) {
    case key_kind::text: return true;
    case key_kind::flag: return v == "0" || v == "1";
    case key_kind::decimal: return v.size() <= 9 && all_of(v, isdigit);
    case key_kind::hex: return v.size() <= 8 && all_of(v, isxdigit);
    case key_kind::ipv4: return valid_ipv4(v);
    case key_kind::mac: return v.size() == 12 && all_of(v, isxdigit);
    case key_kind::channel: return valid_channel(v);
    case key_kind::ipv4_list: {
      if (v.empty()) return true;  // no servers: what an empty list is written as
      size_t pos = 0;
      while (true) {
        size_t end = v.find(',', pos);
        if (!valid_ipv4(v.substr(pos, end == std::string::npos ? std::string::npos : end - pos)))
          return false;
        if (end == std::string::npos) return true;
        pos = end + 1;
      }
    }
  }
  return false;
}

// ---- commands --------------------------------------------------------------------------------

enum class command_form { read, write, arg };

// The name is kept as typed, before aliases are resolved, because replies and reply rules use that
// spelling.
struct command {
  std::string name;
  command_form form = command_form::read;
  std::string value;  // after "=" (write) or after the blank (arg)
};

// A guard holds the call_gen or play_gen the line belongs to, and 0 marks a line tied to no call
// or playback. Raising the generation is how a handler makes lines that are still waiting out of
// date.
struct follow_up {
  int delay_ms;
  std::string line;  // without line end
  uint64_t call_guard;
  uint64_t play_guard;
};

// Handlers fill this in instead of queuing bytes themselves. That lets service_handle_line drop,
// replace or delay the reply according to the rule and move the follow-ups along with it.
struct outcome {
  std::string reply;  // without line end
  std::vector<follow_up> follow;
};

std::string error_reply(const std::string &text) { return "ER[" + text + "]"; }

// Whether the reply "NAME[value]\r\n" fits one service line.
bool reply_fits(const std::string &name, const std::string &value) {
  // The 4 stands for "[", "]", CR and LF. With the name "MN", a value of 234 characters gives 2 +
  // 234 + 4 = 240 and fits; 235 characters do not.
  return name.size() + value.size() + 4 <= line_max;
}

// The name is the leading run of capitals and digits; what follows decides the form. "WI0" is a
// read, "WI0=1" a write and "PK 3" an arg with the value "3". A line such as "hello" has no name
// and is refused, as is a name followed by another character.
bool parse_command(const std::string &line, command &cmd) {
  size_t n = 0;
  while (n < line.size() && (isupper((unsigned char)line[n]) || isdigit((unsigned char)line[n])))
    ++n;
  if (n == 0) return false;
  cmd.name = line.substr(0, n);
  if (n == line.size()) {
    cmd.form = command_form::read;
  } else if (line[n] == '=') {
    cmd.form = command_form::write;
    cmd.value = line.substr(n + 1);
  } else if (line[n] == ' ') {
    cmd.form = command_form::arg;
    cmd.value = line.substr(n + 1);
  } else {
    return false;
  }
  return true;
}

// Serves reads and writes of the store and is also where unknown command names end up, since
// find_handler falls back to it. Both forms finish with the same "NAME[value]" reply, so a write
// is confirmed with what is now stored.
void key_access(callcontrol_state &st, const command &cmd, outcome &out) {
  std::string name = resolve_alias(cmd.name);
  const key_row *row = find_row(name);
  if (!row) {
    out.reply = error_reply(cmd.form == command_form::read ? "unknown key" : "unknown command");
    return;
  }
  // Comes after the row check, so "WI0 1" is an invalid command, while an unknown name with an
  // argument is an unknown command.
  if (cmd.form == command_form::arg) {
    out.reply = error_reply("invalid command");
    return;
  }
  if (cmd.form == command_form::write) {
    if (!valid_value(row->kind, cmd.value)) {
      out.reply = error_reply("invalid value");
      return;
    }
    // Checked before the store is touched, so a refused write leaves the previous value in place.
    if (!reply_fits(cmd.name, cmd.value)) {
      out.reply = error_reply("value too long");
      return;
    }
    st.keys[name] = cmd.value;
  }
  out.reply = cmd.name + "[" + st.keys[name] + "]";
}

// Adds the line to the outcome and sends nothing yet. The delay counts from the handling of the
// command, and service_handle_line adds the shift of a delayed or split reply.
void queue_notification(outcome &out, int delay_ms, const std::string &line, uint64_t call_guard = 0,
                        uint64_t play_guard = 0) {
  out.follow.push_back({delay_ms, line, call_guard, play_guard});
}

// The far end answers: video parameters come before the connect report, because the door
// station decides on call video when the connection is reported.
void queue_connected(callcontrol_state &st, outcome &out, int delay_ms) {
  // Both lines take the current call_gen as their guard, so the caller must have raised it for a
  // new call before coming here.
  if (!st.video_line.empty()) queue_notification(out, delay_ms, st.video_line, st.call_gen);
  queue_notification(out, delay_ms, "NC[CONNECTED]", st.call_gen);
}

void end_call(callcontrol_state &st, outcome &out) {
  st.call = call_state::idle;
  st.call_number.clear();
  st.waiting_number.clear();
  // Puts the reports still waiting for this call out of date, such as a "NC[CONNECTED]" due later.
  // The closing report below is queued without a guard, so this step does not affect it.
  ++st.call_gen;
  queue_notification(out, 0, "NC[NOT_CONNECTED]");
}

// For commands that take neither "=" nor an argument. On false the error reply is already in the
// outcome and the caller just returns.
bool plain_read(const command &cmd, outcome &out) {
  if (cmd.form == command_form::read) return true;
  out.reply = error_reply("invalid command");
  return false;
}

void call_accept(callcontrol_state &st, const command &cmd, outcome &out) {
  if (!plain_read(cmd, out)) return;
  // A repeated accept is confirmed again but queues nothing, so the client gets one connect report
  // however often it sends CA before the connection.
  if (st.call == call_state::answering) {
    out.reply = "CA[OK]";
  } else if (st.call == call_state::incoming) {
    // The call is not connected yet. That state is set by service_note_notification when it is
    // given the "NC[CONNECTED]" line.
    st.call = call_state::answering;
    out.reply = "CA[OK]";
    queue_connected(st, out, st.connect_ms);
  } else {
    out.reply = error_reply("no incoming call");
  }
}

void call_reject(callcontrol_state &st, const command &cmd, outcome &out) {
  if (!plain_read(cmd, out)) return;
  // A waiting second call is rejected first and the current call stays as it is, so no
  // "NC[NOT_CONNECTED]" follows. A second CR then applies to the current call if that is still
  // incoming or answering.
  if (!st.waiting_number.empty()) {
    st.waiting_number.clear();
    out.reply = "CR[OK]";
  } else if (st.call == call_state::incoming || st.call == call_state::answering) {
    out.reply = "CR[OK]";
    end_call(st, out);
  } else {
    out.reply = error_reply("no incoming call");
  }
}

void call_end(callcontrol_state &st, const command &cmd, outcome &out) {
  if (!plain_read(cmd, out)) return;
  // Any state but idle can be ended here, including a call that is still ringing in either
  // direction.
  if (st.call == call_state::idle) {
    out.reply = error_reply("no call");
    return;
  }
  out.reply = "CE[OK]";
  end_call(st, out);
}

void call_send(callcontrol_state &st, const command &cmd, outcome &out) {
  if (cmd.form != command_form::arg || cmd.value.empty()) {
    out.reply = error_reply("missing number");
    return;
  }
  // The number is echoed in the reply. Refusing it before the state changes means that an overlong
  // number starts no call.
  if (!reply_fits(cmd.name, cmd.value)) {
    out.reply = error_reply("value too long");
    return;
  }
  if (st.call != call_state::idle) {
    out.reply = error_reply("call in progress");
    return;
  }
  st.call = call_state::outgoing;
  st.call_number = cmd.value;
  // Must come before the reports below are queued, because they copy call_gen as their guard.
  ++st.call_gen;
  out.reply = "CS[" + cmd.value + "]";
  // Time from the command to the connect report: with ring 20 and answer 20, "NC[RINGING]" is due
  // after 20 ms and "NC[CONNECTED]" after 40 ms.
  int outcome_ms = st.ring_ms + st.answer_ms;
  far_end_mode far_end = st.far_end;
  std::string fail_text = st.fail_text;
  // An outcome set for this exact number replaces both the general far-end mode and its failure
  // text; other numbers keep the general ones.
  auto own = st.outcomes.find(cmd.value);
  if (own != st.outcomes.end()) {
    far_end = own->second.first;
    fail_text = own->second.second;
  }
  switch (far_end) {
    case far_end_mode::answer:
      queue_notification(out, st.ring_ms, "NC[RINGING]", st.call_gen);
      queue_connected(st, out, outcome_ms);
      break;
    // Nothing follows the ringing, so the call stays outgoing until it is ended from one side.
    case far_end_mode::silent:
      queue_notification(out, st.ring_ms, "NC[RINGING]", st.call_gen);
      break;
    // The call is still outgoing when this is queued. It returns to idle when
    // service_note_notification sees "BUSY" in the line, and the failure reports below work the
    // same way through "FAIL".
    case far_end_mode::busy: queue_notification(out, st.ring_ms, "NC[BUSY]", st.call_gen); break;
    case far_end_mode::fail:
      queue_notification(out, st.ring_ms, "NC[FAILED] " + fail_text, st.call_gen);
      break;
    case far_end_mode::in_use:
      queue_notification(out, st.ring_ms, "NC[FAILED_IN_USE]", st.call_gen);
      break;
  }
}

void registration_query(callcontrol_state &st, const command &cmd, outcome &out) {
  if (!plain_read(cmd, out)) return;
  out.reply = "SR[" + std::to_string(st.registration) + "]";
  // The text is built now, so a change of registration within these 10 ms does not alter the
  // report.
  queue_notification(out, 10, service_registration_line(st));
}

// Echoes the identifier and keeps nothing of it; no call needs to be up.
void send_identifier(callcontrol_state &, const command &cmd, outcome &out) {
  if (cmd.form != command_form::arg || cmd.value.empty()) {
    out.reply = error_reply("missing identifier");
    return;
  }
  if (!reply_fits(cmd.name, cmd.value)) {
    out.reply = error_reply("value too long");
    return;
  }
  out.reply = "FD[" + cmd.value + "]";
}

void file_stop(callcontrol_state &st, const command &cmd, outcome &out) {
  if (!plain_read(cmd, out)) return;
  out.reply = "FS[OK]";
  // Stopping when nothing plays is still confirmed, but without an end report. When something does
  // play, raising play_gen outdates its waiting lines, and the unguarded "NF[EOF]" takes their
  // place.
  if (st.playing) {
    st.playing = false;
    ++st.play_gen;
    queue_notification(out, 0, "NF[EOF]");
  }
}

// FP "name" TO_BOTH: the name is a plain file name between double quotes.
void file_play(callcontrol_state &st, const command &cmd, outcome &out) {
  const std::string &v = cmd.value;
  // For "chime.wsf" in quotes followed by TO_BOTH, close is 10, the name is the 9 characters from
  // position 1, and the target is " TO_BOTH" with its blank. Without an opening or closing quote
  // both strings stay empty and the command is refused below.
  size_t close = v.size() > 1 && v[0] == '"' ? v.find('"', 1) : std::string::npos;
  std::string name = close == std::string::npos ? std::string() : v.substr(1, close - 1);
  std::string target = close == std::string::npos ? std::string() : v.substr(close + 1);
  bool ok = cmd.form == command_form::arg && !name.empty() && name != "." && name != ".." &&
            name.find('/') == std::string::npos && (target == " TO_BOTH" || target.empty());
  if (!ok) {
    out.reply = error_reply("invalid file command");
    return;
  }
  // Raised before the two lines are queued so that they carry the new number. Lines left from a
  // file that was still playing keep the old one.
  ++st.play_gen;
  st.playing = true;
  out.reply = "FP[OK]";
  queue_notification(out, 10, "NF[SOF]", 0, st.play_gen);
  // play_ms counts from the command and not from the start report: with 100, the end comes 90 ms
  // after "NF[SOF]".
  queue_notification(out, st.play_ms, "NF[EOF]", 0, st.play_gen);
}

void paging_query(callcontrol_state &, const command &cmd, outcome &out) {
  if (plain_read(cmd, out)) out.reply = "SQ[OK]";
}

void paging_confirm(callcontrol_state &, const command &cmd, outcome &out) {
  if (plain_read(cmd, out)) out.reply = "SC[OK]";
}

// "PK 3", "PK 1:1A" and "PK *" choose the channel to play; "PK=..." writes it as a key. A
// page started from the control socket becomes active once its channel is chosen.
void paging_channel(callcontrol_state &st, const command &cmd, outcome &out) {
  if (cmd.form == command_form::arg) {
    // Recasting the argument as a write gives "PK 3" the same checks, storage and "PK[3]" reply as
    // "PK=3".
    command as_write = cmd;
    as_write.form = command_form::write;
    key_access(st, as_write, out);
    for (auto it = st.pages_starting.begin(); it != st.pages_starting.end(); ++it) {
      // Case is ignored because the part after the colon is hex, so "1:1a" selects a page started
      // as "1:1A". The report uses the spelling of the waiting entry.
      if (strcasecmp(it->c_str(), cmd.value.c_str()) == 0) {
        queue_notification(out, 0, "NQ[ENABLED(" + *it + ") ACTIVE(" + *it + ")]");
        // The report above reads the entry, so it has to be built before the erase. The loop must
        // end here because the erase makes the iterator unusable.
        st.pages_starting.erase(it);
        break;
      }
    }
    return;
  }
  key_access(st, cmd, out);
}

using command_handler = void (*)(callcontrol_state &, const command &, outcome &);

struct command_row {
  const char *name;
  command_handler handler;
};

// Commands with behaviour of their own; every other name is a key of the store.
const command_row command_table[] = {
    {"CA", call_accept},        {"CR", call_reject},     {"CE", call_end},
    {"CS", call_send},          {"SR", registration_query}, {"FD", send_identifier},
    {"FS", file_stop},          {"FP", file_play},       {"SQ", paging_query},
    {"SC", paging_confirm},     {"PK", paging_channel},
};

// The result is never null: a name without a row gets key_access, which answers unknown ones with
// an error.
command_handler find_handler(const std::string &name) {
  for (const auto &row : command_table)
    if (name == row.name) return row.handler;
  return key_access;
}

// Removes any mix of CR and LF at the end, so "\n", "\r\n", a lone "\r" and no line end at all
// give the same command.
std::string strip_line_end(const std::string &raw) {
  size_t end = raw.size();
  while (end > 0 && (raw[end - 1] == '\n' || raw[end - 1] == '\r')) --end;
  return raw.substr(0, end);
}

// Runs of blanks give no empty words, so extra blanks in a login line do not change the word
// count.
std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

void handle_login(callcontrol_state &st, service_client &c, const std::string &line) {
  if (st.login == login_mode::silent) return;
  std::vector<std::string> w = split_words(line);
  // A client that sends something else first gets an error but stays connected and can still log
  // in.
  if (w.empty() || w[0] != "login") {
    callcontrol_queue(st, 0, c.id, error_reply("login required") + "\r\n");
    return;
  }
  // The count is tested before w[1] and w[2] are read, so a short line such as "login WDR_CTL"
  // fails without indexing past the end.
  if (st.login == login_mode::reject || w.size() != 3 || w[1] != login_user ||
      w[2] != st.password) {
    callcontrol_queue(st, 0, c.id, error_reply("login failed") + "\r\n");
    callcontrol_close_client(st, c.id);
    return;
  }
  c.logged_in = true;
  ++st.logins;
  // The prompt has no line end, so a client has to wait for its text and not for a full line.
  callcontrol_queue(st, 0, c.id, prompt_text);
}

void handle_prompt(callcontrol_state &st, service_client &c, const std::string &line) {
  if (line == "set prompt on") {
    c.prompt = true;
    callcontrol_queue(st, 0, c.id, std::string("prompt: on\r\n") + prompt_text);
    return;
  }
  if (line != "set prompt off") {
    callcontrol_queue(st, 0, c.id, error_reply("unknown setting") + "\r\n");
    return;
  }
  // Unanswered, and the client's prompt stays on, so its later replies still end with the prompt.
  if (st.login == login_mode::no_prompt_off) return;
  c.prompt = false;
  std::string bytes = "prompt: off\r\n";
  // With greet_ms at 0 the report shares one block of bytes with the confirmation; above 0 it is
  // queued separately with that delay. A negative value sends no report.
  if (st.greet_ms == 0) bytes += service_registration_line(st) + "\r\n";
  callcontrol_queue(st, 0, c.id, bytes);
  if (st.greet_ms > 0) callcontrol_queue(st, st.greet_ms, -1, service_registration_line(st) + "\r\n");
}

// Sends the reply as the rule says; returns false when the follow-ups are not to be sent.
bool send_reply(callcontrol_state &st, service_client &c, const command &cmd, const reply_rule &rule,
                outcome &out, int &shift_ms) {
  // The first three modes refuse the command or close the connection. The mode "none" withholds
  // the reply but returns true, since the command has run and its follow-ups are still due. The
  // rest change the reply's text or timing.
  switch (rule.mode) {
    case reply_mode::error:
      callcontrol_queue(st, 0, c.id, error_reply(rule.text) + "\r\n");
      return false;
    case reply_mode::fifo:
      callcontrol_queue(st, 0, c.id, error_reply("FIFO_NOT_READY") + "\r\n");
      return false;
    case reply_mode::close: callcontrol_close_client(st, c.id); return false;
    case reply_mode::none: return true;
    case reply_mode::empty: out.reply = cmd.name + "[]"; break;
    case reply_mode::delay: shift_ms = rule.arg; break;
    case reply_mode::ok:
    case reply_mode::split: break;
  }
  std::string bytes = out.reply + "\r\n";
  // Added before the split is worked out, so the prompt counts as part of the bytes being split.
  if (c.prompt) bytes += prompt_text;
  if (rule.mode == reply_mode::split && rule.arg > 0 && (size_t)rule.arg < bytes.size()) {
    callcontrol_queue_split(st, 0, split_pause_ms, c.id, bytes, size_t(rule.arg));
    shift_ms = split_pause_ms;
  } else {
    callcontrol_queue(st, shift_ms, c.id, bytes);
  }
  return true;
}

}  // namespace

// Overwrites whatever the table's keys hold, so calling it again restores their initial values.
void service_init_keys(callcontrol_state &st) {
  for (const auto &row : key_table) st.keys[row.name] = row.initial;
}

// Refuses unknown names but does not check the value against its kind, unlike a write through the
// protocol.
bool service_set_key(callcontrol_state &st, const std::string &name, const std::string &value) {
  std::string key = resolve_alias(name);
  if (!find_row(key)) return false;
  st.keys[key] = value;
  return true;
}

// The pointer leads into the store itself, so a later write to the key shows through it. Null
// means there is no such key.
const std::string *service_find_key(const callcontrol_state &st, const std::string &name) {
  auto it = st.keys.find(resolve_alias(name));
  return it == st.keys.end() ? nullptr : &it->second;
}

// 200 counts as registered, and zero or less as not registered without a code. Other values are
// shown, so 408 gives "NR[NOT_REGISTERED CODE:408]".
std::string service_registration_line(const callcontrol_state &st) {
  if (st.registration == 200) return "NR[REGISTERED]";
  if (st.registration <= 0) return "NR[NOT_REGISTERED]";
  return "NR[NOT_REGISTERED CODE:" + std::to_string(st.registration) + "]";
}

// Hides everything after the second blank of a login line and a non-empty value written to UP. The
// line end is kept so that the result still shows how the command was terminated.
std::string service_mask_secrets(const std::string &raw) {
  std::string line = strip_line_end(raw), ending = raw.substr(line.size());
  if (line.rfind("login ", 0) == 0) {
    size_t pw = line.find(' ', 6);
    if (pw != std::string::npos) return line.substr(0, pw + 1) + "***" + ending;
  }
  if (line.rfind("UP=", 0) == 0 && line.size() > 3) return "UP=***" + ending;
  return raw;
}

// Keeps the service's call and playback state in step with every notification line it sends,
// whether it made the line itself or a test injected it.
void service_note_notification(callcontrol_state &st, const std::string &bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    // Cutting at either character makes "\r\n" produce an extra empty line, which matches none of
    // the tests below.
    size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    pos = end + 1;
    if (line.rfind("NC", 0) == 0) {
      if (line.find("INCO") != std::string::npos) {
        size_t blank = line.find(' ');
        std::string number = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (st.call == call_state::idle) {
          st.call = call_state::incoming;
          st.call_number = number;
          ++st.call_gen;
        } else {
          // An empty waiting_number means that no call is waiting, which is what call_reject
          // tests, so a call without a number is stored as "?".
          st.waiting_number = number.empty() ? "?" : number;
        }
      } else if (line.find("[CON") != std::string::npos) {
        st.call = call_state::connected;
      } else if (line.find("[NOT") != std::string::npos || line.find("FAIL") != std::string::npos ||
                 line.find("BUSY") != std::string::npos || line.find("CANC") != std::string::npos) {
        st.call = call_state::idle;
        st.call_number.clear();
        st.waiting_number.clear();
        // Outdates the reports still waiting for the call, also when the far end or an injected
        // line ended it and end_call was not involved.
        ++st.call_gen;
      }
    } else if (line.rfind("NF", 0) == 0) {
      if (line.find("EOF") != std::string::npos)
        st.playing = false;
      else if (line.find("SOF") != std::string::npos)
        st.playing = true;
    }
  }
}

void service_handle_line(callcontrol_state &st, service_client &c, const std::string &raw) {
  // Recorded before any decision, so the log also holds keep-alives, lines sent before login and
  // commands that a rule then refuses.
  callcontrol_record(st, c.id, raw);
  std::string line = strip_line_end(raw);
  if (line.empty()) return;  // keep-alive: never answered
  if (!c.logged_in) {
    handle_login(st, c, line);
    return;
  }
  if (line.rfind("set prompt", 0) == 0) {
    handle_prompt(st, c, line);
    return;
  }
  command cmd;
  bool parsed = parse_command(line, cmd);
  reply_rule rule;
  // A rule for the next command wins over one set for its name and is used up here. Empty lines,
  // logins and "set prompt" lines return earlier and do not consume it.
  if (st.next_rule_set) {
    rule = st.next_rule;
    st.next_rule_set = false;
  } else if (auto it = st.rules.find(parsed ? cmd.name : line); it != st.rules.end()) {
    rule = it->second;
  }
  outcome out;
  // These three modes leave the command undone, so a write answered with a forced error does not
  // change the store. The other modes run it even when its reply is withheld or emptied.
  bool runs = rule.mode != reply_mode::error && rule.mode != reply_mode::fifo &&
              rule.mode != reply_mode::close;
  if (runs) {
    if (parsed)
      find_handler(cmd.name)(st, cmd, out);
    else
      out.reply = error_reply("unknown command");
  }
  int shift_ms = 0;
  if (!send_reply(st, c, cmd, rule, out, shift_ms)) return;
  for (const auto &f : out.follow)
    callcontrol_queue(st, f.delay_ms + shift_ms, -1, f.line + "\r\n", f.call_guard, f.play_guard);
}
