// Snapshots: the camera's current frame (full 1920x1080, from the snapshot sink's last sample)
// written as a JPEG file, atomically, at a path chosen by the client.
#pragma once

#include "stream_main.h"

#define STREAM_SNAPSHOT_DIR "/dev/shm/snapshots"
// A snapshot needs a camera frame at most this old (the camera gives one every 33 ms).
#define STREAM_SNAPSHOT_MAX_AGE_MS 3000

// Creates the snapshot directory under the root (mode 0755) when it is missing.
int stream_snapshot_prepare_directory();
// Notes the time of every frame that reaches the snapshot sink.
void stream_snapshot_watch_frames(GstElement *sink);
// 0, 22, 14 (no frame yet, or none for STREAM_SNAPSHOT_MAX_AGE_MS), 105 (conversion failed),
// 13 (the path is not a plain name in the engine's own snapshot directory, or names something
// that is not a snapshot), or the errno of a missing directory or of creating the file.
int stream_take_snapshot(stream_handle *handle, const char *path);
