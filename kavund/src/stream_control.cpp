// Control thread of the engine: serves the command queue /kavund-server one request at a time.
// The queue is created 0600 and must belong to the engine's user with no write access for
// others, because whoever can write it can steer the camera and the snapshot writer.
#include "stream_control.h"
#include "command_parser.h"
#include "logging.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#define KAVUND_FILE "src/stream_control"

std::atomic<int> terminate_application{0};
std::atomic<int> remove_command_queue{0};

namespace {
mqd_t qd_command_server = (mqd_t)-1;
mqd_t qd_client = (mqd_t)-1;
pthread_t control_thread;
bool control_thread_started = false;
void (*idle_work)() = nullptr;

// The receive waits at most this long, so the thread sees the end of the engine and the work
// of the main loop (a failed flow) without a command.
const long receive_wait_ms = 250;

bool queue_is_own(mqd_t qd)
{
    struct stat st{};
    return fstat(qd, &st) == 0 && st.st_uid == geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// Opens the command queue. One that another user made (or that others may write) is not the
// engine's: it is removed and made anew, so nobody else's queue can keep the engine out.
int open_command_queue()
{
    struct mq_attr attr{};
    attr.mq_maxmsg = STREAM_CONTROL_MAX_MSG;
    attr.mq_msgsize = STREAM_CONTROL_MSG_SIZE;
    qd_command_server = mq_open(STREAM_CONTROL_QUEUE, O_RDONLY | O_CREAT, 0600, &attr);
    if (qd_command_server == (mqd_t)-1)
        return errno;
    if (queue_is_own(qd_command_server))
        return 0;
    KLOG(LOG_WARNING, 0, "Server: %s is not the engine's own queue, making it anew", STREAM_CONTROL_QUEUE);
    mq_close(qd_command_server);
    mq_unlink(STREAM_CONTROL_QUEUE);
    qd_command_server = mq_open(STREAM_CONTROL_QUEUE, O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    if (qd_command_server == (mqd_t)-1)
        return errno;
    if (fchmod(qd_command_server, 0600) != 0 || !queue_is_own(qd_command_server))
        return EPERM;
    return 0;
}

ssize_t receive_command(char *buffer, size_t size)
{
    struct timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += receive_wait_ms * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    return mq_timedreceive(qd_command_server, buffer, size, nullptr, &deadline);
}

// The reply never blocks: a client that does not read its queue loses its reply and holds up
// nobody else.
void send_reply(const stream_control_request &request, const std::string &reply)
{
    qd_client = mq_open(request.reply_queue.c_str(), O_WRONLY | O_NONBLOCK);
    if (qd_client == (mqd_t)-1)
        return;
    if (mq_send(qd_client, reply.data(), reply.size(), 0) != 0)
        KLOG(LOG_ERR, errno, "Server: mq_send to %s failed, reply dropped", request.reply_queue.c_str());
    mq_close(qd_client);
    qd_client = (mqd_t)-1;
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
        if (idle_work)
            idle_work();
        memset(in_buffer, 0, sizeof in_buffer);
        ssize_t len = receive_command(in_buffer, sizeof in_buffer);
        if (len < 0) {
            if (errno == EINTR || errno == ETIMEDOUT)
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
        std::string reply;
        if (stream_control_run(request, &reply))
            send_reply(request, reply);
    }
    // Only "shutdown" removes the queue; after SIGINT the next engine finds it with what is
    // still in it.
    if (remove_command_queue.load())
        stream_control_cleanup();
    else
        stream_control_close();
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

void stream_control_set_idle_work(void (*work)())
{
    idle_work = work;
}

void stream_control_close()
{
    if (qd_command_server != (mqd_t)-1) {
        mq_close(qd_command_server);
        qd_command_server = (mqd_t)-1;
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
