// Pipeline, default flow and RTSP flow. The RTSP encoder sends RTP to 127.0.0.1 port 7001,
// where the RTSP server's media takes it (stream_rtsp).
#include "stream_flows.h"
#include "logging.h"
#include "stream_bins.h"
#include "stream_enc.h"
#include "stream_params.h"
#include "stream_rtsp.h"
#include "stream_snk.h"
#include "stream_src.h"

#include <cerrno>
#include <syslog.h>

// Creates the pipeline and puts flows on it: the camera source with its snapshot sink, and the
// RTSP flow of encoder bin, sender bin and server. Bins are found by name, so the names passed
// around must match those the add functions give. stream_flows_pipeline_create has to come first,
// because the default and RTSP flows refuse a handle without a pipeline. The RTSP flow is built
// from encoder to sender to server and taken down in the opposite order.
#define KAVUND_FILE "src/stream_flows"

namespace {
int check_handle(stream_handle *handle)
{
    // The comma operator drops KLOG's result: -1 goes to the log, while the caller gets EINVAL.
    if (!handle)
        return KLOG(LOG_ERR, -1, "Null streaming handle"), EINVAL;
    if (!handle->pipeline)
        return KLOG(LOG_ERR, -1, "Pipeline is NULL, cannot add sources to non existent pipeline"), EINVAL;
    return 0;
}

bool has_bin(stream_handle *handle, const char *name)
{
    // The lookup returns a new reference, which is dropped at once; after that the pointer is only
    // compared with null.
    GstElement *found = gst_bin_get_by_name(GST_BIN(handle->pipeline), name);
    if (found)
        gst_object_unref(found);
    return found != nullptr;
}
}  // namespace

// Takes the sender out before the encoder that feeds it. Null names and absent bins are skipped,
// so it can follow a build that stopped halfway.
void stream_flows_roll_back(stream_handle *handle, const char *encoder, const char *sender)
{
    for (const char *name : {sender, encoder})
        if (name && has_bin(handle, name))
            stream_bin_remove_bin(handle, name, nullptr);
}

int stream_flows_pipeline_create(stream_handle *handle)
{
    if (!handle)
        return KLOG(LOG_ERR, -1, "Null streaming handle"), EINVAL;
    if (handle->pipeline)
        return KLOG(LOG_ERR, -1, "Pipeline already exists, cannot create a new one"), EALREADY;
    GstElement *pipeline = gst_pipeline_new(STREAM_PIPELINE_NAME);
    if (!pipeline)
        return KLOG(LOG_ERR, -1, "Failed to create %s element", STREAM_PIPELINE_NAME), ENOMEM;
    // Sinking the floating reference makes the handle an owner; stream_main_release gives that
    // reference back.
    handle->pipeline = GST_ELEMENT(gst_object_ref_sink(pipeline));
    return 0;
}

int stream_flows_init_default_stream(stream_handle *handle)
{
    int error = check_handle(handle);
    if (error)
        return error;
    // The source comes first because the snapshot sink is then linked to "video_src".
    if ((error = stream_create_v_source(handle)))
        return KLOG(LOG_ERR, error, "Unable to initalize video source bin due to error");
    if ((error = stream_flows_create_snapshot_sink(handle)))
        return KLOG(LOG_ERR, error, "Unable to initalize snapshot sink due to sink bin error");
    return 0;
}

int stream_flows_create_snapshot_sink(stream_handle *handle)
{
    int error = check_handle(handle);
    if (error)
        return error;
    if ((error = stream_v_snk_fake_bin_add(handle)))
        return KLOG(LOG_ERR, error, "Failed to create the snapshot bin");
    if ((error = stream_bin_link(handle, "video_src", "video_snk_0", nullptr)))
        return KLOG(LOG_ERR, error, "Failed to link the v_src bin to the snapshot v_sink bin");
    return 0;
}

// The flow's own steps come in as function pointers. A failed sender or link ends in the
// roll-back, but a failed encoder step returns before it, so encoder_add must clean up after
// itself.
int stream_flows_build(stream_handle *handle, const stream_flow_parts &parts)
{
    int error = parts.encoder_add(handle);
    if (error)
        return KLOG(LOG_ERR, error, "%s", parts.encoder_error);
    stream_main_dump_graph(handle, "after_creating_venc");
    if ((error = parts.sender_add(handle))) {
        KLOG(LOG_ERR, error, "%s", parts.sender_error);
    } else {
        stream_main_dump_graph(handle, "after_creating_vsink");
        if ((error = stream_bin_link(handle, "video_src", parts.encoder, parts.sender, nullptr)))
            KLOG(LOG_ERR, error, "Failed to link video elements");
        else
            stream_main_dump_graph(handle, "after_linking_video");
    }
    if (error)
        stream_flows_roll_back(handle, parts.encoder, parts.sender);
    return error;
}

int stream_flows_create_rtsp_stream(stream_handle *handle)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, -1, "Null streaming handle"), EINVAL;
    stream_video_enc_params enc;
    stream_video_sink_params sink;
    // Read here for the two bin names only; stream_rtsp_v_enc_add fetches the encoder parameters
    // again itself.
    stream_params_rtsp_get_video_enc(&enc);
    stream_params_rtsp_get_video_sink(&sink);
    const stream_flow_parts parts = {stream_rtsp_v_enc_add, stream_v_rtsp_snk_add, enc.bin_name, sink.name,
                                     "Failed to create video encoder bin for RTSP stream",
                                     "Failed to create video sink bin for RTSP stream"};
    int error = stream_flows_build(handle, parts);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to create video stream for RTSP");
    // The server comes last, when the bins are already linked. stream_flows_build has succeeded by
    // then, so undoing its work on a server failure falls to this function.
    if ((error = stream_rtsp_vudp_add(handle))) {
        KLOG(LOG_ERR, error, "Failed to create RTSP server");
        stream_flows_roll_back(handle, enc.bin_name, sink.name);
    }
    return error;
}

// Returns 0 after a full teardown, 1 when no RTSP flow is active, otherwise the error of the step
// that failed. It stops at the first failure, so the bins whose turn had not come stay in the
// pipeline.
int stream_flows_stop_rtsp_stream(stream_handle *handle)
{
    if (!handle)
        return KLOG(LOG_ERR, -1, "Null streaming handle"), EINVAL;
    if (!handle->rtsp_active)
        return 1;
    stream_video_enc_params enc;
    stream_video_sink_params sink;
    stream_params_rtsp_get_video_enc(&enc);
    stream_params_rtsp_get_video_sink(&sink);
    stream_main_dump_graph(handle, "rtsp_active_pre_rtsp_teardown");
    int error = stream_rtsp_remove(handle);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to remove RTSP server");
    if ((error = stream_bin_remove_bin(handle, sink.name, nullptr))) {
        KLOG(LOG_ERR, error, "Failed to destroy rtsp video sink bin");
        return KLOG(LOG_ERR, error, "Failed to destroy rtsp video stream");
    }
    stream_main_dump_graph(handle, "rtsp_vsink_removed");
    if ((error = stream_bin_remove_bin(handle, enc.bin_name, nullptr))) {
        KLOG(LOG_ERR, error, "Failed to destroy rtsp video encoder bin");
        return KLOG(LOG_ERR, error, "Failed to destroy rtsp video stream");
    }
    return 0;
}
