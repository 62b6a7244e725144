// Sink bins of the pipeline. The RTSP sender hands RTP to the RTSP server over 127.0.0.1 port
// 7001; the call sender sends RTP to the far end of the call.
#include "stream_snk.h"
#include "device_path.h"
#include "logging.h"
#include "stream_bins.h"
#include "stream_element.h"
#include "stream_snapshot.h"

#include <cerrno>
#include <syslog.h>
#include <unistd.h>

// Builds the bins that end the pipeline's branches: RTP senders over UDP, shared-memory writers
// and a fakesink that holds the last picture. The builders follow one course: make a bin, make its
// elements inside it, set their properties, link them, then expose the first element's sink pad as
// a ghost pad and add the bin to the pipeline. The first error skips the later steps and travels
// in a local variable to the end, where the bin is finished or dropped. Linking a bin to the tee
// that feeds it is not done here.
#define KAVUND_FILE "src/stream_snk"

namespace {
// Every element is made through this wrapper so that callers may leave out the name; GStreamer
// then generates a unique one.
int make_into(GstElement *bin, const char *factory, GstElement **element, const char *name = nullptr)
{
    return stream_element_make_into(bin, factory, element, name);
}

// Links first ! ... ! last, gives the bin its ghost sink on first and adds it to the pipeline.
int finish_sink_bin(stream_handle *handle, GstElement *bin, int error, GstElement *first,
                    GstElement *second, GstElement *third, const char *link_error)
{
    // After an error some of the three pointers may still be null, so linking is skipped.
    if (!error && !gst_element_link_many(first, second, third, nullptr))
        error = KLOG(LOG_ERR, EFAULT, "%s", link_error);
    // Called after a failure too, with the error passed along, because the builders neither add
    // nor drop the bin themselves once they reach this point.
    return stream_bin_finish_consumer(handle, bin, first, error);
}

// The video variant blocks its producer when the queue is full, while the audio variant is leaky
// and loses data instead. A null queue_name leaves the naming to GStreamer.
int shm_sink_bin_add(stream_handle *handle, const char *bin_name, const char *queue_name,
                     const char *socket, bool leaky)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    // The same resolved path goes to unlink and to shmsink, so the file removed is the one the
    // sink will create. The result of unlink is ignored because a missing file is the normal case.
    std::string socket_path = device_path(socket);
    unlink(socket_path.c_str());   // a stale socket file keeps shmsink from starting
    GstElement *bin = gst_bin_new(bin_name);
    GstElement *queue = nullptr, *sink = nullptr;
    int error = make_into(bin, "queue", &queue, queue_name);
    if (!error)
        error = make_into(bin, "shmsink", &sink);
    if (!error) {
        // With flush-on-eos, an end-of-stream event discards what is still queued instead of
        // waiting behind it.
        g_object_set(queue, "flush-on-eos", TRUE, nullptr);
        // Value 2 is "downstream": a full queue throws away its oldest buffers, so a slow reader
        // can't stall the tee and its other branches.
        if (leaky)
            g_object_set(queue, "leaky", 2, nullptr);
        // Without wait-for-connection=FALSE, shmsink would block the branch until a reader
        // attaches to the socket.
        g_object_set(sink, "socket-path", socket_path.c_str(), "wait-for-connection", FALSE, nullptr);
    }
    if (!error && !gst_element_link(queue, sink))
        error = KLOG(LOG_ERR, EFAULT, "failed to link queue and shmsink");
    return stream_bin_finish_consumer(handle, bin, queue, error);
}
}  // namespace

// The chain is payloader, queue, udpsink; the queue gives the sending its own thread. params->name
// becomes the bin's name, which must be unique in the pipeline.
int stream_v_snk_bin_add(stream_handle *handle, const stream_video_sink_params *params, const char *bind_address)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    if (!params)
        return KLOG(LOG_ERR, EINVAL, "enc is NULL");
    // The payloader is chosen before the bin exists, so the early return for an unknown kind has
    // nothing to free.
    const char *payloader_factory;
    if (params->kind == STREAM_KIND_H264)
        payloader_factory = "rtph264pay";
    else if (params->kind == STREAM_KIND_MJPEG)
        payloader_factory = "rtpjpegpay";
    else {
        KLOG(LOG_ERR, EINVAL, "Unknown SNK type: %d", params->kind);
        return 0;
    }
    GstElement *bin = gst_bin_new(params->name);
    GstElement *payloader = nullptr, *queue = nullptr, *sink = nullptr;
    int error = make_into(bin, payloader_factory, &payloader);
    if (!error)
        error = make_into(bin, "queue", &queue);
    if (!error)
        error = make_into(bin, "udpsink", &sink);
    if (!error) {
        // Only H.264 takes its payload type from params. For MJPEG, params->payload_type is not
        // read, and rtpjpegpay keeps its default, 26.
        if (params->kind == STREAM_KIND_H264) {
            g_object_set(payloader, "pt", params->payload_type, nullptr);
            g_object_set(queue, "flush-on-eos", TRUE, nullptr);
        } else {
            g_object_set(sink, "buffer-size", STREAM_RTP_BUFFER_SIZE, nullptr);
        }
        // async=FALSE keeps the sink from holding up the pipeline's change to PAUSED while it
        // waits for a first buffer. The ports are cast because g_object_set takes variable
        // arguments and reads exactly a gint for them.
        g_object_set(sink, "async", FALSE, "host", params->host, "port", static_cast<gint>(params->port),
                     "bind-port", static_cast<gint>(params->bind_port), nullptr);
        if (bind_address)
            g_object_set(sink, "bind-address", bind_address, nullptr);
    }
    return finish_sink_bin(handle, bin, error, payloader, queue, sink, "failed to link payloader and udpsink");
}

// The names "video_snk_0" and "v_sink" are the ones stream_take_snapshot looks up, so they must
// change together. Any failure is reported as 1, not as the underlying error code.
int stream_v_snk_fake_bin_add(stream_handle *handle)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    GstElement *bin = gst_bin_new("video_snk_0");
    GstElement *sink = nullptr;
    // The fakesink keeps the last sample it received; the snapshot reads it.
    int error = make_into(bin, "fakesink", &sink, "v_sink");
    if (!error)
        error = stream_bin_create_ghost_sink(bin, sink);
    // The probe is installed before the bin joins the pipeline, so no frame passes unseen. Without
    // it the stored frame time would stay 0 and the age would be the whole monotonic clock: at 60
    // s that is 60000 ms, over the 3000 ms limit, and the snapshot would be refused.
    if (!error)
        stream_snapshot_watch_frames(sink);
    if (error) {
        stream_element_drop(bin);
        return 1;
    }
    return stream_bin_add(bin, handle->pipeline) ? 1 : 0;
}

int stream_v_rtsp_snk_add(stream_handle *handle)
{
    stream_video_sink_params params;
    int error = stream_params_rtsp_get_video_sink(&params);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to get video sink params for rtsp");
    // 97 lies in RTP's dynamic range (96 to 127), so the receiver has to expect the same number;
    // 26 is the static number for JPEG.
    if (params.kind == STREAM_KIND_H264)
        params.payload_type = 97;
    else if (params.kind == STREAM_KIND_MJPEG)
        params.payload_type = 26;
    // The RTSP server on this host is the only reader: the sender stays on the loopback.
    if ((error = stream_v_snk_bin_add(handle, &params, "127.0.0.1")))
        KLOG(LOG_ERR, error, "Failed to add rtsp video sink");
    return error;
}

int stream_v_call_snk_add(stream_handle *handle)
{
    stream_video_sink_params params;
    int error = stream_params_call_get_video_sink(&params);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to get video sink params for call");
    // No bind address is given here, since the far end of a call may be on another host, and the
    // payload type stays as the call parameters set it.
    if ((error = stream_v_snk_bin_add(handle, &params)))
        KLOG(LOG_ERR, error, "Failed to add call video sink");
    return error;
}

int stream_v_rtsp_snk_shm_bin_add(stream_handle *handle)
{
    return shm_sink_bin_add(handle, "video_snk_1", nullptr, "/tmp/shm_rtsp_video", false);
}

int stream_a_rtsp_snk_shm_bin_add(stream_handle *handle)
{
    return shm_sink_bin_add(handle, "audio_snk", "audio_snkqueue", "/tmp/shm_rtsp_audio", true);
}

// Null doubles as the sign that a codec can't be sent, which stream_a_rtsp_snk_udp_bin_add answers
// with a fakesink.
const char *stream_snk_audio_payloader(uint32_t codec)
{
    switch (codec) {
    case STREAM_KIND_G711A: return "rtppcmapay";
    case STREAM_KIND_G711U: return "rtppcmupay";
    case STREAM_KIND_G722: return "rtpg722pay";
    default: return nullptr;
    }
}

// The bin is called "audio_snk" as in the shared-memory variant, so one pipeline can't hold both
// at once.
int stream_a_rtsp_snk_udp_bin_add(stream_handle *handle, uint32_t codec)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    GstElement *bin = gst_bin_new("audio_snk");
    const char *payloader_factory = stream_snk_audio_payloader(codec);
    if (!payloader_factory) {
        // Codec 2000 (and any other): the audio is dropped.
        GstElement *sink = nullptr;
        // A real bin with a ghost sink is still added, so the audio branch can be linked the same
        // way whatever the codec.
        int error = make_into(bin, "fakesink", &sink);
        return stream_bin_finish_consumer(handle, bin, sink, error);
    }
    GstElement *payloader = nullptr, *queue = nullptr, *sink = nullptr;
    int error = make_into(bin, payloader_factory, &payloader);
    if (!error)
        error = make_into(bin, "queue", &queue);
    if (!error)
        error = make_into(bin, "udpsink", &sink);
    if (!error) {
        g_object_set(queue, "flush-on-eos", TRUE, "leaky", 2, nullptr);
        g_object_set(sink, "host", "127.0.0.1", "port", 8001, "bind-port", 8001, "async", FALSE, nullptr);
    }
    return finish_sink_bin(handle, bin, error, payloader, queue, sink, "failed to link payloader and udpsink");
}
