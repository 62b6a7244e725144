// Client side of the media engine's command channel: one command per exchange on the POSIX
// queue /kavund-server, answered on a private reply queue "/wca-stream-client-<pid>" that lives
// only for that exchange. A request is "<reply queue>,!<word>[,<arguments>]" without its NUL;
// the reply is "!<word>=<result>". Also the two argument lists the engine takes, "name=value"
// pairs joined by commas.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of one message on both queues, and of every argument-list buffer.
constexpr size_t STREAM_SERVER_MSG_SIZE = 266;
constexpr long STREAM_SERVER_MAXMSG = 10;
constexpr int STREAM_SERVER_REPLY_WAIT_MS = 2000;

enum : int {
    STREAM_CMD_SHUTDOWN = 0,
    STREAM_CMD_SNAPSHOT = 1,
    STREAM_CMD_START_RTSP = 2,
    STREAM_CMD_STOP_RTSP = 3,
    STREAM_CMD_START_CALL = 4,
    STREAM_CMD_STOP_CALL = 5,
    STREAM_CMD_UPDATE_THERMAL_LEVEL = 6,
    STREAM_CMD_RTSP_AUTH = 7,
};

// Far-end call video parameters (96 bytes).
struct call_stream_params_t {
    uint8_t valid;    // 1 when the block holds a complete set
    uint8_t running;  // 1 while this block's call video runs
    int32_t bitrate;  // kbit/s
    int32_t fps;
    int32_t fmtp;
    int32_t width;
    int32_t height;
    char host[64];
    int32_t port;
    int32_t bind_port;
};
static_assert(sizeof(call_stream_params_t) == 96, "call_stream_params_t layout");

// The stream thread's state; cleared at start and by a restart request.
struct rtsp_stream_params_t {
    uint8_t hold;
    call_stream_params_t call;       // current call parameters
    call_stream_params_t last_call;  // last complete set
    int32_t call_max_bitrate;        // key 100
    int32_t call_max_fps;            // key 101
    int32_t call_max_width;          // key 102
    int32_t call_max_height;         // key 103
    int32_t port;                    // key 83
    uint8_t enabled;                 // key 84
    uint8_t auth_enabled;            // key 85
    char video_encoder[16];          // key 86
    int32_t width;                   // key 87
    int32_t height;                  // key 88
    int32_t fps;                     // key 89
    int32_t bitrate;                 // key 90
    int32_t quality;                 // key 91
    char audio_encoder[16];          // key 104
    int32_t audio_bitrate;           // key 105
    int32_t audio_samplerate;        // key 106
    int32_t multicast_port;          // key 93, stored only
    char multicast_address[64];      // key 94, stored only
    int32_t multicast_ttl;           // key 95, stored only
    uint8_t multicast_autostart;     // key 96, stored only
    int32_t multicast_audio_port;    // key 107, stored only
    uint8_t night_mode;              // key 108
};

// How one command reaches the engine: the real queue exchange (stream_server_cmd) or a test's
// own. reply (STREAM_SERVER_MSG_SIZE + 1 bytes, or null) gets the reply text, "" when none
// came; *sent (or null) tells whether the request went out.
typedef int (*stream_engine_cmd_fn)(void *ctx, int command, const char *args, char *reply,
                                    bool *sent);
struct stream_engine_t {
    stream_engine_cmd_fn cmd;
    void *ctx;
};

// The command word of a number, "unknown" for any other.
const char *stream_server_command_word(int command);

// One command to the engine over the queues. 0, or the errno of opening the queues; a failed
// send and a missing reply are logged and still give 0.
int stream_server_cmd(int command, const char *args, char *reply, bool *sent = nullptr);

// stream_server_cmd as a stream_engine_cmd_fn (ctx unused).
int stream_server_queue_cmd(void *ctx, int command, const char *args, char *reply, bool *sent);

// Argument lists into buf (size bytes): 0; 27 when the text does not fit; 22 without buf or
// parameters.
int stream_server_format_rtsp_args(const rtsp_stream_params_t *params, char *buf, size_t size);
int stream_server_format_call_args(const call_stream_params_t *params, char *buf, size_t size);

// "start_rtsp" with the RTSP list: 22 when the list cannot be made, 61 when the command fails.
int stream_server_start_rtsp(const stream_engine_t *engine, const rtsp_stream_params_t *params);
// "stop_rtsp": 22 when the command fails.
int stream_server_stop_rtsp(const stream_engine_t *engine);
// "start_call" with the call list; needs params->valid. On success the block is cleared and
// marked running.
int stream_server_start_call(const stream_engine_t *engine, call_stream_params_t *params);
// Clears the block, then "stop_call": 22 when the command fails.
int stream_server_stop_call(const stream_engine_t *engine, call_stream_params_t *params);
