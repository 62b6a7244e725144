// SMTP client: what a server answers a mail (multi-line replies, codes, a reply cut short),
// read from a socket by the client's own session while it sends one mail; then each line as
// an AUTH challenge through the reply-code reader and the base64 decoder.
#include "smtp.h"
#include "fuzz_util.h"

#include <sys/socket.h>

namespace {
void fuzz_mail(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    // The server's whole answer is waiting, then the server stops sending.
    for (size_t done = 0; done < size;) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    auto *s = new smtp_session_t;
    s->sock = sv[0];
    s->timeout_sec = 1;
    smtp_address_add(s, SMTP_ADDRESS_FROM, "door@example.org", "Door");
    smtp_address_add(s, SMTP_ADDRESS_TO, "guard@example.org", nullptr);
    smtp_header_add(s, "Subject", "Bell");
    smtp_mail(s, "Someone rang.");
    smtp_close(s);
    close(sv[1]);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    fuzz_mail(data, size);
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = line.c_str();
        if (smtp_parse_cmd_line(line.c_str()) == 334 && line.size() > 4) {
            std::string decoded;
            smtp_base64_decode(line.c_str() + 4, &decoded);
        }
    }
    return 0;
}
