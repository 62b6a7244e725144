// Encoder bins: H.264 and JPEG video (queue, drop-only rate limiter, hardware scaler, size and
// rate filter, hardware encoder, "src_tee"), and the audio encoder bin of the unused variants.
#pragma once

#include "stream_main.h"
#include "stream_params.h"

#define STREAM_CAMERA_FPS 30

int stream_v_enc_h264_bin_add(stream_handle *handle, const stream_video_enc_params *params);
int stream_v_enc_jpeg_bin_add(stream_handle *handle, const stream_video_enc_params *params);
int stream_rtsp_v_enc_add(stream_handle *handle);
int stream_call_v_enc_add(stream_handle *handle);
int stream_a_enc_bin_add(stream_handle *handle, const stream_audio_enc_params *params);
// JPEG encoder quantization from a quality of 1 to 100.
guint stream_enc_jpeg_quantization(int quality);
// Raw audio rate in front of an audio encoder: 16000 Hz for G.722, 8000 Hz for G.711.
int stream_enc_audio_rate(uint32_t codec);
// Encoder factory of an audio codec, or null.
const char *stream_enc_audio_encoder(uint32_t codec);
