// Command handlers of the engine; they run on the control thread.
#include "stream_command.h"
#include "command_parser.h"
#include "logging.h"
#include "stream_call.h"
#include "stream_flows.h"
#include "stream_params.h"
#include "stream_snapshot.h"
#include "stream_thermal_throttling.h"

#include <cerrno>
#include <cstdlib>
#include <syslog.h>

#define KAVUND_FILE "src/stream_command"

namespace {
stream_handle *handle_of_commands = nullptr;

// Runs change with the pipeline paused, then sets it playing again whatever the outcome, so a
// failed change never leaves the camera, the snapshot sink and the other flow stopped.
template <typename Change>
int with_pipeline_paused(Change change)
{
    stream_handle *handle = handle_of_commands;
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "Stream is null");
    gst_element_set_state(handle->pipeline, GST_STATE_PAUSED);
    int error = change(handle);
    if (gst_element_set_state(handle->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE && !error)
        error = KLOG(LOG_ERR, EFAULT, "Failed to start playing pipeline");
    return error;
}

// A build that could not make an element gives 1, which the channel already uses for "flow
// already up": a start answers such a failure with 14 instead.
int start_failure(int error)
{
    return error == 1 ? EFAULT : error;
}
}  // namespace

int stream_command_register_callbacks(stream_handle *handle)
{
    if (!handle)
        return KLOG(LOG_ERR, EINVAL, "Stream is null, cannot register callbacks");
    handle_of_commands = handle;
    int error;
    if ((error = command_parser_register("update_thermal_level", stream_command_thermal_throttling_level_update)))
        return KLOG(LOG_ERR, error, "Failed to register thermal throttling command");
    if ((error = command_parser_register("snapshot", stream_command_snapshot)))
        return KLOG(LOG_ERR, error, "Failed to register snapshot command");
    if ((error = command_parser_register("start_rtsp", stream_command_start_rtsp)))
        return KLOG(LOG_ERR, error, "Failed to register rtsp start command");
    if ((error = command_parser_register("stop_rtsp", stream_command_stop_rtsp)))
        return KLOG(LOG_ERR, error, "Failed to register rtsp stop command");
    if ((error = command_parser_register("start_call", stream_command_start_call)))
        return KLOG(LOG_ERR, error, "Failed to register call start command");
    if ((error = command_parser_register("stop_call", stream_command_stop_call)))
        return KLOG(LOG_ERR, error, "Failed to register call stop command");
    return 0;
}

int stream_command_thermal_throttling_level_update(char *args, char *)
{
    if (!args || !*args)
        return KLOG(LOG_ERR, EINVAL, "Invalid thermal level");
    long level = strtol(args, nullptr, 10);
    if (level < 0 || level > STREAM_THERMAL_LEVEL_MAX)
        return KLOG(LOG_ERR, EINVAL, "Invalid thermal level");
    return stream_thermal_throttling_set_level(static_cast<uint32_t>(level));
}

int stream_command_snapshot(char *args, char *)
{
    if (!args || !*args)
        return KLOG(LOG_ERR, EINVAL, "Invalid snapshot filename");
    int error = stream_take_snapshot(handle_of_commands, args);
    if (error)
        KLOG(LOG_ERR, error, "Failed to take snapshot");
    return error;
}

int stream_command_start_rtsp(char *args, char *)
{
    if (handle_of_commands && handle_of_commands->rtsp_active)
        return 1;
    int error = stream_rtsp_parse_args(args);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to parse rtsp arguments");
    error = with_pipeline_paused([](stream_handle *handle) {
        int e = stream_flows_create_rtsp_stream(handle);
        if (!e)
            stream_main_dump_graph(handle, "after_rtsp_started");
        return e;
    });
    if (error)
        return KLOG(LOG_ERR, start_failure(error), "Failed to start rtsp stream");
    KLOG(LOG_WARNING, 0, "RTSP video stream has been started");
    return 0;
}

int stream_command_stop_rtsp(char *, char *)
{
    if (!handle_of_commands || !handle_of_commands->rtsp_active)
        return 1;
    int error = with_pipeline_paused([](stream_handle *handle) {
        int e = stream_flows_stop_rtsp_stream(handle);
        if (!e)
            stream_main_dump_graph(handle, "after_rtsp_stopped");
        return e;
    });
    if (error)
        return KLOG(LOG_ERR, error, "Failed to stop rtsp stream");
    KLOG(LOG_WARNING, 0, "RTSP video stream has been stopped");
    return 0;
}

int stream_command_start_call(char *args, char *)
{
    if (handle_of_commands && handle_of_commands->call_active)
        return 1;
    int error = stream_call_parse_args(args);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to parse call arguments");
    error = with_pipeline_paused([](stream_handle *handle) {
        stream_main_dump_graph(handle, "pre_call_flow_started");
        int e = stream_flows_create_call_stream(handle);
        if (!e) {
            handle->call_active = 1;
            stream_main_dump_graph(handle, "after_call_flow_started");
        }
        return e;
    });
    if (error)
        return KLOG(LOG_ERR, start_failure(error), "Failed to start call stream");
    KLOG(LOG_WARNING, 0, "Call video stream has been started");
    return 0;
}

int stream_command_stop_call(char *, char *)
{
    if (!handle_of_commands || !handle_of_commands->call_active)
        return 1;
    int error = with_pipeline_paused([](stream_handle *handle) {
        stream_main_dump_graph(handle, "call_flow_active_pre_removal");
        int e = stream_flows_stop_call_stream(handle);
        if (!e) {
            handle->call_active = 0;
            stream_main_dump_graph(handle, "call_flow_post_removal_pre_flow_resume");
        }
        return e;
    });
    if (error)
        return KLOG(LOG_ERR, error, "Failed to stop call stream");
    KLOG(LOG_WARNING, 0, "Call video stream has been stopped");
    return 0;
}
