// Media engine's command channel: one received message split into reply queue, token and
// argument list, then the registry's dispatch of the token with its arguments; the stream
// commands' argument lists go through the engine's own parameter parsers (the pipelines they
// would then start are left out).
#include "command_parser.h"
#include "stream_control.h"
#include "stream_params.h"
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
int fuzz_rtsp(char *args, char *) { return stream_rtsp_parse_args(args); }
int fuzz_call(char *args, char *) { return stream_call_parse_args(args); }
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        command_parser_initialize();
        for (const char *word : {"snapshot", "stop_rtsp", "stop_call", "rtsp_auth",
                                 "update_thermal_level"})
            command_parser_register(word, fuzz_handler);
        command_parser_register("start_rtsp", fuzz_rtsp);
        command_parser_register("start_call", fuzz_call);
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
    stream_params_reset();
    command_parser_execute(word.c_str(), args.data(), reply);
    return 0;
}
