// Engine start-up and the main loop's bus watch.
#include "stream_main.h"
#include "device_path.h"
#include "logging.h"
#include "stream_command.h"
#include "stream_control.h"
#include "stream_flows.h"
#include "stream_rtsp.h"
#include "stream_snapshot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

// Starts GStreamer and the pipeline, then runs the main loop and reacts to bus messages until the
// loop quits. Start-up fills the global handle in stages, starts the control thread and attaches
// the bus watch before it blocks in the loop. The message callback runs from that loop: end of
// stream quits it, while an error is traced to the bin it came from and passed to the command
// side. The release function takes the same handle apart and belongs after the loop has returned.
#define KAVUND_FILE "src/stream_main"

stream_handle stream = {nullptr, nullptr, 0, 0, 0};
// Points to the same loop as stream.loop, with one reference between them; stream_main_release
// clears both before its single unref.
GMainLoop *main_loop = nullptr;

namespace {
// Logs the bus message's text with the first `split` characters of the debug text, and the rest
// of a longer debug text as a second line.
void log_bus_problem(int code, GstMessage *message, GError *err, const gchar *debug, int split)
{
    gchar *path = gst_object_get_path_string(GST_MESSAGE_SRC(message));
    const char *info = debug ? debug : "None";
    // split must be 80 or 100: another value would print 100 characters here while the second line
    // starts at split.
    if (split == 80)
        KLOG(LOG_ERR, code, "%s: %s additional info: %.80s", path, err->message, info);
    else
        KLOG(LOG_ERR, code, "%s: %s additional info: %.100s", path, err->message, info);
    // With split 100, a debug text of 130 characters gives a second line of 30, and one of exactly
    // 100 gives none.
    if (strlen(info) > static_cast<size_t>(split))
        KLOG(LOG_ERR, code, "%s", info + split);
    g_free(path);
}
}

// Climbs from parent to parent until the parent is the pipeline, so an encoder inside a bin yields
// the bin's name. The pipeline itself as source has no parent and yields null.
gchar *stream_main_top_bin_name(GstElement *pipeline, GstObject *source)
{
    if (!pipeline || !source)
        return nullptr;
    // The extra reference lets each round drop the child it leaves. gst_object_get_parent returns
    // a reference as well, so the object in hand cannot be freed during the climb.
    GstObject *child = GST_OBJECT(gst_object_ref(source));
    for (;;) {
        GstObject *parent = gst_object_get_parent(child);
        if (!parent) {
            gst_object_unref(child);
            return nullptr;   // not (or no longer) in the pipeline
        }
        if (parent == GST_OBJECT(pipeline)) {
            gst_object_unref(parent);
            gchar *name = gst_object_get_name(child);
            gst_object_unref(child);
            return name;
        }
        gst_object_unref(child);
        child = parent;
    }
}

gboolean stream_main_messages_callback(GstBus *, GstMessage *message, gpointer user_data)
{
    auto *handle = static_cast<stream_handle *>(user_data);
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
        KLOG(LOG_ERR, EPIPE, "EOS on pipeline");
        // Makes g_main_loop_run in stream_main_start_sm return.
        if (handle->loop)
            g_main_loop_quit(handle->loop);
        break;
    case GST_MESSAGE_ERROR: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_error(message, &err, &debug);
        log_bus_problem(EFAULT, message, err, debug, 80);
        g_clear_error(&err);
        g_free(debug);
        // An error inside a flow's bins is that flow's failure; the camera plays on.
        gchar *bin = stream_main_top_bin_name(handle->pipeline, GST_MESSAGE_SRC(message));
        // bin is null when the error came from the pipeline itself or from an element already
        // taken out.
        stream_command_flow_error(bin);
        g_free(bin);
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError *err = nullptr;
        gchar *debug = nullptr;
        gst_message_parse_warning(message, &err, &debug);
        // Warnings are logged with code 0 and, unlike errors, are not passed to the command side.
        log_bus_problem(0, message, err, debug, 100);
        g_clear_error(&err);
        g_free(debug);
        break;
    }
    case GST_MESSAGE_STATE_CHANGED: {
        GstState old_state, new_state, pending;
        gst_message_parse_state_changed(message, &old_state, &new_state, &pending);
        break;
    }
    case GST_MESSAGE_CLOCK_LOST:
        // Going through PAUSED makes the pipeline choose a new clock.
        gst_element_set_state(handle->pipeline, GST_STATE_PAUSED);
        gst_element_set_state(handle->pipeline, GST_STATE_PLAYING);
        break;
    default:
        break;
    }
    return TRUE;
}

void stream_main_dump_graph(stream_handle *handle, const char *name)
{
    if (handle && handle->pipeline)
        GST_DEBUG_BIN_TO_DOT_FILE(GST_BIN(handle->pipeline), GST_DEBUG_GRAPH_SHOW_ALL, name);
}

int stream_main_start_sm(int argc, char **argv)
{
    std::string plugin_path = device_path("/WendroCA/lib/gstreamer-1.0");
    // Must precede gst_init, which uses this path when it loads plugins; the 1 replaces a value
    // already in the environment.
    if (setenv("GST_PLUGIN_PATH", plugin_path.c_str(), 1) != 0) {
        KLOG(LOG_ERR, errno, "failed to set gst plugin path");
        return 0;
    }
    gst_init(&argc, &argv);
    guint major, minor, micro, nano;
    gst_version(&major, &minor, &micro, &nano);
    KLOG(LOG_WARNING, 0, "Wendro Electronics Kavund is linked against GStreamer %d.%d.%d",
         major, minor, micro);
    if (stream_flows_pipeline_create(&stream))
        return 0;
    // Without a camera the engine still runs; every flow then fails at its link.
    stream_flows_init_default_stream(&stream);
    stream_snapshot_prepare_directory();
    // Only an immediate failure ends start-up here. A state change that is still completing
    // passes, and later trouble arrives over the bus.
    if (gst_element_set_state(stream.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        KLOG(LOG_ERR, EFAULT, "Failed to start playing pipeline");
        return 0;
    }
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // Both loop pointers are set before the control thread starts, so an early command already
    // finds them.
    stream.loop = loop;
    main_loop = loop;
    stream_command_register_callbacks(&stream);
    stream_control_start();
    GstBus *bus = gst_element_get_bus(stream.pipeline);
    // Messages posted since the change to PLAYING wait on the bus until the loop runs, so
    // attaching the watch this late is enough.
    gst_bus_add_signal_watch(bus);
    g_signal_connect(bus, "message", G_CALLBACK(stream_main_messages_callback), &stream);
    gst_object_unref(bus);
    g_main_loop_run(loop);
    return 0;
}

void stream_main_release()
{
    if (stream.rtsp_server_id)
        stream_rtsp_remove(&stream);
    if (stream.pipeline) {
        // GStreamer elements must be brought to NULL before their last reference goes.
        gst_element_set_state(stream.pipeline, GST_STATE_NULL);
        GstBus *bus = gst_element_get_bus(stream.pipeline);
        gst_bus_remove_signal_watch(bus);
        gst_object_unref(bus);
        // Gives back the reference that stream_flows_pipeline_create took.
        gst_object_unref(stream.pipeline);
        stream.pipeline = nullptr;
    }
    GMainLoop *loop = stream.loop;
    stream.loop = nullptr;
    main_loop = nullptr;
    if (loop)
        g_main_loop_unref(loop);
}
