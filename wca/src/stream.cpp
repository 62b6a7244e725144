// Stream control: the stream thread and its handling of queue 7. The media engine is reached
// through stream_server; the configuration thread (queue 11) gives the 26 stream settings, the
// timer service (queue 12) paces the 5-second engine check.
//
// Off the device the camera's bus adapter and video device are plain files under DEVICE_ROOT
// (the board's ioctls answer ENOTTY on them): the bus file's first word says how the bus
// answers for the camera's address ("busy": a driver holds it, the camera is there; "free": no
// driver), and the night-mode value is written into the video file as a line.
#include "stream.h"

#include "child_proc_utils.h"
#include "device_path.h"
#include "logging.h"
#include "notification_manager.h"
#include "stream_auth.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/i2c-dev.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char FILE_NAME[] = "src/stream";
constexpr char VIDEO_DISABLED_FLAG[] = "/WendroCA/opt/.hardware_conf/VIDEO_DISABLED";
constexpr unsigned long NIGHTMODE_REQUEST = 0xC00456C1UL;  // _IOWR('V', 193, int)
constexpr unsigned STREAM_PRIORITY = 13;
constexpr unsigned CONFIG_PRIORITY = 12;
constexpr unsigned TIMER_PRIORITY = 5;

// The length sent leaves out the closing NUL, and an empty text goes out as a record of length 0.
// The return value is that of env.send; stream_arm_check relies on it being nonzero when a request
// was refused.
int stream_send_text(stream_thread_t *st, uint32_t dst, uint32_t id, unsigned priority,
                     const char *text)
{
    return st->env.send(st->env.ctx, dst, id, priority, text,
                        static_cast<uint32_t>(std::strlen(text)));
}

void stream_pause(stream_thread_t *st, int ms) { st->env.pause_ms(st->env.ctx, ms); }

// Text without leading digits gives 0 and anything after the number is ignored: "640x" gives 640,
// "" gives 0. Callers cannot tell a bad number from a real 0.
int32_t stream_number(const char *text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); }

// A text setting travels inside the engine's "name=value,..." list: one holding a separator or
// a control character would change the list, so it is refused and the old value kept.
void stream_store_text(char *field, size_t size, const char *value, int key)
{
    // The cast to unsigned char is needed because iscntrl is undefined for negative values, which
    // bytes above 127 become where char is signed.
    for (const char *p = value; *p; p++) {
        if (*p == ',' || *p == '=' || std::iscntrl(static_cast<unsigned char>(*p))) {
            wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__,
                    "refusing the value of key %d: it holds a separator or control character", key);
            return;
        }
    }
    std::snprintf(field, size, "%s", value);
}

// One record carries one setting: byte 0 is the key, the rest its value. Numbers and names are
// read as a C string, so a NUL must follow the value. Nothing is applied here; that waits for
// stream_settings_done.
void stream_store_setting(stream_thread_t *st, const message_t *record)
{
    if (record->len < 1)
        return;
    rtsp_stream_params_t &p = st->params;
    int key = static_cast<uint8_t>(record->data[0]);
    const char *value = record->data + 1;
    // A flag is a raw byte, not text: 0 is off and any other value is on, so the character '0'
    // (48) would count as on. A record holding just the key gives 0.
    uint8_t flag = record->len >= 2 && record->data[1] != 0;
    switch (key) {
    case 83: p.port = stream_number(value); break;
    case 84: p.enabled = flag; break;
    case 85: p.auth_enabled = flag; break;
    case 86: stream_store_text(p.video_encoder, sizeof p.video_encoder, value, key); break;
    case 87: p.width = stream_number(value); break;
    case 88: p.height = stream_number(value); break;
    case 89: p.fps = stream_number(value); break;
    case 90: p.bitrate = stream_number(value); break;
    case 91: p.quality = stream_number(value); break;
    case 93: p.multicast_port = stream_number(value); break;
    case 94: std::snprintf(p.multicast_address, sizeof p.multicast_address, "%s", value); break;
    case 95: p.multicast_ttl = stream_number(value); break;
    case 96: p.multicast_autostart = flag; break;
    case 100: p.call_max_bitrate = stream_number(value); break;
    case 101: p.call_max_fps = stream_number(value); break;
    case 102: p.call_max_width = stream_number(value); break;
    case 103: p.call_max_height = stream_number(value); break;
    case 104: stream_store_text(p.audio_encoder, sizeof p.audio_encoder, value, key); break;
    case 105: p.audio_bitrate = stream_number(value); break;
    case 106: p.audio_samplerate = stream_number(value); break;
    case 107: p.multicast_audio_port = stream_number(value); break;
    case 108: p.night_mode = flag; break;
    default: break;  // 92, 97..99: asked for, not used
    }
}

// Stops the call video, waits a second and starts it from last_call, the copy stream_phone_params
// saved when a line was last complete. It serves both as the second try after a failed start and
// as the way to resume a call on a new engine. A failure here is logged and not tried again.
void stream_restart_call(stream_thread_t *st)
{
    call_stream_params_t &call = st->params.call;
    stream_server_stop_call(&st->env.engine, &call);
    stream_pause(st, 1000);
    call = st->params.last_call;
    int error = stream_server_start_call(&st->env.engine, &call);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to start call");
}

// The answer for the last key: night mode, then the RTSP service, then a running call video
// is started again with the last complete parameters.
void stream_settings_done(stream_thread_t *st)
{
    // Authentication is brought up to date before RTSP is asked to start. The start itself is a
    // record to the thread's own queue, so it runs from stream_handle after this function has
    // returned.
    st->env.set_nightmode(st->env.ctx, st->params.night_mode);
    stream_auth_update(&st->env.engine, st->params.auth_enabled != 0, st->child);
    // At level 5 RTSP stays stopped until the temperature falls, as after a thermal message.
    if (st->params.enabled && st->thermal_level <= 4)
        stream_send_text(st, QUEUE_STREAM, MSG_RTSP_START, STREAM_PRIORITY, "ready");
    // After stream_engine_start the parameters are still in place, so a call that was running is
    // resumed here. After stream_restart they were zeroed, running included, and this step is
    // skipped unless a call has started since.
    if (st->params.call.running)
        stream_restart_call(st);
}

// Reached when a call connects and when access is granted. While hold is set at level 4 or below,
// nothing happens and nothing is logged; MSG_ACCESS_GRANTED clears the hold and comes here again.
// A call already running is likewise left alone.
void stream_call_start(stream_thread_t *st)
{
    call_stream_params_t &call = st->params.call;
    if (!call.valid) {
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                "No video parameters received, voice only call\n");
        if (call.running)
            stream_server_stop_call(&st->env.engine, &call);
        return;
    }
    if (!st->params.hold && !call.running && st->thermal_level <= 4) {
        // The pause blocks the whole thread: records that arrive in these 2 seconds, a hang-up
        // included, wait in the queue until the start has been tried.
        stream_pause(st, 2000);
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__, "Starting video for call");
        if (stream_server_start_call(&st->env.engine, &call) != 0)
            stream_restart_call(st);
    } else if (st->thermal_level >= 5) {
        wca_log(LOG_ERR, 14, __func__, FILE_NAME, __LINE__,
                "Temperature is too high to start video call");
    }
}

void stream_call_end(stream_thread_t *st, uint32_t id)
{
    // A held call keeps its secure-mode hold: only the end of the call, the end of secure mode
    // or the access code lifts it.
    if (id == MSG_CALL_DISCONNECTED)
        st->params.hold = 0;
    call_stream_params_t &call = st->params.call;
    // The message text is chosen by id because a disconnect and a hold share this path; the video
    // is stopped in both cases.
    if (call.running) {
        stream_server_stop_call(&st->env.engine, &call);
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__, "call %s, stopping stream",
                id == MSG_CALL_DISCONNECTED ? "ended" : "put on hold");
    } else if (st->child > 0) {
        // A restart of the settings forgets a running call video without stopping it; the
        // engine answers 1 when no call flow is up, so the stop is sent all the same.
        st->env.engine.cmd(st->env.engine.ctx, STREAM_CMD_STOP_CALL, nullptr, nullptr, nullptr);
    }
}

// Takes a whole decimal number from 0 to 5. "3" is accepted; "", "3x", "-1" and "6" are dropped,
// and the old level stays in force.
void stream_thermal(stream_thread_t *st, const message_t *record)
{
    // strtol reports overflow through errno alone, so errno is cleared first, or an older error
    // would make a good level look bad.
    char *end = nullptr;
    errno = 0;
    long level = std::strtol(record->data, &end, 10);
    if (record->len == 0 || end == record->data || *end != '\0' || errno != 0 || level < 0 ||
        level > 5) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "dropping thermal level \"%s\"",
                record->data);
        return;
    }
    // The level is kept outside params, so it outlives stream_restart, and stream_engine_start can
    // hand it to a new engine.
    st->thermal_level = static_cast<int32_t>(level);
    st->env.engine.cmd(st->env.engine.ctx, STREAM_CMD_UPDATE_THERMAL_LEVEL, record->data, nullptr,
                       nullptr);
    // Every accepted level stops RTSP, and levels 0 to 4 queue a new start; level 5 leaves it
    // stopped until a lower level arrives. No stop is sent for a running call video: here the
    // level just bars later starts in stream_call_start.
    if (st->params.enabled) {
        st->env.engine.cmd(st->env.engine.ctx, STREAM_CMD_STOP_RTSP, nullptr, nullptr, nullptr);
        if (level <= 4)
            stream_send_text(st, QUEUE_STREAM, MSG_RTSP_START, STREAM_PRIORITY, "");
    }
}

// One-letter commands, answered to the queue they came from: 'S' is merely acknowledged, 's' takes
// a temporary snapshot. Records of another length or letter get no answer.
void stream_command(stream_thread_t *st, const message_t *record)
{
    if (record->len != 1)
        return;
    if (record->data[0] == 'S') {
        stream_send_text(st, record->src, MSG_STREAM_COMMAND, STREAM_PRIORITY, "ok");
    } else if (record->data[0] == 's') {
        const char *name = nullptr;
        // The answer holds the bare file name without its directory, for example
        // "snapshot=snapshot-2024-01-31_08-05-09.jpeg", or "error" whatever the cause was.
        if (stream_take_snapshot(st, 0, &name) == 0)
            stream_send_text(st, record->src, MSG_STREAM_COMMAND, STREAM_PRIORITY,
                             (std::string("snapshot=") + name).c_str());
        else
            stream_send_text(st, record->src, MSG_STREAM_COMMAND, STREAM_PRIORITY, "error");
    }
}

void stream_restart(stream_thread_t *st, const message_t *record)
{
    // The secure-mode hold belongs to the call, not to the stream settings: a restart (every
    // stream URI request sends one) must not let the call's video start before the access code.
    const uint8_t hold = st->params.hold;
    // This also clears call and last_call, so a later call start finds no valid parameters until a
    // new MSG_VIDEO_PARAMS record has come in.
    std::memset(&st->params, 0, sizeof st->params);
    st->params.hold = hold;
    stream_request_settings(st);
    // The settings were requested a line earlier, but their answers are read by this same thread
    // once it is back in its loop. The stop therefore goes out before stream_settings_done can
    // queue the next RTSP start.
    st->env.engine.cmd(st->env.engine.ctx, STREAM_CMD_STOP_RTSP, nullptr, nullptr, nullptr);
    // The SOAP bridge holds its request open until an answer comes and would otherwise report
    // "timeout"; other senders expect no reply from this code.
    if (record->src == QUEUE_SOAP)
        stream_send_text(st, QUEUE_SOAP, MSG_THREAD_READY, STREAM_PRIORITY,
                         "stream_thread.restart=ok");
}

// Starts one engine and brings it up to date: first the thermal level, then a fresh request for
// all settings, whose last answer starts RTSP and resumes a running call. Callers must have dealt
// with old copies first, since none are looked for here.
void stream_engine_start(stream_thread_t *st)
{
    stream_pause(st, 3000);
    int pid = st->env.engine_start(st->env.ctx);
    // A result of 0 or below is a failure, with the errno value negated. child = 0 marks "no
    // engine" for the snapshot and call-end code; the next timer check tries again.
    if (pid <= 0) {
        st->child = 0;
        wca_log(LOG_ERR, -pid, __func__, FILE_NAME, __LINE__, "Could not execute kavund");
        return;
    }
    st->child = pid;
    // A new engine starts at level 0: it gets the current level before its first start.
    if (st->thermal_level != 0) {
        char level[16];
        std::snprintf(level, sizeof level, "%d", static_cast<int>(st->thermal_level));
        st->env.engine.cmd(st->env.engine.ctx, STREAM_CMD_UPDATE_THERMAL_LEVEL, level, nullptr,
                           nullptr);
    }
    stream_request_settings(st);
}

// Real environment of the running thread.
struct stream_real_ctx_t {
    mqd_t router;
};

// QUEUE_STREAM is given as the source, so answers come back to the queue this thread reads.
int stream_real_send(void *ctx, uint32_t dst, uint32_t id, unsigned priority, const void *data,
                     uint32_t len)
{
    return message_send_buffer(static_cast<stream_real_ctx_t *>(ctx)->router, priority, QUEUE_STREAM,
                               dst, id, data, len);
}

void stream_real_pause(void *, int ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into t, so a
    // signal does not cut the pause short.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int stream_real_nightmode(void *, int on) { return stream_set_nightmode(on); }

// The pid list is handed over to the caller; kavund_process_check releases it with free.
int stream_real_count(void *, int *count, int **pids)
{
    return child_proc_utils_count_prog_running(device_path(STREAM_ENGINE_PROGRAM).c_str(), count,
                                               pids);
}

int stream_real_start(void *)
{
    return child_proc_utils_start_child(device_path(STREAM_ENGINE_PROGRAM).c_str(), 1);
}

int stream_real_kill(void *, pid_t pid) { return child_proc_utils_send_signal(pid, SIGKILL); }

// First word of a stand-in device file, "" when it cannot be read.
std::string stream_standin_word(int fd)
{
    // One byte less than the buffer is read. "busy 1\n" gives "busy"; a file that starts with a
    // blank gives "", which stream_check_camera treats as no camera.
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return "";
    std::string word(buf, static_cast<size_t>(n));
    return word.substr(0, word.find_first_of(" \t\r\n"));
}

} // namespace

// Must run before stream_start. Zeroing means no engine, level 0, no hold and no earlier snapshot;
// env is copied, but what its ctx points to must outlive the thread state.
void stream_init(stream_thread_t *st, const stream_env_t *env)
{
    std::memset(st, 0, sizeof *st);
    st->env = *env;
    stream_auth_forget();
}

// camera is the result of stream_check_camera, 0 when it is there. Otherwise a notification goes
// out, and no ready message, engine start or check timer follows, so child stays 0 and snapshots
// end in ENODEV.
void stream_start(stream_thread_t *st, int camera)
{
    if (camera != 0) {
        wca_log(LOG_ERR, camera, __func__, FILE_NAME, __LINE__, "Camera not found on bus");
        notification_t n{};
        n.type = STREAM_NOTIFICATION_CAMERA_FAILURE;
        st->env.send(st->env.ctx, QUEUE_NOTIFICATION, MSG_NOTIFICATION, 0, &n, sizeof n);
        return;
    }
    // The ready message goes first because the check after it can pause for 3 seconds or more
    // while it starts an engine.
    stream_send_text(st, QUEUE_DAEMON, MSG_THREAD_READY, STREAM_PRIORITY, "stream");
    kavund_process_check(st);
    stream_arm_check(st);
}

// Sends one request of a single key byte for each key in the range. The answer for the last key
// triggers stream_settings_done, so the answers must come back in the order asked, or settings
// would be applied before all have arrived.
void stream_request_settings(stream_thread_t *st)
{
    for (int key = STREAM_FIRST_KEY; key <= STREAM_LAST_KEY; key++) {
        uint8_t byte = static_cast<uint8_t>(key);
        st->env.send(st->env.ctx, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, CONFIG_PRIORITY, &byte, 1);
    }
}

// Brings the number of running engines to one and keeps its pid in child. Runs at start and on
// each timer record, so an engine that died is replaced at the next check.
void kavund_process_check(stream_thread_t *st)
{
    int count = 0;
    int *pids = nullptr;
    int result = st->env.engine_count(st->env.ctx, &count, &pids);
    // A failed count is handled like none running. Should a copy be running after all, the next
    // check that can count finds two and clears them.
    if (result != 0 || count == 0) {
        st->child = 0;
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__, "Starting Kavund");
        stream_engine_start(st);
    } else if (count >= 2) {
        st->child = 0;
        // All copies are killed, the one this thread started included, and one new engine is
        // started. That leaves a single copy with a known pid and freshly requested settings.
        for (int i = 0; i < count; i++) {
            wca_log(LOG_ERR, 0, __func__, FILE_NAME, __LINE__,
                    "MULTIPLE KAVUND INSTANCES DETECTED.. KILLING %d", pids[i]);
            st->env.engine_kill(st->env.ctx, pids[i]);
        }
        stream_pause(st, 1000);
        stream_engine_start(st);
    } else {
        // The usual case: the one copy is kept, whoever started it, and its settings are not
        // requested again.
        st->child = pids[0];
    }
    std::free(pids);
}

// Each request brings one check, so the MSG_TIMER case must call this again every time. While
// requests are refused the loop holds the thread and no other record is handled.
void stream_arm_check(stream_thread_t *st)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d 0", STREAM_CHECK_INTERVAL_MS);
    // Without the next check the engine would go unsupervised for the life of the process, so
    // a refused request is tried again every second until the timer service takes one.
    for (int attempt = 0; stream_send_text(st, QUEUE_TIMER, MSG_TIMER, TIMER_PRIORITY, text) != 0;
         attempt++) {
        // Logged once, on the second refusal: the first may be a brief one, and later ones would
        // fill the log every second.
        if (attempt == 1)
            wca_log(LOG_ERR, 0, __func__, FILE_NAME, __LINE__,
                    "Failed to request the engine check timer, retrying every second");
        stream_pause(st, 1000);
    }
}

// Reads the far end's video parameters from one line of text. "a=fmtp:97 profile-level-id=42801F"
// splits into a, fmtp, 97, profile-level-id and 42801F; unknown words are skipped. call is not
// cleared first, so a line can complete values left by an earlier one.
void stream_phone_params(stream_thread_t *st, const char *line)
{
    rtsp_stream_params_t &p = st->params;
    call_stream_params_t &call = p.call;
    std::string text(line ? line : "");
    std::vector<std::string> tokens;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find_first_of(",;:= ", pos);
        if (end == std::string::npos)
            end = text.size();
        // Separators in a row would give empty tokens, which would shift the values counted after
        // a keyword; they are left out.
        if (end > pos)
            tokens.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    for (size_t i = 0; i < tokens.size(); i++) {
        const std::string &word = tokens[i];
        // The number of values that must follow the keyword: one for fmtp and profile-level-id,
        // three for URI (host, port, bind port).
        size_t needs = word == "fmtp" || word == "profile-level-id" ? 1 : word == "URI" ? 3 : 0;
        if (needs == 0)
            continue;
        // With 5 tokens and URI at index 2, the third value would be index 5, which does not
        // exist. The rest of the line is given up, but values already read stay and the
        // completeness test below still runs.
        if (i + needs >= tokens.size()) {
            wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "could not parse value for %s",
                    word.c_str());
            break;
        }
        if (word == "fmtp") {
            call.fmtp = stream_number(tokens[i + 1].c_str());
        } else if (word == "profile-level-id") {
            // The last byte of the hexadecimal H.264 profile-level-id is the level: 42801F gives
            // 1F, which is 31, level 3.1.
            long level = std::strtol(tokens[i + 1].c_str(), nullptr, 16) & 0xFF;
            // Each larger size needs both the level and the configured maxima. Level 31 gives
            // 704x576 even when 1920x1080 is allowed; level 42 with a maximum of 1280x720 gives
            // 1280x720. The smallest size is the floor, also while the maxima are still 0, so the
            // settings should be in before this runs.
            if (level < 30 || p.call_max_width < 704 || p.call_max_height < 576) {
                call.width = 352, call.height = 288, call.bitrate = 250;
            } else if (level < 32 || p.call_max_width < 1280 || p.call_max_height < 720) {
                call.width = 704, call.height = 576, call.bitrate = 1000;
            } else if (level < 42 || p.call_max_width < 1920 || p.call_max_height < 1080) {
                call.width = 1280, call.height = 720, call.bitrate = 2000;
            } else {
                call.width = 1920, call.height = 1080, call.bitrate = 8000;
            }
            // The configured limit can lower the bit rate but not raise it: 8000 with a limit of
            // 3000 gives 3000, while 1000 stays 1000.
            if (p.call_max_bitrate < call.bitrate)
                call.bitrate = p.call_max_bitrate;
            call.fps = p.call_max_fps;
        } else {
            const std::string &host = tokens[i + 1];
            bool clean = true;
            for (char c : host)
                clean = clean && !std::iscntrl(static_cast<unsigned char>(c));
            // A refused host leaves none: video never goes to the host of an earlier line, nor
            // to a host cut short.
            if (!clean) {
                call.host[0] = '\0';
                wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__,
                        "refusing a far-end host with a control character");
            } else if (host.size() >= sizeof call.host) {
                call.host[0] = '\0';
                wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__,
                        "refusing a far-end host of %zu characters", host.size());
            } else {
                std::snprintf(call.host, sizeof call.host, "%s", host.c_str());
            }
            // The ports are stored even when the host was refused; the empty host then makes the
            // whole set invalid below.
            call.port = stream_number(tokens[i + 2].c_str());
            call.bind_port = stream_number(tokens[i + 3].c_str());
        }
        // Steps over the values just used, so that a value spelled like a keyword is not read as
        // one.
        i += needs;
    }
    // fmtp, frame rate and bit rate do not count towards completeness. last_call changes only with
    // a complete set, so an incomplete line cannot spoil what stream_restart_call starts from.
    if (call.host[0] && call.width >= 1 && call.height >= 1 && call.port >= 1 &&
        call.bind_port >= 1) {
        call.valid = 1;
        p.last_call = call;
    } else {
        call.valid = 0;
    }
}

// The name has a resolution of one second, so two snapshots within the same second get the same
// name.
int stream_generate_snapshot_filename(stream_thread_t *st)
{
    char stamp[32] = "0000-00-00_00-00-00";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof stamp, "%F_%H-%M-%S", &local) == 0) {
        wca_log(LOG_ERR, 0, __func__, FILE_NAME, __LINE__, "Failed to get localtime for snapshot name");
        // After strftime fails the buffer's contents are undefined, so the fallback is written
        // again.
        std::snprintf(stamp, sizeof stamp, "%s", "0000-00-00_00-00-00");
    }
    std::snprintf(st->snapshot_filename_buffer, sizeof st->snapshot_filename_buffer,
                  "snapshot-%s.jpeg", stamp);
    return 0;
}

// On success *name points into st and holds until the next snapshot overwrites it; on failure it
// is left untouched. A temporary snapshot first deletes the previous temporary one, even if the
// new one then fails; persistent snapshots are not deleted here.
int stream_take_snapshot(stream_thread_t *st, int persistent, const char **name)
{
    const char *dir = persistent ? STREAM_PERSISTENT_SNAPSHOT_DIR : STREAM_TEMP_SNAPSHOT_DIR;
    if (!persistent && st->previous_snapshot_buffer[0]) {
        unlink(device_path(st->previous_snapshot_buffer).c_str());
        st->previous_snapshot_buffer[0] = '\0';
    }
    stream_generate_snapshot_filename(st);
    int n = std::snprintf(st->snapshot_path_buffer, sizeof st->snapshot_path_buffer, "%s/%s", dir,
                          st->snapshot_filename_buffer);
    // A cut path would make the engine write to a different name, so truncation counts as a
    // failure.
    if (n < 0 || static_cast<size_t>(n) >= sizeof st->snapshot_path_buffer) {
        wca_log(LOG_ERR, 9, __func__, FILE_NAME, __LINE__, "Failed to generate snapshot filename");
        return 9;
    }
    // Without a camera or a running engine nobody would write the file.
    if (st->child <= 0) {
        wca_log(LOG_ERR, ENODEV, __func__, FILE_NAME, __LINE__,
                "No media engine running, no snapshot");
        return ENODEV;
    }
    char reply[STREAM_SERVER_MSG_SIZE + 1];
    bool sent = false;
    // The engine gets the path without the device_path mapping, which this code applies to its own
    // unlink and stat calls.
    int error = st->env.engine.cmd(st->env.engine.ctx, STREAM_CMD_SNAPSHOT,
                                   st->snapshot_path_buffer, reply, &sent);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__,
                "Failed to request snapshot from stream server");
        return error;
    }
    if (!sent)
        return EIO;
    // Remembered before the answer is judged: if the engine wrote a file but its answer is missing
    // or bad, the next temporary snapshot still removes it.
    if (!persistent)
        std::snprintf(st->previous_snapshot_buffer, sizeof st->previous_snapshot_buffer, "%s",
                      st->snapshot_path_buffer);
    // The engine's "0" is a snapshot; without an answer only the file itself is.
    constexpr char prefix[] = "!snapshot=";
    if (!reply[0]) {
        struct stat file {};
        if (stat(device_path(st->snapshot_path_buffer).c_str(), &file) != 0 ||
            !S_ISREG(file.st_mode)) {
            wca_log(LOG_ERR, EIO, __func__, FILE_NAME, __LINE__,
                    "no answer from the engine and no snapshot file");
            return EIO;
        }
    } else if (std::strncmp(reply, prefix, sizeof prefix - 1) != 0 ||
               std::strcmp(reply + sizeof prefix - 1, "0") != 0) {
        // "!snapshot=0" is the one text accepted; "!snapshot=1" or any other wording ends here.
        wca_log(LOG_ERR, EIO, __func__, FILE_NAME, __LINE__, "snapshot refused by the engine: %s",
                reply);
        return EIO;
    }
    if (std::strlen(st->snapshot_filename_buffer) <= 1)
        return EIO;
    *name = st->snapshot_filename_buffer;
    return 0;
}

// Runs on the stream thread, one record at a time, which is why st needs no lock. Pauses in the
// handlers delay all records behind them.
void stream_handle(stream_thread_t *st, const message_t *record)
{
    switch (record->id) {
    case MSG_TIMER:
        // The process check comes first because it may change child, which the authentication
        // check is given.
        kavund_process_check(st);
        stream_auth_check(&st->env.engine, st->child);
        stream_arm_check(st);
        break;
    // The hold keeps a video from starting but does not stop one already running.
    case MSG_SECURE_MODE_ON: st->params.hold = 1; break;
    case MSG_ACCESS_GRANTED:
        // The hold has to be cleared first, since stream_call_start tests it.
        st->params.hold = 0;
        stream_call_start(st);
        break;
    case MSG_SECURE_MODE_OFF: st->params.hold = 0; break;
    case MSG_CALL_CONNECTED: stream_call_start(st); break;
    case MSG_CALL_DISCONNECTED:
    case MSG_CALL_HELD: stream_call_end(st, record->id); break;
    case MSG_VIDEO_PARAMS:
        // The running video is stopped while call still describes it, before the new line
        // overwrites those values. Nothing restarts it here; the next connect or access record
        // does.
        if (st->params.call.running)
            stream_server_stop_call(&st->env.engine, &st->params.call);
        stream_phone_params(st, record->data);
        break;
    case MSG_CONFIG_VALUE:
        stream_store_setting(st, record);
        if (record->len >= 1 && static_cast<uint8_t>(record->data[0]) == STREAM_LAST_KEY)
            stream_settings_done(st);
        break;
    case MSG_STREAM_COMMAND: stream_command(st, record); break;
    case MSG_THERMAL_LEVEL: stream_thermal(st, record); break;
    case MSG_STREAM_RESTART: stream_restart(st, record); break;
    case MSG_RTSP_START: stream_server_start_rtsp(&st->env.engine, &st->params); break;
    default: break;
    }
}

// Success is turned round: a claim refused with EBUSY means a driver owns the address and the
// camera is there, while a claim that succeeds means no driver is loaded and returns 14.
int stream_check_camera(int address)
{
    std::string path = device_path(STREAM_CAMERA_I2C_DEVICE);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to open i2c for camera check");
        return error;
    }
    // errno is saved at once because the later calls, close among them, may change it.
    int error = ioctl(fd, I2C_SLAVE, address) == 0 ? 0 : errno;
    if (error == ENOTTY && !device_root_is_host()) {
        std::string word = stream_standin_word(fd);
        error = word == "busy" ? EBUSY : word == "free" ? 0 : ENXIO;
    }
    close(fd);
    if (error == EBUSY)
        return 0;  // the camera's driver holds the address: the camera is there
    if (error == 0) {
        wca_log(LOG_ERR, 14, __func__, FILE_NAME, __LINE__, "Camera driver not loaded");
        return 14;
    }
    wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "ioctl failed on camera i2c addr");
    return error;
}

int stream_set_nightmode(int on)
{
    std::string path = device_path(STREAM_CAMERA_VIDEO_DEVICE);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to open camera device file");
        return error;
    }
    int32_t value = on ? 1 : 0;
    int error = ioctl(fd, NIGHTMODE_REQUEST, &value) == 0 ? 0 : errno;
    if (error == ENOTTY && !device_root_is_host()) {
        char line[4];
        int n = std::snprintf(line, sizeof line, "%d\n", value);
        // The file is emptied first so that nothing of a longer old content remains after the new
        // line.
        error = ftruncate(fd, 0) == 0 && pwrite(fd, line, static_cast<size_t>(n), 0) == n ? 0 : errno;
    }
    close(fd);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to set nightmode");
    return error;
}

// The flag file means disabled, so finding it gives 0 and its absence gives 1.
int stream_video_check_available()
{
    return access(device_path(VIDEO_DISABLED_FLAG).c_str(), F_OK) == 0 ? 0 : 1;
}

void *stream(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    // Ends the thread before any ready message is sent or the queue is read.
    if (!stream_video_check_available()) {
        wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__, "Video disabled, no stream control");
        return nullptr;
    }
    // Static because env keeps a pointer to it and st a copy of env; this allows one stream thread
    // per process.
    static stream_real_ctx_t ctx;
    ctx.router = queues[QUEUE_DAEMON];
    stream_env_t env = {stream_real_send,  {stream_server_queue_cmd, nullptr},
                        stream_real_pause, stream_real_nightmode,
                        stream_real_count, stream_real_start,
                        stream_real_kill,  &ctx};
    static stream_thread_t st;
    stream_init(&st, &env);
    stream_start(&st, stream_check_camera(STREAM_CAMERA_I2C_ADDRESS));
    for (;;) {
        message_t record;
        int error = message_receive(queues[QUEUE_STREAM], &record);
        if (error != 0) {
            wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to read the stream queue");
            // Without the pause a lasting read error would spin the loop and flood the log.
            stream_real_pause(nullptr, 1000);
            continue;
        }
        stream_handle(&st, &record);
    }
    return nullptr;
}
