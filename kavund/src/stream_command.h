// Handlers of the command words "update_thermal_level", "snapshot", "start_rtsp", "stop_rtsp",
// "start_call" and "stop_call". Start and stop answer 1 when the flow is already in the wanted
// state; the pipeline is paused around every change and always set playing again.
#pragma once

#include "stream_main.h"

int stream_command_register_callbacks(stream_handle *handle);

int stream_command_thermal_throttling_level_update(char *args, char *reply_text);
int stream_command_snapshot(char *args, char *reply_text);
int stream_command_start_rtsp(char *args, char *reply_text);
int stream_command_stop_rtsp(char *args, char *reply_text);
int stream_command_start_call(char *args, char *reply_text);
int stream_command_stop_call(char *args, char *reply_text);
// "rtsp_auth on" (clients must log in as one of the users of the RTSP user file) or "off".
int stream_command_rtsp_auth(char *args, char *reply_text);

// A flow's bin (by its name) reported an error on the bus: the control thread takes that flow
// down between commands. Any thread may call it.
void stream_command_flow_error(const char *bin_name);
// Done by the control thread between commands.
void stream_command_idle_work();
