// MIB client stand-in: the board's /usr/bin/mibclient, installed under DEVICE_ROOT. "get OID"
// prints "OID = [value]", "set OID VALUE" stores the value; both keep their state in a small
// directory under DEVICE_ROOT, log every call's argument vector, and follow the fault rules a
// test writes there (exit status, delay, error or odd output).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../common/escape.h"

namespace {

// Values the agent holds before anything was written: the objects the door station reads.
struct initial_row {
  const char *oid;
  const char *value;
};

const initial_row initial_table[] = {
    {"254.43.6.3", "001"},             // SIP registration status
    {"254.43.6.4", "normal"},          // thermal status
    {"254.2.6.99.2", "false"},         // failover to link-local address
    {"254.2.6.99.3", "false"},         // ARP probe
    {"1.5", "door-station"},           // host name
    {"254.2.9.2", "localdomain"},      // domain suffix
    {"254.2.9.3", "localdomain"},      // search domains
    {"254.9.2.1.1", "door-station"},   // local domain host name
    {"254.8.4", "127.0.0.1"},          // NTP server
    {"254.8.3", "UTC"},                // time zone
    {"254.1.32", "http"},              // web server protocol
    {"254.1.31", "80"},                // web server port
    {"254.3.3.2", "127.0.0.1"},        // remote syslog server
    {"254.3.3.1", "false"},            // remote logging
    {"254.44.5.2", "60"},              // beacon interval
    {"254.19.3.1.2", "wendro"},        // SIP user id
    {"254.19.3.1.3", "wendro"},        // SIP authentication id
    {"254.19.3.1.4", ""},              // SIP password
    {"254.19.3.1.6", "Door"},          // caller id
    {"254.19.4.1.2", "127.0.0.1"},     // registrar
    {"254.19.4.1.3", "5060"},          // registrar port
    {"254.19.4.1.4", ""},              // primary proxy
    {"254.19.4.1.5", "5060"},          // primary proxy port
    {"254.19.5.1.4", ""},              // secondary proxy
    {"254.19.5.1.5", "5060"},          // secondary proxy port
    {"254.19.6.1.2", "5060"},          // local SIP port
    {"254.19.3.1.7", "3600"},          // registration expiry
    {"254.19.2.2", "registrar"},       // registration routing
    {"254.19.8.1.1.2", "false"},       // ICE
    {"254.19.8.2.1.2", "false"},       // STUN
    {"254.19.8.3.1.2", "false"},       // TURN
    {"254.19.8.2.1.3", ""},            // STUN server
    {"254.19.8.2.1.4", "3478"},        // STUN port
    {"254.19.8.3.1.3", ""},            // TURN server
    {"254.19.8.3.1.4", "3478"},        // TURN port
    {"254.19.8.3.1.5", ""},            // TURN user
    {"254.19.8.3.1.6", ""},            // TURN password
    {"254.11.3.1.1.6", "G722"},        // codec choices
    {"254.11.3.1.2.6", "PCMU"},
    {"254.11.3.1.3.6", "PCMA"},
    {"254.11.3.3", "60"},              // jitter compensation
    {"254.11.2.2.1", "rfc2833"},       // touch tones via
    {"254.11.2.1.1", "46"},            // RTP QoS
    {"254.47.3.3.1", "none"},          // SIP security mode
    {"254.47.3.3.3", "false"},         // peer certificate verification
    {"254.47.3.3.4", "3"},             // peer certificate depth
    {"254.47.3.2.1", "false"},         // secure RTP
    {"254.47.3.2.2", "none"},          // minimal method and authentication
    {"254.6.1.1", "127.0.0.1"},        // ping test address
    {"1.4", "admin"},                  // admin contact
    {"1.6", "Entrance"},               // device location
    {"254.50.1", "0.0"},               // GPS north
    {"254.50.2", "0.0"},               // GPS west
    {"254.16.1", "Door station"},      // device name
};

std::string state_dir() {
  const char *root = getenv("DEVICE_ROOT");
  std::string r = root ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + "/var/lib/mibclient";
}

// An escaped text as bytes; a malformed escape is kept as written.
std::string unescape(const std::string &text) {
  std::string raw;
  return sim_unescape(text, raw) ? raw : text;
}

using value_map = std::map<std::string, std::string>;

// values: one "OID=value" a line, the value escaped. Created with the initial values.
value_map load_values(const std::string &file) {
  value_map values;
  std::ifstream in(file);
  if (!in) {
    for (const auto &row : initial_table) values[row.oid] = row.value;
    return values;
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = unescape(line.substr(eq + 1));
  }
  return values;
}

bool save_values(const std::string &file, const value_map &values) {
  std::string tmp = file + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  for (const auto &[oid, value] : values)
    fprintf(f, "%s=%s\n", oid.c_str(), sim_escape(value).c_str());
  bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
  ok = fclose(f) == 0 && ok;
  return ok && rename(tmp.c_str(), file.c_str()) == 0;
}

// One fault rule: "<get|set|*> <OID|*> <kind> [argument]".
struct fault_rule {
  std::string verb, oid, kind, arg;
};

std::vector<fault_rule> load_faults(const std::string &file, const std::string &verb,
                                    const std::string &oid) {
  std::vector<fault_rule> rules;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    fault_rule r;
    if (!(words >> r.verb >> r.oid >> r.kind)) continue;
    std::getline(words >> std::ws, r.arg);
    if ((r.verb == "*" || r.verb == verb) && (r.oid == "*" || r.oid == oid)) rules.push_back(r);
  }
  return rules;
}

void log_call(const std::string &dir, int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "\t" : "") + sim_escape(argv[i]);
  FILE *f = fopen((dir + "/calls.log").c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

int usage() {
  fprintf(stderr, "usage: mibclient get OID | mibclient set OID VALUE\n");
  return 2;
}

// Output of a get under the output faults; false when no fault chose the output.
bool faulty_output(const fault_rule &r, const std::string &oid, const std::string &value) {
  if (r.kind == "error") {
    printf("Error: %s\n", r.arg.empty() ? "no response from agent" : r.arg.c_str());
  } else if (r.kind == "mibd") {
    printf("%s = []; mibd: no such instance\n", oid.c_str());
  } else if (r.kind == "silent") {
  } else if (r.kind == "lines") {
    printf("%s =\n[%s\n]\n", oid.c_str(), value.c_str());
  } else if (r.kind == "long") {
    printf("%s = [%s]\n", oid.c_str(), std::string(size_t(atoi(r.arg.c_str())), 'x').c_str());
  } else if (r.kind == "raw") {
    fputs(unescape(r.arg).c_str(), stdout);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return usage();
  std::string verb = argv[1], oid = argv[2];
  if (!((verb == "get" && argc == 3) || (verb == "set" && argc == 4))) return usage();
  umask(077);  // the store and the call log may hold passwords
  std::string dir = state_dir();
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
    mkdir(dir.substr(0, slash).c_str(), 0755);
  mkdir(dir.c_str(), 0700);
  // One call at a time: the door station's threads may call in parallel.
  int lock = open((dir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  log_call(dir, argc, argv);

  int exit_status = 0;
  const fault_rule *output_fault = nullptr;
  std::vector<fault_rule> faults = load_faults(dir + "/faults", verb, oid);
  for (const auto &r : faults) {
    if (r.kind == "sleep") usleep(useconds_t(atoi(r.arg.c_str())) * 1000);
    else if (r.kind == "exit") exit_status = atoi(r.arg.c_str());
    else output_fault = &r;
  }

  std::string file = dir + "/values";
  value_map values = load_values(file);
  if (verb == "set") {
    if (exit_status != 0) return exit_status;  // a failing agent stores nothing
    values[oid] = argv[3];
    if (!save_values(file, values)) {
      fprintf(stderr, "mibclient: cannot save %s: %s\n", file.c_str(), strerror(errno));
      return 1;
    }
    return 0;
  }
  auto it = values.find(oid);
  std::string value = it == values.end() ? "" : it->second;
  if (output_fault && faulty_output(*output_fault, oid, value)) return exit_status;
  if (it == values.end()) {
    printf("Error: no such object %s\n", oid.c_str());
    return exit_status ? exit_status : 1;
  }
  printf("%s = [%s]  \n", oid.c_str(), value.c_str());  // the agent pads its lines
  return exit_status;
}
