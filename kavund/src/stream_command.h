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
