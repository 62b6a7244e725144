// Stream parameter records, thermal limits and the two argument lists of the command channel.
#include "stream_params.h"
#include "logging.h"
#include "stream_thermal_throttling.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

// Holds the live settings for RTSP and call video, the audio encoder and the RTSP server, and
// changes them from key=value lists. A parser copies the current records, lets each item edit the
// copies, and stores them only after the last item has passed. A video encoder record is read
// through a getter that first lowers it to the limits of the present thermal level, so reading one
// can change it. The records are plain globals without a lock, which leaves it to the callers to
// keep their calls apart.
#define KAVUND_FILE "src/stream_params"

namespace {

// Values follow the field order of the struct, height before width; the thermal table below has
// width first.
const stream_video_enc_params rtsp_video_encoder_default = {
    STREAM_KIND_H264, STREAM_RTSP_ENC_BIN, 1080, 1920, 30, 2000, 75, {0, 0, 0, 0, 0}, 90, 30};
const stream_video_enc_params call_video_encoder_default = {
    STREAM_KIND_H264, STREAM_CALL_ENC_BIN, 1080, 1920, 30, 2000, 75, {0, 0, 0, 0, 0}, 90, 30};
// Port 7001 is also the fixed port of the udpsrc in the RTSP launch lines. The RTSP list cannot
// change it, as its "port" key sets the server's port.
const stream_video_sink_params rtsp_video_sink_default = {
    STREAM_KIND_H264, STREAM_RTSP_SNK_BIN, "127.0.0.1", 0, 7001, 7000};
const stream_video_sink_params call_video_sink_default = {
    STREAM_KIND_H264, STREAM_CALL_SNK_BIN, "127.0.0.1", 99, 5004, 9009};
const stream_audio_enc_params audio_encoder_default = {STREAM_KIND_G711A, "audio_enc", 0, 0};
const stream_rtsp_server_params rtsp_server_default = {0, 8554, "", ""};

stream_video_enc_params rtsp_video_encoder_params = rtsp_video_encoder_default;
stream_video_enc_params call_video_encoder_params = call_video_encoder_default;
stream_video_sink_params rtsp_video_sink_params = rtsp_video_sink_default;
stream_video_sink_params call_video_sink_params = call_video_sink_default;
stream_audio_enc_params audio_encoder_params = audio_encoder_default;
stream_rtsp_server_params rtsp_server_params = rtsp_server_default;

// Maximum width, height and bitrate by thermal level; level 5 allows nothing (video off).
const stream_throttled_limits thermal_limits[STREAM_THERMAL_LEVEL_MAX + 1] = {
    {1920, 1080, 8000}, {1280, 720, 1500}, {1280, 720, 750},
    {640, 480, 500},    {480, 360, 300},   {0, 0, 0},
};

// Lowers width, height and bitrate one by one and leaves smaller values alone. At level 3 a record
// of 1920x1080 at 2000 kbit/s becomes 640x480 at 500, so the aspect ratio may change.
void apply_thermal_limits(stream_video_enc_params *params)
{
    uint32_t level = stream_thermal_throttling_get_level();
    // Guards the index into the six rows, 0 to 5; beyond them the record keeps its values and the
    // caller goes on.
    if (level > STREAM_THERMAL_LEVEL_MAX) {
        KLOG(LOG_WARNING, 0, "Error getting throttled limits");
        return;
    }
    const stream_throttled_limits &limit = thermal_limits[level];
    if (params->width > limit.width)
        params->width = limit.width;
    if (params->height > limit.height)
        params->height = limit.height;
    if (params->bitrate > limit.bitrate)
        params->bitrate = limit.bitrate;
}

// Limits the stored record itself before copying it out. Once read at level 1, a 1920x1080 record
// still reads 1280x720 when the level is back at 0.
int get_video_enc(stream_video_enc_params *stored, stream_video_enc_params *out)
{
    if (!out)
        return KLOG(LOG_ERR, EINVAL, "Failed to get video parameters, invalid return address");
    // The limited values stay in the stored record until the next list sets new ones.
    apply_thermal_limits(stored);
    *out = *stored;
    return 0;
}

// Stores the record without range checks or thermal limits. The copy takes the pointer bin_name
// and not its text, so the text must outlive the record, as the string literals of the defaults
// do.
int set_video_enc(stream_video_enc_params *stored, const stream_video_enc_params *in)
{
    if (!in)
        return KLOG(LOG_ERR, EINVAL, "Failed to set video parameters, null params");
    *stored = *in;
    return 0;
}

int get_video_sink(const stream_video_sink_params *stored, stream_video_sink_params *out)
{
    if (!out)
        return KLOG(LOG_ERR, EINVAL, "Failed to get video sink parameters, null params");
    *out = *stored;
    return 0;
}

int set_video_sink(stream_video_sink_params *stored, const stream_video_sink_params *in)
{
    if (!in)
        return KLOG(LOG_ERR, EINVAL, "Failed to set video sink parameters, null params");
    *stored = *in;
    return 0;
}

// Leading decimal digits (with an optional sign) as a 32-bit number; overflow saturates; a text
// without digits reads as 0.
int32_t read_number(const char *text)
{
    errno = 0;
    // strtoll itself saturates at the long long range, so the two tests below suffice for a text
    // of any length. "2500k" gives 2500 and "3000000000" gives 2147483647.
    long long value = strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int32_t>(value);
}

// One item of a list: "key=value", leading "=" skipped. 97 when there is no "=" or no value.
int split_item(char *item, char **key, char **value)
{
    // "==width=640" becomes key "width" and value "640". Only the first "=" after the key splits,
    // so "a=b=c" has the value "b=c", while "width=" and "=640" are refused. Key and value point
    // into the item's own text.
    while (*item == '=')
        item++;
    char *equal = strchr(item, '=');
    if (!*item || !equal || !equal[1])
        return EAFNOSUPPORT;
    *equal = '\0';
    *key = item;
    *value = equal + 1;
    return 0;
}

// Calls visit(key, value) for every non-empty item until one fails; returns that code.
template <typename Visit>
int parse_list(char *args, const char *malformed_text, Visit visit)
{
    char *save = nullptr;
    // strtok_r treats a run of commas as one, so "fps=30,,port=8554" gives two items and a text of
    // commas alone gives none and returns 0. Items visited before a failure have already had their
    // effect, so visit has to work on copies.
    for (char *item = strtok_r(args, ",", &save); item; item = strtok_r(nullptr, ",", &save)) {
        char *key = nullptr;
        char *value = nullptr;
        if (split_item(item, &key, &value))
            return KLOG(LOG_ERR, EAFNOSUPPORT, "%s", malformed_text);
        int error = visit(key, value);
        if (error)
            return error;
    }
    return 0;
}

// A width or height the encoders take: even (4:2:0 pictures) and within the camera's picture.
bool picture_size_fits(int32_t number, int32_t camera)
{
    // For a camera width of 1920, 2 and 1920 pass while 0, 641 and 1922 are refused. A text
    // without digits reads as 0 and fails here too.
    return number >= 2 && number <= camera && number % 2 == 0;
}

// Applies one item to the caller's working copies. A repeated key overwrites the earlier value, so
// the last one wins. After an error the copies may be half changed and must be dropped, as
// stream_rtsp_parse_args does.
int rtsp_item(const char *key, const char *value, stream_video_enc_params *enc,
              stream_video_sink_params *sink, stream_audio_enc_params *audio,
              stream_rtsp_server_params *server)
{
    KLOG(LOG_WARNING, -4, "Parsing arg %s => %s", key, value);
    int32_t number = read_number(value);
    if (!strcmp(key, "video_bitrate")) {
        enc->bitrate = number;
    } else if (!strcmp(key, "video_quality")) {
        enc->quality = number;
    } else if (!strcmp(key, "video_encoder")) {
        // "mjpeg" is matched by its first five characters, so a longer name such as "mjpeg_1"
        // selects it too; the other names must match in full.
        uint32_t kind;
        if (!strcmp(value, "h264"))
            kind = STREAM_KIND_H264;
        else if (!strncmp(value, "mjpeg", 5))
            kind = STREAM_KIND_MJPEG;
        else if (!strcmp(value, "h263"))
            kind = STREAM_KIND_H263;
        else if (!strcmp(value, "mpeg4"))
            kind = STREAM_KIND_MPEG4;
        else
            return KLOG(LOG_ERR, EINVAL, "Invalid video encoder parsed from %s", value);
        // Both records hold the kind, so they are written together to stay in step.
        enc->kind = kind;
        sink->kind = kind;
    } else if (!strcmp(key, "width")) {
        if (!picture_size_fits(number, STREAM_CAMERA_WIDTH))
            return KLOG(LOG_ERR, EINVAL, "Invalid rtsp width parsed from %s", value);
        enc->width = number;
    } else if (!strcmp(key, "height")) {
        if (!picture_size_fits(number, STREAM_CAMERA_HEIGHT))
            return KLOG(LOG_ERR, EINVAL, "Invalid rtsp height parsed from %s", value);
        enc->height = number;
    } else if (!strcmp(key, "fps")) {
        if (number <= 0)
            return KLOG(LOG_ERR, EINVAL, "Invalid rtsp fps parsed from %s", value);
        enc->fps = number;
    } else if (!strcmp(key, "port")) {
        // At least three characters (so 80 is refused), and a real TCP port number.
        if (strlen(value) < 3 || number < 1 || number > 65535)
            return KLOG(LOG_ERR, EINVAL, "Invalid rtsp server port %s", value);
        server->port = static_cast<uint32_t>(number);
        KLOG(LOG_WARNING, -4, "RTSP Server set to port %d", number);
    } else if (!strcmp(key, "audio_bitrate")) {
        audio->bitrate = number;
        KLOG(LOG_WARNING, -4, "RTSP server audio bitrate %d", number);
    } else if (!strcmp(key, "audio_samplerate")) {
        audio->sample_rate = number;
        KLOG(LOG_WARNING, -4, "RTSP server audio samplerate %d", number);
    } else if (!strcmp(key, "audio_encoder")) {
        if (!strcmp(value, "g711a"))
            audio->codec = STREAM_KIND_G711A;
        else if (!strcmp(value, "g711u"))
            audio->codec = STREAM_KIND_G711U;
        else if (!strcmp(value, "g722"))
            audio->codec = STREAM_KIND_G722;
        else
            return KLOG(LOG_ERR, EINVAL, "Invalid audio encoder parsed from %s", value);
    } else {
        return KLOG(LOG_ERR, EOPNOTSUPP, "Unknown rtsp argument %s", key);
    }
    return 0;
}

// A row of the numeric call keys. The message must hold exactly one %s, because call_item passes
// it as the log format with the value's text as the only argument.
struct call_number_key {
    const char *key;
    int32_t max;
    const char *message;
};

// Numeric keys of the call list; each value must be above 0 and at most max.
const call_number_key call_number_keys[] = {
    {"port", 65535, "Invalid call destination port parsed from %s"},
    {"bind_port", 65535, "Invalid call bind port parsed from %s"},
    {"fmtp", 127, "Invalid call fmtp parsed from %s"},
    {"bitrate", INT_MAX, "Invalid call bitrate parsed from %s"},
    {"width", STREAM_CAMERA_WIDTH, "Invalid call resolution width parsed from %s"},
    {"height", STREAM_CAMERA_HEIGHT, "Invalid call resolution height parsed from %s"},
    {"fps", INT_MAX, "Invalid call fps parsed from %s"},
};

// Handles "dst" as text first; the other keys must be in call_number_keys, whose row gives the
// range. A new row there also needs its own branch below, since the last else stores whatever is
// left as fps.
int call_item(const char *key, const char *value, stream_video_enc_params *enc,
              stream_video_sink_params *sink)
{
    if (!strcmp(key, "dst")) {
        // A cut address would send the video to another host: refuse what does not fit.
        if (strlen(value) >= sizeof sink->host)
            return KLOG(LOG_ERR, EINVAL, "Invalid call destination parsed from %s", value);
        snprintf(sink->host, sizeof sink->host, "%s", value);
        return 0;
    }
    for (const call_number_key &k : call_number_keys) {
        if (strcmp(key, k.key))
            continue;
        int32_t number = read_number(value);
        // Sizes must also be even: "width=1281" is within 1920 but refused. "fmtp=128" fails on
        // its maximum of 127, the top of the 7-bit RTP payload type.
        bool size = !strcmp(k.key, "width") || !strcmp(k.key, "height");
        if (number <= 0 || number > k.max || (size && !picture_size_fits(number, k.max)))
            return KLOG(LOG_ERR, EINVAL, k.message, value);
        if (!strcmp(k.key, "port"))
            sink->port = static_cast<uint32_t>(number);
        else if (!strcmp(k.key, "bind_port"))
            sink->bind_port = static_cast<uint32_t>(number);
        else if (!strcmp(k.key, "fmtp"))
            sink->payload_type = static_cast<uint32_t>(number);
        else if (!strcmp(k.key, "bitrate"))
            enc->bitrate = number;
        else if (!strcmp(k.key, "width"))
            enc->width = number;
        else if (!strcmp(k.key, "height"))
            enc->height = number;
        else
            enc->fps = number;
        return 0;
    }
    return KLOG(LOG_ERR, EOPNOTSUPP, "Unable to parse call argument => %s", key);
}

}  // namespace

// Reads the table for the level asked, whatever the present one is. Level 5 returns 0 but leaves
// out unwritten, so the caller has to recognise that level itself.
int stream_params_get_throttled_limits(uint32_t level, stream_throttled_limits *out)
{
    if (!out || level > STREAM_THERMAL_LEVEL_MAX)
        return KLOG(LOG_ERR, EINVAL, "Invalid throttled limits request");
    if (level < STREAM_THERMAL_LEVEL_MAX)
        *out = thermal_limits[level];
    return 0;
}

int stream_params_rtsp_get_video_enc(stream_video_enc_params *out)
{
    return get_video_enc(&rtsp_video_encoder_params, out);
}

int stream_params_call_get_video_enc(stream_video_enc_params *out)
{
    return get_video_enc(&call_video_encoder_params, out);
}

int stream_params_rtsp_set_video_enc(const stream_video_enc_params *in)
{
    return set_video_enc(&rtsp_video_encoder_params, in);
}

int stream_params_call_set_video_enc(const stream_video_enc_params *in)
{
    return set_video_enc(&call_video_encoder_params, in);
}

int stream_params_rtsp_get_video_sink(stream_video_sink_params *out)
{
    return get_video_sink(&rtsp_video_sink_params, out);
}

int stream_params_call_get_video_sink(stream_video_sink_params *out)
{
    return get_video_sink(&call_video_sink_params, out);
}

int stream_params_rtsp_set_video_sink(const stream_video_sink_params *in)
{
    return set_video_sink(&rtsp_video_sink_params, in);
}

int stream_params_call_set_video_sink(const stream_video_sink_params *in)
{
    return set_video_sink(&call_video_sink_params, in);
}

int stream_params_rtsp_get_server(stream_rtsp_server_params *out)
{
    if (!out)
        return KLOG(LOG_ERR, EINVAL, "Failed to get rtsp server parameters, invalid return address");
    *out = rtsp_server_params;
    return 0;
}

int stream_params_rtsp_set_server(const stream_rtsp_server_params *in)
{
    if (!in)
        return KLOG(LOG_ERR, EINVAL, "Failed to set rtsp server parameters, null params");
    rtsp_server_params = *in;
    return 0;
}

// Returns the bare code without a log line, unlike the getters above.
int stream_params_get_audio_enc(stream_audio_enc_params *out)
{
    if (!out)
        return EINVAL;
    *out = audio_encoder_params;
    return 0;
}

int stream_params_set_audio_enc(const stream_audio_enc_params *in)
{
    if (!in)
        return EINVAL;
    audio_encoder_params = *in;
    return 0;
}

// In "video_encoder=mjpeg,fps=0" the first item sets the kind in both copies, then fps fails with
// 22, so the new kind does not reach the stored records.
int stream_rtsp_parse_args(char *args)
{
    if (!args)
        return KLOG(LOG_ERR, EINVAL, "Invalid rtsp argument detected");
    // An empty list is valid here and keeps the present settings, while stream_call_parse_args
    // refuses one.
    if (!*args)
        return 0;
    stream_video_enc_params enc;
    stream_video_sink_params sink;
    stream_audio_enc_params audio;
    stream_rtsp_server_params server;
    // Starting from the current records lets a key missing from the list keep its present value.
    int error = stream_params_rtsp_get_video_enc(&enc);
    if (!error)
        error = stream_params_rtsp_get_video_sink(&sink);
    if (!error)
        error = stream_params_get_audio_enc(&audio);
    if (!error)
        error = stream_params_rtsp_get_server(&server);
    if (!error)
        error = parse_list(args, "rtsp argument parsing error occured",
                           [&](const char *key, const char *value) {
                               return rtsp_item(key, value, &enc, &sink, &audio, &server);
                           });
    if (error)
        return error;
    // The setters fail only on a null pointer, and these are addresses of locals, so a list that
    // has passed is stored in full. At level 3 a new width of 1280 is stored as it is, and the
    // next read makes it 640.
    if ((error = stream_params_rtsp_set_video_enc(&enc)))
        return KLOG(LOG_ERR, error, "Failed to set video encoder parameters");
    if ((error = stream_params_rtsp_set_video_sink(&sink)))
        return KLOG(LOG_ERR, error, "Failed to set video sink parameters");
    if ((error = stream_params_rtsp_set_server(&server)))
        return error;
    if ((error = stream_params_set_audio_enc(&audio)))
        return KLOG(LOG_ERR, error, "Failed to set audio encoder parameters");
    return 0;
}

// Same scheme as the RTSP list with two records. Server and audio settings are out of reach:
// "audio_encoder" ends with 95 here.
int stream_call_parse_args(char *args)
{
    if (!args || !*args)
        return KLOG(LOG_ERR, EINVAL, "Invalid call argument detected");
    stream_video_enc_params enc;
    stream_video_sink_params sink;
    int error = stream_params_call_get_video_enc(&enc);
    if (!error)
        error = stream_params_call_get_video_sink(&sink);
    if (!error)
        error = parse_list(args, "Call argument parsing error occured",
                           [&](const char *key, const char *value) {
                               return call_item(key, value, &enc, &sink);
                           });
    if (error)
        return error;
    if ((error = stream_params_call_set_video_enc(&enc)))
        return KLOG(LOG_ERR, error, "Failed to set video encoder parameters");
    if ((error = stream_params_call_set_video_sink(&sink)))
        return KLOG(LOG_ERR, error, "Failed to set video sink parameters");
    return 0;
}

// Also undoes what earlier thermal limiting had lowered; the next read limits the encoder records
// again by the level of that moment.
void stream_params_reset()
{
    rtsp_video_encoder_params = rtsp_video_encoder_default;
    call_video_encoder_params = call_video_encoder_default;
    rtsp_video_sink_params = rtsp_video_sink_default;
    call_video_sink_params = call_video_sink_default;
    audio_encoder_params = audio_encoder_default;
    rtsp_server_params = rtsp_server_default;
}
