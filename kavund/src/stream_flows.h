// The pipeline "Kavund_streaming_pipeline" and its flows: the default flow (camera and
// snapshot sink, always there), the RTSP flow and the call flow, each added and removed on the
// running pipeline. A flow that fails to come up removes what it added.
#pragma once

#include "stream_main.h"

#define STREAM_PIPELINE_NAME "Kavund_streaming_pipeline"

int stream_flows_pipeline_create(stream_handle *handle);
int stream_flows_init_default_stream(stream_handle *handle);
int stream_flows_create_snapshot_sink(stream_handle *handle);
int stream_flows_create_rtsp_stream(stream_handle *handle);
int stream_flows_stop_rtsp_stream(stream_handle *handle);
int stream_flows_create_call_stream(stream_handle *handle);
int stream_flows_stop_call_stream(stream_handle *handle);
// Builds a flow's encoder and sender bins and links "video_src" to them, writing the graphs
// "after_creating_venc", "after_creating_vsink" and "after_linking_video"; on failure the bins
// it added are removed again.
struct stream_flow_parts {
    int (*encoder_add)(stream_handle *handle);
    int (*sender_add)(stream_handle *handle);
    const char *encoder;          // bin names
    const char *sender;
    const char *encoder_error;    // log texts of a failed build
    const char *sender_error;
};
int stream_flows_build(stream_handle *handle, const stream_flow_parts &parts);
// Removes the named bins that exist (a failed build leaves some, or none).
void stream_flows_roll_back(stream_handle *handle, const char *encoder, const char *sender);
