// Sink bins: the RTP/UDP sender (payloader, queue, udpsink), the snapshot sink "video_snk_0",
// and the shared-memory and audio senders of the unused variants.
#pragma once

#include "stream_main.h"
#include "stream_params.h"

#define STREAM_RTP_BUFFER_SIZE 49152

// bind_address (or null: every interface) is the address the sender sends from.
int stream_v_snk_bin_add(stream_handle *handle, const stream_video_sink_params *params,
                         const char *bind_address = nullptr);
int stream_v_snk_fake_bin_add(stream_handle *handle);
int stream_v_rtsp_snk_add(stream_handle *handle);
int stream_v_call_snk_add(stream_handle *handle);
int stream_v_rtsp_snk_shm_bin_add(stream_handle *handle);
int stream_a_rtsp_snk_shm_bin_add(stream_handle *handle);
int stream_a_rtsp_snk_udp_bin_add(stream_handle *handle, uint32_t codec);
// RTP payloader factory of an audio codec, or null.
const char *stream_snk_audio_payloader(uint32_t codec);
