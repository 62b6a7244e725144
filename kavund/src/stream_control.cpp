// Control thread of the engine: serves the command queue /kavund-server one request at a time.
// The queue is created 0600 and must belong to the engine's user with no write access for
// others, because whoever can write it can steer the camera and the snapshot writer.
#include "stream_control.h"
#include "command_parser.h"
#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#define KAVUND_FILE "src/stream_control"

std::atomic<int> terminate_application{0};

namespace {
mqd_t qd_command_server = (mqd_t)-1;
mqd_t qd_client = (mqd_t)-1;
pthread_t control_thread;
bool control_thread_started = false;

int open_command_queue()
{
    struct mq_attr attr{};
    attr.mq_maxmsg = STREAM_CONTROL_MAX_MSG;
    attr.mq_msgsize = STREAM_CONTROL_MSG_SIZE;
    qd_command_server = mq_open(STREAM_CONTROL_QUEUE, O_RDONLY | O_CREAT, 0600, &attr);
    if (qd_command_server == (mqd_t)-1)
        return errno;
    struct stat st{};
    if (fstat(qd_command_server, &st) != 0)
        return errno;
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return EPERM;
    return 0;
}

void *stream_control_thread(void *)
{
    int error = open_command_queue();
    if (error) {
        KLOG(LOG_ERR, error, "Server: mq_open (server) failed");
        _exit(1);
    }
    char in_buffer[STREAM_CONTROL_MSG_SIZE];
    while (!terminate_application.load()) {
        memset(in_buffer, 0, sizeof in_buffer);
        ssize_t len = mq_receive(qd_command_server, in_buffer, sizeof in_buffer, nullptr);
        if (len < 0) {
            if (errno == EINTR)
                continue;
            KLOG(LOG_ERR, errno, "Server: mq_receive threw an error");
            _exit(1);
        }
        stream_control_request request;
        stream_control_parse_result parsed =
            stream_control_parse_request(in_buffer, static_cast<size_t>(len), &request);
        if (parsed == STREAM_CONTROL_NO_QUEUE_NAME || parsed == STREAM_CONTROL_TOO_LONG) {
            fprintf(stderr, "MSG doesn't start with mq name\n");
            continue;
        }
        if (parsed != STREAM_CONTROL_OK)
            continue;
        qd_client = mq_open(request.reply_queue.c_str(), O_WRONLY);
        std::string reply;
        bool due = stream_control_run(request, &reply);
        if (qd_client != (mqd_t)-1) {
            if (due && mq_send(qd_client, reply.data(), reply.size(), 0) != 0)
                KLOG(LOG_ERR, errno, "Server: mq_send to %s failed", request.reply_queue.c_str());
            mq_close(qd_client);
            qd_client = (mqd_t)-1;
        }
    }
    stream_control_cleanup();
    return nullptr;
}
}  // namespace

stream_control_parse_result stream_control_parse_request(const char *data, size_t len,
                                                         stream_control_request *out)
{
    std::string text(data, strnlen(data, len));
    if (text.empty() || text[0] != '/')
        return STREAM_CONTROL_NO_QUEUE_NAME;
    size_t comma = text.find(',');
    std::string name = text.substr(0, comma);
    if (name.size() >= STREAM_CONTROL_QUEUE_NAME)
        return STREAM_CONTROL_TOO_LONG;
    if (comma == std::string::npos)
        return STREAM_CONTROL_NO_TOKEN;
    size_t start = text.find_first_not_of(',', comma);
    if (start == std::string::npos)
        return STREAM_CONTROL_NO_TOKEN;
    size_t end = text.find(',', start);
    std::string token = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (token.size() >= STREAM_CONTROL_TOKEN)
        return STREAM_CONTROL_TOO_LONG;
    out->reply_queue = name;
    out->token = token;
    out->args = end == std::string::npos ? std::string() : text.substr(end + 1);
    return STREAM_CONTROL_OK;
}

bool stream_control_run(stream_control_request &request, std::string *reply)
{
    if (request.token.empty() || request.token[0] != '!')
        return false;
    char args[STREAM_CONTROL_MSG_SIZE] = {};
    snprintf(args, sizeof args, "%s", request.args.c_str());
    char reply_text[COMMAND_REPLY_TEXT] = {};
    int result = command_parser_execute(request.token.c_str() + 1, args, reply_text);
    // The reply message holds at most 265 characters (266 bytes with the terminator).
    char out[STREAM_CONTROL_MSG_SIZE];
    reply_text[COMMAND_REPLY_TEXT - 1] = '\0';
    if (result == 0 && reply_text[0])
        snprintf(out, sizeof out, "%s=%s", request.token.c_str(), reply_text);
    else
        snprintf(out, sizeof out, "%s=%d", request.token.c_str(), result);
    *reply = out;
    return true;
}

int stream_control_start()
{
    int error = pthread_create(&control_thread, nullptr, stream_control_thread, nullptr);
    control_thread_started = error == 0;
    return error;
}

void stream_control_join()
{
    if (control_thread_started) {
        pthread_join(control_thread, nullptr);
        control_thread_started = false;
    }
}

void stream_control_cleanup()
{
    if (qd_command_server != (mqd_t)-1) {
        mq_close(qd_command_server);
        qd_command_server = (mqd_t)-1;
        mq_unlink(STREAM_CONTROL_QUEUE);
    }
    if (qd_client != (mqd_t)-1) {
        mq_close(qd_client);
        qd_client = (mqd_t)-1;
    }
}
