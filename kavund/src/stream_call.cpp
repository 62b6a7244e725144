// Call video flow: "video_src" -> "video_enc_2" (H.264) -> "video_snk_2" (RTP/UDP to the far
// end's address and port, sent from the bind port).
#include "stream_call.h"
#include "logging.h"
#include "stream_bins.h"
#include "stream_enc.h"
#include "stream_flows.h"
#include "stream_params.h"
#include "stream_snk.h"

#include <cerrno>
#include <syslog.h>

// Starts and stops the call flow's encoder and sink bins. The start gives stream_flows_build the
// functions, bin names and failure texts it needs; the stop gets the same parameters again to find
// the bins by name. Neither changes call_active: the command handlers set and clear it, and pause
// the pipeline around both.
#define KAVUND_FILE "src/stream_call"

int stream_flows_create_call_stream(stream_handle *handle)
{
    // The -1 is only the code in the log line; the comma operator makes EINVAL the result.
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, -1, "Null streaming handle"), EINVAL;
    stream_video_enc_params enc;
    stream_video_sink_params sink;
    stream_params_call_get_video_enc(&enc);
    stream_params_call_get_video_sink(&sink);
    const stream_flow_parts parts = {stream_call_v_enc_add, stream_v_call_snk_add, enc.bin_name, sink.name,
                                     "Failed to create video encoder bin for call stream",
                                     "Failed to create video sink bin for call stream"};
    return stream_flows_build(handle, parts);
}

int stream_flows_stop_call_stream(stream_handle *handle)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, -1, "Null streaming handle"), EINVAL;
    if (!handle->call_active)
        return 1;
    stream_video_enc_params enc;
    stream_video_sink_params sink;
    stream_params_call_get_video_enc(&enc);
    stream_params_call_get_video_sink(&sink);
    stream_main_dump_graph(handle, "before_call_teardown");
    // The sink goes first, which also takes its branch off the encoder's tee; removing the encoder
    // then frees its branch on the camera's tee.
    int error = stream_bin_remove_bin(handle, sink.name, nullptr);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to destroy call video sink bin");
    stream_main_dump_graph(handle, "call_vsink_removed");
    if ((error = stream_bin_remove_bin(handle, enc.bin_name, nullptr)))
        return KLOG(LOG_ERR, error, "Failed to destroy call video encoder bin");
    stream_main_dump_graph(handle, "call_venc_removed");
    return 0;
}
