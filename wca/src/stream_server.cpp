// Client side of the media engine's command channel and the engine's argument lists.
#include "stream_server.h"

#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <unistd.h>

namespace {

// Sends text commands to the media engine over POSIX message queues and builds the comma-separated
// name=value lists that go with them. The start and stop functions format their parameters and
// call through the engine's cmd pointer, so they also run against another implementation of it;
// stream_server_queue_cmd is the one that uses the real queues. There stream_server_cmd opens both
// queues, sends one message, waits for the matching reply and closes them again. The queue handles
// and the reply queue's name are shared file state, so exchanges must run one after another, not
// from two threads at once.
constexpr char FILE_NAME[] = "src/stream_server";
constexpr char SERVER_QUEUE[] = "/kavund-server";

// Indexed by the command number, so the order is part of the protocol: 0 gives "shutdown", 7 gives
// "rtsp_auth". A new word must sit at the position of its number.
const char *const command_words[] = {"shutdown", "snapshot", "start_rtsp", "stop_rtsp",
                                     "start_call", "stop_call", "update_thermal_level", "rtsp_auth"};

char client_queue_name[64];
mqd_t client_mq = static_cast<mqd_t>(-1);
mqd_t server_mq = static_cast<mqd_t>(-1);

// Closes both queues and removes the reply queue, whatever the exchange came to.
void stream_server_close()
{
    if (client_mq != static_cast<mqd_t>(-1)) {
        mq_close(client_mq);
        mq_unlink(client_queue_name);
    }
    // The server queue is closed but not unlinked, because its name has to outlive this exchange
    // for the engine's side.
    if (server_mq != static_cast<mqd_t>(-1))
        mq_close(server_mq);
    // Resetting both handles to -1 makes a second call harmless and keeps a closed descriptor from
    // being used again.
    client_mq = server_mq = static_cast<mqd_t>(-1);
}

// Opens the reply queue for reading, then the server queue for writing. Returns 0 with both open,
// or an errno value with neither left open.
int stream_server_open()
{
    struct mq_attr attr = {};
    attr.mq_maxmsg = STREAM_SERVER_MAXMSG;
    attr.mq_msgsize = STREAM_SERVER_MSG_SIZE;
    std::snprintf(client_queue_name, sizeof client_queue_name, "/wca-stream-client-%d",
                  static_cast<int>(getpid()));
    // Only this process and the engine (both root on the device) use the queues: mode 0600.
    client_mq = mq_open(client_queue_name, O_RDONLY | O_CREAT, 0600, &attr);
    if (client_mq == static_cast<mqd_t>(-1)) {
        // errno is saved first, since logging may change it before the return.
        int error = errno;
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Client: mq_open (client) failed");
        return error;
    }
    // O_CREAT lets this open succeed before the engine has created the queue; attr only counts
    // when this call creates it.
    server_mq = mq_open(SERVER_QUEUE, O_WRONLY | O_CREAT | O_NONBLOCK, 0600, &attr);
    if (server_mq == static_cast<mqd_t>(-1)) {
        int error = errno;
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Client: mq_open (server) failed");
        // The reply queue already exists here, so it is closed and removed before giving up.
        stream_server_close();
        return error;
    }
    return 0;
}

// Appends one pair at *used, with a comma before it unless it is the first. With size 16 and
// "fps=25" in place (*used 6), ",port=554" takes 9 of the 10 bytes left and fits; ",port=8554"
// needs 10 plus the terminator and gives 27. On failure *used stays put but the buffer may hold a
// cut-off pair, so callers must not use it.
int stream_server_append(char *buf, size_t size, size_t *used, const char *name, const char *value)
{
    int n = std::snprintf(buf + *used, size - *used, "%s%s=%s", *used ? "," : "", name, value);
    if (n < 0 || static_cast<size_t>(n) >= size - *used)
        return 27;
    *used += static_cast<size_t>(n);
    return 0;
}

int stream_server_append(char *buf, size_t size, size_t *used, const char *name, int32_t value)
{
    return stream_server_append(buf, size, used, name, std::to_string(value).c_str());
}

} // namespace

const char *stream_server_command_word(int command)
{
    if (command < 0 || command >= static_cast<int>(sizeof command_words / sizeof *command_words))
        return "unknown";
    return command_words[command];
}

// Returns an error only when the queues cannot be opened. A failed send or a missing reply still
// gives 0, so a caller that cares must pass sent and reply and check them. A non-null reply needs
// room for STREAM_SERVER_MSG_SIZE + 1 bytes and stays an empty string when no answer came.
int stream_server_cmd(int command, const char *args, char *reply, bool *sent)
{
    if (reply)
        reply[0] = '\0';
    if (sent)
        *sent = false;
    int error = stream_server_open();
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__,
                "Failed to open stream server command mq");
        return error;
    }
    // The message names the reply queue first, then the command, then any arguments, for example
    // "/wca-stream-client-412,!stop_call" for process 412.
    std::string text = std::string(client_queue_name) + ",!" + stream_server_command_word(command);
    if (args && args[0])
        text += std::string(",") + args;
    // mq_send refuses a message longer than the queue's message size, so an overlong text loses
    // its tail here.
    if (text.size() > STREAM_SERVER_MSG_SIZE - 1)
        text.resize(STREAM_SERVER_MSG_SIZE - 1);
    // Non-blocking: with no engine draining a full queue, the send fails instead of waiting.
    if (mq_send(server_mq, text.data(), text.size(), 0) != 0) {
        wca_log(LOG_ERR, errno, __func__, FILE_NAME, __LINE__,
                "Failed to send message to streaming server");
    } else {
        if (sent)
            *sent = true;
        struct timespec deadline;
        // mq_timedreceive takes an absolute CLOCK_REALTIME time. It is set once before the loop,
        // so interrupted waits and dropped replies do not extend the total wait.
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += STREAM_SERVER_REPLY_WAIT_MS / 1000;
        // The reply queue's name is the same for every command, so a late reply to an earlier
        // one can be waiting in it: only "!<command>=" answers this command.
        const std::string answer = std::string("!") + stream_server_command_word(command) + "=";
        // The receive size must be at least the queue's mq_msgsize; the extra byte holds the
        // terminator added below.
        char buffer[STREAM_SERVER_MSG_SIZE + 1];
        for (;;) {
            ssize_t n = mq_timedreceive(client_mq, buffer, STREAM_SERVER_MSG_SIZE, nullptr,
                                        &deadline);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                wca_log(LOG_ERR, errno, __func__, FILE_NAME, __LINE__,
                        "No reply from streaming server to %s",
                        stream_server_command_word(command));
                break;
            }
            buffer[n] = '\0';
            if (std::strncmp(buffer, answer.c_str(), answer.size()) != 0) {
                wca_log(LOG_WARNING, 0, __func__, FILE_NAME, __LINE__,
                        "dropping an engine reply that is not for %s",
                        stream_server_command_word(command));
                continue;
            }
            if (reply)
                std::memcpy(reply, buffer, static_cast<size_t>(n) + 1);
            break;
        }
    }
    stream_server_close();
    return 0;
}

// Adapts stream_server_cmd to the cmd pointer of stream_engine_t; the context is not needed
// because the state lives in this file.
int stream_server_queue_cmd(void *, int command, const char *args, char *reply, bool *sent)
{
    return stream_server_cmd(command, args, reply, sent);
}

// Each append runs only while the earlier ones succeeded, so the first error is the one returned
// and buf then holds an incomplete list.
int stream_server_format_rtsp_args(const rtsp_stream_params_t *p, char *buf, size_t size)
{
    if (!p || !buf || size == 0) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "Invalid call args to format");
        return 22;
    }
    size_t used = 0;
    buf[0] = '\0';
    int error = stream_server_append(buf, size, &used, "fps", p->fps);
    if (error == 0) error = stream_server_append(buf, size, &used, "port", p->port);
    if (error == 0) error = stream_server_append(buf, size, &used, "width", p->width);
    if (error == 0) error = stream_server_append(buf, size, &used, "height", p->height);
    if (error == 0) error = stream_server_append(buf, size, &used, "video_encoder", p->video_encoder);
    if (error == 0) error = stream_server_append(buf, size, &used, "audio_encoder", p->audio_encoder);
    if (error == 0) error = stream_server_append(buf, size, &used, "video_bitrate", p->bitrate);
    if (error == 0) error = stream_server_append(buf, size, &used, "video_quality", p->quality);
    if (error == 0) error = stream_server_append(buf, size, &used, "audio_bitrate", p->audio_bitrate);
    if (error == 0)
        error = stream_server_append(buf, size, &used, "audio_samplerate", p->audio_samplerate);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to format rtsp args");
    return error;
}

int stream_server_format_call_args(const call_stream_params_t *p, char *buf, size_t size)
{
    if (!p || !buf || size == 0) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "Invalid call args to format");
        return 22;
    }
    size_t used = 0;
    buf[0] = '\0';
    int error = stream_server_append(buf, size, &used, "dst", p->host);
    if (error == 0) error = stream_server_append(buf, size, &used, "fps", p->fps);
    if (error == 0) error = stream_server_append(buf, size, &used, "port", p->port);
    if (error == 0) error = stream_server_append(buf, size, &used, "bind_port", p->bind_port);
    if (error == 0) error = stream_server_append(buf, size, &used, "width", p->width);
    if (error == 0) error = stream_server_append(buf, size, &used, "height", p->height);
    if (error == 0) error = stream_server_append(buf, size, &used, "bitrate", p->bitrate);
    if (error == 0) error = stream_server_append(buf, size, &used, "fmtp", p->fmtp);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to format call args");
    return error;
}

// Returns 22 when the arguments do not format and 61 when the command fails. No reply is asked
// for, so 0 does not prove that the engine started the stream.
int stream_server_start_rtsp(const stream_engine_t *engine, const rtsp_stream_params_t *params)
{
    char args[STREAM_SERVER_MSG_SIZE];
    if (stream_server_format_rtsp_args(params, args, sizeof args) != 0) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__,
                "Failed to format call args, cannot start rtsp");
        return 22;
    }
    if (engine->cmd(engine->ctx, STREAM_CMD_START_RTSP, args, nullptr, nullptr) != 0)
        return 61;
    return 0;
}

int stream_server_stop_rtsp(const stream_engine_t *engine)
{
    if (engine->cmd(engine->ctx, STREAM_CMD_STOP_RTSP, nullptr, nullptr, nullptr) != 0) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "Failed to send rtsp video stop");
        return 22;
    }
    return 0;
}

// Needs parameters with valid set to 1. When formatting or the command fails they are left
// untouched, so the same call can be tried again.
int stream_server_start_call(const stream_engine_t *engine, call_stream_params_t *params)
{
    if (!params || params->valid != 1) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "Invalid call params, cannot start call");
        return 22;
    }
    char args[STREAM_SERVER_MSG_SIZE];
    int error = stream_server_format_call_args(params, args, sizeof args);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__,
                "Failed to format call args, cannot start call");
        return error;
    }
    error = engine->cmd(engine->ctx, STREAM_CMD_START_CALL, args, nullptr, nullptr);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, FILE_NAME, __LINE__, "Failed to send video start");
        return error;
    }
    // Clearing everything also clears valid, so a second start is refused until new parameters are
    // filled in; only running stays set.
    std::memset(params, 0, sizeof *params);
    params->running = 1;
    return 0;
}

int stream_server_stop_call(const stream_engine_t *engine, call_stream_params_t *params)
{
    // The parameters, running included, are cleared before the command goes out, so they are gone
    // even when it fails. A null params just sends the stop.
    if (params)
        std::memset(params, 0, sizeof *params);
    if (engine->cmd(engine->ctx, STREAM_CMD_STOP_CALL, nullptr, nullptr, nullptr) != 0) {
        wca_log(LOG_ERR, 22, __func__, FILE_NAME, __LINE__, "Failed to send video stop");
        return 22;
    }
    return 0;
}
