// Benchmark of the call-control link against the call-control stand-in: the round trip of one
// command (requester -> queue 10 -> router -> queue 1 -> link -> service -> link -> queue 10
// -> router -> requester), and the rate of notification lines from the service to a broadcast
// receiver (service -> link -> queue 10 -> router -> queues 4..9). The daemon's own router
// (wca_route) runs on a thread of this program over private queues, with the link thread and
// parked stand-ins for the other threads.
// Run inside the harness:  tests/harness/ns-run -- build/bench/arcnet_bench
// Options: --commands N (round trips, default 2000), --notifications N (default 20000).
#include "harness.h"
#include "wca.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

wca_t wca;
wca_thread_row_t parked_table[WCA_THREAD_COUNT];
std::atomic<long> broadcasts{0};
std::string control;

void *parked(void *)
{
    for (;;)
        pause();
}

void *router(void *)
{
    message_t r;
    for (;;)
        if (message_receive(wca.queue[QUEUE_DAEMON], &r) == 0)
            wca_route(&r, &wca);
}

// Reads every broadcast copy (queues 4 to 9) and counts those of queue 4.
void *receiver(void *)
{
    struct pollfd p[6];
    for (int i = 0; i < 6; i++)
        p[i] = {static_cast<int>(wca.queue[QUEUE_MULTICAST + i]), POLLIN, 0};
    message_t r;
    for (;;) {
        if (poll(p, 6, 1000) <= 0)
            continue;
        for (int i = 0; i < 6; i++)
            while ((p[i].revents & POLLIN) && message_get(wca.queue[QUEUE_MULTICAST + i], &r) == 0)
                if (i == 0 && r.id == MSG_CALL_INCOMING)
                    broadcasts++;
    }
}

int ctl(const std::vector<std::string> &args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        std::vector<std::string> all = {CALLCONTROL_BIN, "--ctl", control};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

double since_us(clock_type::time_point start)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Reads from fd until the text read holds `until`.
bool read_until(int fd, const char *until)
{
    std::string seen;
    char buffer[512];
    while (seen.find(until) == std::string::npos) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// The floor: the same command on a connection of our own, straight to the service.
std::vector<double> direct_round_trips(int count)
{
    std::vector<double> us;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(107);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return us;
    const char login[] = "login WDR_CTL zorbu\n";
    const char off[] = "set prompt off\n";
    if (write(fd, login, sizeof login - 1) < 0 || !read_until(fd, "WDR_CTL>") ||
        write(fd, off, sizeof off - 1) < 0 || !read_until(fd, "prompt: off"))
        return us;
    for (int i = 0; i < count; i++) {
        auto start = clock_type::now();
        if (write(fd, "MN", 2) != 2 || !read_until(fd, "]\r\n"))
            break;
        us.push_back(since_us(start));
    }
    close(fd);
    return us;
}

struct figures_t {
    double p50, p99;
};

figures_t figures(std::vector<double> us)
{
    if (us.empty())
        return {0, 0};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

int fail(const char *what)
{
    std::fprintf(stderr, "arcnet_bench: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    int commands = 2000, notifications = 20000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--commands") == 0)
            commands = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--notifications") == 0)
            notifications = std::atoi(argv[i + 1]);
    }
    std::string root = harness_device_root();
    if (root.empty())
        return fail("run inside tests/harness/ns-run");
    control = root + "/callcontrol.ctl";
    pid_t standin = harness_spawn({CALLCONTROL_BIN, "--control", control, "--greet", "off"});
    for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
        usleep(10000);

    struct mq_attr attr = {};
    attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    for (uint32_t n = 1; n < WCA_QUEUE_TABLE_SIZE; n++) {
        std::string name = "/arcnet_bench_" + std::to_string(n);
        wca.queue[n] = mq_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        if (wca.queue[n] == static_cast<mqd_t>(-1))
            return fail("cannot create the queues");
        mq_unlink(name.c_str());
    }
    for (uint32_t n = 0; n < WCA_THREAD_COUNT; n++) {
        parked_table[n] = wca_thread_table[n];
        parked_table[n].entry = parked;
    }
    wca.threads = parked_table;
    pthread_t t;
    pthread_create(&t, nullptr, router, nullptr);
    pthread_create(&t, nullptr, receiver, nullptr);
    pthread_create(&t, nullptr, arcnet, wca.queue);

    // The first command waits in queue 1 until the link has logged in.
    message_t reply;
    message_send(wca.queue[QUEUE_DAEMON], 5, QUEUE_SPARE, QUEUE_ARCNET, MSG_ARCNET, "%s", "MN");
    if (message_timedreceive(wca.queue[QUEUE_SPARE], &reply, 20000) != 0)
        return fail("the link did not answer");

    std::vector<double> us;
    for (int i = 0; i < commands; i++) {
        auto start = clock_type::now();
        message_send(wca.queue[QUEUE_DAEMON], 5, QUEUE_SPARE, QUEUE_ARCNET, MSG_ARCNET, "%s", "MN");
        if (message_timedreceive(wca.queue[QUEUE_SPARE], &reply, 5000) != 0)
            return fail("a command got no reply");
        us.push_back(since_us(start));
    }
    figures_t link = figures(us);
    figures_t floor = figures(direct_round_trips(commands));

    // Notifications in bursts of 100 lines, each burst one write of the service.
    std::string burst;
    for (int i = 0; i < 100; i++)
        burst += "NC[INCOMING] 1001\\r\\n";
    int bursts = (notifications + 99) / 100;
    long wanted = 100L * bursts;
    auto start = clock_type::now();
    for (int i = 0; i < bursts; i++)
        ctl({"inject-raw", burst});
    while (broadcasts < wanted && since_us(start) < 60e6)
        usleep(1000);
    double seconds = since_us(start) / 1e6;

    std::printf("path                                      count     p50 us     p99 us\n");
    std::printf("command round trip (via router, link)  %8d %10.1f %10.1f\n", commands, link.p50,
                link.p99);
    std::printf("command on a direct connection (floor) %8d %10.1f %10.1f\n", commands, floor.p50,
                floor.p99);
    std::printf("notifications to a broadcast receiver  %8ld  %.0f lines/s (%ld of %ld arrived)\n",
                static_cast<long>(broadcasts), broadcasts / seconds, static_cast<long>(broadcasts),
                wanted);
    harness_stop(standin, SIGTERM, 5);
    // Bursts this dense can fill the bus's queues, which then drop records after five attempts
    // (and log them); the figure says how many arrived. Only a dead path fails the run.
    return broadcasts > 0 ? 0 : 1;
}
