// kavund_cmd: sends one command to the media engine on /kavund-server and prints its reply.
//
//   kavund_cmd [-t MS] WORD [ARGUMENTS]     e.g. kavund_cmd start_rtsp fps=15,port=8554
//   kavund_cmd [-t MS] -r REPLYQ -x TEXT    sends TEXT as it is, waits on REPLYQ
//
// The reply queue is private (mode 0600) and removed afterwards. Exit status: 0 with a reply,
// 2 when the request could not be sent or no reply came within the wait (default 5000 ms),
// 1 on a queue error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <unistd.h>

namespace {
const int msg_size = 266;

int usage()
{
    fprintf(stderr, "usage: kavund_cmd [-t MS] WORD [ARGUMENTS]\n"
                    "       kavund_cmd [-t MS] -r REPLYQ -x TEXT\n");
    return 1;
}
}

int main(int argc, char **argv)
{
    long wait_ms = 5000;
    std::string reply_name = "/kavund-cmd-" + std::to_string(getpid());
    const char *raw = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "+t:r:x:")) != -1) {
        switch (opt) {
        case 't': wait_ms = strtol(optarg, nullptr, 10); break;
        case 'r': reply_name = optarg; break;
        case 'x': raw = optarg; break;
        default: return usage();
        }
    }
    std::string text;
    if (raw) {
        text = raw;
    } else {
        if (optind >= argc)
            return usage();
        text = reply_name + ",!" + argv[optind];
        if (optind + 1 < argc && argv[optind + 1][0])
            text += std::string(",") + argv[optind + 1];
    }
    if (text.size() > msg_size - 1) {
        fprintf(stderr, "kavund_cmd: request longer than %d characters\n", msg_size - 1);
        return 1;
    }
    struct mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = msg_size;
    mq_unlink(reply_name.c_str());
    mqd_t reply = mq_open(reply_name.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    if (reply == (mqd_t)-1) {
        fprintf(stderr, "kavund_cmd: reply queue %s: %s\n", reply_name.c_str(), strerror(errno));
        return 1;
    }
    mqd_t server = mq_open("/kavund-server", O_WRONLY | O_CREAT, 0600, &attr);
    // One deadline for the send and the reply: a full command queue (no engine serving it)
    // must not hold the caller for ever.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += (wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int status = 1;
    int sent = -1;
    if (server != (mqd_t)-1) {
        do
            sent = mq_timedsend(server, text.data(), text.size(), 0, &deadline);
        while (sent != 0 && errno == EINTR);
    }
    if (server == (mqd_t)-1) {
        fprintf(stderr, "kavund_cmd: /kavund-server: %s\n", strerror(errno));
    } else if (sent != 0) {
        int error = errno;
        fprintf(stderr, "kavund_cmd: send: %s\n", strerror(error));
        status = error == ETIMEDOUT ? 2 : 1;
    } else {
        char buffer[msg_size + 1];
        ssize_t n;
        do
            n = mq_timedreceive(reply, buffer, msg_size, nullptr, &deadline);
        while (n < 0 && errno == EINTR);
        if (n >= 0) {
            buffer[n] = '\0';
            printf("%s\n", buffer);
            status = 0;
        } else {
            fprintf(stderr, "kavund_cmd: no reply: %s\n", strerror(errno));
            status = 2;
        }
    }
    if (server != (mqd_t)-1)
        mq_close(server);
    mq_close(reply);
    mq_unlink(reply_name.c_str());
    return status;
}
