// Snapshots: the camera's current frame (full 1920x1080, from the snapshot sink's last sample)
// written as a JPEG file, atomically, at a path chosen by the client.
#pragma once

#include "stream_main.h"

#define STREAM_SNAPSHOT_DIR "/dev/shm/snapshots"

// Creates the snapshot directory under the root (mode 0755) when it is missing.
int stream_snapshot_prepare_directory();
// 0, 22, 14 (no frame yet), 105 (conversion failed), 13 (the snapshot directory is not the
// engine's own), or the errno of creating the file.
int stream_take_snapshot(stream_handle *handle, const char *path);
