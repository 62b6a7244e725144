// Call flow: H.264 from the camera sent as RTP over UDP to the far end of a call.
#pragma once

#include "stream_main.h"

int stream_flows_create_call_stream(stream_handle *handle);
int stream_flows_stop_call_stream(stream_handle *handle);
