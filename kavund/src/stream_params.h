// Stream parameters: the in-memory records of every element the engine builds, their built-in
// defaults, the thermal limits, and the two argument lists carried by "start_rtsp" and
// "start_call" (comma-separated key=value items). Only the control thread touches them.
#pragma once

#include <cstdint>

enum stream_kind : uint32_t {
    STREAM_KIND_H263 = 1011,
    STREAM_KIND_H264 = 1012,
    STREAM_KIND_MJPEG = 1013,
    STREAM_KIND_MPEG4 = 1014,
    STREAM_KIND_G711A = 2001,
    STREAM_KIND_G711U = 2002,
    STREAM_KIND_G722 = 2003,
};

struct stream_video_enc_params {
    uint32_t kind;
    const char *bin_name;
    int32_t height;
    int32_t width;
    int32_t fps;
    int32_t bitrate;        // kbit/s
    int32_t quality;        // 1..100 for the JPEG encoder
    int32_t unused[5];
    int32_t closed_gop_interval;
    int32_t unused_last;
};

struct stream_video_sink_params {
    uint32_t kind;
    char name[32];
    char host[64];
    uint32_t payload_type;
    uint32_t port;
    uint32_t bind_port;
};

struct stream_audio_enc_params {
    uint32_t codec;
    const char *bin_name;
    int32_t bitrate;
    int32_t sample_rate;
};

// The user name and password are kept for the record's layout; no credential is built in and
// nothing reads them.
struct stream_rtsp_server_params {
    uint32_t reserved;
    uint32_t port;
    char user_name[64];
    char password[64];
};

struct stream_throttled_limits {
    int32_t width;
    int32_t height;
    int32_t bitrate;
};

#define STREAM_THERMAL_LEVEL_MAX 5

// Names of the flows' bins.
#define STREAM_RTSP_ENC_BIN "video_enc_1"
#define STREAM_RTSP_SNK_BIN "video_snk_1"
#define STREAM_CALL_ENC_BIN "video_enc_2"
#define STREAM_CALL_SNK_BIN "video_snk_2"

// The camera's picture; every encoded size fits in it and is even in both directions.
#define STREAM_CAMERA_WIDTH 1920
#define STREAM_CAMERA_HEIGHT 1080

int stream_params_get_throttled_limits(uint32_t level, stream_throttled_limits *out);

int stream_params_rtsp_get_video_enc(stream_video_enc_params *out);
int stream_params_call_get_video_enc(stream_video_enc_params *out);
int stream_params_rtsp_set_video_enc(const stream_video_enc_params *in);
int stream_params_call_set_video_enc(const stream_video_enc_params *in);
int stream_params_rtsp_get_video_sink(stream_video_sink_params *out);
int stream_params_call_get_video_sink(stream_video_sink_params *out);
int stream_params_rtsp_set_video_sink(const stream_video_sink_params *in);
int stream_params_call_set_video_sink(const stream_video_sink_params *in);
int stream_params_rtsp_get_server(stream_rtsp_server_params *out);
int stream_params_rtsp_set_server(const stream_rtsp_server_params *in);
int stream_params_get_audio_enc(stream_audio_enc_params *out);
int stream_params_set_audio_enc(const stream_audio_enc_params *in);

// Both cut the text in place. 0, or 22 (bad value), 95 (unknown key), 97 (malformed item);
// a refused list changes no record.
int stream_rtsp_parse_args(char *args);
int stream_call_parse_args(char *args);

// Puts every record back to its built-in default (the state at engine start).
void stream_params_reset();
