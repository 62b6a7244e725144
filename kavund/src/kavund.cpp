// kavund: the media engine's entry. Keeps one GStreamer pipeline playing and changes it on the
// commands of /kavund-server; ends on "shutdown" (removing the queue) or on SIGINT (keeping it).
#include "command_parser.h"
#include "stream_control.h"
#include "stream_main.h"

#include <csignal>
#include <glib-unix.h>

namespace {
// Set only by the "shutdown" command: then the control thread is ending by itself and the main
// thread waits for its reply and clean-up before it ends the process.
std::atomic<int> shutdown_by_command{0};

void request_end()
{
    terminate_application.store(1);
    if (main_loop)
        g_main_loop_quit(main_loop);
}
}

int shutdown_application(char *, char *)
{
    shutdown_by_command.store(1);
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
    if (shutdown_by_command.load()) {
        stream_control_join();
        stream_main_release();
    }
    command_parser_cleanup();
    return 0;
}
