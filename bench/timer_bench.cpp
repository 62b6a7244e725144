// Benchmark of wca's timer thread: how late an expiry leaves against its deadline, with 1, 10
// and 100 live timers, and with 10 timers while a request arrives every 20 ms. The real
// timer_thread runs on two queues of its own; this program plays the requesters (straight into
// the timer's queue) and the router (it reads the expiries from the timer's send queue).
// Each live timer is asked again as soon as its expiry arrives, with an interval drawn from
// 2 to 8 s, so 100 timers ask for about 20 expiries a second: the thread's ceiling, since it
// sends one expiry per look and looks every 50 ms.
// Run inside the harness for 64-message queues:  tests/harness/ns-run -- build/bench/timer_bench
// Options: --seconds S per case (default 20), --max-timers N (skip cases with more timers),
// --interval-max MS (intervals from MS/4 to MS; default 8000).
#include "message.h"
#include "timer.h"
#include "wca_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <string>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t STREAM_VALUE = 100000;
constexpr long STREAM_EVERY_MS = 20;

long now_us_since(clock_type::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count());
}

mqd_t bench_queue(const char *name)
{
    mq_unlink(name);
    mq_attr attr {};
    attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    mqd_t q = mq_open(name, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
    if (q == -1) {
        std::perror(name);
        std::exit(1);
    }
    return q;
}

struct case_t {
    const char *name;
    uint32_t timers;
    bool stream;
};

struct result_t {
    size_t expiries;
    double p50_ms, p99_ms, max_ms;
};

double percentile(std::vector<long> &v, double p)
{
    if (v.empty())
        return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return static_cast<double>(v[i]) / 1000.0;
}

// One case: src is a queue number of its own, so that nothing of an earlier case is counted.
result_t bench_case(mqd_t timer, mqd_t router, const case_t &c, uint32_t src, long seconds,
                    int interval_max)
{
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> interval(interval_max / 4, interval_max);
    auto start = clock_type::now();
    std::vector<long> deadline_us(c.timers, -1);
    std::vector<long> lateness;
    auto ask = [&](uint32_t value, int ms) {
        long sent = now_us_since(start);
        message_send(timer, 5, src, QUEUE_TIMER, MSG_TIMER, "%d %u", ms, value);
        if (value < c.timers)
            deadline_us[value] = sent + long{ms} * 1000;
    };
    for (uint32_t v = 0; v < c.timers; v++)
        ask(v, interval(rng));
    long end_us = seconds * 1000000;
    long next_stream_us = 0;
    size_t outstanding = c.timers;
    // Run the case, then wait for the expiries still due (their lateness counts too).
    while (outstanding > 0) {
        long now = now_us_since(start);
        bool running = now < end_us;
        if (c.stream && running && now >= next_stream_us) {
            ask(STREAM_VALUE, 60000);
            next_stream_us = now + STREAM_EVERY_MS * 1000;
        }
        long wait_ms = c.stream && running ? std::max(1L, (next_stream_us - now) / 1000) : 100;
        message_t r;
        if (message_timedreceive(router, &r, static_cast<int>(wait_ms)) != 0)
            continue;
        long arrived = now_us_since(start);
        if (r.dst != src || r.id != MSG_TIMER)
            continue;
        uint32_t value = static_cast<uint32_t>(std::atol(r.data));
        if (value >= c.timers || deadline_us[value] < 0)
            continue;
        lateness.push_back(arrived - deadline_us[value]);
        deadline_us[value] = -1;
        if (arrived < end_us)
            ask(value, interval(rng));
        else
            outstanding--;
    }
    std::sort(lateness.begin(), lateness.end());
    return {lateness.size(), percentile(lateness, 0.5), percentile(lateness, 0.99),
            lateness.empty() ? 0 : static_cast<double>(lateness.back()) / 1000.0};
}

} // namespace

int main(int argc, char **argv)
{
    long seconds = 20;
    uint32_t max_timers = 100;
    int interval_max = 8000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-timers") == 0)
            max_timers = static_cast<uint32_t>(std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--interval-max") == 0)
            interval_max = std::max(4, std::atoi(argv[i + 1]));
    }
    mqd_t table[WCA_QUEUE_TABLE_SIZE];
    std::fill(std::begin(table), std::end(table), static_cast<mqd_t>(-1));
    table[QUEUE_DAEMON] = bench_queue("/timer_bench_router");
    table[QUEUE_TIMER] = bench_queue("/timer_bench_timer");
    pthread_t thread;
    pthread_create(&thread, nullptr, timer_thread, table);
    pthread_detach(thread);
    message_t ready;
    if (message_timedreceive(table[QUEUE_DAEMON], &ready, 5000) != 0 ||
        ready.id != MSG_THREAD_READY) {
        std::fprintf(stderr, "timer thread did not report ready\n");
        return 1;
    }

    const case_t cases[] = {
        {"1 timer", 1, false},
        {"10 timers", 10, false},
        {"100 timers", 100, false},
        {"10 timers + request every 20 ms", 10, true},
    };
    std::printf("%-34s %9s %9s %9s %9s\n", "case", "expiries", "p50 ms", "p99 ms", "max ms");
    uint32_t src = 1;
    for (const case_t &c : cases) {
        if (c.timers > max_timers)
            continue;
        result_t r = bench_case(table[QUEUE_TIMER], table[QUEUE_DAEMON], c, src++, seconds,
                                interval_max);
        std::printf("%-34s %9zu %9.1f %9.1f %9.1f\n", c.name, r.expiries, r.p50_ms, r.p99_ms,
                    r.max_ms);
        std::fflush(stdout);
    }
    mq_unlink("/timer_bench_router");
    mq_unlink("/timer_bench_timer");
    return 0;
}
