// RTSP server of the engine (gst-rtsp-server): one shared media at "/stream" on the configured
// TCP port, built from a launch line that takes the RTSP flow's RTP from 127.0.0.1 port 7001 and
// captures the microphone itself.
#pragma once

#include "stream_main.h"

#include <string>
#include <vector>

#define STREAM_RTSP_MOUNT "/stream"
#define STREAM_RTSP_LAUNCH_MAX 767

// The launch line of the UDP-fed server for a video kind and an audio codec; empty when the
// video kind has no depayloader or the audio codec no encoder.
std::string stream_rtsp_vudp_launch(uint32_t video_kind, uint32_t audio_codec);

int stream_rtsp_vudp_add(stream_handle *handle);
int stream_rtsp_remove(stream_handle *handle);
// Server variants the engine offers but does not use at present.
int stream_rtsp_add(stream_handle *handle);
int stream_rtsp_vshm_add(stream_handle *handle);
int stream_rtsp_vashm_add(stream_handle *handle);

// The users the RTSP server lets in when authentication is on: written by stream control (mode
// 0600, engine's user), one user a line, "name password".
#define STREAM_RTSP_USERS_FILE "/WendroCA/opt/rtsp_users"
#define STREAM_RTSP_USERS_FILE_MAX 8192

struct stream_rtsp_user {
    std::string name;
    std::string password;
};

// Client authentication: when on, every client must log in with digest credentials of one of
// the users (an empty list lets nobody in); off (the default) asks nobody. A change reaches a
// running server at once: its connected clients are closed and must log in again.
int stream_rtsp_set_auth(bool on, const std::vector<stream_rtsp_user> &users);
// Reads the user file at path: 0, the errno of opening or reading it, 13 when it is not a
// private regular file of the engine's user, 27 when it is too long. Malformed lines are
// skipped (logged without their content).
int stream_rtsp_read_users(const char *path, std::vector<stream_rtsp_user> *users);
