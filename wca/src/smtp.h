// SMTP client of wca: one blocking session to a mail server (TCP, STARTTLS or TLS from the first
// byte, AUTH PLAIN, LOGIN or CRAM-MD5), the envelope, the header block and a MIME multipart body.
// It has no thread of its own: the notification manager runs it, one session at a time.
//
// Every call returns the session's status code (0 for success). The code is sticky: once a call
// failed, the later ones do nothing and return the same code, so a caller may run the whole chain
// and test only the last result. The session is always given to smtp_close at the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/types.h>

enum smtp_status_code : uint32_t {
    SMTP_STATUS_OK = 0,
    SMTP_STATUS_NOMEM = 1,
    SMTP_STATUS_CONNECT = 2,
    SMTP_STATUS_HANDSHAKE = 3,
    SMTP_STATUS_AUTH = 4,
    SMTP_STATUS_SEND = 5,
    SMTP_STATUS_RECV = 6,
    SMTP_STATUS_CLOSE = 7,
    SMTP_STATUS_SERVER_RESPONSE = 8,
    SMTP_STATUS_PARAM = 9,
    SMTP_STATUS_FILE = 10,
    SMTP_STATUS_DATE = 11,
    SMTP_STATUS__LAST = 12,  // "Unknown error"; never stored
};

// Connection security given to smtp_open.
enum smtp_connection_security : uint32_t {
    SMTP_SECURITY_STARTTLS = 0,  // plain connection, then upgraded; nothing is sent in clear but EHLO
    SMTP_SECURITY_TLS = 1,       // TLS from the first byte
};

// Authentication method given to smtp_auth (the numbers the settings use).
enum smtp_authentication_method : uint32_t {
    SMTP_AUTH_CRAM_MD5 = 0,
    SMTP_AUTH_NONE = 1,
    SMTP_AUTH_PLAIN = 2,
    SMTP_AUTH_LOGIN = 3,
};

// Address types given to smtp_address_add; any other value is a recipient shown in no header.
enum smtp_address_type : uint32_t {
    SMTP_ADDRESS_FROM = 0,
    SMTP_ADDRESS_TO = 1,
    SMTP_ADDRESS_CC = 2,
    SMTP_ADDRESS_BCC = 3,
};

// Session flags.
enum : uint32_t {
    SMTP_DEBUG = 1,  // print the protocol on standard error (never the credentials)
};

// A length given as all bits set means "the text's own length".
constexpr size_t SMTP_TEXT_LEN = SIZE_MAX;

// Seconds to wait for the connection, for each whole reply of the server (however slowly its
// bytes come) and for each write.
constexpr unsigned SMTP_TIMEOUT_SEC = 5;

// Seconds a whole session may take from smtp_open to the last reply, so that a server which
// answers every step just within its time cannot hold the caller for long.
constexpr unsigned SMTP_SESSION_SEC = 30;

// Longest line the reader keeps; a server that sends more without a line end fails the read.
constexpr size_t SMTP_LINE_MAX = 64 * 1024;

struct smtp_header {
    std::string key;
    std::string value;
    bool has_value;
};

struct smtp_address {
    std::string email;
    std::string name;
    bool has_name;
    uint32_t type;
};

struct smtp_attachment {
    std::string name;
    std::string b64_data;  // Base64 in lines of 78 characters, each followed by CR LF
};

// Buffered reading of the server's lines (delimiter LF).
struct smtp_line_reader {
    std::string buf;    // bytes received and not yet handed out
    std::string line;   // the current line, without its LF
    bool eof = false;   // the last read delivered nothing: the server closed
    char delim = '\n';
};

// One session. smtp_open allocates it; the caller owns it until smtp_close frees it.
struct smtp_session_t {
    uint32_t flags = 0;
    int sock = -1;
    smtp_line_reader reader;
    std::vector<smtp_header> headers;  // sorted by key in byte order
    std::vector<smtp_address> addresses;
    std::vector<smtp_attachment> attachments;
    unsigned timeout_sec = 0;
    uint32_t status = SMTP_STATUS_OK;
    bool tls_on = false;
    const char *cafile = nullptr;  // not owned
    SSL *tls = nullptr;
    SSL_CTX *tls_ctx = nullptr;
    BIO *tls_bio = nullptr;  // owned by tls once attached
    std::chrono::steady_clock::time_point session_deadline{}; // end of the whole session
    std::chrono::steady_clock::time_point reply_deadline{};   // end of the reply being read
    std::string detail;  // why the connection or handshake failed, for the caller's log line
};

// ---- Session (open, authenticate, close) ----

// Connects to server:port (a host name or address, and a service text such as "587"), reads the
// greeting, says EHLO and starts TLS as `security` asks, verifying the server's certificate and
// name against `cafile` (or the system's trusted certificates when cafile is null). Always stores
// a session in *session, a shared one with status 1 when memory runs out.
// Returns 0, 2 when the connection fails, 3 when the handshake fails, 9 for an unknown security.
uint32_t smtp_open(const char *server, const char *port, uint32_t security, uint32_t flags,
                   const char *cafile, smtp_session_t **session);

// Authenticates with `user` and `password_b64` (the password in Base64, as the settings keep it).
// The password must decode to at least one byte for every method, "none" included, else 9.
// Returns 0, 4 when the server refuses, 9 for a bad method or password.
uint32_t smtp_auth(smtp_session_t *session, uint32_t method, const char *user,
                   const char *password_b64);

// Sends QUIT, closes the connection and frees the session. Returns the first failure of the
// session's life, else 5 when QUIT could not be sent, 7 when the socket could not be closed, else 0.
uint32_t smtp_close(smtp_session_t *session);

uint32_t smtp_status_code_get(const smtp_session_t *session);
// Stores `code` (a code of 12 or more stores 9) and returns the stored code.
uint32_t smtp_status_code_set(smtp_session_t *session, uint32_t code);
// Returns the code and sets 0.
uint32_t smtp_status_code_clear(smtp_session_t *session);
// The fixed text of a code; any code above 12 gives that of 12, "Unknown error".
const char *smtp_status_code_errstr(uint32_t code);

// After a failed smtp_open: what failed, in words that hold no credential (the connection's
// error, or why the server's certificate was not accepted); "" when nothing is known.
const char *smtp_open_detail(const smtp_session_t *session);

// ---- Message (addresses, headers, attachments, the transaction) ----

uint32_t smtp_address_add(smtp_session_t *session, uint32_t type, const char *email,
                          const char *name);
uint32_t smtp_header_add(smtp_session_t *session, const char *key, const char *value);
bool smtp_header_exists(const smtp_session_t *session, const char *key);
uint32_t smtp_attachment_add_mem(smtp_session_t *session, const char *name, const void *data,
                                 size_t length);
uint32_t smtp_attachment_add_path(smtp_session_t *session, const char *name, const char *path);
uint32_t smtp_attachment_add_fp(smtp_session_t *session, const char *name, FILE *fp);
void smtp_header_clear_all(smtp_session_t *session);
void smtp_address_clear_all(smtp_session_t *session);
void smtp_attachment_clear_all(smtp_session_t *session);

// Sends one mail: the envelope, the headers (a Date header and the address headers are added),
// the body (in a MIME multipart body unless a "Content-Type" header was added) and the final ".".
uint32_t smtp_mail(smtp_session_t *session, const char *body);

// ---- Pieces of the module, offered for its tests ----

// Size arithmetic that reports an overflow (true) instead of wrapping.
bool smtp_si_add_size_t(size_t a, size_t b, size_t *result);
bool smtp_si_sub_size_t(size_t a, size_t b, size_t *result);
bool smtp_si_mul_size_t(size_t a, size_t b, size_t *result);

// Base64 of RFC 4648 (standard alphabet, padding, no line breaks). Both return false on failure.
bool smtp_base64_encode(const void *data, size_t length, std::string *out);
bool smtp_base64_decode(const char *text, std::string *out);
std::string smtp_bin2hex(const unsigned char *data, size_t length);

// The code of one reply line: three digits, then nothing, a space or "-". Anything else, or a
// number above 354, gives -1.
int smtp_parse_cmd_line(const char *line);

// Replaces every occurrence of `pattern` in one pass.
std::string smtp_str_replace(const std::string &text, const std::string &pattern,
                             const std::string &replacement);

size_t smtp_utf8_charlen(unsigned char first);
bool smtp_str_has_nonascii_utf8(const char *text);
// Bytes of whole characters until the count reaches `limit` or the text ends; false for invalid
// UTF-8.
bool smtp_strnlen_utf8(const char *text, size_t limit, size_t *length);
// Pieces of `chunk_len` bytes of whole characters, each followed by `sep`.
bool smtp_chunk_split(const std::string &text, size_t chunk_len, const char *sep,
                      std::string *out);
// Folds a header line at spaces and tabs so that no line reaches `limit` - 2 characters where
// the words allow it; continuation lines begin with one space.
std::string smtp_fold_whitespace(const std::string &text, size_t limit);
// The Date header value for `t` in local time, exactly 31 characters; false when it cannot be made.
bool smtp_date_rfc_2822(time_t t, std::string *out);
// "mime" and 10 capital letters.
std::string smtp_gen_mime_boundary(unsigned seed);
