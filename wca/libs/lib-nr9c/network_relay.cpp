// Networked relay client: discovery by UDP broadcast on port 30303 and relay commands as HTTP/1.1
// GET requests on "/protect/relays.cgi" with Basic or Digest (RFC 2617, MD5, no qop) login.
// A command first sends an unauthenticated probe; the controller's refusal names the scheme and,
// for Digest, the realm and nonce of the authenticated request. Each request has its own TCP
// connection, closed after its answer.
#include "network_relay_private.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr uint16_t DISCOVERY_PORT = 30303;
// Sent with its terminating NUL: 29 bytes.
constexpr char DISCOVERY_REQUEST[] = "Discovery: Who is out there?";
// One byte less than the datagram array of network_relay_discovery, so the NUL written at
// datagram[n] still fits when all 511 bytes arrive. recvfrom drops the rest of a longer datagram.
constexpr size_t DISCOVERY_DATAGRAM_MAX = 511;
constexpr size_t DISCOVERY_REPLY_MAX = 512;
constexpr int DISCOVERY_DEFAULT_MS = 500;

constexpr char COMMAND_PATH[] = "/protect/relays.cgi";
constexpr size_t URI_SIZE = 256;
// The longest request target is "/protect/relays.cgi?relay=4&state=toggle": 19 characters of path,
// 8 for the relay and 13 for the state make 40, or 41 with the NUL. A longer path or value needs a
// new count here, because network_relay_command_format does not test its final snprintf for
// truncation.
constexpr size_t URI_MIN_BUFFER = 45;
constexpr int RELAY_FIRST = 1;
constexpr int RELAY_LAST = 4;
constexpr int DURATION_MAX = 999;  // the controller takes at most three digits

// Size of the single buffer that holds the request first and then its answer. The formatters
// refuse a request of 1024 characters or more, and socket_xfer keeps at most 1023 bytes of the
// answer.
constexpr size_t EXCHANGE_SIZE = 1024;
// Added to the microseconds below: one answer has 1.5 s to arrive, counted from the end of the
// send and not restarted by each segment.
constexpr time_t EXCHANGE_SECONDS = 1;
constexpr suseconds_t EXCHANGE_MICROSECONDS = 500000;
constexpr int DIGEST_ATTEMPTS = 4;

// EXCHANGE_SIZE without its NUL, so an answer that fills the buffer is still parsed whole.
constexpr size_t ANSWER_COPY_MAX = 1023;
constexpr char AUTH_HEADER[] = "WWW-Authenticate";
constexpr size_t AUTH_SCHEME_OFFSET = 18;  // past "WWW-Authenticate: "

constexpr size_t BASIC_PART_MAX = 64;
constexpr size_t DIGEST_INPUT_MAX = 1024;
// An MD5 value has 16 bytes, so 32 hexadecimal digits and the NUL. get_digest derives the accepted
// hash size from this number: (33 - 1) / 2 = 16.
constexpr size_t DIGEST_HEX_SIZE = 33;

// Closes a descriptor when it goes out of scope.
struct fd_guard {
    // A negative value means that nothing is owned. socket_connect sets it back to -1 to hand its
    // descriptor to the caller without closing it.
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The credentials come from malloc in base64_encode, so they must go back through free and not
// through the default delete of unique_ptr.
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using c_text = std::unique_ptr<char, free_deleter>;

bool has_control_character(const char *text)
{
    // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, pass; with a
    // signed char they would be negative and count as below 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// Walks to the last link and hangs the record there, which keeps the order of arrival. Because it
// moves a pointer to the link itself, an empty list needs no case of its own. The list takes over
// the record, and any next pointer it had is cleared.
int relay_ll_append(network_relay_t **head, network_relay_t *record)
{
    if (head == nullptr || record == nullptr)
        return EINVAL;
    record->next = nullptr;
    network_relay_t **link = head;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = record;
    return 0;
}

// A relay built by hand must also carry mac_addr, model and name, although the requests use only
// the address and the port. The login is not tested here, since network_relay_fill_login may still
// supply it.
int network_relay_check(const network_relay_t *relay)
{
    if (relay == nullptr || relay->http_port == nullptr || relay->ip_addr == nullptr ||
        relay->mac_addr == nullptr || relay->model == nullptr || relay->name == nullptr)
        return E_NR_INVALID_RELAY_DETAILS;
    return 0;
}

// TCP connection to the controller; -1 after printing the reason on standard error.
int socket_connect(const char *address, int port)
{
    fd_guard sock;
    sock.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0) {
        std::perror("socket open failed");
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    // The port is tested as an int because the cast above keeps only 16 bits: 65616 would
    // otherwise connect to port 80. inet_pton takes dotted decimal addresses only, so a host name
    // ends here too. Neither failure sets errno, hence the EINVAL for perror.
    if (port <= 0 || port > 65535 || inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        errno = EINVAL;
        std::perror("connect failed");
        return -1;
    }
    if (connect(sock.fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0) {
        std::perror("connect failed");
        return -1;
    }
    // The guard must give up the descriptor before it goes out of scope, or the caller would
    // receive a closed one.
    int fd = sock.fd;
    sock.fd = -1;
    return fd;
}

// Base64 without line breaks, as an allocated NUL-terminated text, or none.
char *base64_encode(const unsigned char *data, size_t length)
{
    // Every started group of three bytes gives four characters, plus the NUL that EVP_EncodeBlock
    // writes. The longest pair of generate_basic_auth has 64 + 1 + 64 = 129 bytes, which makes 4 *
    // 43 + 1 = 173.
    size_t size = 4 * ((length + 2) / 3) + 1;
    auto *out = static_cast<unsigned char *>(std::malloc(size));
    if (out == nullptr)
        return nullptr;
    EVP_EncodeBlock(out, data, static_cast<int>(length));
    return reinterpret_cast<char *>(out);
}

// Writes the high half of each byte first, so 0xa7 becomes "a7". The caller provides 2 * length +
// 1 characters.
void cvtBinHex(const unsigned char *bin, size_t length, char *hex)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        hex[2 * i] = digits[bin[i] >> 4];
        hex[2 * i + 1] = digits[bin[i] & 0x0f];
    }
    hex[2 * length] = '\0';
}

// The text of a quoted string: every quote and backslash preceded by a backslash.
std::string quoted_pairs(const char *text)
{
    // Reverses what challenge_value does on reading: a realm of a"b goes out as a\"b. The result
    // can be up to twice as long as the input.
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            out.push_back('\\');
        out.push_back(*p);
    }
    return out;
}

// Value of a challenge parameter: a quoted string is taken whole up to its closing quote (blanks
// included, backslash escapes resolved), a token up to the next comma or blank. Returns the end of
// the value, or none when the quote is not closed.
const char *challenge_value(const char *p, const char *end, std::string &value)
{
    value.clear();
    if (p < end && *p == '"') {
        // Starts behind the opening quote. An escaped quote is consumed by the inner step and so
        // does not end the value: "a\"b" yields a"b. A backslash in the last position has nothing
        // to escape and is kept, but the string is then unclosed and the result is none.
        for (++p; p < end; ++p) {
            if (*p == '"')
                return p + 1;
            if (*p == '\\' && p + 1 < end)
                ++p;
            value.push_back(*p);
        }
        return nullptr;
    }
    while (p < end && *p != ',' && *p != ' ' && *p != '\t')
        value.push_back(*p++);
    return p;
}

// realm and nonce from the parameters after the scheme, up to the end of the header line; both
// are replaced only when the whole challenge is sound.
int parse_challenge_parameters(const char *p, const char *end, packet_info_t *info)
{
    // Starting from the stored values lets a later challenge leave one out: a refusal that brings
    // only a new nonce keeps the realm of the one before. Working on copies keeps info unchanged
    // when a later parameter turns out to be malformed.
    std::string realm = info->realm;
    std::string nonce = info->nonce;
    while (p < end) {
        while (p < end && (*p == ' ' || *p == ',' || *p == '\t'))
            ++p;
        const char *name = p;
        while (p < end && *p != '=' && *p != ' ' && *p != ',')
            ++p;
        std::string key(name, p);
        // A word without an equals sign is passed over. The next round skips the blank or comma it
        // stopped at, so the loop still advances.
        if (p >= end || *p != '=')
            continue;
        std::string value;
        p = challenge_value(p + 1, end, value);
        if (p == nullptr)
            return E_NR_NETWORK_FAILURE;
        std::string *target = key == "realm" ? &realm : key == "nonce" ? &nonce : nullptr;
        // Other parameters and empty values are ignored only after challenge_value has moved p
        // past them, so a comma inside a quoted value is not taken for a separator.
        if (target == nullptr || value.empty())
            continue;
        // The length limit is what keeps the two memcpy calls below inside the arrays of info.
        // Control characters are refused because network_relay_digest_format sends both values
        // back in a header line, where a line break would start a new one.
        if (value.size() > NR_CHALLENGE_VALUE_MAX || has_control_character(value.c_str()))
            return E_NR_NETWORK_FAILURE;
        *target = value;
    }
    std::memcpy(info->realm, realm.c_str(), realm.size() + 1);
    std::memcpy(info->nonce, nonce.c_str(), nonce.size() + 1);
    return 0;
}

// One request on its own connection: connect_error when the connection fails,
// E_NR_NETWORK_OUT_OF_ORDER when the exchange fails or its answer does not parse.
int request(const network_relay_t *relay, char *buffer, int connect_error, packet_info_t *info)
{
    fd_guard sock;
    sock.fd = socket_connect(relay->ip_addr, *relay->http_port);
    if (sock.fd < 0)
        return connect_error;
    // The buffer serves both ways: socket_xfer sends the request in it and overwrites it with the
    // answer, which is then parsed. A caller must therefore format the request again before each
    // call. All failures at this stage become one code, including a non-200 answer without a
    // challenge.
    if (socket_xfer(sock.fd, buffer, EXCHANGE_SIZE, EXCHANGE_SECONDS, EXCHANGE_MICROSECONDS) != 0 ||
        parse_response_packet(buffer, EXCHANGE_SIZE, info) != 0)
        return E_NR_NETWORK_OUT_OF_ORDER;
    return 0;
}

// Tells a 401 or 403 from every other answer, as parse_response_packet sorted them. Meaningful
// only after request has returned 0.
bool is_refusal(const packet_info_t &info) { return info.message_type == NR_NOT_AUTHORIZED; }

// Fills in the factory login where the caller left one out. Without a factory login a missing
// part is a missing login.
int network_relay_fill_login(network_relay_t *relay, const network_relay_login_t *factory_login)
{
    // Each pair joins the address of a member with its fallback, so both parts go through the same
    // steps. A copy is stored in the relay itself: later commands find it there, and
    // network_relay_destroy frees it. An empty text counts as present and is not replaced.
    struct {
        char **member;
        const char *fallback;
    } const logins[] = {{&relay->username, factory_login ? factory_login->username : nullptr},
                        {&relay->password, factory_login ? factory_login->password : nullptr}};
    for (const auto &login : logins) {
        if (*login.member != nullptr)
            continue;
        if (login.fallback == nullptr)
            return E_NR_INVALID_LOGIN;
        if ((*login.member = strdup(login.fallback)) == nullptr)
            return E_NR_NOMEM;
    }
    return 0;
}

} // namespace

// Builds a record from the lines of one discovery reply, each with a meaning fixed by its
// position. Returns none for an empty line, too many lines, a missing required line, an unusable
// value or lack of memory. The caller owns the record; ip_addr and the login stay null, as the
// reply does not supply them.
network_relay_t *network_relay_parse(const char *reply, const char *device_name)
{
    if (reply == nullptr || device_name == nullptr)
        return nullptr;
    std::string text(reply, strnlen(reply, DISCOVERY_REPLY_MAX));
    // Zeroed memory lets network_relay_destroy release a half-filled record after any error, since
    // free accepts the members still null.
    auto *record = static_cast<network_relay_t *>(std::calloc(1, sizeof(network_relay_t)));
    if (record == nullptr)
        return nullptr;
    int error = 0;
    size_t line = NR_E_PORT;
    size_t pos = 0;
    // The empty remainder after the last CR LF is no line.
    while (error == 0 && pos < text.size()) {
        size_t end = text.find(TERMINATOR_SEQUENCE, pos);
        if (end == std::string::npos)
            end = text.size();
        std::string value = text.substr(pos, end - pos);
        // Steps over the two characters of the line end. When the last line has none, pos lands
        // past the end of the text and the loop stops.
        pos = end + 2;
        if (value.empty() || line > NR_E_PRODUCT_END) {
            error = EINVAL;
            break;
        }
        switch (line) {
        case NR_E_PORT: {
            char *stop = nullptr;
            errno = 0;
            long port = std::strtol(value.c_str(), &stop, 10);
            // The whole line must be a number: "80" is taken, "80 x" is refused because stop
            // points at the blank.
            if (errno != 0 || *stop != '\0' || port < 1 || port > 65535)
                error = EINVAL;
            else if ((record->http_port = static_cast<int *>(std::malloc(sizeof(int)))) == nullptr)
                error = ENOMEM;
            else
                *record->http_port = static_cast<int>(port);
            break;
        }
        case NR_E_NAME:
            // Keeps the name up to its first blank. Without a blank, find returns npos and substr
            // keeps everything; a line that starts with a blank leaves an empty name and is
            // refused.
            value = value.substr(0, value.find(' '));
            if (value.empty())
                error = EINVAL;
            else if ((record->name = strdup(value.c_str())) == nullptr)
                error = ENOMEM;
            break;
        case NR_E_MAC_ADDR:
            if ((record->mac_addr = strdup(value.c_str())) == nullptr)
                error = ENOMEM;
            break;
        case NR_E_MODEL:
            // Compares only the beginning, so a model text that goes on after the device name is
            // accepted and stored in full.
            if (value.compare(0, std::strlen(device_name), device_name) != 0)
                error = EINVAL;
            else if ((record->model = strdup(value.c_str())) == nullptr)
                error = ENOMEM;
            break;
        default:
            break;  // the fifth line is not used
        }
        ++line;
    }
    // Here line is one past the last line read, so this refuses a reply that ended before the
    // model line.
    if (error == 0 && line <= NR_E_MODEL)
        error = EINVAL;
    if (error != 0) {
        network_relay_destroy(record);
        return nullptr;
    }
    return record;
}

// Broadcasts one request and collects replies until the deadline. Without a filter it returns
// every usable record in order of arrival, and a controller that answers twice appears twice. With
// a filter it stops at the first match and returns that record alone. None means either an error
// or no usable reply. The caller releases the result with network_relays_destroy.
network_relay_t *network_relay_discovery(int timeout_ms, const char *mac_filter)
{
    int error = 0;
    fd_guard sock;
    sock.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock.fd < 0)
        error = errno;
    if (error == 0) {
        // A socket may send to the broadcast address only after this option is set; otherwise
        // sendto fails.
        int on = 1;
        if (setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
            error = errno;
    }
    if (error == 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(DISCOVERY_PORT);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        if (sendto(sock.fd, DISCOVERY_REQUEST, sizeof DISCOVERY_REQUEST, 0,
                   reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
            error = errno;
    }

    if (timeout_ms <= 0)
        timeout_ms = DISCOVERY_DEFAULT_MS;
    // One deadline for the whole collection, so that it lasts at most the time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    network_relay_t *list = nullptr;
    network_relay_t *match = nullptr;
    while (error == 0 && match == nullptr) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The remaining time is cut to whole milliseconds, so less than one counts as none. This
        // also keeps a negative value away from poll, which would wait without limit.
        if (left.count() <= 0)
            break;
        pollfd pfd{sock.fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (ready == 0)
            break;
        char datagram[DISCOVERY_DATAGRAM_MAX + 1];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        ssize_t n = recvfrom(sock.fd, datagram, DISCOVERY_DATAGRAM_MAX, 0,
                             reinterpret_cast<sockaddr *>(&from), &from_length);
        if (n < 0) {
            error = errno;
            break;
        }
        datagram[n] = '\0';
        network_relay_t *record = network_relay_parse(datagram, NETWORK_RELAY_DEVICE_NAME);
        // Replies that do not parse are skipped without ending the collection, because anything
        // may answer on this socket.
        if (record == nullptr)
            continue;
        char address[INET_ADDRSTRLEN];
        // The address comes from the sender of the datagram, not from its text. It is the one
        // socket_connect later uses for commands.
        if (inet_ntop(AF_INET, &from.sin_addr, address, sizeof address) == nullptr ||
            (record->ip_addr = strdup(address)) == nullptr) {
            network_relay_destroy(record);
            error = ENOMEM;
            break;
        }
        if (mac_filter == nullptr) {
            // Compares 17 characters, the length of an address written as aa:bb:cc:dd:ee:ff,
            // without regard to case. Anything behind them in the reply's line is ignored.
            relay_ll_append(&list, record);
        } else if (strncasecmp(mac_filter, record->mac_addr, 17) == 0) {
            match = record;
        } else {
            network_relay_destroy(record);
        }
    }
    if (error != 0) {
        network_relays_destroy(list);
        network_relay_destroy(match);
        return nullptr;
    }
    return mac_filter == nullptr ? list : match;
}

// Frees a single record and leaves the ones behind next alone, so a record still in a list must
// not be passed here.
void network_relay_destroy(network_relay_t *relay)
{
    if (relay == nullptr)
        return;
    std::free(relay->name);
    std::free(relay->username);
    std::free(relay->password);
    std::free(relay->http_port);
    std::free(relay->mac_addr);
    std::free(relay->model);
    std::free(relay->ip_addr);
    std::free(relay);
}

int network_relays_destroy(network_relay_t *head)
{
    if (head == nullptr)
        return EINVAL;
    while (head != nullptr) {
        // The link is read before the record that holds it is freed.
        network_relay_t *next = head->next;
        network_relay_destroy(head);
        head = next;
    }
    return 0;
}

int network_relay_command_format(char *uri, size_t length, network_relay_command_args_t args)
{
    // The buffer is measured against the longest possible result, whatever the command, so a short
    // one is refused even if this command would fit.
    if (uri == nullptr || length < URI_MIN_BUFFER)
        return EINVAL;
    if (args.index < RELAY_FIRST || args.index > RELAY_LAST)
        return E_NR_ENCODING_FAILURE;
    const char *name = "state";
    char value[16];
    switch (args.command) {
    case RELAY_RESET:
        std::snprintf(value, sizeof value, "%s", "off");
        break;
    case RELAY_SET:
        std::snprintf(value, sizeof value, "%s", "on");
        break;
    case RELAY_TOGGLE:
        std::snprintf(value, sizeof value, "%s", "toggle");
        break;
    case RELAY_TIMED:
        if (args.duration_s < 0)
            return E_NR_ENCODING_FAILURE;
        name = "time";
        // A longer time is shortened, not refused: relay 2 for 1500 s gives "relay=2&time=999".
        // Zero passes as "time=0", while a negative time was refused above.
        std::snprintf(value, sizeof value, "%d", std::min(args.duration_s, DURATION_MAX));
        break;
    default:
        return EINVAL;
    }
    std::snprintf(uri, length, "%s?relay=%d&%s=%s", COMMAND_PATH, args.index, name, value);
    return 0;
}

// Asks for the command path without a relay or state and without a login, only to draw out the
// challenge. As in the other two formatters, snprintf reports the length it needed, so a result of
// length or more means the text was cut and is refused.
int network_relay_probe_format(char *buffer, size_t length, const network_relay_t *relay)
{
    int n = std::snprintf(buffer, length,
                          "GET %s HTTP/1.1\r\nHost: http://%s:%d\r\nUser-Agent: libnr-9c-api/%s\r\n\r\n",
                          "/protect/relays.cgi?", relay->ip_addr, *relay->http_port,
                          NR_CLIENT_VERSION);
    return n < 0 || static_cast<size_t>(n) >= length ? E_NR_INVALID_RELAY_DETAILS : 0;
}

int network_relay_basic_format(char *buffer, size_t length, const network_relay_t *relay,
                               const char *uri, const char *credentials)
{
    int n = std::snprintf(buffer, length,
                          "GET %s HTTP/1.1\r\nHost: http://%s:%d\r\nAuthorization: Basic %s\r\n"
                          "User-Agent: libnr-9c-api/%s\r\nAccept: */*\r\n\r\n",
                          uri, relay->ip_addr, *relay->http_port, credentials, NR_CLIENT_VERSION);
    return n < 0 || static_cast<size_t>(n) >= length ? E_NR_INVALID_RELAY_DETAILS : 0;
}

int network_relay_digest_format(char *buffer, size_t length, const network_relay_t *relay,
                                const char *uri, const packet_info_t *info, const char *response)
{
    // The quoted values carry a quote or backslash as a quoted pair, as the challenge did.
    const std::string username = quoted_pairs(relay->username);
    // Only the header line carries the escaped forms. generate_digest hashes the plain values, so
    // escaping before that call would give a response that does not belong to this realm and
    // nonce. The uri needs no escaping, as network_relay_command_format puts no quote in it.
    const std::string realm = quoted_pairs(info->realm);
    const std::string nonce = quoted_pairs(info->nonce);
    int n = std::snprintf(buffer, length,
                          "GET %s HTTP/1.1\r\nHost: http://%s:%d\r\n"
                          "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", "
                          "uri=\"%s\", response=\"%s\"\r\n"
                          "User-Agent: libnr-9c-api/%s\r\nAccept: */*\r\n\r\n",
                          uri, relay->ip_addr, *relay->http_port, username.c_str(), realm.c_str(),
                          nonce.c_str(), uri, response, NR_CLIENT_VERSION);
    return n < 0 || static_cast<size_t>(n) >= length ? E_NR_INVALID_RELAY_DETAILS : 0;
}

// Sorts the answer by its status and, unless it is 200, takes the scheme and parameters of the
// challenge. For "HTTP/1.1 401 Unauthorized" the blank is at 8, the code starts at 9 and the
// header search begins at 12. A result of 0 means only that the answer parsed; the caller still
// has to look at message_type.
int parse_response_packet(const char *text, size_t length, packet_info_t *info)
{
    if (text == nullptr || length == 0 || info == nullptr)
        return E_NR_NETWORK_FAILURE;
    std::string copy(text, strnlen(text, std::min(length, ANSWER_COPY_MAX)));

    // Status line: protocol, then the status code.
    size_t protocol_end = copy.find(' ');
    if (protocol_end == 0 || protocol_end == std::string::npos)
        return E_NR_NETWORK_FAILURE;
    const char *code_text = copy.c_str() + protocol_end + 1;
    char *stop = nullptr;
    long status = std::strtol(code_text, &stop, 10);
    if (stop == code_text)
        return E_NR_NETWORK_FAILURE;
    // Success returns before the challenge is looked for and leaves the scheme, realm and nonce in
    // info as they were.
    if (status == 200) {
        info->message_type = NR_ACTION_SUCCESSFUL;
        return 0;
    }
    info->message_type = (status == 401 || status == 403) ? NR_NOT_AUTHORIZED : NR_INVALID_RESPONSE;

    size_t header = copy.find(AUTH_HEADER, static_cast<size_t>(stop - copy.c_str()));
    if (header == std::string::npos)
        return EFAULT;
    // The challenge is the rest of the header line.
    size_t line_end = copy.find_first_of("\r\n", header);
    if (line_end == std::string::npos)
        line_end = copy.size();
    size_t scheme = header + AUTH_SCHEME_OFFSET;
    // Refuses a header line that ends before the place of the scheme. It also keeps the compare
    // calls below from starting beyond the text.
    if (scheme > line_end)
        return E_NR_NETWORK_FAILURE;
    const char *begin = copy.c_str();
    const char *end = begin + line_end;
    const char *params = nullptr;
    if (copy.compare(scheme, 5, "Basic") == 0) {
        // Only the lowest bit holds the scheme; the others are left alone in both branches. The
        // offsets 6 and 7 skip the scheme and its blank, and min keeps a bare scheme name from
        // pointing past the line.
        info->isBasicAuth |= 1;
        params = begin + std::min(scheme + 6, line_end);
    } else if (copy.compare(scheme, 6, "Digest") == 0) {
        info->isBasicAuth &= static_cast<uint8_t>(~1u);
        params = begin + std::min(scheme + 7, line_end);
    } else {
        return E_NR_NETWORK_FAILURE;
    }
    return parse_challenge_parameters(params, end, info);
}

// Sends the text in the buffer and replaces it with the answer, always NUL-terminated. An empty
// text returns 0 without any traffic. Part of a body may be missing, since reading stops once the
// header block is complete.
int socket_xfer(int sock, char *buffer, size_t length, time_t seconds, suseconds_t microseconds)
{
    if (buffer == nullptr || length == 0)
        return EINVAL;
    size_t to_send = strnlen(buffer, length);
    if (to_send == 0)
        return 0;
    // MSG_NOSIGNAL turns a connection closed by the peer into an error result; without it SIGPIPE
    // could end the process.
    ssize_t sent = send(sock, buffer, to_send, MSG_NOSIGNAL);
    if (sent < 0 || static_cast<size_t>(sent) != to_send)
        return E_NR_NETWORK_FAILURE;

    // The answer may come in several segments: read until its header block is complete, the peer
    // closes or the buffer is full, all within the one time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                          std::chrono::microseconds(microseconds);
    size_t received = 0;
    buffer[0] = '\0';
    while (received < length - 1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return E_NR_NETWORK_FAILURE;
        pollfd pfd{sock, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready == 0)
            return E_NR_NETWORK_FAILURE;
        // A failed poll is treated like a failed recv, so one check of errno covers both. An
        // interrupted call goes back to the loop, where the time already spent still counts.
        ssize_t n = ready < 0 ? -1 : recv(sock, buffer + received, length - 1 - received, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == ETIMEDOUT ? E_NR_NETWORK_TIMEOUT : E_NR_NETWORK_FAILURE;
        if (n == 0)
            break;
        received += static_cast<size_t>(n);
        buffer[received] = '\0';
        if (std::strstr(buffer, "\r\n\r\n") != nullptr)
            break;
    }
    // A peer that closes early is accepted if it sent anything, and parse_response_packet judges
    // what came. A close without a single byte is a failure.
    return received > 0 ? 0 : E_NR_NETWORK_FAILURE;
}

int get_digest(const char *hash, const char *data, size_t length, char *result)
{
    const EVP_MD *md = EVP_get_digestbyname(hash);
    // The caller's result has room for 33 characters, so a hash with any other size than 16 bytes
    // is refused before it could write past them.
    if (md == nullptr || EVP_MD_get_size(md) != (DIGEST_HEX_SIZE - 1) / 2)
        return EOPNOTSUPP;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx)
        return ENOMEM;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int value_length = 0;
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, length) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), value, &value_length) != 1)
        return EFAULT;
    cvtBinHex(value, value_length, result);
    return 0;
}

// Computes hash(hash(username:realm:password):nonce:hash(GET:uri)) in hexadecimal. The uri must be
// the same text as in the request line, and the method is fixed to GET like the formatters.
// Missing or empty logins get E_NR_INVALID_LOGIN, which network_relay_command passes on unchanged.
int generate_digest(const char *hash, const char *username, const char *password,
                    const char *realm, const char *nonce, const char *uri, char *result)
{
    if (username == nullptr || password == nullptr)
        return E_NR_INVALID_LOGIN;
    if (realm == nullptr || nonce == nullptr)
        return E_NR_NETWORK_FAILURE;
    if (uri == nullptr)
        return E_NR_INVALID_COMMAND;
    if (result == nullptr)
        return E_NR_NETWORK_FAILURE;
    if (*username == '\0' || *password == '\0')
        return E_NR_INVALID_LOGIN;
    if (*realm == '\0' || *nonce == '\0' || *uri == '\0')
        return E_NR_NETWORK_FAILURE;
    if (hash == nullptr)
        return E_NR_DIGEST_GENERATION_FAILURE;

    const std::string ha1_input = std::string(username) + ":" + realm + ":" + password;
    const std::string ha2_input = std::string("GET:") + uri;
    if (ha1_input.size() >= DIGEST_INPUT_MAX || ha2_input.size() >= DIGEST_INPUT_MAX)
        return E_NR_ENCODING_FAILURE;
    char ha1[DIGEST_HEX_SIZE];
    char ha2[DIGEST_HEX_SIZE];
    if (get_digest(hash, ha1_input.data(), ha1_input.size(), ha1) != 0 ||
        get_digest(hash, ha2_input.data(), ha2_input.size(), ha2) != 0)
        return E_NR_DIGEST_GENERATION_FAILURE;
    const std::string response_input = std::string(ha1) + ":" + nonce + ":" + ha2;
    // The two hashes and colons take 66 characters, so a nonce of 958 or more reaches the limit.
    if (response_input.size() >= DIGEST_INPUT_MAX)
        return E_NR_ENCODING_FAILURE;
    if (get_digest(hash, response_input.data(), response_input.size(), result) != 0)
        return E_NR_DIGEST_GENERATION_FAILURE;
    return 0;
}

int generate_basic_auth(const char *username, const char *password, char **result)
{
    if (username == nullptr || password == nullptr || result == nullptr)
        return EINVAL;
    if (std::strlen(username) > BASIC_PART_MAX || std::strlen(password) > BASIC_PART_MAX)
        return E_NR_AUTH_GENERATION_FAILURE;
    const std::string pair = std::string(username) + ":" + password;
    char *encoded = base64_encode(reinterpret_cast<const unsigned char *>(pair.data()), pair.size());
    if (encoded == nullptr)
        return ENOMEM;
    *result = encoded;
    return 0;
}

// Runs a command as a small state machine: probe, then Basic or Digest as the refusal asks. The
// relay is changed if a part of its login was missing. The arguments are checked and the uri is
// built before the first connection, so a bad command causes no traffic.
int network_relay_command(network_relay_t *relay, network_relay_command_args_t args,
                          const network_relay_login_t *factory_login)
{
    int error = network_relay_check(relay);
    if (error == 0)
        error = network_relay_fill_login(relay, factory_login);
    // The user name travels in the Digest header line: no control characters.
    if (error == 0 && has_control_character(relay->username))
        error = E_NR_INVALID_LOGIN;
    char uri[URI_SIZE];
    if (error == 0)
        error = network_relay_command_format(uri, sizeof uri, args);

    // Lives across all requests of the command: the probe's refusal fills it, and each further
    // refusal renews it for the next Digest attempt.
    packet_info_t info{};
    char buffer[EXCHANGE_SIZE];
    int state = NRCS_CONNECT;
    int digest_requests = 0;
    // The loop ends because NRCS_COMMAND_COMPLETE sorts after NRCS_TRY_DIGEST; new states must
    // respect that order.
    while (error == 0 && state <= NRCS_TRY_DIGEST) {
        switch (state) {
        case NRCS_CONNECT:
            state = NRCS_TEST_CONNECTION;
            break;
        case NRCS_TEST_CONNECTION:
            error = network_relay_probe_format(buffer, sizeof buffer, relay);
            if (error == 0)
                error = request(relay, buffer, E_NR_NETWORK_FAILURE, &info);
            // A controller that switches without a login is not one of ours.
            if (error == 0 && !is_refusal(info))
                error = E_NR_NETWORK_FAILURE;
            if (error == 0)
                state = (info.isBasicAuth & 1) ? NRCS_TRY_BASIC : NRCS_TRY_DIGEST;
            break;
        case NRCS_TRY_BASIC: {
            char *credentials = nullptr;
            if (generate_basic_auth(relay->username, relay->password, &credentials) != 0)
                error = E_NR_AUTH_GENERATION_FAILURE;
            // Owns the encoded login until the end of this case, so the raw pointer stays usable
            // for the formatter and is freed on every path.
            c_text owned(credentials);
            if (error == 0)
                error = network_relay_basic_format(buffer, sizeof buffer, relay, uri, credentials);
            if (error == 0)
                error = request(relay, buffer, E_NR_NETWORK_FAILURE, &info);
            // Basic gets one attempt, since repeating the same credentials would bring the same
            // refusal.
            if (error == 0 && info.message_type != NR_ACTION_SUCCESSFUL)
                error = E_NR_NETWORK_FAILURE;
            if (error == 0)
                state = NRCS_COMMAND_COMPLETE;
            break;
        }
        case NRCS_TRY_DIGEST: {
            char response[DIGEST_HEX_SIZE];
            int digest = generate_digest("md5", relay->username, relay->password, info.realm,
                                         info.nonce, uri, response);
            if (digest == E_NR_INVALID_LOGIN || digest == E_NR_ENCODING_FAILURE)
                error = digest;
            else if (digest != 0)
                error = E_NR_DIGEST_GENERATION_FAILURE;
            if (error == 0)
                error = network_relay_digest_format(buffer, sizeof buffer, relay, uri, &info,
                                                    response);
            if (error == 0)
                error = request(relay, buffer, E_NR_AUTH_GENERATION_FAILURE, &info);
            // A refusal carries a new challenge: try again with it, four requests in all.
            if (error == 0 && info.message_type == NR_ACTION_SUCCESSFUL)
                state = NRCS_COMMAND_COMPLETE;
            else if (error == 0 && (!is_refusal(info) || ++digest_requests >= DIGEST_ATTEMPTS))
                error = E_NR_NETWORK_FAILURE;
            break;
        }
        default:
            break;
        }
    }
    return error;
}
