// relayctl: stand-in of one networked relay controller with four relays. It answers the UDP
// discovery broadcast on port 30303 from its own address and serves "/protect/relays.cgi" over
// HTTP/1.1 (one request per connection) behind Basic or Digest (RFC 2617, MD5, no qop) login.
// Every event goes to the log as one line, so that a test can see what was asked and switched.
// Several instances run side by side on alias addresses; fault switches make it misbehave.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t DISCOVERY_PORT = 30303;
// sizeof counts the terminating NUL, so it gives 29 for this text of 28 characters. Comparisons
// with this array and with COMMAND_PATH therefore use sizeof minus 1, which holds only while both
// are arrays and not pointers.
constexpr char DISCOVERY_REQUEST[] = "Discovery: Who is out there?";
constexpr char COMMAND_PATH[] = "/protect/relays.cgi";
// Bound on the bytes gathered while waiting for the blank line that ends a request head. Once it
// is reached without one, run() hands what has come so far to serve_request() instead of reading
// on.
constexpr size_t REQUEST_MAX = 8192;
// switch_relay() takes the relay number as one digit character, so this count cannot go above 9
// without changing that check.
constexpr int RELAYS = 4;

using steady = std::chrono::steady_clock;

struct options {
    std::string address;
    int http_port = 80;
    std::string name = "relayctl";
    std::string mac = "00-1A-2B-3C-4D-5E";
    std::string model = "Wendro NR-9C four-relay controller";
    std::string fifth;  // empty: the controller's own address
    std::string auth = "digest";  // basic, digest or none
    std::string user;
    std::string password;
    std::string realm = "NR-9C";
    std::string nonce = "5ccc069c403ebaf9f0171e9517f40e41";
    // With this set, each challenge after the first carries a new nonce, so a login computed from
    // the previous one is turned down and the client has to compute its response again.
    bool rotate_nonce = false;
    // serve_discovery() tests only for the special modes, so a text outside this list acts like
    // "normal".
    std::string discovery = "normal";  // normal wrong-model empty-line four-lines six-lines silent
    int discovery_delay_ms = 0;
    // For the command path "refuse" gives 401 and "forbid" 403 even when the login is right.
    // "split" and "slow" change only the timing, "error" answers 500 whatever was asked, and
    // "silent" leaves the connection open without an answer.
    std::string http = "normal";  // normal refuse forbid split slow error silent
    std::string log_path;
};

// The time in until counts only while timed is set; a relay switched by state keeps its position
// until the next command.
struct relay_state {
    bool on = false;
    bool timed = false;
    steady::time_point until{};
};

// The whole state of one instance. A single thread runs everything, so there are no locks, but a
// sleep in any handler also holds up the other connections, discovery and the expiry of timed
// relays.
struct controller {
    options opt;
    FILE *log = stderr;
    int udp = -1;       // discovery requests
    int reply = -1;     // discovery replies, bound to our own address
    int listener = -1;  // HTTP
    std::array<relay_state, RELAYS> relays{};
    // The nonce a Digest login must use at this moment. It starts as the configured one, and
    // challenge() replaces it when rotation is on.
    std::string current_nonce;
    unsigned challenges = 0;
};

// One accepted HTTP connection with the bytes received so far. After close() the fd is set to -1,
// which marks the entry for removal at the end of the pass in run().
struct connection {
    int fd;
    std::string data;
    // Set before the request is served, so that later bytes on a connection kept open by the
    // "silent" mode are read and dropped rather than served as a second request.
    bool answered = false;
};

// Written by the signal handler, hence volatile sig_atomic_t. run() tests it once per pass, and
// its poll timeout bounds how long an idle loop takes to notice.
volatile sig_atomic_t running = 1;

void on_signal(int) { running = 0; }

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and its values start at parameter 3.
__attribute__((format(printf, 2, 3))) void log_line(controller &c, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(c.log, format, args);
    va_end(args);
    std::fputc('\n', c.log);
    // Flushed line by line, so that a reader of the log file sees an event at once and not when
    // the buffer fills.
    std::fflush(c.log);
}

std::string md5_hex(const std::string &text)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), value, &length, EVP_md5(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half of the byte first, in lower case: 0x5c becomes "5c", and an MD5 value gives 32
        // characters. The case matters because check_login() hashes these texts again.
        hex.push_back(digits[value[i] >> 4]);
        hex.push_back(digits[value[i] & 0x0f]);
    }
    return hex;
}

std::string base64_decode(const std::string &text)
{
    // Decoding yields 3 bytes for 4 characters, so the input length plus a little is always room
    // enough.
    std::vector<unsigned char> out(text.size() + 4);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return {};
    // For "YTpiYw==" the block decoder reports 6 bytes; the two padding signs take it down to 4,
    // which leaves "a:bc".
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding bytes as data.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && length > 0; --i)
        --length;
    return std::string(reinterpret_cast<char *>(out.data()), length);
}

// Parameters of a Digest Authorization header: name=value or name="value", separated by commas.
std::map<std::string, std::string> digest_parameters(const std::string &text)
{
    std::map<std::string, std::string> params;
    size_t p = 0;
    while (p < text.size()) {
        // Skips the separators before a name. If only separators are left, the search for '='
        // below finds nothing and the loop ends.
        while (p < text.size() && (text[p] == ' ' || text[p] == ','))
            ++p;
        size_t eq = text.find('=', p);
        if (eq == std::string::npos)
            break;
        std::string name = text.substr(p, eq - p);
        std::string value;
        p = eq + 1;
        if (p < text.size() && text[p] == '"') {
            // A quoted string, with its quoted pairs resolved.
            bool closed = false;
            // Commas inside the quotes belong to the value, so the scan runs to the closing quote.
            // A backslash is dropped and the character after it taken as it is: "a\"b" gives a"b.
            // Without a closing quote the parameter is not stored and parsing stops.
            for (++p; p < text.size(); ++p) {
                if (text[p] == '"') {
                    closed = true;
                    ++p;
                    break;
                }
                if (text[p] == '\\' && p + 1 < text.size())
                    ++p;
                value.push_back(text[p]);
            }
            if (!closed)
                break;
        } else {
            // An unquoted value runs to the next comma or the end of the text, and any spaces
            // before that comma stay in it.
            size_t end = text.find(',', p);
            if (end == std::string::npos)
                end = text.size();
            value = text.substr(p, end - p);
            p = end;
        }
        // When a name occurs twice, the last value wins.
        params[name] = value;
    }
    return params;
}

std::string header_value(const std::string &request, const std::string &name)
{
    // Starting at the first line end skips the request line. p stands on the line end before the
    // header being looked at, so each line begins at p + 2.
    size_t p = request.find("\r\n");
    while (p != std::string::npos && p + 2 < request.size()) {
        size_t end = request.find("\r\n", p + 2);
        if (end == std::string::npos)
            break;
        std::string line = request.substr(p + 2, end - p - 2);
        // Header names are compared without regard to case. The colon must follow directly, so a
        // search for "Host" does not stop at a header such as "Hostname:". The first match wins.
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ')
                ++v;
            return line.substr(v);
        }
        p = end;
    }
    return {};
}

// The login of one request: "none", "ok" or "bad", and the user name it claimed.
std::string check_login(controller &c, const std::string &request, const std::string &uri,
                        std::string &user, std::string &nonce)
{
    // user and nonce are filled in only as far as the header provides them. With no header both
    // stay as the caller passed them, and Basic never sets the nonce.
    std::string authorization = header_value(request, "Authorization");
    if (authorization.empty())
        return "none";
    if (authorization.compare(0, 6, "Basic ") == 0) {
        std::string pair = base64_decode(authorization.substr(6));
        // Split at the first colon, so the password may contain colons but the user name may not:
        // "a:b:c" is user "a" with password "b:c".
        size_t colon = pair.find(':');
        if (colon == std::string::npos)
            return "bad";
        user = pair.substr(0, colon);
        // A login by the scheme that is not configured counts as "bad" even with the right
        // password.
        bool ok = c.opt.auth == "basic" && user == c.opt.user &&
                  pair.substr(colon + 1) == c.opt.password;
        return ok ? "ok" : "bad";
    }
    if (authorization.compare(0, 7, "Digest ") == 0) {
        auto params = digest_parameters(authorization.substr(7));
        user = params["username"];
        nonce = params["nonce"];
        // The expected response is built from our own settings and the current nonce:
        // MD5(HA1:nonce:HA2), where HA1 covers user, realm and password, and HA2 the method and
        // the URI. The method is fixed to GET because serve_request() accepts no other.
        std::string ha1 = md5_hex(c.opt.user + ":" + c.opt.realm + ":" + c.opt.password);
        std::string ha2 = md5_hex("GET:" + uri);
        std::string expected = md5_hex(ha1 + ":" + c.current_nonce + ":" + ha2);
        // The client's nonce and uri are also compared directly. After a rotation a response made
        // with the previous nonce fails here, and so does one made for another query string.
        bool ok = c.opt.auth == "digest" && user == c.opt.user && params["realm"] == c.opt.realm &&
                  params["nonce"] == c.current_nonce && params["uri"] == uri &&
                  params["response"] == expected;
        return ok ? "ok" : "bad";
    }
    return "bad";
}

// A text inside a quoted string: quotes and backslashes as quoted pairs.
std::string quoted_pairs(const std::string &text)
{
    // The realm A"B is sent as A\"B, and digest_parameters() undoes the same escaping on the way
    // back. The hashes in check_login() use the plain text.
    std::string out;
    for (char ch : text) {
        if (ch == '"' || ch == '\\')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

std::string challenge(controller &c)
{
    // The first challenge carries the configured nonce. With rotation and the nonce "abc", the
    // following ones carry "abc-1" and "abc-2". Each call may thus invalidate the earlier nonce,
    // so call it only when the challenge is really sent.
    if (c.opt.rotate_nonce && c.challenges > 0)
        c.current_nonce = c.opt.nonce + "-" + std::to_string(c.challenges);
    ++c.challenges;
    // Both forms end in a line break, since the result goes straight into the answer's head;
    // serve_request() cuts these two characters off for the log.
    if (c.opt.auth == "basic")
        return "WWW-Authenticate: Basic realm=\"" + quoted_pairs(c.opt.realm) + "\"\r\n";
    return "WWW-Authenticate: Digest realm=\"" + quoted_pairs(c.opt.realm) + "\", nonce=\"" +
           quoted_pairs(c.current_nonce) + "\"\r\n";
}

std::string relay_summary(const controller &c)
{
    // Gives for instance "1=off 2=on 3=off 4=off". The same text serves as the answer's body and
    // as a log line.
    std::string text;
    for (int i = 0; i < RELAYS; ++i)
        text += (i ? " " : "") + std::to_string(i + 1) + "=" + (c.relays[i].on ? "on" : "off");
    return text;
}

// Switches a relay for "relay=N&state=on|off|toggle" or "relay=N&time=T"; false for a bad query.
bool switch_relay(controller &c, const std::string &query)
{
    std::map<std::string, std::string> params;
    size_t p = 0;
    // At the last pair amp becomes query.size(), so p ends up one past it and the loop stops.
    // Pairs without '=' are ignored, as is the empty pair after a trailing '&'; of repeated names
    // the last one counts.
    while (p <= query.size()) {
        size_t amp = query.find('&', p);
        if (amp == std::string::npos)
            amp = query.size();
        std::string pair = query.substr(p, amp - p);
        size_t eq = pair.find('=');
        if (eq != std::string::npos)
            params[pair.substr(0, eq)] = pair.substr(eq + 1);
        p = amp + 1;
    }
    const std::string &number = params["relay"];
    // Exactly one character from '1' to '4' passes, so "0", "5", "01" and a missing number are
    // refused before the array is indexed.
    if (number.size() != 1 || number[0] < '1' || number[0] > '0' + RELAYS)
        return false;
    relay_state &r = c.relays[number[0] - '1'];
    int index = number[0] - '0';
    // If both state and time are given, state decides and time is ignored.
    if (params.count("state")) {
        const std::string &state = params["state"];
        if (state == "on")
            r.on = true;
        else if (state == "off")
            r.on = false;
        else if (state == "toggle")
            r.on = !r.on;
        else
            return false;
        // Cancels a running time, so that expire_timed_relays() does not later switch off a relay
        // that has since been set by state.
        r.timed = false;
        log_line(c, "relay %d %s", index, state.c_str());
    } else if (params.count("time")) {
        const std::string &t = params["time"];
        // At most three digits, so 999 seconds is the longest time and std::stoi cannot overflow
        // or meet a sign. The check precedes any change, so a refused query leaves the relay as it
        // was.
        if (t.empty() || t.size() > 3 || t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        r.on = true;
        r.timed = true;
        // A new time replaces a running one rather than adding to it. With "0" the relay goes on
        // and is switched off at the next pass of run().
        r.until = steady::now() + std::chrono::seconds(std::stoi(t));
        log_line(c, "relay %d time %s", index, t.c_str());
    } else {
        return false;
    }
    log_line(c, "relays %s", relay_summary(c).c_str());
    return true;
}

void send_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // send() may take only part of the text, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a client that has gone away into an error return, and the rest is
        // then dropped.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Answers one complete request; false when the connection stays open without an answer.
bool serve_request(controller &c, connection &conn)
{
    const std::string &request = conn.data;
    std::string first = request.substr(0, request.find("\r\n"));
    log_line(c, "request %s", first.c_str());
    log_line(c, "host %s", header_value(request, "Host").c_str());
    log_line(c, "user-agent %s", header_value(request, "User-Agent").c_str());

    std::string method, uri;
    {
        // If the first line lacks its two spaces, method and uri stay empty and the request ends
        // up as 404, or as 500 in "error" mode.
        size_t sp1 = first.find(' ');
        size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
        if (sp2 != std::string::npos) {
            method = first.substr(0, sp1);
            uri = first.substr(sp1 + 1, sp2 - sp1 - 1);
        }
    }
    std::string user, nonce;
    std::string login = check_login(c, request, uri, user, nonce);
    if (nonce.empty())
        log_line(c, "auth %s user=\"%s\"", login.c_str(), user.c_str());
    else
        log_line(c, "auth %s user=\"%s\" nonce=\"%s\"", login.c_str(), user.c_str(), nonce.c_str());

    // Tested after the request and its login are logged, so a silent instance still records what
    // it was asked.
    if (c.opt.http == "silent") {
        log_line(c, "status none");
        return false;
    }
    if (c.opt.http == "slow")
        std::this_thread::sleep_for(std::chrono::milliseconds(1700));

    int status = 200;
    std::string extra;
    std::string body;
    // Only the start of the URI is compared, since a query may follow the path.
    bool ours = method == "GET" && uri.compare(0, sizeof COMMAND_PATH - 1, COMMAND_PATH) == 0;
    // The order sets which status wins: the forced 500, then 404, then the login, then the query.
    // A relay is therefore never switched for a request that failed its login.
    if (c.opt.http == "error") {
        status = 500;
    } else if (!ours) {
        status = 404;
    } else if (c.opt.http == "forbid" || c.opt.http == "refuse" ||
               (c.opt.auth != "none" && login != "ok")) {
        status = c.opt.http == "forbid" ? 403 : 401;
        extra = challenge(c);
    } else {
        size_t q = uri.find('?');
        // Without a query, or with nothing after the '?', the relay states are returned and
        // nothing is switched.
        std::string query = q == std::string::npos ? "" : uri.substr(q + 1);
        if (query.empty()) {
            body = relay_summary(c) + "\n";
        } else if (switch_relay(c, query)) {
            body = relay_summary(c) + "\n";
        } else {
            status = 400;
        }
    }
    if (!extra.empty())
        log_line(c, "challenge %s", extra.substr(0, extra.size() - 2).c_str());
    const char *reason = status == 200   ? "OK"
                         : status == 400 ? "Bad Request"
                         : status == 401 ? "Unauthorized"
                         : status == 403 ? "Forbidden"
                         : status == 404 ? "Not Found"
                                         : "Internal Server Error";
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    // The status line is sent apart from everything else. In "split" mode 200 ms pass between the
    // two, so a client has to cope with an answer that arrives in pieces.
    std::string rest = extra + "Content-Type: text/plain\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Logged before the answer leaves, so that the log is complete when the client has its answer.
    log_line(c, "status %d", status);
    send_all(conn.fd, head);
    if (c.opt.http == "split")
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    send_all(conn.fd, rest);
    return true;
}

void serve_discovery(controller &c)
{
    char datagram[600];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // One byte is held back for the NUL written below; a longer datagram is cut to 599 bytes, and
    // that is the size logged.
    ssize_t n = recvfrom(c.udp, datagram, sizeof datagram - 1, 0,
                         reinterpret_cast<sockaddr *>(&from), &from_length);
    if (n < 0)
        return;
    datagram[n] = '\0';
    char source[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    // Taken with or without the terminating NUL.
    if (std::strncmp(datagram, DISCOVERY_REQUEST, sizeof DISCOVERY_REQUEST - 1) != 0) {
        log_line(c, "discovery ignored from %s:%u (%zd bytes)", source, ntohs(from.sin_port), n);
        return;
    }
    log_line(c, "discovery from %s:%u (%zd bytes)", source, ntohs(from.sin_port), n);
    if (c.opt.discovery == "silent")
        return;
    if (c.opt.discovery_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(c.opt.discovery_delay_ms));

    // The order is the reply's format: port, name, MAC, model and fifth line, each ended by CR LF.
    // The modes below change it by index, so reordering the list would make them hit other fields.
    std::vector<std::string> lines = {std::to_string(c.opt.http_port), c.opt.name, c.opt.mac,
                                      c.opt.model, c.opt.fifth};
    if (c.opt.discovery == "wrong-model")
        lines[3] = "Other RB-2 controller";
    else if (c.opt.discovery == "empty-line")
        lines[2] = "";
    else if (c.opt.discovery == "four-lines")
        lines.pop_back();
    else if (c.opt.discovery == "six-lines")
        lines.push_back("extra line");
    std::string text;
    for (const auto &line : lines)
        text += line + "\r\n";
    // The reply is capped at 511 bytes, which can cut the last line short when long texts are
    // configured.
    if (text.size() > 511)
        text.resize(511);
    log_line(c, "discovery reply sent (%s)", c.opt.discovery.c_str());
    if (sendto(c.reply, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&from),
               from_length) < 0)
        log_line(c, "discovery reply failed: %s", std::strerror(errno));
}

void expire_timed_relays(controller &c)
{
    auto now = steady::now();
    for (int i = 0; i < RELAYS; ++i) {
        relay_state &r = c.relays[i];
        // Clearing timed makes the switch-off happen, and be logged, only once. A relay that was
        // already off is not touched.
        if (r.timed && now >= r.until) {
            r.timed = false;
            r.on = false;
            log_line(c, "relay %d off (time over)", i + 1);
            log_line(c, "relays %s", relay_summary(c).c_str());
        }
    }
}

int open_sockets(controller &c)
{
    sockaddr_in own{};
    own.sin_family = AF_INET;
    // Only a numeric IPv4 address is accepted; host names are not looked up.
    if (inet_pton(AF_INET, c.opt.address.c_str(), &own.sin_addr) != 1) {
        std::fprintf(stderr, "relayctl: bad address %s\n", c.opt.address.c_str());
        return EINVAL;
    }
    int on = 1;
    // Every instance listens to the broadcast on the wildcard address.
    c.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(DISCOVERY_PORT);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // SO_REUSEADDR has to be set before bind(), or a second instance on this machine could not
    // take the same discovery port.
    if (c.udp < 0 || setsockopt(c.udp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(c.udp, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        std::perror("relayctl: discovery socket");
        return errno;
    }
    // Replies leave from our own address, which the client takes as ours.
    c.reply = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port in own is still 0 here, so the system picks a free one for the replies. Only
    // afterwards is the HTTP port filled in for the listener.
    if (c.reply < 0 || bind(c.reply, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) {
        std::perror("relayctl: reply socket");
        return errno;
    }
    own.sin_port = htons(static_cast<uint16_t>(c.opt.http_port));
    c.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.listener < 0 || setsockopt(c.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(c.listener, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0 ||
        listen(c.listener, 16) != 0) {
        std::perror("relayctl: http socket");
        return errno;
    }
    return 0;
}

// The event loop. Each pass polls the sockets, expires timed relays, answers one discovery
// datagram, accepts one connection and reads once from each connection that has data, until a
// signal clears running.
void run(controller &c)
{
    std::vector<connection> connections;
    while (running) {
        // Rebuilt on each pass in a fixed order: entry 0 is discovery, entry 1 the listener, and
        // entry i the connection i - 2.
        std::vector<pollfd> fds = {{c.udp, POLLIN, 0}, {c.listener, POLLIN, 0}};
        for (const auto &conn : connections)
            fds.push_back({conn.fd, POLLIN, 0});
        // The 100 ms limit keeps the relay times moving when no traffic comes. A signal interrupts
        // the wait, which gives a negative result and leads back to the loop condition.
        int ready = poll(fds.data(), fds.size(), 100);
        // Done before requests are served, so that an answer in this pass does not report a relay
        // as on when its time was already over.
        expire_timed_relays(c);
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN)
            serve_discovery(c);
        if (fds[1].revents & POLLIN) {
            int fd = accept4(c.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int nodelay = 1;
                // Without Nagle's algorithm small pieces leave at once, so the two parts of an
                // answer are not held back to be joined.
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
                // Appended at the end and thus without an entry in fds yet, so the loop below does
                // not reach it and it is first read in the next pass.
                connections.push_back({fd, {}, false});
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            connection &conn = connections[i - 2];
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[2048];
            ssize_t n = recv(conn.fd, chunk, sizeof chunk, 0);
            // The client has closed or the connection failed. A connection left open by "silent"
            // mode also ends here.
            if (n <= 0) {
                close(conn.fd);
                conn.fd = -1;
                continue;
            }
            if (conn.answered)
                continue;
            conn.data.append(chunk, static_cast<size_t>(n));
            // A request counts as complete at the blank line after its headers; a body is not
            // waited for.
            if (conn.data.find("\r\n\r\n") == std::string::npos && conn.data.size() < REQUEST_MAX)
                continue;
            conn.answered = true;
            if (serve_request(c, conn)) {
                close(conn.fd);
                conn.fd = -1;
            }
        }
        // Entries are removed only after the loop, because removing one inside it would shift the
        // others against their places in fds.
        std::erase_if(connections, [](const connection &conn) { return conn.fd < 0; });
    }
    for (auto &conn : connections)
        close(conn.fd);
}

void usage()
{
    std::fprintf(stderr,
                 "usage: relayctl --address A [--http-port P] [--name N] [--mac M] [--model M]\n"
                 "       [--fifth TEXT] [--auth basic|digest|none] [--user U] [--password P]\n"
                 "       [--realm R] [--nonce N] [--rotate-nonce]\n"
                 "       [--discovery normal|wrong-model|empty-line|four-lines|six-lines|silent]\n"
                 "       [--discovery-delay MS]\n"
                 "       [--http normal|refuse|forbid|split|slow|error|silent] [--log FILE]\n");
}

} // namespace

int main(int argc, char **argv)
{
    controller c;
    options &o = c.opt;
    // The letters only serve as return values for the switch below; the short option string is
    // empty, so a form like "-a" is refused.
    static const option long_options[] = {
        {"address", required_argument, nullptr, 'a'},   {"http-port", required_argument, nullptr, 'p'},
        {"name", required_argument, nullptr, 'n'},      {"mac", required_argument, nullptr, 'm'},
        {"model", required_argument, nullptr, 'M'},     {"fifth", required_argument, nullptr, 'f'},
        {"auth", required_argument, nullptr, 'A'},      {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'P'},  {"realm", required_argument, nullptr, 'r'},
        {"nonce", required_argument, nullptr, 'N'},     {"rotate-nonce", no_argument, nullptr, 'R'},
        {"discovery", required_argument, nullptr, 'd'}, {"discovery-delay", required_argument, nullptr, 'D'},
        {"http", required_argument, nullptr, 'h'},      {"log", required_argument, nullptr, 'l'},
        {nullptr, 0, nullptr, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'a': o.address = optarg; break;
        // Text that is not a number becomes 0, which the range check after the loop refuses.
        case 'p': o.http_port = std::atoi(optarg); break;
        case 'n': o.name = optarg; break;
        case 'm': o.mac = optarg; break;
        case 'M': o.model = optarg; break;
        case 'f': o.fifth = optarg; break;
        case 'A': o.auth = optarg; break;
        case 'u': o.user = optarg; break;
        case 'P': o.password = optarg; break;
        case 'r': o.realm = optarg; break;
        case 'N': o.nonce = optarg; break;
        case 'R': o.rotate_nonce = true; break;
        case 'd': o.discovery = optarg; break;
        case 'D': o.discovery_delay_ms = std::atoi(optarg); break;
        case 'h': o.http = optarg; break;
        case 'l': o.log_path = optarg; break;
        default: usage(); return 2;
        }
    }
    if (o.address.empty() || (o.auth != "basic" && o.auth != "digest" && o.auth != "none") ||
        o.http_port <= 0 || o.http_port > 65535) {
        usage();
        return 2;
    }
    if (!o.log_path.empty()) {
        // Opened for appending, so several runs can share one file.
        c.log = std::fopen(o.log_path.c_str(), "a");
        if (c.log == nullptr) {
            std::perror("relayctl: log");
            return 1;
        }
    }
    if (o.fifth.empty())
        o.fifth = o.address;
    // Must happen before run(), since check_login() compares with this value and not with the
    // option itself.
    c.current_nonce = o.nonce;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    // Writing to a closed connection then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (open_sockets(c) != 0)
        return 1;
    // Logged once all sockets are open, so whoever waits for this line can send requests right
    // away.
    log_line(c, "ready address=%s http=%d auth=%s", o.address.c_str(), o.http_port, o.auth.c_str());
    run(c);
    log_line(c, "stopped");
    return 0;
}
