// smtp_send: sends one mail through wca's SMTP client, for the tests and for a person trying a
// real server. Not installed on the device.
//
//   smtp_send --server HOST --port PORT --from ADDR --to ADDR [options]
//
// The password never goes on the command line (where every user could read it): it is taken
// from the environment, SMTP_PASSWORD in clear or SMTP_PASSWORD_B64 as the settings keep it.
// Prints the step and status on standard output and exits with the status code.
#include "smtp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns command-line options into one mail session: parse_args fills a send_args, and main hands
// its strings to the SMTP client stage by stage. The order is open, auth, addresses, headers,
// attachments, mail, then close, and a stage starts only while the status is still OK. The session
// pointer and the running status link the stages, while a step name records how far the run got
// for the final report.
struct send_args {
    std::string server, port = "587", user, cafile, from, from_name, to, to_name, subject, body;
    // These flags tell an option that was not given from one given as an empty string: main passes
    // a null pointer in the first case and the string itself, even if empty, in the second.
    bool has_cafile = false, has_from_name = false, has_to_name = false;
    uint32_t security = SMTP_SECURITY_STARTTLS;
    uint32_t method = SMTP_AUTH_PLAIN;
    uint32_t flags = 0;
    std::vector<std::string> cc, bcc, headers, attachments;
};

struct name_value {
    const char *name;
    uint32_t value;
};

const name_value g_securities[] = {{"starttls", SMTP_SECURITY_STARTTLS},
                                   {"tls", SMTP_SECURITY_TLS}};
// Two names, "cram-md5" and "hmac-md5", select the same method.
const name_value g_methods[] = {{"cram-md5", SMTP_AUTH_CRAM_MD5},
                                {"hmac-md5", SMTP_AUTH_CRAM_MD5},
                                {"none", SMTP_AUTH_NONE},
                                {"plain", SMTP_AUTH_PLAIN},
                                {"login", SMTP_AUTH_LOGIN}};

void usage()
{
    std::fprintf(stderr,
                 "usage: smtp_send --server HOST [--port PORT] [--security starttls|tls]\n"
                 "         [--auth plain|login|cram-md5|none] [--user NAME] [--cafile FILE]\n"
                 "         --from ADDR [--from-name NAME] --to ADDR [--to-name NAME]\n"
                 "         [--cc ADDR] [--bcc ADDR] [--subject TEXT] [--body TEXT | --body-file FILE]\n"
                 "         [--header 'Key: value'] [--attach NAME=PATH] [--debug]\n"
                 "The password comes from SMTP_PASSWORD (clear) or SMTP_PASSWORD_B64 (Base64).\n");
}

// The array reference lets N be deduced, so tables of different lengths need no count or end
// marker. The match is exact and case-sensitive, and on a miss *value keeps what it held.
template <size_t N>
bool lookup(const name_value (&table)[N], const char *name, uint32_t *value)
{
    for (const name_value &e : table)
        if (std::strcmp(e.name, name) == 0) {
            *value = e.value;
            return true;
        }
    return false;
}

// Appends to *out rather than replacing it, so --body followed by --body-file joins both texts.
// Binary mode keeps the bytes as they are in the file.
bool read_file(const char *path, std::string *out)
{
    FILE *fp = std::fopen(path, "rb");
    if (fp == nullptr)
        return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        out->append(buf, n);
    // fread returns 0 both at end of file and on an error, so ferror tells them apart; it has to
    // be asked before fclose ends the stream.
    bool ok = !std::ferror(fp);
    std::fclose(fp);
    return ok;
}

bool parse_args(int argc, char **argv, send_args *a)
{
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        // Handled ahead of the value check because it is the one option without a value; it can
        // therefore stand last on the line.
        if (opt == "--debug") {
            a->flags |= SMTP_DEBUG;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        // The next argument is taken as the value whatever it looks like, so "--subject --debug"
        // sets the subject to "--debug".
        const char *v = argv[++i];
        if (opt == "--server") a->server = v;
        else if (opt == "--port") a->port = v;
        else if (opt == "--security") { if (!lookup(g_securities, v, &a->security)) return false; }
        else if (opt == "--auth") { if (!lookup(g_methods, v, &a->method)) return false; }
        else if (opt == "--user") a->user = v;
        else if (opt == "--cafile") { a->cafile = v; a->has_cafile = true; }
        else if (opt == "--from") a->from = v;
        else if (opt == "--from-name") { a->from_name = v; a->has_from_name = true; }
        else if (opt == "--to") a->to = v;
        else if (opt == "--to-name") { a->to_name = v; a->has_to_name = true; }
        else if (opt == "--cc") a->cc.push_back(v);
        else if (opt == "--bcc") a->bcc.push_back(v);
        else if (opt == "--subject") a->subject = v;
        else if (opt == "--body") a->body = v;
        else if (opt == "--body-file") { if (!read_file(v, &a->body)) return false; }
        else if (opt == "--header") a->headers.push_back(v);
        else if (opt == "--attach") a->attachments.push_back(v);
        else return false;
    }
    // An empty value counts as missing here. The port is not checked because it starts out as 587.
    return !a->server.empty() && !a->from.empty() && !a->to.empty();
}

}  // namespace

int main(int argc, char **argv)
{
    send_args a;
    if (!parse_args(argc, argv, &a)) {
        usage();
        return 64;
    }
    std::string password_b64;
    // The Base64 variable wins when both are set, even if it is empty, since getenv returns null
    // only for an unset name. With neither set, the password stays an empty string.
    if (const char *b64 = std::getenv("SMTP_PASSWORD_B64")) {
        password_b64 = b64;
    } else if (const char *clear = std::getenv("SMTP_PASSWORD")) {
        smtp_base64_encode(clear, SMTP_TEXT_LEN, &password_b64);
    }

    smtp_session_t *s = nullptr;
    // Moves forward only when a stage begins, so after a failure it still names the stage that
    // failed.
    const char *step = "open";
    uint32_t rc = smtp_open(a.server.c_str(), a.port.c_str(), a.security, a.flags,
                            a.has_cafile ? a.cafile.c_str() : nullptr, &s);
    if (rc != SMTP_STATUS_OK && smtp_open_detail(s)[0] != '\0')
        std::printf("open: %s\n", smtp_open_detail(s));
    if (rc == SMTP_STATUS_OK) {
        step = "auth";
        rc = smtp_auth(s, a.method, a.user.c_str(), password_b64.c_str());
    }
    if (rc == SMTP_STATUS_OK) {
        step = "address";
        smtp_address_add(s, SMTP_ADDRESS_FROM, a.from.c_str(),
                         a.has_from_name ? a.from_name.c_str() : nullptr);
        smtp_address_add(s, SMTP_ADDRESS_TO, a.to.c_str(),
                         a.has_to_name ? a.to_name.c_str() : nullptr);
        for (const std::string &cc : a.cc)
            smtp_address_add(s, SMTP_ADDRESS_CC, cc.c_str(), nullptr);
        for (const std::string &bcc : a.bcc)
            rc = smtp_address_add(s, SMTP_ADDRESS_BCC, bcc.c_str(), nullptr);
        // The stage's verdict is read back from the session once the addresses have been added.
        rc = smtp_status_code_get(s);
    }
    if (rc == SMTP_STATUS_OK) {
        step = "header";
        if (!a.subject.empty())
            smtp_header_add(s, "Subject", a.subject.c_str());
        for (const std::string &h : a.headers) {
            // Splits at the first colon and drops one leading space: "X-Test: a:b" gives key
            // "X-Test" and value "a:b". "X-Test:" passes an empty value, while "X-Test" without a
            // colon passes a null one.
            size_t colon = h.find(':');
            std::string key = h.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : h.substr(colon + 1);
            if (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            smtp_header_add(s, key.c_str(), colon == std::string::npos ? nullptr : value.c_str());
        }
        rc = smtp_status_code_get(s);
    }
    if (rc == SMTP_STATUS_OK) {
        step = "attachment";
        for (const std::string &at : a.attachments) {
            // Splits at the first '=', so "r.txt=/tmp/a=b" gives name "r.txt" and path "/tmp/a=b".
            // Without '=', the whole argument serves as both name and path.
            size_t eq = at.find('=');
            std::string name = at.substr(0, eq);
            std::string path = eq == std::string::npos ? at : at.substr(eq + 1);
            rc = smtp_attachment_add_path(s, name.c_str(), path.c_str());
        }
    }
    if (rc == SMTP_STATUS_OK) {
        step = "mail";
        rc = smtp_mail(s, a.body.c_str());
    }
    uint32_t closed = smtp_close(s);
    // A close failure is reported only if all went well before it; otherwise the earlier status
    // and step are kept.
    if (rc == SMTP_STATUS_OK && closed != SMTP_STATUS_OK) {
        step = "close";
        rc = closed;
    }
    std::printf("%s: status %u: %s\n", step, rc, smtp_status_code_errstr(rc));
    return static_cast<int>(rc);
}
