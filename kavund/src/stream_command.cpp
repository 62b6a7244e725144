// Command handlers of the engine; they run on the control thread.
#include "stream_command.h"
#include "command_parser.h"
#include "logging.h"
#include "stream_call.h"
#include "device_path.h"
#include "stream_control.h"
#include "stream_rtsp.h"
#include "stream_flows.h"
#include "stream_params.h"
#include "stream_snapshot.h"
#include "stream_thermal_throttling.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <syslog.h>

#define KAVUND_FILE "src/stream_command"

namespace {
stream_handle *handle_of_commands = nullptr;
// Flows that reported an error on the bus, set by the main loop and taken down by the control
// thread between commands.
std::atomic<int> rtsp_flow_failed{0};
std::atomic<int> call_flow_failed{0};

// Runs change with the pipeline paused, then sets it playing again whatever the outcome, so a
// failed change never leaves the camera, the snapshot sink and the other flow stopped. When
// the pipeline refuses to play after a change that succeeded (a sender's port is taken), undo
// takes the change back and the pipeline is set playing without it.
template <typename Change, typename Undo>
int with_pipeline_paused(Change change, Undo undo)
{
    stream_handle *handle = handle_of_commands;
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "Stream is null");
    gst_element_set_state(handle->pipeline, GST_STATE_PAUSED);
    int error = change(handle);
    if (gst_element_set_state(handle->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        if (!error) {
            error = KLOG(LOG_ERR, EFAULT, "Failed to start playing pipeline");
            undo(handle);
        }
        gst_element_set_state(handle->pipeline, GST_STATE_PAUSED);
        if (gst_element_set_state(handle->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            KLOG(LOG_ERR, EFAULT, "Failed to start playing pipeline");
    }
    return error;
}

void nothing_to_undo(stream_handle *) {}

void take_down_rtsp(stream_handle *handle)
{
    stream_flows_stop_rtsp_stream(handle);
}

void take_down_call(stream_handle *handle)
{
    if (!stream_flows_stop_call_stream(handle))
        handle->call_active = 0;
}

// A build that could not make an element gives 1, which the channel already uses for "flow
// already up": a start answers such a failure with 14 instead.
int start_failure(int error)
{
    return error == 1 ? EFAULT : error;
}

// The failure of a flow's branch also stopped the camera's streaming thread (the tee passes
// the error up, and the other branches' queues keep it): the pipeline starts again from READY.
void restart_camera(stream_handle *handle)
{
    gst_element_set_state(handle->pipeline, GST_STATE_READY);
}

// Takes down a flow whose bins reported an error; the camera and the other flow play on.
void take_down_failed_flows()
{
    stream_handle *handle = handle_of_commands;
    if (!handle)
        return;
    if (rtsp_flow_failed.exchange(0) && handle->rtsp_active) {
        with_pipeline_paused([](stream_handle *h) { take_down_rtsp(h); restart_camera(h); return 0; },
                             nothing_to_undo);
        KLOG(LOG_ERR, EFAULT, "RTSP video stream failed and has been stopped");
    }
    if (call_flow_failed.exchange(0) && handle->call_active) {
        with_pipeline_paused([](stream_handle *h) { take_down_call(h); restart_camera(h); return 0; },
                             nothing_to_undo);
        KLOG(LOG_ERR, EFAULT, "Call video stream failed and has been stopped");
    }
}
}  // namespace

void stream_command_flow_error(const char *bin_name)
{
    if (!bin_name)
        return;
    std::string name = bin_name;
    if (name == STREAM_RTSP_ENC_BIN || name == STREAM_RTSP_SNK_BIN)
        rtsp_flow_failed.store(1);
    else if (name == STREAM_CALL_ENC_BIN || name == STREAM_CALL_SNK_BIN)
        call_flow_failed.store(1);
}

void stream_command_idle_work()
{
    take_down_failed_flows();
}

int stream_command_register_callbacks(stream_handle *handle)
{
    if (!handle)
        return KLOG(LOG_ERR, EINVAL, "Stream is null, cannot register callbacks");
    handle_of_commands = handle;
    stream_control_set_idle_work(stream_command_idle_work);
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
    if ((error = command_parser_register("rtsp_auth", stream_command_rtsp_auth)))
        return KLOG(LOG_ERR, error, "Failed to register rtsp authentication command");
    return 0;
}

int stream_command_thermal_throttling_level_update(char *args, char *)
{
    if (!args || !*args)
        return KLOG(LOG_ERR, EINVAL, "Invalid thermal level");
    // The whole text is the level: "abc" or "4x" is no level at all.
    char *end = nullptr;
    errno = 0;
    long level = strtol(args, &end, 10);
    if (end == args || *end || errno || level < 0 || level > STREAM_THERMAL_LEVEL_MAX)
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
    }, take_down_rtsp);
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
    }, nothing_to_undo);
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
    }, take_down_call);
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
    }, nothing_to_undo);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to stop call stream");
    KLOG(LOG_WARNING, 0, "Call video stream has been stopped");
    return 0;
}

int stream_command_rtsp_auth(char *args, char *)
{
    std::string word = args ? args : "";
    if (word == "off") {
        stream_rtsp_set_auth(false, {});
        KLOG(LOG_WARNING, 0, "RTSP authentication is off");
        return 0;
    }
    if (word != "on")
        return KLOG(LOG_ERR, EINVAL, "Invalid rtsp authentication switch");
    std::vector<stream_rtsp_user> users;
    int error = stream_rtsp_read_users(device_path(STREAM_RTSP_USERS_FILE).c_str(), &users);
    // On without a readable user list lets nobody in rather than everybody.
    stream_rtsp_set_auth(true, users);
    if (error)
        return KLOG(LOG_ERR, error, "Failed to read the RTSP users, nobody is let in");
    KLOG(LOG_WARNING, 0, "RTSP authentication is on for %zu users", users.size());
    return 0;
}
