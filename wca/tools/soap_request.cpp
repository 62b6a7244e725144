// soap_request: sends one request to wca's SOAP bridge the way velkor does and prints the
// reply. It creates its own reply queue "/wca_soap_mq<pid>" (or the one named with --queue),
// writes "<reply queue>,<request>" to /wca_mq_soap and waits for one reply.
//
//   soap_request [--wait SECONDS] [--queue NAME] [--no-create] REQUEST
//
// The reply is printed on one line with NUL and other control bytes shown as \xHH (so
// "timeout" shows as timeout\x00\x00). Exit status 0 with a reply, 1 when none came within the
// wait (default 10 s), 2 for a usage error or a queue that could not be opened or written.
// --no-create sends the name without creating the queue (the bridge then cannot answer).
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

int usage()
{
    fprintf(stderr, "usage: soap_request [--wait SECONDS] [--queue NAME] [--no-create] REQUEST\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    int wait_s = 10;
    bool create = true;
    std::string name = "/wca_soap_mq" + std::to_string(getpid());
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--wait" && i + 1 < argc)
            wait_s = atoi(argv[++i]);
        else if (a == "--queue" && i + 1 < argc)
            name = argv[++i];
        else if (a == "--no-create")
            create = false;
        else
            break;
    }
    if (i + 1 != argc || wait_s < 0)
        return usage();
    const std::string message = name + "," + argv[i];

    mqd_t reply = static_cast<mqd_t>(-1);
    if (create) {
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = 256;
        mq_unlink(name.c_str());
        reply = mq_open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
        if (reply == static_cast<mqd_t>(-1)) {
            fprintf(stderr, "soap_request: cannot create %s: %s\n", name.c_str(), strerror(errno));
            return 2;
        }
    }
    int status = 2;
    mqd_t requests = mq_open("/wca_mq_soap", O_WRONLY | O_NONBLOCK);
    if (requests == static_cast<mqd_t>(-1)) {
        fprintf(stderr, "soap_request: cannot open /wca_mq_soap: %s\n", strerror(errno));
    } else if (mq_send(requests, message.data(), message.size(), 0) != 0) {
        fprintf(stderr, "soap_request: cannot send: %s\n", strerror(errno));
        mq_close(requests);
    } else {
        mq_close(requests);
        status = 1;
        if (create) {
            timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_sec += wait_s;
            char buffer[256];
            ssize_t n;
            do
                n = mq_timedreceive(reply, buffer, sizeof buffer, nullptr, &deadline);
            while (n < 0 && errno == EINTR);
            if (n >= 0) {
                for (ssize_t k = 0; k < n; k++) {
                    unsigned char c = static_cast<unsigned char>(buffer[k]);
                    if (c < 0x20 || c >= 0x7F || c == '\\')
                        printf("\\x%02x", c);
                    else
                        putchar(c);
                }
                putchar('\n');
                status = 0;
            } else {
                fprintf(stderr, "soap_request: no reply within %d s\n", wait_s);
            }
        }
    }
    if (create) {
        mq_close(reply);
        mq_unlink(name.c_str());
    }
    return status;
}
