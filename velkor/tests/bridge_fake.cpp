// Scripted stand-in of wca's SOAP bridge for velkor's own fault tests. It creates
// "/wca_mq_soap" (64 x 256, mode 0600), takes one request at a time ("<reply queue>,<request>")
// and answers on the named reply queue in the bridge's and configuration thread's forms:
//   read      g.k             -> "g.k=<value>" or "g.k could not be read"
//   write     g.k=v           -> "wca:g.k=v" (stored), "g.k is not in /WendroCA/opt/wca.conf",
//                                or "<text> is not a proper <group>.<key>=<value>"
//   arcnet    arcnet.K[=v]    -> "K=<value>" (a write stores), or "<K> unknown=null"
//   thread    <prefix>.cmd    -> the table's text for "<prefix>.cmd" as it stands, or "timeout"
// "timeout" always goes out as the seven letters and two NUL bytes.
//
// Usage: bridge_fake --log FILE --control FIFO [--table FILE]
// The table file holds "name=value" lines. Every request is appended to the log as
// "<seconds since start> <request text>"; "ready" is logged once the request queue exists.
// The control FIFO takes one command per line, read before each request:
//   set NAME=VALUE        change the table
//   next delay MS         answer the next request MS milliseconds late
//   next drop             read the next request and answer nothing
//   next timeout          answer the next request "timeout"
//   next foreign          answer the next request with another setting
//   next big              answer the next request with exactly 1024 bytes
//   next raw TEXT         answer the next request with TEXT
//   pause | resume        stop or go on reading the request queue
// SIGTERM or SIGINT removes the request queue and ends the program.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mqueue.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char REQUEST_QUEUE[] = "/wca_mq_soap";
constexpr long REQUEST_MSG_MAX = 64;
constexpr long REQUEST_MSG_SIZE = 256;
constexpr size_t REPLY_MAX = 1024;
constexpr const char *THREAD_PREFIXES[] = {
    "phone_thread.", "network_relay_thread.", "diag_thread.", "stream_thread.",
    "notification_mgr_thread.", "audio_file_mgr.",
};

volatile sig_atomic_t running = 1;

void on_signal(int)
{
    running = 0;
}

struct fake_state {
    std::map<std::string, std::string> table = {
        {"phone_thread.update_settings", ""},
        {"network_relay_thread.update_settings", ""},
        {"network_relay_thread.discover", ""},
        {"diag_thread.D1", "k"},
        {"diag_thread.activation_time", "k"},
        {"stream_thread.restart", "stream_thread.restart=ok"},
        {"notification_mgr_thread.update_configuration", ""},
        {"notification_mgr_thread.send_test_notification", "0"},
    };
    std::deque<std::string> next;  // one answer mode per coming request
    bool paused = false;
    std::FILE *log = nullptr;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::string control_buffer;
};

void log_line(fake_state &s, const std::string &text)
{
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
    std::fprintf(s.log, "%.3f %s\n", t, text.c_str());
    std::fflush(s.log);
}

bool starts_with(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

void set_entry(fake_state &s, const std::string &line)
{
    size_t eq = line.find('=');
    if (eq != std::string::npos)
        s.table[line.substr(0, eq)] = line.substr(eq + 1);
}

void control_command(fake_state &s, const std::string &line)
{
    log_line(s, "control " + line);
    if (starts_with(line, "set "))
        set_entry(s, line.substr(4));
    else if (starts_with(line, "next "))
        s.next.push_back(line.substr(5));
    else if (line == "pause")
        s.paused = true;
    else if (line == "resume")
        s.paused = false;
}

void read_control(fake_state &s, int fd)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.control_buffer.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = s.control_buffer.find('\n')) != std::string::npos) {
        std::string line = s.control_buffer.substr(0, nl);
        s.control_buffer.erase(0, nl + 1);
        if (!line.empty())
            control_command(s, line);
    }
}

// The answer as wca would give it.
std::string answer(fake_state &s, const std::string &request)
{
    if (starts_with(request, "arcnet.")) {
        std::string command = request.substr(7);
        size_t eq = command.find('=');
        std::string key = command.substr(0, eq);
        if (eq != std::string::npos)
            s.table["arcnet." + key] = command.substr(eq + 1);
        auto it = s.table.find("arcnet." + key);
        return it == s.table.end() ? key + " unknown=null" : key + "=" + it->second;
    }
    for (const char *prefix : THREAD_PREFIXES)
        if (starts_with(request, prefix)) {
            auto it = s.table.find(request.substr(0, request.find('=')));
            return it == s.table.end() ? std::string("timeout\0\0", 9) : it->second;
        }
    // A text before the first ":" names a key file.
    std::string setting = request;
    size_t colon = setting.find(':');
    if (colon != std::string::npos && setting.find('.') > colon)
        setting = setting.substr(colon + 1);
    size_t eq = setting.find('=');
    if (eq == std::string::npos) {
        auto it = s.table.find(setting);
        return it == s.table.end() ? setting + " could not be read" : setting + "=" + it->second;
    }
    std::string name = setting.substr(0, eq);
    if (name.find('.') == std::string::npos)
        return setting + " is not a proper <group>.<key>=<value>";
    auto it = s.table.find(name);
    if (it == s.table.end())
        return name + " is not in /WendroCA/opt/wca.conf";
    it->second = setting.substr(eq + 1);
    return "wca:" + name + "=" + it->second;
}

void serve(fake_state &s, const char *data, size_t len)
{
    std::string text(data, len);
    log_line(s, text);
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return;  // the bridge drops a request without a comma
    std::string reply_name = text.substr(0, comma);
    std::string request = text.substr(comma + 1);

    std::string mode;
    if (!s.next.empty()) {
        mode = s.next.front();
        s.next.pop_front();
    }
    std::string reply;
    if (mode == "drop")
        return;
    if (mode == "timeout") {
        reply.assign("timeout\0\0", 9);
    } else if (mode == "foreign") {
        reply = "foreign.setting=1";
    } else if (mode == "big") {
        reply = answer(s, request);
        reply.resize(REPLY_MAX, 'x');
    } else if (starts_with(mode, "raw ")) {
        reply = mode.substr(4);
    } else {
        if (starts_with(mode, "delay "))
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(mode.substr(6))));
        reply = answer(s, request);
    }
    mqd_t q = mq_open(reply_name.c_str(), O_WRONLY | O_NONBLOCK);
    if (q == -1) {
        log_line(s, "cannot open " + reply_name + ": " + std::strerror(errno));
        return;
    }
    if (mq_send(q, reply.data(), reply.size(), 0) != 0)
        log_line(s, "cannot answer " + reply_name + ": " + std::strerror(errno));
    mq_close(q);
}

} // namespace

int main(int argc, char **argv)
{
    std::string log_path, control_path, table_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--log")
            log_path = argv[i + 1];
        else if (opt == "--control")
            control_path = argv[i + 1];
        else if (opt == "--table")
            table_path = argv[i + 1];
    }
    if (log_path.empty() || control_path.empty()) {
        std::fprintf(stderr, "usage: bridge_fake --log FILE --control FIFO [--table FILE]\n");
        return 2;
    }
    fake_state s;
    s.log = std::fopen(log_path.c_str(), "a");
    if (!s.log) {
        std::perror(log_path.c_str());
        return 1;
    }
    if (!table_path.empty()) {
        std::ifstream in(table_path);
        for (std::string line; std::getline(in, line);)
            set_entry(s, line);
    }
    unlink(control_path.c_str());
    if (mkfifo(control_path.c_str(), 0600) != 0) {
        std::perror(control_path.c_str());
        return 1;
    }
    int control = open(control_path.c_str(), O_RDWR | O_NONBLOCK);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    mq_unlink(REQUEST_QUEUE);
    mq_attr attr{};
    attr.mq_maxmsg = REQUEST_MSG_MAX;
    attr.mq_msgsize = REQUEST_MSG_SIZE;
    mqd_t requests = mq_open(REQUEST_QUEUE, O_CREAT | O_EXCL | O_RDONLY | O_NONBLOCK, 0600, &attr);
    if (requests == -1) {
        std::perror(REQUEST_QUEUE);
        return 1;
    }
    log_line(s, "ready");

    while (running) {
        pollfd fds[2] = {{control, POLLIN, 0}, {requests, POLLIN, 0}};
        int n = poll(fds, s.paused ? 1 : 2, 200);
        if (n < 0 && errno != EINTR)
            break;
        // Commands written before a request are always taken before it.
        read_control(s, control);
        if (s.paused)
            continue;
        char buf[REQUEST_MSG_SIZE];
        ssize_t len = mq_receive(requests, buf, sizeof buf, nullptr);
        if (len >= 0)
            serve(s, buf, static_cast<size_t>(len));
    }
    mq_close(requests);
    mq_unlink(REQUEST_QUEUE);
    close(control);
    unlink(control_path.c_str());
    return 0;
}
