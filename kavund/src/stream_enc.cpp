// Encoder bins of the pipeline. The camera runs at 30 frames per second and "drop-only" rate
// limiting can only drop frames, so every encoder asks for at most 30.
#include "stream_enc.h"
#include "logging.h"
#include "stream_bins.h"
#include "stream_element.h"

#include <algorithm>
#include <cerrno>
#include <syslog.h>

// Builds the video and audio encoder bins, each a chain from an input queue to a tee named
// "src_tee". The RTSP and call entry points fetch their parameters and pass them to one shared
// video builder, which takes a constant record for what differs between H.264 and JPEG. Creation,
// setup and linking share one error variable, so a failure skips the steps that remain. Once a bin
// exists, both builders end in stream_bin_finish_consumer with the bin, its input queue and the
// error.
#define KAVUND_FILE "src/stream_enc"

namespace {
// Holds what differs between the two video bins; a null queue_name leaves the naming to GStreamer.
struct video_encoder_kind {
    uint32_t kind;
    const char *factory;
    const char *wrong_kind;
    const char *queue_name;   // the JPEG bin names its input queue
};

const video_encoder_kind h264_kind = {STREAM_KIND_H264, "imxvpuenc_h264", "enc params not H.264 type", nullptr};
const video_encoder_kind jpeg_kind = {STREAM_KIND_MJPEG, "imxvpuenc_jpeg", "enc params not mjpeg type", "queue"};

int make_into(GstElement *bin, const char *factory, GstElement **element, const char *name = nullptr)
{
    return stream_element_make_into(bin, factory, element, name);
}

int video_enc_bin_add(stream_handle *handle, const stream_video_enc_params *params,
                      const video_encoder_kind &kind)
{
    if (!handle || !params)
        return KLOG(LOG_ERR, EINVAL, "parameter is null");
    // The parameters must fit the entry point: H.264 parameters given to the JPEG function end
    // here with EINVAL, before anything is created.
    if (params->kind != kind.kind)
        return KLOG(LOG_ERR, EINVAL, "%s", kind.wrong_kind);
    if (!params->bin_name)
        return KLOG(LOG_ERR, EINVAL, "name is NULL");
    // Asking for 60 gives 30, asking for 15 stays 15. The same number goes into the limiter's
    // max-rate and the caps framerate, so the two agree.
    const int fps = std::min(params->fps, STREAM_CAMERA_FPS);
    GstElement *bin = gst_bin_new(params->bin_name);
    GstElement *queue = nullptr, *rate = nullptr, *scaler = nullptr, *encoder = nullptr, *tee = nullptr;
    // Each element joins the bin as soon as it is made, which linking needs:
    // gst_element_link_filtered puts a capsfilter into the parent that the two elements share.
    int error = make_into(bin, "queue", &queue, kind.queue_name);
    if (!error)
        error = make_into(bin, "videorate", &rate);
    if (!error)
        error = make_into(bin, "imxipuvideotransform", &scaler);
    if (!error)
        error = make_into(bin, kind.factory, &encoder);
    if (!error)
        error = make_into(bin, "tee", &tee, "src_tee");
    GstCaps *caps = nullptr;
    if (!error) {
        g_object_set(queue, "flush-on-eos", TRUE, nullptr);
        g_object_set(rate, "max-rate", fps, "drop-only", TRUE, nullptr);
        // Negative settings become 0 before the cast; -1 would otherwise turn into 4294967295. The
        // two encoders have different properties, so each branch sets only its own.
        if (kind.kind == STREAM_KIND_H264)
            g_object_set(encoder, "bitrate", static_cast<guint>(std::max(params->bitrate, 0)),
                         "closed-gop-interval", static_cast<guint>(std::max(params->closed_gop_interval, 0)),
                         nullptr);
        else
            g_object_set(encoder, "quantization", stream_enc_jpeg_quantization(params->quality), nullptr);
        caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, params->width, "height",
                                   G_TYPE_INT, params->height, "framerate", GST_TYPE_FRACTION, fps, 1,
                                   nullptr);
        if (!caps)
            error = KLOG(LOG_ERR, EFAULT, "Failed to create caps for encoder sink");
    }
    // A size the scaler cannot produce (0 by 0 at thermal level 5) would leave a flow that never
    // delivers a picture: the refusal fails the build.
    if (!error && !gst_element_link_filtered(scaler, encoder, caps))
        error = KLOG(LOG_ERR, EFAULT, "Failed to link the scaler to encoder");
    if (!error && !gst_element_link_many(queue, rate, scaler, nullptr))
        error = KLOG(LOG_ERR, EFAULT, "failed to link input queue, to videorate");
    if (!error && !gst_element_link(encoder, tee))
        error = KLOG(LOG_ERR, EFAULT, "failed to link encoder, and tee");
    // caps is still null if an earlier step failed. The filter made by the link holds its own
    // reference, so this one is released whether linking worked or not.
    if (caps)
        gst_caps_unref(caps);
    // Failures come through here too: the half-built bin and the error are handed over together,
    // so the steps above must not return early.
    return stream_bin_finish_consumer(handle, bin, queue, error);
}
}  // namespace

// Maps quality inversely to quantization in integer arithmetic: 100 gives 1 * 100 / 80 + 10 = 11,
// 50 gives 5100 / 80 + 10 = 73, and 1 gives 10000 / 80 + 10 = 135. Multiplying before dividing
// matters, since 100 / 80 alone would truncate to 1.
guint stream_enc_jpeg_quantization(int quality)
{
    if (quality > 100)
        return 11;
    // Zero and negative qualities count as 1, which caps the result at 135.
    const int m = std::max(quality, 1);
    return static_cast<guint>((101 - m) * 100 / 80 + 10);
}

int stream_v_enc_h264_bin_add(stream_handle *handle, const stream_video_enc_params *params)
{
    return video_enc_bin_add(handle, params, h264_kind);
}

int stream_v_enc_jpeg_bin_add(stream_handle *handle, const stream_video_enc_params *params)
{
    return video_enc_bin_add(handle, params, jpeg_kind);
}

int stream_rtsp_v_enc_add(stream_handle *handle)
{
    stream_video_enc_params params;
    int error = stream_params_rtsp_get_video_enc(&params);
    if (error)
        return error;
    if (params.kind == STREAM_KIND_H264)
        error = stream_v_enc_h264_bin_add(handle, &params);
    else if (params.kind == STREAM_KIND_MJPEG)
        error = stream_v_enc_jpeg_bin_add(handle, &params);
    else
    {
        KLOG(LOG_ERR, EINVAL, "Unknown ENC type: %d", params.kind);
        return 0;
    }
    if (error)
        KLOG(LOG_ERR, error, "Failed to add rtsp video encoder bin");
    return error;
}

// The call flow has no JPEG branch: parameters of another kind are refused by the check in
// video_enc_bin_add, and that error is logged and returned.
int stream_call_v_enc_add(stream_handle *handle)
{
    stream_video_enc_params params;
    int error = stream_params_call_get_video_enc(&params);
    if (!error)
        error = stream_v_enc_h264_bin_add(handle, &params);
    if (error)
        KLOG(LOG_ERR, error, "Failed to add call video encoder bin");
    return error;
}

// A codec other than G.722 gets 8000, even an unknown one; stream_a_enc_bin_add has refused
// unknown codecs before it asks for a rate.
int stream_enc_audio_rate(uint32_t codec)
{
    // The G.722 encoder takes 16000 Hz mono only; the G.711 encoders take 8000 Hz.
    return codec == STREAM_KIND_G722 ? 16000 : 8000;
}

// The null result is how stream_a_enc_bin_add recognises a codec it cannot encode.
const char *stream_enc_audio_encoder(uint32_t codec)
{
    switch (codec) {
    case STREAM_KIND_G711A: return "alawenc";
    case STREAM_KIND_G711U: return "mulawenc";
    case STREAM_KIND_G722: return "avenc_g722";
    default: return nullptr;
    }
}

int stream_a_enc_bin_add(stream_handle *handle, const stream_audio_enc_params *params)
{
    if (!handle || !handle->pipeline || !params)
        return KLOG(LOG_ERR, EINVAL, "parameter is null");
    const char *factory = stream_enc_audio_encoder(params->codec);
    if (!factory)
        return KLOG(LOG_ERR, EINVAL, "Unknown audio ENC type: %d", params->codec);
    GstElement *bin = gst_bin_new("audio_enc");
    GstElement *in_queue = nullptr, *resample = nullptr, *convert = nullptr, *encoder = nullptr,
               *out_queue = nullptr, *tee = nullptr;
    int error = make_into(bin, "queue", &in_queue);
    if (!error)
        error = make_into(bin, "audioresample", &resample);
    if (!error)
        error = make_into(bin, "audioconvert", &convert);
    if (!error)
        error = make_into(bin, factory, &encoder);
    if (!error)
        error = make_into(bin, "queue", &out_queue);
    if (!error)
        error = make_into(bin, "tee", &tee, "src_tee");
    if (!error) {
        // Leaky 2 makes a full queue drop its oldest buffers instead of blocking the producer. The
        // byte and time limits are left as they are, so a queue may count as full before it holds
        // 1000 buffers.
        for (GstElement *queue : {in_queue, out_queue})
            g_object_set(queue, "flush-on-eos", TRUE, "leaky", 2, "max-size-buffers", 1000, nullptr);
        // One output channel: the sum of both input channels.
        GValue row = G_VALUE_INIT, matrix = G_VALUE_INIT, cell = G_VALUE_INIT;
        g_value_init(&matrix, GST_TYPE_ARRAY);
        g_value_init(&row, GST_TYPE_ARRAY);
        g_value_init(&cell, G_TYPE_FLOAT);
        g_value_set_float(&cell, 1.0f);
        // The row needs both cells before it is appended, as the matrix receives a copy. Samples
        // of 1000 on the left and 500 on the right come out as 1500.
        gst_value_array_append_value(&row, &cell);
        gst_value_array_append_value(&row, &cell);
        gst_value_array_append_value(&matrix, &row);
        g_object_set_property(G_OBJECT(convert), "mix-matrix", &matrix);
        // Appending and setting copied the values, so all three are still owned here and each
        // needs its own unset.
        g_value_unset(&cell);
        g_value_unset(&row);
        g_value_unset(&matrix);
        // The two channels match the two cells of the matrix row, so changing one means changing
        // the other. Fixing the rate here makes the resampler deliver what the chosen encoder
        // takes.
        GstCaps *caps = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, 2, "format",
                                            G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
                                            "rate", G_TYPE_INT, stream_enc_audio_rate(params->codec), nullptr);
        bool linked = gst_element_link(in_queue, resample) &&
                      gst_element_link_filtered(resample, convert, caps) &&
                      gst_element_link_many(convert, encoder, out_queue, tee, nullptr);
        // Released before the result is tested, so that both outcomes give the reference back.
        gst_caps_unref(caps);
        if (!linked)
            error = KLOG(LOG_ERR, EFAULT, "Failed to link audio encoder elements");
    }
    return stream_bin_finish_consumer(handle, bin, in_queue, error);
}
