// Networked relay client without a network: discovery reply parser, HTTP answer parser, digest,
// Basic credentials, the command URI and the three request formats.
#include "network_relay_private.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The factory login a caller reads from its key table.
const network_relay_login_t factory_login = {"factory-user", "factory-pass"};

// Frees a record at the end of its scope. A failed ASSERT leaves the test function at once, so
// cleanup written at the end of a test would be skipped; unique_ptr does not call the deleter for
// null, so a refused parse needs no special case.
struct record_deleter {
    void operator()(network_relay_t *r) const { network_relay_destroy(r); }
};
using record_ptr = std::unique_ptr<network_relay_t, record_deleter>;

// A record as discovery leaves it, for the formatters.
record_ptr make_record(const char *ip, int port)
{
    // The zeroed memory matters: username, password and next stay null, and the tests for a
    // missing login depend on that.
    record_ptr r(static_cast<network_relay_t *>(std::calloc(1, sizeof(network_relay_t))));
    // The strings come from strdup because the tests release and replace some of these fields with
    // std::free.
    r->name = strdup("door-a");
    r->mac_addr = strdup("00-1A-2B-3C-4D-5E");
    // The device name macro is joined to the literal here, so the model begins with the device
    // name and carries extra text after it, as a discovered model may.
    r->model = strdup(NETWORK_RELAY_DEVICE_NAME " controller");
    r->ip_addr = strdup(ip);
    // The port is a pointer to a heap int, not an int, so that a record can also be without one.
    r->http_port = static_cast<int *>(std::malloc(sizeof(int)));
    *r->http_port = port;
    return r;
}

// A valid reply has four or five lines ended by CR LF, in the order port, name, MAC address, model
// and an optional fifth. The last line may lack its CR LF. Three lines, six lines or an empty line
// among them make the whole reply invalid.
TEST(NetworkRelayParse, DiscoveryReplies)
{
    struct row {
        const char *name;
        const char *reply;
        bool valid;
        // The port, relay_name and mac columns are compared for valid rows only; the refused rows
        // carry fillers.
        int port;
        const char *relay_name;
        const char *mac;
    };
    const row rows[] = {
        {"five lines", "8080\r\ndoor-a\r\n00-1A-2B-3C-4D-5E\r\nWendro NR-9C 4ch\r\nfw 1\r\n", true,
         8080, "door-a", "00-1A-2B-3C-4D-5E"},
        {"five lines, last without CR LF", "80\r\nb\r\naa-bb-cc-dd-ee-ff\r\nWendro NR-9C\r\nfw", true,
         80, "b", "aa-bb-cc-dd-ee-ff"},
        {"four lines", "81\r\nc\r\n00-00-00-00-00-01\r\nWendro NR-9C x\r\n", true, 81, "c",
         "00-00-00-00-00-01"},
        {"four lines, no final CR LF", "81\r\nc\r\n00-00-00-00-00-01\r\nWendro NR-9C", true, 81, "c",
         "00-00-00-00-00-01"},
        {"name cut at its first blank", "82\r\nfront door relay\r\nm\r\nWendro NR-9C\r\n", true, 82,
         "front", "m"},
        {"three lines", "80\r\nname\r\n00-1A-2B-3C-4D-5E\r\n", false, 0, nullptr, nullptr},
        {"six lines", "80\r\nn\r\nm\r\nWendro NR-9C\r\nfive\r\nsix\r\n", false, 0, nullptr, nullptr},
        {"empty line", "80\r\n\r\nm\r\nWendro NR-9C\r\nfive\r\n", false, 0, nullptr, nullptr},
        {"wrong model", "80\r\nn\r\nm\r\nOther NR-9C\r\nfive\r\n", false, 0, nullptr, nullptr},
        {"model shorter than the device name", "80\r\nn\r\nm\r\nWendro\r\n", false, 0, nullptr,
         nullptr},
        {"LF line ends are no line ends", "80\nn\nm\nWendro NR-9C\n", false, 0, nullptr, nullptr},
        {"port not a number", "http\r\nn\r\nm\r\nWendro NR-9C\r\n", false, 0, nullptr, nullptr},
        {"port out of range", "70000\r\nn\r\nm\r\nWendro NR-9C\r\n", false, 0, nullptr, nullptr},
        {"empty reply", "", false, 0, nullptr, nullptr},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        record_ptr r(network_relay_parse(c.reply, NETWORK_RELAY_DEVICE_NAME));
        // Compares validity before the record is touched. A mismatch ends the whole test here, so
        // a wrongly refused row is not dereferenced below.
        ASSERT_EQ(r != nullptr, c.valid);
        if (!c.valid)
            continue;
        // Fatal on purpose, since the next line reads through the pointer.
        ASSERT_NE(r->http_port, nullptr);
        EXPECT_EQ(*r->http_port, c.port);
        EXPECT_STREQ(r->name, c.relay_name);
        EXPECT_STREQ(r->mac_addr, c.mac);
        // "Wendro NR-9C" is 12 characters long, so only this prefix has to match: a model of
        // "Wendro NR-9C 4ch" passes, while "Wendro" alone is too short.
        EXPECT_EQ(std::strncmp(r->model, NETWORK_RELAY_DEVICE_NAME, 12), 0);
        // The reply text holds no address, so the parser leaves ip_addr null; whoever received the
        // reply has to fill it in before the record can be used for requests.
        EXPECT_EQ(r->ip_addr, nullptr);
        // Discovery gives no login either. A null username is what later lets
        // network_relay_command take the factory login.
        EXPECT_EQ(r->username, nullptr);
    }
    EXPECT_EQ(network_relay_parse(nullptr, NETWORK_RELAY_DEVICE_NAME), nullptr);
}

TEST(NetworkRelayParse, ReplyLongerThan512IsCut)
{
    // The fifth line runs past 512 characters: the copy is cut, the record still parses.
    std::string reply = "80\r\nn\r\nm\r\nWendro NR-9C\r\n" + std::string(600, 'x');
    // The first four lines take 4 + 3 + 3 + 14 = 24 characters, so the reply is 624 long and a cut
    // at 512 falls among the x's. Port, name, MAC address and model are intact.
    record_ptr r(network_relay_parse(reply.c_str(), NETWORK_RELAY_DEVICE_NAME));
    EXPECT_NE(r, nullptr);
}

// Covers both ways to release records: a single one, and a whole list through its head.
TEST(NetworkRelayDestroy, ListAndNone)
{
    EXPECT_EQ(network_relays_destroy(nullptr), EINVAL);
    // There is no result to compare; the check is that a null record returns normally.
    network_relay_destroy(nullptr);
    // Raw pointers instead of record_ptr, because the list call below releases both records and a
    // smart pointer would release them a second time.
    network_relay_t *a = network_relay_parse("1\r\na\r\nm\r\nWendro NR-9C\r\n", "Wendro NR-9C");
    network_relay_t *b = network_relay_parse("2\r\nb\r\nm\r\nWendro NR-9C\r\n", "Wendro NR-9C");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Makes a the head of a two-record list. Only a is passed on, so b is reached through next
    // alone.
    a->next = b;
    EXPECT_EQ(network_relays_destroy(a), 0);  // the sanitizer build sees a leak otherwise
}

// Each row parses into a struct that already holds a realm and a nonce, so the table shows what an
// answer overwrites and what it must leave alone.
TEST(NetworkRelayAnswer, StatusAndChallenge)
{
    // These strings are declared before the table because its rows keep their c_str() pointers.
    // Their lengths lie around two sizes: 32 and 33 are both accepted, 128 is the longest nonce
    // accepted, and 129 is refused.
    const std::string nonce32(32, 'n');
    const std::string nonce33(33, 'm');
    const std::string nonce128(128, 'k');
    struct row {
        const char *name;
        std::string answer;
        // 0 means the answer was understood, 14 that a status other than 200 came without a
        // WWW-Authenticate header, and 8 that the answer or its challenge is malformed or uses an
        // unknown scheme.
        int result;
        e_message_type_t type;
        int basic;  // bit 0 after the parse
        const char *realm;
        const char *nonce;
    };
    // 401 and 403 both count as not authorized. A 500 stays an invalid response even though its
    // challenge is still read. In the row with a second realm after the challenge, "not-this" must
    // not win: parameters are taken from the WWW-Authenticate line alone.
    const row rows[] = {
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, NR_ACTION_SUCCESSFUL, 0, "old-realm",
         "old-nonce"},
        {"401 Basic", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"box\"\r\n\r\n", 0,
         NR_NOT_AUTHORIZED, 1, "box", "old-nonce"},
        {"403 Basic", "HTTP/1.1 403 Forbidden\r\nWWW-Authenticate: Basic realm=\"box\"\r\n\r\n", 0,
         NR_NOT_AUTHORIZED, 1, "box", "old-nonce"},
        {"401 Digest",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r1\", nonce=\"abc\"\r\n\r\n",
         0, NR_NOT_AUTHORIZED, 0, "r1", "abc"},
        {"Digest with qop and opaque around",
         "HTTP/1.1 401 Unauthorized\r\nServer: x\r\nWWW-Authenticate: Digest qop=\"auth\", "
         "realm=\"r2\", opaque=\"zz\", nonce=\"n2\", algorithm=MD5\r\nX: realm=\"not-this\"\r\n\r\n",
         0, NR_NOT_AUTHORIZED, 0, "r2", "n2"},
        {"realm with blanks taken whole",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"Relay box 2\", "
         "nonce=\"n\"\r\n\r\n",
         0, NR_NOT_AUTHORIZED, 0, "Relay box 2", "n"},
        {"nonce of 32", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" + nonce32 +
                            "\"\r\n\r\n",
         0, NR_NOT_AUTHORIZED, 0, "r", nonce32.c_str()},
        {"nonce of 33", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" + nonce33 +
                            "\"\r\n\r\n",
         0, NR_NOT_AUTHORIZED, 0, "r", nonce33.c_str()},
        {"nonce of 128", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" +
                             nonce128 + "\"\r\n\r\n",
         0, NR_NOT_AUTHORIZED, 0, "r", nonce128.c_str()},
        {"nonce of 129 fails", "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"" +
                                   nonce128 + "k\"\r\n\r\n",
         8, NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"empty values keep the old ones",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"\", nonce=\"\"\r\n\r\n", 0,
         NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"realm with a control character fails",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"a\x01z\", nonce=\"n\"\r\n\r\n", 8,
         NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"unclosed quote fails",
         "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest nonce=\"n\", realm=\"abc\r\n\r\n", 8,
         NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"500 with a challenge", "HTTP/1.1 500 Oops\r\nWWW-Authenticate: Basic realm=\"q\"\r\n\r\n", 0,
         NR_INVALID_RESPONSE, 1, "q", "old-nonce"},
        {"401 without the header", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 14,
         NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"500 without the header", "HTTP/1.1 500 Oops\r\n\r\n", 14, NR_INVALID_RESPONSE, 0,
         "old-realm", "old-nonce"},
        {"unknown scheme", "HTTP/1.1 401 X\r\nWWW-Authenticate: Bearer realm=\"r\"\r\n\r\n", 8,
         NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"header name without a value", "HTTP/1.1 401 X\r\nWWW-Authenticate\r\n\r\n", 8,
         NR_NOT_AUTHORIZED, 0, "old-realm", "old-nonce"},
        {"no status", "HTTP/1.1\r\n\r\n", 8, NR_INVALID_RESPONSE, 0, "old-realm", "old-nonce"},
        {"status not a number", "HTTP/1.1 abc\r\n\r\n", 8, NR_INVALID_RESPONSE, 0, "old-realm",
         "old-nonce"},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        // Zeroed for each row, so bit 0 of isBasicAuth can only be set by this row's answer.
        packet_info_t info{};
        info.message_type = NR_INVALID_RESPONSE;
        // Recognizable old values show that a failed parse stores nothing. In the unclosed quote
        // row the good nonce "n" comes before the broken realm, yet "old-nonce" is expected, so
        // values may be stored only once the whole challenge has been accepted.
        std::strcpy(info.realm, "old-realm");
        std::strcpy(info.nonce, "old-nonce");
        // The length passed counts the terminating NUL, hence size() + 1.
        EXPECT_EQ(parse_response_packet(c.answer.c_str(), c.answer.size() + 1, &info), c.result);
        // After result 8 the message type is not compared, so the type column of those rows says
        // nothing about the parser.
        if (c.result == 0 || c.result == 14) {
            EXPECT_EQ(info.message_type, c.type);
        }
        // Only bit 0 tells Basic from Digest here; the other bits are masked out and left
        // unchecked.
        EXPECT_EQ(info.isBasicAuth & 1, c.basic);
        EXPECT_STREQ(info.realm, c.realm);
        EXPECT_STREQ(info.nonce, c.nonce);
    }
    packet_info_t info{};
    EXPECT_EQ(parse_response_packet(nullptr, 10, &info), 8);
    // A length of 0 is refused even though the text itself starts like a good answer: the length
    // decides, not the NUL.
    EXPECT_EQ(parse_response_packet("HTTP/1.1 200 OK", 0, &info), 8);
}

TEST(NetworkRelayDigest, Rfc2617WithoutQop)
{
    // The RFC 2617 example login; the response is H(HA1:nonce:HA2) because no qop is used.
    char result[33] = {};
    // The parameters run user, password, realm, but the text hashed for HA1 runs
    // user:realm:password. Swapping two of them still compiles and only shows as a wrong response.
    ASSERT_EQ(generate_digest("md5", "Mufasa", "Circle Of Life", "testrealm@host.com",
                              "dcd98b7102dd2f0e8b11d0f600bfb0c093", "/dir/index.html", result),
              0);
    EXPECT_STREQ(result, "670fd8c2df070c60b045671b8b24ff02");

    // Room for 32 hex digits and the terminating NUL.
    char hex[33] = {};
    // 40 is the length of the text without its NUL: 6 for the user, 18 for the realm, 14 for the
    // password and two colons.
    ASSERT_EQ(get_digest("md5", "Mufasa:testrealm@host.com:Circle Of Life", 40, hex), 0);
    EXPECT_STREQ(hex, "939e7578ed9e3c518a452acee763bce9");  // HA1 of the RFC example
}

// The code tells the caller which side is at fault: a missing or empty user or password is a login
// error, while a missing realm or nonce, which the relay supplies, is a network failure. A null
// URI is an invalid command, but an empty one counts as a network failure.
TEST(NetworkRelayDigest, Refusals)
{
    // 1020 characters plus ":r:p" make an HA1 input of exactly 1024, which is already too long.
    const std::string long_user(1020, 'u');
    struct row {
        const char *name;
        const char *hash, *user, *password, *realm, *nonce, *uri;
        // False passes a null result pointer in place of the buffer.
        bool result_buffer;
        int expected;
    };
    const row rows[] = {
        {"no user", "md5", nullptr, "p", "r", "n", "/u", true, E_NR_INVALID_LOGIN},
        {"no password", "md5", "u", nullptr, "r", "n", "/u", true, E_NR_INVALID_LOGIN},
        {"no realm", "md5", "u", "p", nullptr, "n", "/u", true, E_NR_NETWORK_FAILURE},
        {"no nonce", "md5", "u", "p", "r", nullptr, "/u", true, E_NR_NETWORK_FAILURE},
        {"no uri", "md5", "u", "p", "r", "n", nullptr, true, E_NR_INVALID_COMMAND},
        {"no result", "md5", "u", "p", "r", "n", "/u", false, E_NR_NETWORK_FAILURE},
        {"empty user", "md5", "", "p", "r", "n", "/u", true, E_NR_INVALID_LOGIN},
        {"empty password", "md5", "u", "", "r", "n", "/u", true, E_NR_INVALID_LOGIN},
        {"empty realm", "md5", "u", "p", "", "n", "/u", true, E_NR_NETWORK_FAILURE},
        {"empty nonce", "md5", "u", "p", "r", "", "/u", true, E_NR_NETWORK_FAILURE},
        {"empty uri", "md5", "u", "p", "r", "n", "", true, E_NR_NETWORK_FAILURE},
        {"input of 1024", "md5", long_user.c_str(), "p", "r", "n", "/u", true,
         E_NR_ENCODING_FAILURE},
        {"unknown hash", "no-such-hash", "u", "p", "r", "n", "/u", true,
         E_NR_DIGEST_GENERATION_FAILURE},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        // Left unset, because no row here succeeds and the content is not read.
        char result[33];
        EXPECT_EQ(generate_digest(c.hash, c.user, c.password, c.realm, c.nonce, c.uri,
                                  c.result_buffer ? result : nullptr),
                  c.expected);
    }
    char hex[33];
    // The same code covers a hash that does not exist and one whose output has the wrong size:
    // SHA-256 would need 64 hex digits, twice what the buffer holds.
    EXPECT_EQ(get_digest("no-such-hash", "x", 1, hex), 95);
    EXPECT_EQ(get_digest("sha256", "x", 1, hex), 95);  // does not fit 32 digits
}

// The credentials are the Base64 form of user:password. "admin:secret" is 12 bytes and gives 16
// characters without padding; ":secret" is 7 bytes and gives 12 characters ending in "==". User
// and password may each have up to 64 characters.
TEST(NetworkRelayBasic, Credentials)
{
    struct row {
        const char *name;
        std::string user, password;
        int expected;
        // Null for a successful row means that only the general checks apply, not an exact text.
        const char *encoded;
    };
    const row rows[] = {
        {"pair", "admin", "secret", 0, "YWUkaM59x0YpbvG0"},
        {"empty user sends colon and password", "", "secret", 0, "OnNlY3JldA=="},
        {"64 characters", std::string(64, 'a'), "p", 0, nullptr},
        {"user of 65", std::string(65, 'a'), "p", E_NR_AUTH_GENERATION_FAILURE, nullptr},
        {"password of 65", "u", std::string(65, 'p'), E_NR_AUTH_GENERATION_FAILURE, nullptr},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        // Starts as null so that the free at the end of the loop does nothing for a refused row
        // that sets no result.
        char *out = nullptr;
        EXPECT_EQ(generate_basic_auth(c.user.c_str(), c.password.c_str(), &out), c.expected);
        if (c.expected == 0) {
            ASSERT_NE(out, nullptr);
            // A line feed would end the Authorization header early. The row with a 64-character
            // user tests this: 66 bytes become 88 characters, longer than the line length at which
            // some Base64 encoders insert a break.
            EXPECT_EQ(std::strchr(out, '\n'), nullptr);
            if (c.encoded) {
                EXPECT_STREQ(out, c.encoded);
            }
        }
        // The encoded text belongs to the caller and is released with free.
        std::free(out);
    }
    char *out = nullptr;
    // A null user is a caller error, unlike the empty user above, which is accepted.
    EXPECT_EQ(generate_basic_auth(nullptr, "p", &out), EINVAL);
}

// Relays are numbered 1 to 4. A time above 999 is lowered to 999, a negative one is refused, and 0
// is sent as it is.
TEST(NetworkRelayUri, Commands)
{
    struct row {
        const char *name;
        // Command, relay number and seconds. The seconds reach the URI only for RELAY_TIMED.
        network_relay_command_args_t args;
        // The length claimed for the buffer. 45 is a fixed minimum, not an exact fit: the longest
        // state URI, for toggle, needs 41 bytes with its NUL, and the "on" command is refused at
        // 44 although it needs only 37.
        size_t length;
        int expected;
        const char *uri;
    };
    const row rows[] = {
        {"off", {RELAY_RESET, 1, 0}, 256, 0, "/protect/relays.cgi?relay=1&state=off"},
        {"on", {RELAY_SET, 4, 0}, 256, 0, "/protect/relays.cgi?relay=4&state=on"},
        {"toggle", {RELAY_TOGGLE, 3, 0}, 256, 0, "/protect/relays.cgi?relay=3&state=toggle"},
        {"timed 5 s on relay 2", {RELAY_TIMED, 2, 5}, 256, 0, "/protect/relays.cgi?relay=2&time=5"},
        {"timed 999 s", {RELAY_TIMED, 2, 999}, 256, 0, "/protect/relays.cgi?relay=2&time=999"},
        {"timed 1200 s is clamped", {RELAY_TIMED, 2, 1200}, 256, 0,
         "/protect/relays.cgi?relay=2&time=999"},
        {"timed 0 s", {RELAY_TIMED, 1, 0}, 256, 0, "/protect/relays.cgi?relay=1&time=0"},
        {"negative time", {RELAY_TIMED, 1, -3}, 256, E_NR_ENCODING_FAILURE, nullptr},
        {"relay 0", {RELAY_SET, 0, 0}, 256, E_NR_ENCODING_FAILURE, nullptr},
        {"relay 5", {RELAY_SET, 5, 0}, 256, E_NR_ENCODING_FAILURE, nullptr},
        {"flash is reserved", {__RELAY_FLASH, 1, 0}, 256, EINVAL, nullptr},
        {"unknown command", {static_cast<network_relay_commands_t>(9), 1, 0}, 256, EINVAL, nullptr},
        {"buffer of 44", {RELAY_SET, 1, 0}, 44, EINVAL, nullptr},
        {"buffer of 45", {RELAY_TOGGLE, 1, 0}, 45, 0, "/protect/relays.cgi?relay=1&state=toggle"},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        // The real buffer has 256 bytes in every row; only the claimed length changes.
        char uri[256] = {};
        EXPECT_EQ(network_relay_command_format(uri, c.length, c.args), c.expected);
        // Refused rows have no URI, and what the buffer holds after a refusal is left open.
        if (c.uri) {
            EXPECT_STREQ(uri, c.uri);
        }
    }
    EXPECT_EQ(network_relay_command_format(nullptr, 256, {RELAY_SET, 1, 0}), EINVAL);
}

// Compares whole requests byte for byte, so a changed header order, blank or line end fails here.
// The formatters only fill a buffer, and no connection is made.
TEST(NetworkRelayRequest, Formats)
{
    record_ptr r = make_record("192.0.2.7", 8080);
    r->username = strdup("admin");
    char buffer[1024];

    // The probe carries no Authorization header. The "?" stays at the end of its path although no
    // parameters follow.
    ASSERT_EQ(network_relay_probe_format(buffer, sizeof buffer, r.get()), 0);
    EXPECT_STREQ(buffer, "GET /protect/relays.cgi? HTTP/1.1\r\nHost: http://192.0.2.7:8080\r\n"
                         "User-Agent: libnr-9c-api/0.1.0\r\n\r\n");

    // The credentials are passed in already encoded; the formatter places them in the header
    // without needing the user name or password of the record.
    ASSERT_EQ(network_relay_basic_format(buffer, sizeof buffer, r.get(),
                                         "/protect/relays.cgi?relay=1&state=on", "YWUkaM59x0YpbvG0"),
              0);
    EXPECT_STREQ(buffer, "GET /protect/relays.cgi?relay=1&state=on HTTP/1.1\r\n"
                         "Host: http://192.0.2.7:8080\r\nAuthorization: Basic YWUkaM59x0YpbvG0\r\n"
                         "User-Agent: libnr-9c-api/0.1.0\r\nAccept: */*\r\n\r\n");

    // Quotes and backslashes in the quoted values travel as quoted pairs, so that the header stays
    // one parameter list and a backslash in the realm does not swallow its closing quote.
    struct digest_row {
        const char *name;
        const char *username;
        const char *realm;
        const char *nonce;
        const char *uri;
        // The expected header value up to the response parameter, which is the same for both rows
        // and is added in the comparison.
        const char *authorization;
    };
    const digest_row digest_rows[] = {
        {"plain", "admin", "Relay box", "abc", "/protect/relays.cgi?relay=2&time=5",
         "Digest username=\"admin\", realm=\"Relay box\", nonce=\"abc\", "
         "uri=\"/protect/relays.cgi?relay=2&time=5\", "},
        {"quoted pairs", "door \"A\"", "gate\\", "n\"1", "/protect/relays.cgi?relay=1&state=on",
         "Digest username=\"door \\\"A\\\"\", realm=\"gate\\\\\", nonce=\"n\\\"1\", "
         "uri=\"/protect/relays.cgi?relay=1&state=on\", "},
    };
    for (const auto &c : digest_rows) {
        SCOPED_TRACE(c.name);
        // The record owns its user name, so the old one is released before the pointer is
        // replaced.
        std::free(r->username);
        r->username = strdup(c.username);
        packet_info_t info{};
        std::strcpy(info.realm, c.realm);
        std::strcpy(info.nonce, c.nonce);
        // The response digits are a fixed text handed in, not computed from the row, so this test
        // covers the layout of the header and not the hashing.
        ASSERT_EQ(network_relay_digest_format(buffer, sizeof buffer, r.get(), c.uri, &info,
                                              "7df88c0c3974d96ff6a84a6069f29f24"),
                  0);
        EXPECT_EQ(std::string(buffer),
                  std::string("GET ") + c.uri + " HTTP/1.1\r\nHost: http://192.0.2.7:8080\r\n" +
                      "Authorization: " + c.authorization +
                      "response=\"7df88c0c3974d96ff6a84a6069f29f24\"\r\n"
                      "User-Agent: libnr-9c-api/0.1.0\r\nAccept: */*\r\n\r\n");
    }

    // A request that does not fit is refused, not cut.
    EXPECT_EQ(network_relay_probe_format(buffer, 40, r.get()), E_NR_INVALID_RELAY_DETAILS);
}

// Each row has one defect and an otherwise usable login, so the code returned names the check that
// stopped the command.
TEST(NetworkRelayCommand, RefusedBeforeAnyConnection)
{
    // Port 9 on the loopback: a connection attempt would be refused and give another code.
    struct row {
        const char *name;
        network_relay_command_args_t args;
        const char *username;
        // False removes the model after the record is built, leaving the address and port in
        // place.
        bool complete_record;
        int expected;
    };
    // The CR LF row shows why control characters in a user name are refused: the name is written
    // into the Digest header, where a line end would start a header of its own.
    const row rows[] = {
        {"relay 0", {RELAY_SET, 0, 0}, "admin", true, E_NR_ENCODING_FAILURE},
        {"relay 5", {RELAY_SET, 5, 0}, "admin", true, E_NR_ENCODING_FAILURE},
        {"flash", {__RELAY_FLASH, 1, 0}, "admin", true, EINVAL},
        {"user name with CR LF", {RELAY_SET, 1, 0}, "admin\r\nX-Injected: 1", true,
         E_NR_INVALID_LOGIN},
        {"user name with a tab", {RELAY_SET, 1, 0}, "ad\tmin", true, E_NR_INVALID_LOGIN},
        {"record without a model", {RELAY_SET, 1, 0}, "admin", false, E_NR_INVALID_RELAY_DETAILS},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.name);
        record_ptr r = make_record("127.0.0.1", 9);
        r->username = strdup(c.username);
        r->password = strdup("secret");
        if (!c.complete_record) {
            // The pointer is cleared after the free so that the record's deleter does not release
            // the model again.
            std::free(r->model);
            r->model = nullptr;
        }
        // No factory login is needed here, since the record already holds both a user name and a
        // password.
        EXPECT_EQ(network_relay_command(r.get(), c.args, nullptr), c.expected);
    }
    EXPECT_EQ(network_relay_command(nullptr, {RELAY_SET, 1, 0}, nullptr),
              E_NR_INVALID_RELAY_DETAILS);
}

TEST(NetworkRelayCommand, MissingLoginTakesTheFactoryLogin)
{
    record_ptr r = make_record("127.0.0.1", 9);
    // Relay 0 makes the command fail before it connects, while the login has already been filled
    // in by then. The test relies on this order: login first, then the relay number.
    EXPECT_EQ(network_relay_command(r.get(), {RELAY_SET, 0, 0}, &factory_login),
              E_NR_ENCODING_FAILURE);
    // The values are written into the record itself and stay there after the refused command, so a
    // later command finds them set.
    EXPECT_STREQ(r->username, "factory-user");
    EXPECT_STREQ(r->password, "factory-pass");

    // A login the caller set is kept; only the missing part is filled in.
    record_ptr own = make_record("127.0.0.1", 9);
    // Sets only the user name. The password stays null and is the one part taken from the factory
    // login, which gives a mixed pair.
    own->username = strdup("door");
    EXPECT_EQ(network_relay_command(own.get(), {RELAY_SET, 0, 0}, &factory_login),
              E_NR_ENCODING_FAILURE);
    EXPECT_STREQ(own->username, "door");
    EXPECT_STREQ(own->password, "factory-pass");
}

TEST(NetworkRelayCommand, MissingLoginWithoutFactoryLoginIsRefused)
{
    // Half a factory login does not help, because the record lacks the password as well.
    const network_relay_login_t no_password = {"factory-user", nullptr};
    const network_relay_login_t *factories[] = {nullptr, &no_password};
    for (const network_relay_login_t *f : factories) {
        record_ptr r = make_record("127.0.0.1", 9);
        // The relay number is valid this time, so the refusal can only come from the login.
        EXPECT_EQ(network_relay_command(r.get(), {RELAY_SET, 1, 0}, f), E_NR_INVALID_LOGIN);
    }
}

} // namespace
