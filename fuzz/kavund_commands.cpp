// Media engine's command channel: one received message split into reply queue, token and
// argument list, then the registry's dispatch of the token with its arguments.
#include "command_parser.h"
#include "stream_control.h"
#include "fuzz_util.h"

#include <cstring>

namespace {
int fuzz_handler(char *args, char *reply)
{
    // Cuts the argument list at its commas, as the stream handlers do.
    for (char *save = nullptr, *t = strtok_r(args, ",", &save); t; t = strtok_r(nullptr, ",", &save))
        ;
    std::snprintf(reply, COMMAND_REPLY_TEXT, "ok");
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        command_parser_initialize();
        for (const char *word : {"snapshot", "start_rtsp", "stop_rtsp", "start_call", "stop_call",
                                 "rtsp_auth", "update_thermal_level"})
            command_parser_register(word, fuzz_handler);
        return true;
    }();
    (void)ready;
    stream_control_request request;
    if (stream_control_parse_request(reinterpret_cast<const char *>(data), size, &request) !=
        STREAM_CONTROL_OK)
        return 0;
    std::string word = request.token;
    if (!word.empty() && word[0] == '!')
        word.erase(0, 1);
    std::string args = request.args;
    static char reply[COMMAND_REPLY_TEXT];
    command_parser_execute(word.c_str(), args.data(), reply);
    return 0;
}
