// Camera source bin "video_src" (I420 1920x1080 at 30/1 into "src_tee") and the audio source
// bin "audio_src" of the unused variants.
#pragma once

#include "stream_main.h"

int stream_create_v_source(stream_handle *handle);
int stream_v_src_bin_add(stream_handle *handle);
int stream_create_a_source(stream_handle *handle);
int stream_a_src_bin_add(stream_handle *handle);
int stream_remove_a_source(stream_handle *handle);
