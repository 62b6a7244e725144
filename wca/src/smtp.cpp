// SMTP client of wca: the session (TCP connection with a time-out, greeting, EHLO, STARTTLS or TLS
// from the first byte through OpenSSL, AUTH PLAIN, LOGIN and CRAM-MD5, the line reader and writer,
// the sticky status codes) and the message (envelope, header block, MIME multipart body).
//
// The module logs nothing itself: the caller logs the status code it returns. Only the connection
// reports and, with SMTP_DEBUG, the protocol lines go to standard output and standard error; the
// client's lines that carry credentials are never printed.
#include "smtp.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

// Stands for a session that could not be allocated; never written.
smtp_session_t g_smtp_error_session = [] {
    // The flags and status are fixed at start-up. Because the status is not OK, smtp_guard refuses
    // every operation on this session, and the functions that change or free a session test for
    // its address first. One shared object can therefore be handed to many callers.
    smtp_session_t s;
    s.flags = UINT32_MAX;
    s.status = SMTP_STATUS_NOMEM;
    return s;
}();

// Indexed by status code, so the order must follow the SMTP_STATUS_ constants. The last entry
// answers for every code at or past SMTP_STATUS__LAST.
const char *const g_smtp_status_text[] = {
    "Success",
    "Memory allocation failed",
    "Failed to connect to the mail server",
    "Failed to handshake or negotiate a TLS connection with the server",
    "Failed to authenticate with the given credentials",
    "Failed to send bytes to the server",
    "Failed to receive bytes from the server",
    "Failed to properly close a connection",
    "SMTP server sent back an unexpected status code",
    "Invalid parameter",
    "Failed to read or open a local file",
    "Failed to get the local date and time",
    "Unknown error",
};
// A code added without its text, or a text without its code, stops the build here instead of
// shifting the table or reading past its end.
static_assert(sizeof g_smtp_status_text / sizeof g_smtp_status_text[0] == SMTP_STATUS__LAST + 1);

constexpr char g_base64_encode_table[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, 64 for "=", 255 for every other byte.
constexpr std::array<unsigned char, 256> g_base64_decode_table = [] {
    // Built at compile time from the encoding table, so the two directions cannot drift apart.
    std::array<unsigned char, 256> t{};
    for (auto &v : t)
        v = 255;
    for (unsigned i = 0; i < 64; i++)
        t[static_cast<unsigned char>(g_base64_encode_table[i])] = static_cast<unsigned char>(i);
    // The pad sign gets a value just above the alphabet's 63: smtp_base64_decode can then tell a
    // digit, a pad and a foreign byte apart by comparing numbers.
    t['='] = 64;
    return t;
}();

constexpr size_t SMTP_READ_CHUNK = 1000;
constexpr size_t SMTP_FILE_CHUNK = 512;
// Counts the CR LF of the line; smtp_fold_whitespace takes those two off before it measures.
constexpr size_t SMTP_FOLD_LIMIT = 78;
// Not a multiple of 4, so a base64 group may run over a line end; that is allowed because decoders
// of MIME bodies skip line breaks.
constexpr size_t SMTP_ATTACHMENT_LINE = 78;
// The length of a date such as "Mon, 02 Jan 2023 03:04:05 +0000".
constexpr size_t SMTP_DATE_LEN = 31;

enum smtp_read_result {
    SMTP_READ_NEXT,   // a line; more may follow
    SMTP_READ_DONE,   // the server closed: the line is what was left
    SMTP_READ_ERROR,  // read failure or time-out
};

using clock_type = std::chrono::steady_clock;

bool smtp_is_error_session(const smtp_session_t *s)
{
    // Compares addresses, not contents: an ordinary session whose status is also out-of-memory
    // must still be written to and freed.
    return s == &g_smtp_error_session;
}

// Stores a failure unless one is already stored; returns the session's code.
uint32_t smtp_fail(smtp_session_t *s, uint32_t code)
{
    // The first failure is kept because later ones are mostly its consequences. Codes at or past
    // SMTP_STATUS__LAST are stored as SMTP_STATUS_PARAM, so the stored status always has a text of
    // its own.
    if (s->status == SMTP_STATUS_OK && !smtp_is_error_session(s))
        s->status = code >= SMTP_STATUS__LAST ? SMTP_STATUS_PARAM : code;
    return s->status;
}

// Runs one public operation; running out of memory (or a size that overflows) gives status 1.
template <typename F>
uint32_t smtp_guard(smtp_session_t *s, F &&body)
{
    if (s == nullptr)
        return SMTP_STATUS_PARAM;
    // The status is sticky: after one failure each guarded call returns that code and does
    // nothing, so a caller may run a whole sequence and look at the result once.
    // smtp_status_code_clear ends this state.
    if (s->status != SMTP_STATUS_OK)
        return s->status;
    try {
        // The body runs inside the try, so neither exception reaches callers that expect only
        // status codes. Guarded functions may call each other; the inner one simply sees the
        // status as it then stands.
        return body();
    } catch (const std::bad_alloc &) {
        return smtp_fail(s, SMTP_STATUS_NOMEM);
    } catch (const std::length_error &) {
        return smtp_fail(s, SMTP_STATUS_NOMEM);
    }
}

// ---- Debug printing ----

void smtp_puts_dbg(const smtp_session_t *s, const char *who, std::string_view text)
{
    if ((s->flags & SMTP_DEBUG) == 0)
        return;
    // Works on a copy, since the text shown is the same buffer that is about to be sent. CR and LF
    // become spaces to keep each protocol line on one output line.
    std::string shown(text);
    std::replace(shown.begin(), shown.end(), '\r', ' ');
    std::replace(shown.begin(), shown.end(), '\n', ' ');
    std::fprintf(stderr, "[smtp %s]: %s\n", who, shown.c_str());
}

// ---- Writing ----

clock_type::time_point smtp_io_deadline(const smtp_session_t *s, bool read);
int smtp_wait_socket(int sock, short events, clock_type::time_point deadline);

// Sends all bytes, through TLS or the socket, repeating partial writes; prints nothing. The
// socket is non-blocking: a server that stops taking bytes fails the write at its deadline.
uint32_t smtp_write_raw(smtp_session_t *s, std::string_view data)
{
    if (s->status != SMTP_STATUS_OK)
        return s->status;
    // Taken once, before the loop: all of data must be gone by this moment, however many partial
    // writes it needs. A whole MIME body passed as one string has the same time as a short
    // command.
    const clock_type::time_point deadline = smtp_io_deadline(s, false);
    size_t done = 0;
    while (done < data.size()) {
        size_t left = data.size() - done;
        short wait_for = 0;
        if (s->tls_on) {
            int chunk = static_cast<int>(std::min<size_t>(left, INT_MAX));
            // SSL_get_error also looks at the thread's OpenSSL error queue. An old entry left
            // there would make a plain "try again" look like a fatal error.
            ERR_clear_error();
            int n = SSL_write(s->tls, data.data() + done, chunk);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // TLS may need to read before it can go on writing, so the direction to wait for comes
            // from OpenSSL and not from the operation. After such a result OpenSSL wants the same
            // write repeated; it is, because done has not moved and so pointer and length are
            // unchanged.
            int e = SSL_get_error(s->tls, n);
            if (e == SSL_ERROR_WANT_WRITE)
                wait_for = POLLOUT;
            else if (e == SSL_ERROR_WANT_READ)
                wait_for = POLLIN;
            else
                return smtp_fail(s, SMTP_STATUS_SEND);
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
            // SIGPIPE.
            ssize_t n = send(s->sock, data.data() + done, left, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return smtp_fail(s, SMTP_STATUS_SEND);
            wait_for = POLLOUT;
        }
        // A time-out (0) and a poll error (-1) end the same way, as a send failure.
        if (smtp_wait_socket(s->sock, wait_for, deadline) <= 0)
            return smtp_fail(s, SMTP_STATUS_SEND);
    }
    return s->status;
}

// A line that carries a credential or answers a challenge: debug mode shows `shown` in its place
// (the command and mechanism name), or nothing when shown is empty.
uint32_t smtp_write_secret(smtp_session_t *s, std::string_view data, std::string_view shown)
{
    // Only the debug output differs from smtp_write. The status is tested first so that a line
    // that will not be sent is not shown as sent.
    if (s->status == SMTP_STATUS_OK && !shown.empty())
        smtp_puts_dbg(s, "Client", shown);
    return smtp_write_raw(s, data);
}

uint32_t smtp_write(smtp_session_t *s, std::string_view data)
{
    // smtp_write_raw tests the status again; the test here only keeps unsent lines out of the
    // debug output.
    if (s->status == SMTP_STATUS_OK)
        smtp_puts_dbg(s, "Client", data);
    return smtp_write_raw(s, data);
}

uint32_t smtp_puts(smtp_session_t *s, std::string_view text)
{
    return smtp_write(s, text);
}

uint32_t smtp_puts_terminate(smtp_session_t *s, std::string_view text)
{
    // The line and its CR LF are joined first and leave in one write, under one deadline.
    std::string line(text);
    line += "\r\n";
    return smtp_write(s, line);
}

// ---- Reading ----

// Each whole reply is awaited at most timeout_sec seconds, however slowly its bytes come, and
// every wait also ends with the session's deadline.
void smtp_set_read_timeout(smtp_session_t *s, unsigned seconds)
{
    s->timeout_sec = seconds;
}

// A reply begins: its lines must all have come by the deadline set here.
void smtp_reply_start(smtp_session_t *s)
{
    // smtp_io_deadline uses this moment for each read until smtp_reply_end, so a server that sends
    // one line of a long reply every few seconds does not gain new time with each line.
    s->reply_deadline = clock_type::now() + std::chrono::seconds(s->timeout_sec);
}

void smtp_reply_end(smtp_session_t *s)
{
    // The zero time point means that no reply is open; each read then gets timeout_sec of its own.
    s->reply_deadline = clock_type::time_point{};
}

// read: the deadline of the reply being read (or of one read when none is open); else a
// write's. Both end with the session at the latest.
clock_type::time_point smtp_io_deadline(const smtp_session_t *s, bool read)
{
    clock_type::time_point own = read && s->reply_deadline != clock_type::time_point{}
                                     ? s->reply_deadline
                                     : clock_type::now() + std::chrono::seconds(s->timeout_sec);
    // A zero session deadline means no bound, which smtp_close uses for its QUIT. Otherwise the
    // earlier moment wins: with a 10 second time-out and 4 seconds of session left, the wait ends
    // after 4.
    return s->session_deadline == clock_type::time_point{} ? own
                                                           : std::min(own, s->session_deadline);
}

// 1 when the socket is ready for `events` before the deadline, 0 on time-out, -1 on error.
int smtp_wait_socket(int sock, short events, clock_type::time_point deadline)
{
    for (;;) {
        // Worked out anew on each turn, so signals that interrupt poll do not lengthen the wait.
        // Less than one millisecond rounds down to 0 and counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          clock_type::now());
        if (left.count() <= 0)
            return 0;
        pollfd p{sock, events, 0};
        int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (rc < 0 && errno == EINTR)
            continue;
        // The returned events are not looked at. A socket with an error or a hang-up also counts
        // as ready, and the read or write that follows then reports what happened.
        return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
    }
}

// One read of at most `len` bytes: >0 bytes, 0 the server closed, -1 failure or time-out.
// Bytes OpenSSL has already decrypted are taken without waiting on the socket, which cannot see
// them; the socket is non-blocking, so a TLS record that arrives byte by byte cannot hold a
// read past its deadline.
ssize_t smtp_read_op(smtp_session_t *s, char *buf, size_t len)
{
    const clock_type::time_point deadline = smtp_io_deadline(s, true);
    for (;;) {
        if (s->tls_on) {
            ERR_clear_error();
            // Read first and wait only when OpenSSL asks for it: decrypted bytes held inside the
            // TLS object would not wake poll.
            int n = SSL_read(s->tls, buf, static_cast<int>(std::min<size_t>(len, INT_MAX)));
            if (n > 0)
                return n;
            int e = SSL_get_error(s->tls, n);
            // Only a close announced by the TLS protocol counts as an orderly end. A connection
            // cut without it takes the error path below, unlike the clear-text branch, where recv
            // returning 0 is the end.
            if (e == SSL_ERROR_ZERO_RETURN)
                return 0;
            short wait_for = e == SSL_ERROR_WANT_READ ? POLLIN
                             : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            // A zero wait_for stands for every other TLS error, for which waiting would not help.
            if (wait_for == 0 || smtp_wait_socket(s->sock, wait_for, deadline) <= 0)
                return -1;
            continue;
        }
        ssize_t n = recv(s->sock, buf, len, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
            smtp_wait_socket(s->sock, POLLIN, deadline) <= 0)
            return -1;
    }
}

void smtp_str_getdelim_free(smtp_line_reader *r)
{
    // Swapping with an empty temporary gives the memory back, which clear() need not do.
    std::string().swap(r->buf);
    std::string().swap(r->line);
}

// Takes the next line out of the reader, reading from the server as needed.
smtp_read_result smtp_str_getdelimfd(smtp_session_t *s)
{
    smtp_line_reader *r = &s->reader;
    for (;;) {
        // The buffer is searched before anything is read, as one read may bring several lines.
        // With "250-a" and "250 b" arriving together, the first call hands out "250-a" and leaves
        // "250 b" for the next without touching the socket.
        size_t pos = r->buf.find(r->delim);
        if (pos != std::string::npos) {
            r->line.assign(r->buf, 0, pos);
            // Removes the delimiter along with the line; what follows it stays for the next call.
            r->buf.erase(0, pos + 1);
            return SMTP_READ_NEXT;
        }
        // Reached only when no delimiter is left. The remainder is handed out once; later calls
        // return SMTP_READ_DONE with an empty line and do not read again.
        if (r->eof) {
            r->line.swap(r->buf);
            r->buf.clear();
            return SMTP_READ_DONE;
        }
        // Bounds the memory a server can take by never ending its line. The test comes before the
        // read, so the buffer can pass the limit by less than one chunk.
        if (r->buf.size() >= SMTP_LINE_MAX) {
            smtp_str_getdelim_free(r);
            return SMTP_READ_ERROR;
        }
        char chunk[SMTP_READ_CHUNK];
        ssize_t n = smtp_read_op(s, chunk, sizeof chunk);
        if (n < 0) {
            smtp_str_getdelim_free(r);
            return SMTP_READ_ERROR;
        }
        // The end of the connection is only noted here; the next turn of the loop still hands out
        // the bytes already buffered.
        if (n == 0)
            r->eof = true;
        else
            r->buf.append(chunk, static_cast<size_t>(n));
    }
}

// Reads one line into s->reader.line without its CR LF. Failure: status 6.
smtp_read_result smtp_getline(smtp_session_t *s)
{
    if (s->status != SMTP_STATUS_OK)
        return SMTP_READ_ERROR;
    smtp_read_result rc = smtp_str_getdelimfd(s);
    if (rc == SMTP_READ_ERROR) {
        smtp_fail(s, SMTP_STATUS_RECV);
        return rc;
    }
    std::string &line = s->reader.line;
    // The reader splits at LF alone, so lines ending in CR LF and in a bare LF give the same text.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty line is printed only if the server really sent one, not when the connection closed
    // with nothing left.
    if (!line.empty() || rc == SMTP_READ_NEXT)
        smtp_puts_dbg(s, "Server", line);
    return rc;
}

// Reads a whole reply (every line marked with "-", then its last line) and returns the code of
// its last line; -1 when reading fails.
int smtp_read_and_parse_code(smtp_session_t *s)
{
    // One deadline covers all the lines of the reply. Every way out of the loop must call
    // smtp_reply_end, or the next reply would inherit a deadline that has partly run out.
    smtp_reply_start(s);
    for (;;) {
        smtp_read_result rc = smtp_getline(s);
        if (rc == SMTP_READ_ERROR) {
            smtp_reply_end(s);
            return -1;
        }
        const std::string &line = s->reader.line;
        // Lines such as "250-SIZE" go on, "250 OK" ends the reply, and so does anything too short
        // to hold a mark, such as a bare "250". At a closed connection the empty rest is parsed
        // and gives -1 without setting the status; the callers that need a certain code compare
        // with it.
        if (rc == SMTP_READ_DONE || line.size() < 4 || line[3] != '-') {
            smtp_reply_end(s);
            return smtp_parse_cmd_line(line.c_str());
        }
    }
}

// ---- Connection ----

// TCP connection to the first address that gives a socket, bounded by SMTP_TIMEOUT_SEC.
bool smtp_connect(smtp_session_t *s, const char *server, const char *port)
{
    addrinfo hints{};
    // Either IPv4 or IPv6, in the order the resolver gives them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    int gai = getaddrinfo(server, port, &hints, &list);
    if (gai != 0) {
        s->detail = std::string("server name not resolved: ") + gai_strerror(gai);
        return false;
    }
    // Frees the list on every return below; ai points into it and is used until connect.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, freeaddrinfo);

    const addrinfo *ai = list;
    int fd = -1;
    for (; ai != nullptr; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0)
            break;
    }
    if (fd < 0) {
        s->detail = std::string("no socket: ") + std::strerror(errno);
        return false;
    }

    // Must come before connect: only on a non-blocking socket does connect return at once and
    // leave the waiting, and its bound, to the loop below.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        close(fd);
        return false;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; the other errors are final.
        if (errno != EINPROGRESS) {
            s->detail = std::string("connection failed: ") + std::strerror(errno);
            std::fprintf(stderr, "Connect failed: %s\n", std::strerror(errno));
            close(fd);
            return false;
        }
        auto deadline = clock_type::now() + std::chrono::seconds(SMTP_TIMEOUT_SEC);
        int rc;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - clock_type::now());
            pollfd p{fd, POLLOUT, 0};
            // The time left is worked out again after each interruption, so the total stays at
            // SMTP_TIMEOUT_SEC.
            rc = left.count() <= 0 ? 0 : poll(&p, 1, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR)
                continue;
            break;
        }
        if (rc <= 0) {
            s->detail = "connection timed out";
            std::fprintf(stderr, "Connection timed out\n");
            close(fd);
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // The socket becomes writable when the attempt is over, whether it worked or not. The
        // outcome has to be fetched with SO_ERROR, which is 0 on success.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            s->detail = std::string("connection failed: ") + std::strerror(err);
            std::fprintf(stderr, "Connection failed: %s\n", std::strerror(err));
            close(fd);
            return false;
        }
    }
    std::printf("Connection succeeded\n");
    std::fflush(stdout);
    // The socket stays non-blocking: every read and write waits with poll() against its
    // deadline, which a blocking socket (or a socket time-out per call) could not bound.
    // The message goes out as several writes with no reply between them; without this each one
    // after the first would wait for the server's delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The session takes over the descriptor only now. The failure paths close it themselves and
    // leave sock at -1, which tells smtp_close that there is no connection to end.
    s->sock = fd;
    return true;
}

bool smtp_is_ip_literal(const char *server)
{
    // Sized for IPv6, which also holds an IPv4 address. smtp_tls_init asks because the server name
    // extension of TLS carries host names, not addresses.
    unsigned char addr[sizeof(in6_addr)];
    return inet_pton(AF_INET, server, addr) == 1 || inet_pton(AF_INET6, server, addr) == 1;
}

void smtp_tls_free(smtp_session_t *s)
{
    // SSL_set_bio gives the BIO to the SSL object, so the BIO is freed on its own only while no
    // SSL object exists; freeing both would free it twice. The pointers are cleared afterwards,
    // which lets smtp_close call this again after a failed start.
    if (s->tls != nullptr)
        SSL_free(s->tls);  // frees tls_bio too
    else if (s->tls_bio != nullptr)
        BIO_free(s->tls_bio);
    if (s->tls_ctx != nullptr)
        SSL_CTX_free(s->tls_ctx);
    s->tls = nullptr;
    s->tls_bio = nullptr;
    s->tls_ctx = nullptr;
    s->tls_on = false;
}

// Starts TLS on the connected socket: TLS 1.1 or later, the server's certificate verified against
// the CA file (or the system's trusted certificates) and its names against `server`.
bool smtp_tls_init(smtp_session_t *s, const char *server)
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                     nullptr);
    ERR_clear_error();
    // Each step below runs only while ok is true, so the first failure skips the rest and all
    // cleaning up happens in one place near the end.
    bool ok = (s->tls_ctx = SSL_CTX_new(TLS_client_method())) != nullptr;
    ok = ok && SSL_CTX_set_min_proto_version(s->tls_ctx, TLS1_1_VERSION) == 1;
    if (ok) {
        SSL_CTX_set_mode(s->tls_ctx, SSL_MODE_AUTO_RETRY);
        // With SSL_VERIFY_PEER the handshake itself fails when the certificate chain does not
        // verify, so no SMTP line is sent over such a connection.
        SSL_CTX_set_verify(s->tls_ctx, SSL_VERIFY_PEER, nullptr);
        if (s->cafile != nullptr)
            ok = SSL_CTX_load_verify_locations(s->tls_ctx, s->cafile, nullptr) == 1;
        else
            ok = SSL_CTX_set_default_verify_paths(s->tls_ctx) == 1;
    }
    ok = ok && (s->tls = SSL_new(s->tls_ctx)) != nullptr;
    // BIO_NOCLOSE leaves the socket to the session: freeing TLS must not close it, as smtp_close
    // does that afterwards and checks the result.
    ok = ok && (s->tls_bio = BIO_new_socket(s->sock, BIO_NOCLOSE)) != nullptr;
    if (ok) {
        SSL_set_bio(s->tls, s->tls_bio, s->tls_bio);
        SSL_set_connect_state(s->tls);
        // A certificate name may have "*" as a whole label, but not as part of one such as "w*".
        SSL_set_hostflags(s->tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Name the server so that one which picks its certificate by name shows the right one.
        if (!smtp_is_ip_literal(server))
            ok = SSL_set_tlsext_host_name(s->tls, server) == 1;
    }
    // Has to be set before the handshake, since the name is checked together with the certificate
    // while SSL_connect runs.
    ok = ok && SSL_set1_host(s->tls, server) == 1;
    if (!ok)
        s->detail = "TLS could not be set up";
    // The handshake on the non-blocking socket, bounded like one reply.
    const clock_type::time_point deadline = smtp_io_deadline(s, false);
    while (ok) {
        ERR_clear_error();
        // On the non-blocking socket one call seldom finishes; it is repeated after each wait and
        // goes on where it stopped.
        int rc = SSL_connect(s->tls);
        if (rc == 1)
            break;
        int e = SSL_get_error(s->tls, rc);
        short wait_for = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (wait_for != 0 && smtp_wait_socket(s->sock, wait_for, deadline) > 0)
            continue;
        // The verification result is asked for first because it is the most telling cause;
        // time-out and general failure are named only when the certificate was not the reason.
        long verify = SSL_get_verify_result(s->tls);
        if (verify != X509_V_OK)
            s->detail = std::string("certificate verification failed: ") +
                        X509_verify_cert_error_string(verify);
        else if (wait_for != 0)
            s->detail = "TLS handshake timed out";
        else
            s->detail = "TLS handshake failed";
        ok = false;
    }
    if (ok) {
        // The verify result is also X509_V_OK when the server sent no certificate at all, so both
        // are tested. The call returns a reference of its own, which X509_free gives back;
        // X509_free accepts null.
        X509 *cert = SSL_get1_peer_certificate(s->tls);
        long verify = SSL_get_verify_result(s->tls);
        ok = cert != nullptr && verify == X509_V_OK;
        if (!ok)
            s->detail = cert == nullptr ? std::string("the server showed no certificate")
                                        : std::string("certificate verification failed: ") +
                                              X509_verify_cert_error_string(verify);
        X509_free(cert);
    }
    ERR_clear_error();
    if (!ok) {
        smtp_tls_free(s);
        return false;
    }
    // From here on smtp_write_raw and smtp_read_op use TLS. It is set only after the handshake and
    // the certificate test have both succeeded, and smtp_auth relies on it before it sends
    // credentials.
    s->tls_on = true;
    return true;
}

// "EHLO smtp" and its whole reply; the reply's code is not examined.
uint32_t smtp_ehlo(smtp_session_t *s)
{
    if (smtp_puts(s, "EHLO smtp\r\n") == SMTP_STATUS_OK)
        smtp_read_and_parse_code(s);
    return s->status;
}

// The two modes differ in order. With SMTP_SECURITY_TLS encryption comes first and the greeting is
// already read through it; with STARTTLS the greeting, a first EHLO and the STARTTLS command go in
// clear, then TLS starts and EHLO is repeated. A false return may leave the status at OK;
// smtp_open sets the code.
bool smtp_initiate_handshake(smtp_session_t *s, const char *server, uint32_t security)
{
    smtp_set_read_timeout(s, SMTP_TIMEOUT_SEC);
    if (security == SMTP_SECURITY_TLS && !smtp_tls_init(s, server))
        return false;
    // The greeting may run over several lines; only a failure to read it matters.
    smtp_read_and_parse_code(s);
    smtp_ehlo(s);
    if (s->status != SMTP_STATUS_OK) {
        s->detail = "no greeting or EHLO reply from the server";
        return false;
    }
    if (security == SMTP_SECURITY_STARTTLS) {
        if (smtp_puts(s, "STARTTLS\r\n") != SMTP_STATUS_OK)
            return false;
        if (smtp_read_and_parse_code(s) != 220) {
            s->detail = "the server refused STARTTLS";
            return false;
        }
        // Bytes behind the 220 came in clear; taking them as part of the TLS session would let
        // anyone on the path put words in the server's mouth.
        if (!s->reader.buf.empty() || s->reader.eof)
            return false;
        if (!smtp_tls_init(s, server))
            return false;
        // What the server said before encryption no longer counts after STARTTLS, so the session
        // is introduced anew.
        smtp_ehlo(s);
    }
    return s->status == SMTP_STATUS_OK;
}

// ---- Authentication ----

bool smtp_auth_plain(smtp_session_t *s, const char *user, const std::string &password)
{
    // The token is an empty authorisation identity, the user and the password, separated by zero
    // bytes. User "a" with password "b" gives the bytes 00 61 00 62 and the text "AGEAYg==".
    std::string token;
    token.push_back('\0');
    token += user;
    token.push_back('\0');
    token += password;
    std::string b64;
    bool ok = smtp_base64_encode(token.data(), token.size(), &b64);
    // Wiped before the result is tested, so that the failure path wipes it too.
    OPENSSL_cleanse(token.data(), token.size());
    if (!ok)
        return false;
    std::string line = "AUTH PLAIN " + b64 + "\r\n";
    OPENSSL_cleanse(b64.data(), b64.size());
    smtp_write_secret(s, line, "AUTH PLAIN");
    OPENSSL_cleanse(line.data(), line.size());
    return s->status == SMTP_STATUS_OK && smtp_read_and_parse_code(s) == 235;
}

bool smtp_auth_login(smtp_session_t *s, const char *user, const std::string &password)
{
    std::string b64;
    // The user name goes along with the command, so the server has only the password left to ask
    // for: a single 334, then 235. SMTP_TEXT_LEN makes the encoder measure the text itself.
    if (!smtp_base64_encode(user, SMTP_TEXT_LEN, &b64))
        return false;
    smtp_write_secret(s, "AUTH LOGIN " + b64 + "\r\n", "AUTH LOGIN");
    if (s->status != SMTP_STATUS_OK || smtp_read_and_parse_code(s) != 334)
        return false;
    if (!smtp_base64_encode(password.data(), password.size(), &b64))
        return false;
    b64 += "\r\n";
    smtp_write_secret(s, b64, {});
    OPENSSL_cleanse(b64.data(), b64.size());
    return s->status == SMTP_STATUS_OK && smtp_read_and_parse_code(s) == 235;
}

bool smtp_auth_cram_md5(smtp_session_t *s, const char *user, const std::string &password)
{
    if (smtp_puts(s, "AUTH CRAM-MD5\r\n") != SMTP_STATUS_OK)
        return false;
    // The challenge line is read directly because its text is needed and not just its code. The
    // start and end calls give this read the same kind of deadline that smtp_read_and_parse_code
    // sets.
    smtp_reply_start(s);
    smtp_read_result challenge_read = smtp_getline(s);
    smtp_reply_end(s);
    if (challenge_read == SMTP_READ_ERROR)
        return false;
    const std::string &line = s->reader.line;
    // The challenge begins behind "334 ", at index 4; a line of four characters or fewer carries
    // none.
    if (smtp_parse_cmd_line(line.c_str()) != 334 || line.size() <= 4)
        return false;
    std::string challenge;
    if (!smtp_base64_decode(line.c_str() + 4, &challenge) || challenge.empty())
        return false;
    // HMAC takes the key length as an int.
    if (password.size() > INT_MAX)
        return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned md_len = 0;
    if (HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
             reinterpret_cast<const unsigned char *>(challenge.data()), challenge.size(), md,
             &md_len) == nullptr)
        return false;
    // The answer is the user, a space and the digest in lower-case hex: 16 bytes of MD5 become 32
    // digits. The password itself is the HMAC key and is not sent.
    std::string response = std::string(user) + " " + smtp_bin2hex(md, md_len);
    std::string b64;
    if (!smtp_base64_encode(response.data(), response.size(), &b64))
        return false;
    b64 += "\r\n";
    smtp_write_secret(s, b64, {});
    return s->status == SMTP_STATUS_OK && smtp_read_and_parse_code(s) == 235;
}

// ---- Message helpers ----

bool smtp_valid_header_key(const char *key)
{
    // A key needs at least one character. Space, control characters, bytes above 126 and ":" are
    // refused, since the first colon of a header line ends its key.
    if (key == nullptr || *key == '\0')
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; p++)
        if (*p < 33 || *p > 126 || *p == ':')
            return false;
    return true;
}

bool smtp_valid_header_value(const char *value)
{
    // CR and LF are refused, so a value cannot end its line and begin another header; line breaks
    // come only from smtp_fold_whitespace. Bytes from 128 pass, which lets UTF-8 through.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++)
        if (!((*p >= 32 && *p <= 126) || *p == '\t' || *p >= 128))
            return false;
    return true;
}

bool smtp_valid_email(const char *email)
{
    // The address is written between "<" and ">", so neither may occur in it, nor a space or
    // control character. Bytes from 128 pass and lead to SMTPUTF8 in smtp_mail.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(email); *p; p++)
        if (*p <= 32 || *p == 127 || *p == '<' || *p == '>')
            return false;
    return true;
}

bool smtp_valid_display_name(const char *name)
{
    // The name is written in double quotes and may not contain one. What passes here and in
    // smtp_valid_email also passes smtp_valid_header_value, so the address headers built from them
    // are not refused there.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 32 || *p == 127 || *p == '"')
            return false;
    return true;
}

bool smtp_valid_attachment_name(const char *name)
{
    // As for display names, with the single quote refused as well; the name ends up inside
    // filename="...".
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        if (*p < 32 || *p == 127 || *p == '"' || *p == '\'')
            return false;
    return true;
}

bool smtp_is_wsp(char c)
{
    return c == ' ' || c == '\t';
}

// Where to cut the rest of a header line: npos when it is the last line.
size_t smtp_fold_whitespace_get_offset(std::string_view rest, size_t max)
{
    if (rest.size() < max)
        return std::string_view::npos;
    // Leading whitespace is no place to cut: the line before the break would be blank.
    size_t i = 0;
    while (i < rest.size() && smtp_is_wsp(rest[i]))
        i++;
    size_t first_end = std::string_view::npos;
    size_t last_end_before = std::string_view::npos;
    while (i < rest.size()) {
        if (!smtp_is_wsp(rest[i])) {
            i++;
            continue;
        }
        // A run of spaces is treated as one place, cut at its last character, so the next line
        // begins with a word.
        size_t end = i;
        while (end + 1 < rest.size() && smtp_is_wsp(rest[end + 1]))
            end++;
        if (first_end == std::string_view::npos)
            first_end = end;
        if (end < max)
            last_end_before = end;
        i = end + 1;
    }
    // The last run that ends before max fills the line best. If there is none, the first later run
    // is used and the line stays too long, because words are not split. With no whitespace at all
    // both are npos, which makes this the last line.
    return last_end_before != std::string_view::npos ? last_end_before : first_end;
}

bool smtp_ffile_get_contents(FILE *fp, std::string *out)
{
    std::string data;
    char chunk[SMTP_FILE_CHUNK];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0)
        data.append(chunk, n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart. On an error
    // the caller's string is left as it was.
    if (std::ferror(fp))
        return false;
    out->swap(data);
    return true;
}

bool smtp_file_get_contents(const char *path, std::string *out)
{
    // The file is closed on every path; unique_ptr does not call fclose when fopen gave null.
    std::unique_ptr<FILE, decltype(&std::fclose)> fp(std::fopen(path, "rb"), std::fclose);
    return fp != nullptr && smtp_ffile_get_contents(fp.get(), out);
}

bool smtp_has_nonascii_address(const smtp_session_t *s)
{
    // Looks at the recipients too, since the extension has to be announced on MAIL FROM before any
    // of them is named.
    return std::any_of(s->addresses.begin(), s->addresses.end(), [](const smtp_address &a) {
        return smtp_str_has_nonascii_utf8(a.email.c_str());
    });
}

// One envelope line and its reply; the reply's code is not examined, so a refused address shows
// at DATA or at the final ".".
uint32_t smtp_mail_envelope_header(smtp_session_t *s, const char *word, const smtp_address &a,
                                   bool smtputf8)
{
    std::string line = std::string(word) + ":<" + a.email + ">";
    if (smtputf8)
        line += " SMTPUTF8";
    line += "\r\n";
    if (smtp_puts(s, line) == SMTP_STATUS_OK)
        smtp_read_and_parse_code(s);
    return s->status;
}

uint32_t smtp_append_address_to_header(smtp_session_t *s, uint32_t type, const char *key)
{
    std::string value;
    // Joins the addresses of one type in the order they were added, each as "name" <email> or just
    // <email>, with a comma and a space between them. A type without addresses adds no header.
    for (const smtp_address &a : s->addresses) {
        if (a.type != type)
            continue;
        if (!value.empty())
            value += ", ";
        if (a.has_name)
            value += "\"" + a.name + "\" ";
        value += "<" + a.email + ">";
    }
    if (value.empty())
        return s->status;
    return smtp_header_add(s, key, value.c_str());
}

uint32_t smtp_print_header(smtp_session_t *s, const smtp_header &h)
{
    // A header stored with a null value is not written, yet smtp_header_exists still finds it.
    // Adding "Date" with null thus keeps smtp_mail from making a date and sends none.
    if (!h.has_value)
        return s->status;
    std::string line = smtp_fold_whitespace(h.key + ": " + h.value, SMTP_FOLD_LIMIT);
    return smtp_puts_terminate(s, line);
}

uint32_t smtp_print_mime_email(smtp_session_t *s, const std::string &text)
{
    std::string b = smtp_gen_mime_boundary(static_cast<unsigned>(std::time(nullptr)));
    // The first empty line ends the message's header block, which smtp_mail has begun. The
    // sentence before the first boundary is shown only by readers that do not know MIME. The body
    // follows as the first part, then one part for each attachment.
    std::string out = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=" + b +
                      "\r\n\r\nMultipart MIME message.\r\n--" + b +
                      "\r\nContent-Type: text/plain; charset=\"UTF-8\"\r\n\r\n" + text + "\r\n\r\n";
    for (const smtp_attachment &a : s->attachments) {
        out += "--" + b + "\r\n";
        out += "Content-Type: application/octet-stream\r\n";
        out += "Content-Disposition: attachment; filename=\"" + a.name + "\"\r\n";
        out += "Content-Transfer-Encoding: base64\r\n\r\n";
        // The data already ends in CR LF from smtp_chunk_split; the further line ends set it apart
        // from the next boundary.
        out += a.b64_data + "\r\n\r\n";
    }
    // The trailing "--" marks the last boundary, and its CR LF lets smtp_mail put the closing "."
    // on a line of its own.
    out += "--" + b + "--\r\n";
    return smtp_puts(s, out);
}

uint32_t smtp_print_email(smtp_session_t *s, const char *body)
{
    // In DATA a line holding only "." ends the message, and the server takes one leading dot off
    // other lines. Each line that starts with a dot therefore gets a second one: ".a" followed by
    // ".b" goes out as "..a" and "..b". The pattern needs a line break before the dot, so the
    // first line is handled on its own.
    std::string text = smtp_str_replace(body, "\n.", "\n..");
    if (!text.empty() && text[0] == '.')
        text.insert(text.begin(), '.');
    if (smtp_header_exists(s, "Content-Type"))
        return smtp_puts_terminate(s, text);
    return smtp_print_mime_email(s, text);
}

}  // namespace

// ---- Status codes ----

uint32_t smtp_status_code_get(const smtp_session_t *session)
{
    return session == nullptr ? SMTP_STATUS_PARAM : session->status;
}

uint32_t smtp_status_code_set(smtp_session_t *session, uint32_t code)
{
    if (session == nullptr)
        return SMTP_STATUS_PARAM;
    // Unlike smtp_fail this overwrites a stored failure, and it may also store OK. The shared
    // error session keeps its code.
    if (!smtp_is_error_session(session))
        session->status = code >= SMTP_STATUS__LAST ? SMTP_STATUS_PARAM : code;
    return session->status;
}

uint32_t smtp_status_code_clear(smtp_session_t *session)
{
    if (session == nullptr)
        return SMTP_STATUS_PARAM;
    // Returns the code from before the clearing, so a caller can note it and go on with the
    // session. For the error session that code stays in force.
    uint32_t code = session->status;
    if (!smtp_is_error_session(session))
        session->status = SMTP_STATUS_OK;
    return code;
}

const char *smtp_open_detail(const smtp_session_t *session)
{
    // The text belongs to the session: the pointer is good until smtp_close or the next change of
    // the detail.
    return session == nullptr || smtp_is_error_session(session) ? "" : session->detail.c_str();
}

const char *smtp_status_code_errstr(uint32_t code)
{
    // Larger codes are brought down to the last entry, "Unknown error".
    return g_smtp_status_text[std::min<uint32_t>(code, SMTP_STATUS__LAST)];
}

// ---- Size arithmetic ----

bool smtp_si_add_size_t(size_t a, size_t b, size_t *result)
{
    // True means overflow, as in the two functions below, so callers can join several steps with
    // || and stop at the first that does not fit. The result is stored in either case, wrapped
    // when true.
    return __builtin_add_overflow(a, b, result);
}

bool smtp_si_sub_size_t(size_t a, size_t b, size_t *result)
{
    return __builtin_sub_overflow(a, b, result);
}

bool smtp_si_mul_size_t(size_t a, size_t b, size_t *result)
{
    return __builtin_mul_overflow(a, b, result);
}

// ---- Texts ----

bool smtp_base64_encode(const void *data, size_t length, std::string *out)
{
    if (data == nullptr)
        return false;
    const auto *in = static_cast<const unsigned char *>(data);
    // SMTP_TEXT_LEN is a marker and not a size: data is then text ending in a zero byte, which is
    // not encoded.
    if (length == SMTP_TEXT_LEN)
        length = std::strlen(static_cast<const char *>(data));
    size_t groups, size;
    if (smtp_si_add_size_t(length, 2, &groups))
        return false;
    // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 = 2 groups and so 8
    // characters.
    groups /= 3;
    if (smtp_si_mul_size_t(groups, 4, &size))
        return false;
    std::string enc;
    enc.reserve(size);
    for (size_t i = 0; i < length; i += 3) {
        size_t left = length - i;
        // Three bytes form one 24-bit number that is cut into four 6-bit digits. For "Ma" it is
        // 0x4D6100, the digits are 19, 22 and 4, and the fourth place is padded: "TWE=".
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1)
            v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2)
            v |= in[i + 2];
        enc += g_base64_encode_table[(v >> 18) & 63];
        enc += g_base64_encode_table[(v >> 12) & 63];
        enc += left > 1 ? g_base64_encode_table[(v >> 6) & 63] : '=';
        enc += left > 2 ? g_base64_encode_table[v & 63] : '=';
    }
    out->swap(enc);
    return true;
}

bool smtp_base64_decode(const char *text, std::string *out)
{
    if (text == nullptr)
        return false;
    size_t length = std::strlen(text);
    // Unpadded text and text with line breaks are refused. Empty text passes and gives an empty
    // result, so callers that need content test for it.
    if (length % 4 != 0)
        return false;
    std::string dec;
    dec.reserve(length / 4 * 3);
    for (size_t i = 0; i < length; i += 4) {
        unsigned char v[4];
        for (size_t k = 0; k < 4; k++)
            v[k] = g_base64_decode_table[static_cast<unsigned char>(text[i + k])];
        bool last = i + 4 == length;
        // "=" pads only the last group, in its fourth place or its third and fourth.
        if (v[0] > 63 || v[1] > 63 || (v[2] == 64 && v[3] != 64) || v[2] == 255 ||
            v[3] == 255 || ((v[2] == 64 || v[3] == 64) && !last))
            return false;
        // The mask turns a pad (64) into 0. "TWE=" gives 19, 22, 4 and 0, that is 0x4D6100; its
        // upper two bytes are "Ma" and the third is dropped because the fourth place was a pad.
        uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                     static_cast<uint32_t>(v[2] & 63) << 6 | (v[3] & 63);
        dec += static_cast<char>(n >> 16);
        if (v[2] != 64)
            dec += static_cast<char>((n >> 8) & 0xff);
        if (v[3] != 64)
            dec += static_cast<char>(n & 0xff);
    }
    // The output changes only on success; a refused text leaves it alone.
    out->swap(dec);
    return true;
}

std::string smtp_bin2hex(const unsigned char *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (size_t i = 0; i < length; i++) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

int smtp_parse_cmd_line(const char *line)
{
    if (line == nullptr)
        return -1;
    int code = 0;
    for (int i = 0; i < 3; i++) {
        // A short line stops here at its zero byte, so nothing behind the end is read.
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    // The code must stand alone: "250", "250 OK" and "250-SIZE" give 250, while "2500" gives -1.
    if (line[3] != '\0' && line[3] != ' ' && line[3] != '-')
        return -1;
    // 354 is the highest code that callers here wait for. The 4xx and 5xx refusals come out as -1,
    // just like a line that is no reply.
    return code > 354 ? -1 : code;
}

std::string smtp_str_replace(const std::string &text, const std::string &pattern,
                             const std::string &replacement)
{
    // An empty pattern would be found at every position without moving forward, and the loop would
    // not end.
    if (pattern.empty())
        return text;
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(pattern, from);
        if (at == std::string::npos)
            break;
        out.append(text, from, at - from);
        out += replacement;
        // The search goes on behind the match in the original text. The replacement is not
        // searched again, so one that contains the pattern, as in dot doubling, does no harm.
        from = at + pattern.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

size_t smtp_utf8_charlen(unsigned char first)
{
    if (first < 0x80)
        return 1;
    if ((first & 0xE0) == 0xC0)
        return 2;
    if ((first & 0xF0) == 0xE0)
        return 3;
    if ((first & 0xF8) == 0xF0)
        return 4;
    // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 cannot begin a character.
    return 0;
}

bool smtp_str_has_nonascii_utf8(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p >= 0x80)
            return true;
    return false;
}

bool smtp_strnlen_utf8(const char *text, size_t limit, size_t *length)
{
    // Counts bytes but moves by whole characters. A character that begins before the limit is
    // taken entirely, so the length can pass the limit by up to 3: limit 2 on "a" followed by a
    // two-byte character gives 3.
    size_t i = 0;
    while (i < limit && text[i] != '\0') {
        size_t n = smtp_utf8_charlen(static_cast<unsigned char>(text[i]));
        if (n == 0)
            return false;
        // Looks for the end of the text inside a character, so that i never steps over the closing
        // zero byte.
        for (size_t k = 1; k < n; k++)
            if (text[i + k] == '\0')
                return false;
        i += n;
    }
    *length = i;
    return true;
}

bool smtp_chunk_split(const std::string &text, size_t chunk_len, const char *sep,
                      std::string *out)
{
    if (chunk_len == 0 || sep == nullptr)
        return false;
    size_t pieces, size, sep_len = std::strlen(sep);
    // An upper estimate for one separator per piece; its overflow is tested before memory is
    // reserved. For 80 characters in pieces of 78 it counts 2 pieces and reserves 80 + 4 bytes.
    if (smtp_si_add_size_t(text.size() / chunk_len, 1, &pieces) ||
        smtp_si_mul_size_t(pieces, sep_len, &size) || smtp_si_add_size_t(size, text.size(), &size))
        return false;
    std::string res;
    res.reserve(size);
    size_t pos = 0;
    // Runs at least once, so empty text still gives one separator. Each piece is followed by one,
    // the last included.
    do {
        size_t n;
        if (!smtp_strnlen_utf8(text.c_str() + pos, chunk_len, &n))
            return false;
        res.append(text, pos, n);
        res += sep;
        pos += n;
    } while (pos < text.size());
    out->swap(res);
    return true;
}

std::string smtp_fold_whitespace(const std::string &text, size_t limit)
{
    // Leaves room for CR LF; limits up to 2 give 0 instead of wrapping around.
    size_t max = limit > 2 ? limit - 2 : 0;
    std::string out;
    std::string_view rest(text);
    for (;;) {
        size_t cut = smtp_fold_whitespace_get_offset(rest, max);
        if (cut == std::string_view::npos) {
            out.append(rest);
            return out;
        }
        // The whitespace character at the cut is replaced by CR LF and a space, which a reader
        // joins back into one line. With limit 7 (max 5), "ab cd ef" is cut at 2 and again at 2,
        // giving "ab", " cd" and " ef".
        out.append(rest.substr(0, cut));
        out += "\r\n ";
        rest.remove_prefix(cut + 1);
    }
}

bool smtp_date_rfc_2822(time_t t, std::string *out)
{
    // Fixed English names, because the mail format wants them whatever locale the process runs in.
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm lt{};
    // -1 is what time() returns on failure, so it is refused as a date.
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &lt) == nullptr)
        return false;
    if (lt.tm_wday < 0 || lt.tm_wday > 6 || lt.tm_mon < 0 || lt.tm_mon > 11)
        return false;
    long off = lt.tm_gmtoff;
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, as hours and minutes must both be printed without one. An
    // offset of -12600 seconds gives "-", 12600 / 3600 = 3 and 1800 / 60 = 30: "-0330".
    long abs_off = off < 0 ? -off : off;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld",
                          days[lt.tm_wday], lt.tm_mday, months[lt.tm_mon], lt.tm_year + 1900,
                          lt.tm_hour, lt.tm_min, lt.tm_sec, sign, abs_off / 3600,
                          abs_off % 3600 / 60);
    // Every field has a fixed width except the year, so this refuses years that do not have four
    // digits.
    if (n != static_cast<int>(SMTP_DATE_LEN))
        return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// A generator of its own, so that other users of rand() in the process are left alone.
std::string smtp_gen_mime_boundary(unsigned seed)
{
    // The same seed gives the same boundary: "mime" and ten capital letters. None of them needs
    // quoting in the Content-Type header.
    std::minstd_rand gen(seed);
    std::string b = "mime";
    for (int i = 0; i < 10; i++)
        b += static_cast<char>('A' + gen() % 26);
    return b;
}

// ---- Session ----

uint32_t smtp_open(const char *server, const char *port, uint32_t security, uint32_t flags,
                   const char *cafile, smtp_session_t **session)
{
    if (session == nullptr)
        return SMTP_STATUS_PARAM;
    smtp_session_t *s = new (std::nothrow) smtp_session_t();
    if (s == nullptr) {
        *session = &g_smtp_error_session;
        return g_smtp_error_session.status;
    }
    *session = s;
    // The caller gets the session even when opening fails, so that it can read the detail; it must
    // end it with smtp_close in every case.
    s->flags = flags;
    // Only the pointer is kept. The path is used by smtp_tls_init, before smtp_open returns.
    s->cafile = cafile;
    s->sock = -1;
    s->timeout_sec = SMTP_TIMEOUT_SEC;
    // Bounds the whole conversation, whatever number of replies and writes it has;
    // smtp_io_deadline applies it to each wait.
    s->session_deadline = clock_type::now() + std::chrono::seconds(SMTP_SESSION_SEC);
    s->reader.delim = '\n';
    return smtp_guard(s, [&]() -> uint32_t {
        if (server == nullptr || port == nullptr ||
            (security != SMTP_SECURITY_STARTTLS && security != SMTP_SECURITY_TLS))
            return smtp_fail(s, SMTP_STATUS_PARAM);
        // Writing to a connection the server has closed must give an error, not end the program.
        std::signal(SIGPIPE, SIG_IGN);
        if (!smtp_connect(s, server, port))
            return smtp_fail(s, SMTP_STATUS_CONNECT);
        if (!smtp_initiate_handshake(s, server, security)) {
            // Every failure of the handshake, whatever step gave it, is reported as one.
            if (s->detail.empty())
                s->detail = "handshake with the server failed";
            s->status = SMTP_STATUS_HANDSHAKE;
        }
        return s->status;
    });
}

uint32_t smtp_auth(smtp_session_t *session, uint32_t method, const char *user,
                   const char *password_b64)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        // The test relies on SMTP_AUTH_LOGIN being the highest method number. SMTP_AUTH_NONE does
        // without a user, but the password must be given and decode to something in every case.
        if (method > SMTP_AUTH_LOGIN || password_b64 == nullptr ||
            (user == nullptr && method != SMTP_AUTH_NONE))
            return smtp_fail(s, SMTP_STATUS_PARAM);
        std::string password;
        if (!smtp_base64_decode(password_b64, &password) || password.empty())
            return smtp_fail(s, SMTP_STATUS_PARAM);
        bool ok = true;
        if (method != SMTP_AUTH_NONE && !s->tls_on) {
            ok = false;  // credentials never travel in clear
        } else if (method == SMTP_AUTH_PLAIN) {
            ok = smtp_auth_plain(s, user, password);
        } else if (method == SMTP_AUTH_LOGIN) {
            ok = smtp_auth_login(s, user, password);
        } else if (method == SMTP_AUTH_CRAM_MD5) {
            ok = smtp_auth_cram_md5(s, user, password);
        }
        OPENSSL_cleanse(password.data(), password.size());
        // Written directly and not through smtp_fail: a lost connection or a time-out in the
        // exchange is also reported as failed authentication.
        if (!ok || s->status != SMTP_STATUS_OK)
            s->status = SMTP_STATUS_AUTH;
        return s->status;
    });
}

uint32_t smtp_close(smtp_session_t *session)
{
    smtp_session_t *s = session;
    if (s == nullptr)
        return SMTP_STATUS_PARAM;
    uint32_t saved = s->status;
    if (smtp_is_error_session(s))
        return saved;
    if (s->sock != -1) {
        // A failed session still says goodbye: with the old status in place smtp_write_raw would
        // send nothing. The old code is in saved.
        s->status = SMTP_STATUS_OK;
        // QUIT gets its own short bound, also after the session's deadline has passed.
        s->session_deadline = clock_type::time_point{};
        try {
            smtp_puts(s, "QUIT\r\n");
        } catch (const std::bad_alloc &) {
            smtp_fail(s, SMTP_STATUS_NOMEM);
        }
        // One call sends the closing notice without waiting for the server's. It has to come
        // before the TLS objects are freed, and those before the socket is closed.
        if (s->tls_on)
            SSL_shutdown(s->tls);
        smtp_tls_free(s);
        if (close(s->sock) != 0)
            smtp_fail(s, SMTP_STATUS_CLOSE);
        s->sock = -1;
    }
    // The failure from before closing matters more to the caller; problems with QUIT or close show
    // only if all went well until then.
    uint32_t result = saved != SMTP_STATUS_OK ? saved : s->status;
    smtp_str_getdelim_free(&s->reader);
    smtp_header_clear_all(s);
    smtp_address_clear_all(s);
    smtp_attachment_clear_all(s);
    delete s;
    return result;
}

// ---- Message ----

uint32_t smtp_address_add(smtp_session_t *session, uint32_t type, const char *email,
                          const char *name)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        if (email == nullptr || !smtp_valid_email(email) ||
            (name != nullptr && !smtp_valid_display_name(name)))
            return smtp_fail(s, SMTP_STATUS_PARAM);
        // The texts are copied. A null name is remembered apart from an empty one, which is
        // written as a pair of quotes. The type decides later between envelope and header.
        s->addresses.push_back({email, name != nullptr ? name : "", name != nullptr, type});
        return s->status;
    });
}

uint32_t smtp_header_add(smtp_session_t *session, const char *key, const char *value)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        if (!smtp_valid_header_key(key) || (value != nullptr && !smtp_valid_header_value(value)))
            return smtp_fail(s, SMTP_STATUS_PARAM);
        smtp_header h{key, value != nullptr ? value : "", value != nullptr};
        // Inserting behind the equal keys keeps the list sorted after every addition.
        auto at = std::upper_bound(s->headers.begin(), s->headers.end(), h,
                                   [](const smtp_header &a, const smtp_header &b) {
                                       return a.key < b.key;
                                   });
        // Equal keys stay in the order they were added. The sorted order is also the order in
        // which smtp_mail sends the headers.
        s->headers.insert(at, std::move(h));
        return s->status;
    });
}

bool smtp_header_exists(const smtp_session_t *session, const char *key)
{
    if (session == nullptr || key == nullptr)
        return false;
    // The binary search works only because smtp_header_add keeps the list sorted by the same
    // byte-wise comparison; inserting in another way would break it.
    std::string_view k(key);
    auto at = std::lower_bound(session->headers.begin(), session->headers.end(), k,
                               [](const smtp_header &h, std::string_view v) { return h.key < v; });
    return at != session->headers.end() && at->key == k;
}

uint32_t smtp_attachment_add_mem(smtp_session_t *session, const char *name, const void *data,
                                 size_t length)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        if (name == nullptr || !smtp_valid_attachment_name(name) || data == nullptr)
            return smtp_fail(s, SMTP_STATUS_PARAM);
        std::string b64, lines;
        // Encoded when added, so the caller may drop its data at once and the session holds the
        // larger base64 text until the attachments are cleared.
        if (!smtp_base64_encode(data, length, &b64) ||
            !smtp_chunk_split(b64, SMTP_ATTACHMENT_LINE, "\r\n", &lines))
            return smtp_fail(s, SMTP_STATUS_NOMEM);
        s->attachments.push_back({name, std::move(lines)});
        return s->status;
    });
}

uint32_t smtp_attachment_add_fp(smtp_session_t *session, const char *name, FILE *fp)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        std::string data;
        if (fp == nullptr || !smtp_ffile_get_contents(fp, &data))
            return smtp_fail(s, SMTP_STATUS_FILE);
        // The inner call checks the name and stores its own code, so an unreadable file and a
        // refused name can be told apart. The stream stays open and belongs to the caller.
        return smtp_attachment_add_mem(s, name, data.data(), data.size());
    });
}

uint32_t smtp_attachment_add_path(smtp_session_t *session, const char *name, const char *path)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        std::string data;
        if (path == nullptr || !smtp_file_get_contents(path, &data))
            return smtp_fail(s, SMTP_STATUS_FILE);
        return smtp_attachment_add_mem(s, name, data.data(), data.size());
    });
}

void smtp_header_clear_all(smtp_session_t *session)
{
    // Works whatever the status is, as smtp_close must free the lists of a failed session too. The
    // error session is left alone.
    if (session != nullptr && !smtp_is_error_session(session))
        std::vector<smtp_header>().swap(session->headers);
}

void smtp_address_clear_all(smtp_session_t *session)
{
    if (session != nullptr && !smtp_is_error_session(session))
        std::vector<smtp_address>().swap(session->addresses);
}

void smtp_attachment_clear_all(smtp_session_t *session)
{
    if (session != nullptr && !smtp_is_error_session(session))
        std::vector<smtp_attachment>().swap(session->attachments);
}

uint32_t smtp_mail(smtp_session_t *session, const char *body)
{
    smtp_session_t *s = session;
    return smtp_guard(s, [&]() -> uint32_t {
        if (body == nullptr)
            return smtp_fail(s, SMTP_STATUS_PARAM);
        // Only the first sender goes into the envelope. Further ones appear in the From header and
        // get no RCPT line.
        auto from = std::find_if(s->addresses.begin(), s->addresses.end(),
                                 [](const smtp_address &a) { return a.type == SMTP_ADDRESS_FROM; });
        if (from == s->addresses.end())
            return smtp_fail(s, SMTP_STATUS_PARAM);

        // SMTPUTF8 is a parameter of MAIL alone; a server refuses it on RCPT.
        smtp_mail_envelope_header(s, "MAIL FROM", *from, smtp_has_nonascii_address(s));
        // Every other type becomes a recipient, but only TO and CC addresses are named in headers
        // below. An address of another type receives the mail without being shown.
        for (const smtp_address &a : s->addresses)
            if (a.type != SMTP_ADDRESS_FROM)
                smtp_mail_envelope_header(s, "RCPT TO", a, false);

        // The codes of the envelope replies were not looked at, so this is the first point where a
        // refusal by the server is noticed. Nothing of the message is sent without the 354.
        if (smtp_puts(s, "DATA\r\n") == SMTP_STATUS_OK && smtp_read_and_parse_code(s) != 354)
            smtp_fail(s, SMTP_STATUS_SERVER_RESPONSE);
        if (s->status != SMTP_STATUS_OK)
            return s->status;

        // A date set by the caller is kept.
        if (!smtp_header_exists(s, "Date")) {
            std::string date;
            if (!smtp_date_rfc_2822(std::time(nullptr), &date))
                return smtp_fail(s, SMTP_STATUS_DATE);
            smtp_header_add(s, "Date", date.c_str());
        }
        // The address headers go through smtp_header_add like the caller's own and are sorted,
        // checked and folded the same way. They must all be in the list before the loop that
        // writes it. A failure in between is caught in that loop, since nothing is written once
        // the status is set.
        smtp_append_address_to_header(s, SMTP_ADDRESS_FROM, "From");
        smtp_append_address_to_header(s, SMTP_ADDRESS_TO, "To");
        smtp_append_address_to_header(s, SMTP_ADDRESS_CC, "Cc");
        for (const smtp_header &h : s->headers)
            if (smtp_print_header(s, h) != SMTP_STATUS_OK)
                return s->status;
        smtp_print_email(s, body);

        // The server takes responsibility for the mail only with this 250; a connection lost
        // earlier counts as not delivered.
        if (smtp_puts(s, ".\r\n") == SMTP_STATUS_OK && smtp_read_and_parse_code(s) != 250)
            smtp_fail(s, SMTP_STATUS_SERVER_RESPONSE);
        return s->status;
    });
}
