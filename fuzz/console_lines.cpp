// Console front end: the typed lines ("&" records, "#" commands, "!" modes), one per line of
// the input, each cut to the longest line the front end reads.
#include "console.h"
#include "fuzz_util.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    console_frontend_t fe;
    console_frontend_init(&fe);
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, std::min(end - pos, CONSOLE_LINE_MAX));
        pos = end;
        line = line.c_str();  // the front end reads C strings
        static console_action_t action;
        std::memset(&action, 0, sizeof action);
        console_line_handle(&fe, line.c_str(), &action);
    }
    return 0;
}
