// Engine record and start-up: the one pipeline, the GLib main loop that runs its bus watch and
// the RTSP server, and the state of the two flows.
#pragma once

#include <cstdint>
#include <gst/gst.h>

struct stream_handle {
    GMainLoop *loop;         // main loop of the default context; null until start-up made it
    GstElement *pipeline;    // the single top-level pipeline; null until made
    guint rtsp_server_id;    // source id of the attached RTSP server; 0 = none
    uint8_t rtsp_active;
    uint8_t call_active;
};

extern stream_handle stream;
extern GMainLoop *main_loop;

// The start-up sequence; runs the main loop until it quits. Returns 0 in every case.
int stream_main_start_sm(int argc, char **argv);
// Name of the pipeline's child that holds source (g_free it), or null when source is not in it.
gchar *stream_main_top_bin_name(GstElement *pipeline, GstObject *source);
gboolean stream_main_messages_callback(GstBus *bus, GstMessage *message, gpointer user_data);
// Writes the pipeline's debug graph (all details) under name when a dump directory is set.
void stream_main_dump_graph(stream_handle *handle, const char *name);
// Takes the pipeline (and an RTSP server still attached) down; only once the control thread ended.
void stream_main_release();
