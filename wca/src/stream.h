// Stream control (thread 4, reads queue 7): probes the camera, keeps exactly one media engine
// running, hands it the RTSP settings, starts and stops the video of a call from the far end's
// video parameters, asks for snapshots, passes the thermal level on and switches the camera's
// night mode. The handling of one record runs through stream_env_t, so that it runs without
// the queues, the engine or the camera in unit tests.
#pragma once

#include "message.h"
#include "stream_server.h"

#include <cstdint>
#include <sys/types.h>

constexpr int STREAM_CAMERA_I2C_ADDRESS = 0x3C;
constexpr char STREAM_CAMERA_I2C_DEVICE[] = "/dev/i2c-2";
constexpr char STREAM_CAMERA_VIDEO_DEVICE[] = "/dev/video0";
constexpr char STREAM_ENGINE_PROGRAM[] = "/WendroCA/bin/kavund";
constexpr char STREAM_TEMP_SNAPSHOT_DIR[] = "/dev/shm/snapshots";
constexpr char STREAM_PERSISTENT_SNAPSHOT_DIR[] = "/WendroCA/Snapshots";
constexpr int STREAM_CHECK_INTERVAL_MS = 5000;
constexpr uint8_t STREAM_FIRST_KEY = 83;
constexpr uint8_t STREAM_LAST_KEY = 108;
constexpr uint8_t STREAM_NOTIFICATION_CAMERA_FAILURE = 20;

// What the handling needs from outside. Every send goes to the router as from queue 7.
struct stream_env_t {
    int (*send)(void *ctx, uint32_t dst, uint32_t id, unsigned priority, const void *data,
                uint32_t len);
    stream_engine_t engine;
    void (*pause_ms)(void *ctx, int ms);
    int (*set_nightmode)(void *ctx, int on);
    // Running engines by command line: 0 with *count and *pids (malloc'd) filled, -1 for none,
    // or an errno value.
    int (*engine_count)(void *ctx, int *count, int **pids);
    // Starts the engine: its pid, or minus an errno value.
    int (*engine_start)(void *ctx);
    int (*engine_kill)(void *ctx, pid_t pid);
    void *ctx;
};

struct stream_thread_t {
    rtsp_stream_params_t params;
    int32_t thermal_level;  // 0..5, kept across restarts
    pid_t child;            // the supervised engine
    char previous_snapshot_buffer[128];
    char snapshot_path_buffer[128];
    char snapshot_filename_buffer[128];
    stream_env_t env;
};

void stream_init(stream_thread_t *st, const stream_env_t *env);

// The thread's start after the camera probe (its result): with the camera, the ready message,
// the first engine check and its timer; without, the camera-failure notification only.
void stream_start(stream_thread_t *st, int camera);

// Handles one record read from queue 7.
void stream_handle(stream_thread_t *st, const message_t *record);

// Asks the configuration thread for keys 83 to 108, one request each.
void stream_request_settings(stream_thread_t *st);

// The 5-second engine check: starts one engine when none runs, kills all and starts one when
// several run, remembers the pid when exactly one does.
void kavund_process_check(stream_thread_t *st);

// Arms the next engine check, retrying every second until the timer service takes it.
void stream_arm_check(stream_thread_t *st);

// Parses the far end's "NV" line into the current call parameters.
void stream_phone_params(stream_thread_t *st, const char *line);

// Takes a snapshot; on success *name points to its file name. 0 or an error code.
int stream_take_snapshot(stream_thread_t *st, int persistent, const char **name);

// Builds "snapshot-<local time>.jpeg" into snapshot_filename_buffer.
int stream_generate_snapshot_filename(stream_thread_t *st);

// The camera probe: 0 when a driver holds the address on the bus (camera present), 14 when no
// driver holds it, else an errno value.
int stream_check_camera(int address);

// The camera driver's night-mode control on /dev/video0: 0 or an errno value.
int stream_set_nightmode(int on);

// 1 unless the hardware description says the device has no video, then 0.
int stream_video_check_available();

// Thread entry (thread 4).
void *stream(void *queue_table);
