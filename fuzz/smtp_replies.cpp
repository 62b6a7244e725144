// SMTP client: the server's reply lines (multi-line replies, EHLO capabilities) through the
// reply-code reader, and AUTH challenges through the base64 decoder.
#include "smtp.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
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
        int code = smtp_parse_cmd_line(line.c_str());
        if (code == 334 && line.size() > 4) {
            std::string decoded;
            smtp_base64_decode(line.c_str() + 4, &decoded);
        }
        smtp_str_has_nonascii_utf8(line.c_str());
        size_t length = 0;
        smtp_strnlen_utf8(line.c_str(), 255, &length);
    }
    return 0;
}
