// kavund: the media engine's entry. Keeps one GStreamer pipeline playing and changes it on the
// commands of /kavund-server; ends on "shutdown" (removing the queue), on SIGINT or at the end
// of the stream (keeping it).
#include "command_parser.h"
#include "stream_control.h"
#include "stream_main.h"

#include <csignal>
#include <glib-unix.h>

namespace {
gboolean quit_main_loop(gpointer)
{
    if (main_loop)
        g_main_loop_quit(main_loop);
    return G_SOURCE_REMOVE;
}

// The quit goes through the main context, so an end asked for before the loop runs (a
// "shutdown" already waiting in the queue at start) is taken as soon as it runs.
void request_end()
{
    terminate_application.store(1);
    g_idle_add(quit_main_loop, nullptr);
}
}

int shutdown_application(char *, char *)
{
    remove_command_queue.store(1);
    request_end();
    return 0;
}

// Runs from the main loop through a GLib Unix signal source, so it is free to quit the loop.
gboolean sigint_trap(gpointer)
{
    request_end();
    return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv)
{
    g_unix_signal_add(SIGINT, sigint_trap, nullptr);
    command_parser_initialize();
    command_parser_register("shutdown", shutdown_application);
    stream_main_start_sm(argc, argv);
    // Whatever ended the loop (shutdown, SIGINT, end of stream), the control thread ends
    // first (after the command it serves), then the RTSP server and the pipeline's threads.
    terminate_application.store(1);
    stream_control_join();
    stream_main_release();
    command_parser_cleanup();
    return 0;
}
