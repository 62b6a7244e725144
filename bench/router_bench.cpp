// Benchmark of wca's router: records per second and the latency of one hop (sender thread ->
// queue 10 -> router -> worker queue -> worker thread), and in the same run the same figures
// for two threads passing records over one raw POSIX queue, the floor the router is held to.
// Run inside the harness for 64-message queues:  tests/harness/ns-run -- build/bench/router_bench
// Options: --records N (default 200000 for the rate, N/10 for the latency).
#include "message.h"
#include "wca.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int WINDOW = 32;  // records in flight during the rate run, well below the queue depth

long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch())
        .count();
}

struct figures_t {
    double per_second;
    double p50_us;
    double p99_us;
};

// One path under test: how a record is sent and received at its two ends.
struct path_t {
    mqd_t in;   // where the sender puts records
    mqd_t out;  // where the worker takes them
    bool raw;   // raw mq_send/mq_receive instead of the message layer
};

int path_send(const path_t &p, long stamp)
{
    if (p.raw) {
        message_t r = {};
        r.src = QUEUE_PHONE;
        r.dst = QUEUE_SPARE;
        r.id = MSG_TEXT;
        r.len = sizeof stamp;
        std::memcpy(r.data, &stamp, sizeof stamp);
        return mq_send(p.in, reinterpret_cast<const char *>(&r), MESSAGE_HEAD_SIZE + r.len, 5);
    }
    return message_send_buffer(p.in, 5, QUEUE_PHONE, QUEUE_SPARE, MSG_TEXT, &stamp, sizeof stamp);
}

long path_receive(const path_t &p)
{
    message_t r;
    if (p.raw) {
        if (mq_receive(p.out, reinterpret_cast<char *>(&r), sizeof r, nullptr) < 0)
            return -1;
    } else if (message_receive(p.out, &r) != 0) {
        return -1;
    }
    long stamp;
    std::memcpy(&stamp, r.data, sizeof stamp);
    return stamp;
}

// Rate: a window of records in flight; latency: one record at a time.
figures_t path_measure(const path_t &p, long records)
{
    std::atomic<long> received{0};
    std::vector<long> latencies;
    long latency_records = std::max(1L, records / 10);
    latencies.reserve(latency_records);

    std::thread worker([&] {
        for (long i = 0; i < records + latency_records; i++) {
            long stamp = path_receive(p);
            if (i >= records)
                latencies.push_back(now_ns() - stamp);
            received.store(i + 1, std::memory_order_release);
        }
    });

    auto start = clock_type::now();
    for (long i = 0; i < records; i++) {
        while (i - received.load(std::memory_order_acquire) >= WINDOW)
            std::this_thread::yield();
        path_send(p, now_ns());
    }
    while (received.load(std::memory_order_acquire) < records)
        std::this_thread::yield();
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    for (long i = 0; i < latency_records; i++) {
        path_send(p, now_ns());
        while (received.load(std::memory_order_acquire) < records + i + 1)
            std::this_thread::yield();
    }
    worker.join();
    std::sort(latencies.begin(), latencies.end());
    figures_t f;
    f.per_second = records / seconds;
    f.p50_us = latencies[latencies.size() / 2] / 1000.0;
    f.p99_us = latencies[latencies.size() * 99 / 100] / 1000.0;
    return f;
}

mqd_t bench_queue(const char *name, long depth, bool nonblocking)
{
    struct mq_attr attr = {};
    attr.mq_maxmsg = depth;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    mq_unlink(name);
    mqd_t mq = mq_open(name, O_RDWR | O_CREAT | O_EXCL | (nonblocking ? O_NONBLOCK : 0), 0600, &attr);
    if (mq == static_cast<mqd_t>(-1)) {
        std::perror(name);
        std::exit(1);
    }
    mq_unlink(name);  // lives while open
    return mq;
}

wca_t router;

void *router_loop(void *)
{
    message_t r;
    for (;;) {
        if (message_receive(router.queue[QUEUE_DAEMON], &r) == 0)
            wca_route(&r, &router);
    }
}

} // namespace

int main(int argc, char **argv)
{
    long records = 200000;
    for (int i = 1; i + 1 < argc; i++)
        if (std::strcmp(argv[i], "--records") == 0)
            records = std::atol(argv[i + 1]);
    long depth = 64;
    std::ifstream("/proc/sys/fs/mqueue/msg_max") >> depth;
    depth = std::min(depth, 64L);

    // The router path: the daemon's route step on its own thread between queue 10 and the
    // spare queue 16, as in the daemon (non-blocking queues, the message layer at both ends).
    std::memset(&router, 0, sizeof router);
    router.queue[QUEUE_DAEMON] = bench_queue("/router_bench_10", depth, true);
    router.queue[QUEUE_SPARE] = bench_queue("/router_bench_16", depth, true);
    pthread_t thread;
    pthread_create(&thread, nullptr, router_loop, nullptr);
    figures_t routed = path_measure({router.queue[QUEUE_DAEMON], router.queue[QUEUE_SPARE], false},
                                    records);

    // The floor: one raw queue between two threads, blocking receive.
    mqd_t raw = bench_queue("/router_bench_raw", depth, false);
    figures_t floor = path_measure({raw, raw, true}, records);

    std::printf("router bench: %ld records (window %d), latency over %ld single records, queue depth %ld\n",
                records, WINDOW, std::max(1L, records / 10), depth);
    std::printf("%-34s %12s %10s %10s\n", "path", "records/s", "p50 us", "p99 us");
    std::printf("%-34s %12.0f %10.1f %10.1f\n", "router (10 -> route -> 16)", routed.per_second,
                routed.p50_us, routed.p99_us);
    std::printf("%-34s %12.0f %10.1f %10.1f\n", "raw queue (floor)", floor.per_second,
                floor.p50_us, floor.p99_us);
    std::printf("ratio router/floor: rate %.2f, p50 latency %.2f, p99 latency %.2f\n",
                routed.per_second / floor.per_second, routed.p50_us / floor.p50_us,
                routed.p99_us / floor.p99_us);
    return 0;
}
