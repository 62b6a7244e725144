// Benchmark of wca's configuration store: the time from the start of the configuration
// thread's start sequence to its "config" ready message, with every key file present and with
// a factory reset; then the round trip of one read by key number through the running daemon
// (requester -> queue 10 -> router -> queue 11 -> config -> queue 10 -> router -> requester).
// Run inside the harness:  tests/harness/ns-run -- build/bench/config_bench
// Options: --runs N (start sequences per case, default 50), --reads N (round trips, default 5000).
#include "config.h"
#include "harness.h"
#include "message.h"
#include "wca_commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mqueue.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

struct figures_t {
    double p50_us;
    double p99_us;
};

figures_t figures(std::vector<double> us)
{
    if (us.empty())
        return {0, 0};
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))]; };
    return {at(0.50), at(0.99)};
}

double since_us(clock_type::time_point start)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

// Times the start sequence `runs` times; with reset, each run starts as a first boot.
std::vector<double> time_starts(mqd_t router, const fs::path &root, int runs, bool reset)
{
    std::vector<double> us;
    for (int i = 0; i < runs; i++) {
        if (reset)
            std::ofstream(root / "WendroCA/opt/.FIRST_BOOT");
        GHashTable *files = config_open_files_new();
        auto start = clock_type::now();
        config_start(router, files);
        us.push_back(since_us(start));
        g_hash_table_destroy(files);
        message_t record;
        while (message_timedreceive(router, &record, 0) == 0) {
        }
    }
    return us;
}

void print_row(const char *name, const figures_t &f)
{
    std::printf("%-44s %10.1f %10.1f\n", name, f.p50_us, f.p99_us);
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 50, reads = 5000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--reads") == 0)
            reads = std::atoi(argv[i + 1]);
    }
    fs::path root = harness_device_root();
    if (root.empty()) {
        std::fprintf(stderr, "config_bench: run it inside tests/harness/ns-run\n");
        return 2;
    }
    fs::copy(WENDRO_DEVICE_FIXTURE "/WendroCA", root / "WendroCA",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(WENDRO_DEVICE_FIXTURE "/sys", root / "sys",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(root / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED");

    // The start sequence in this process, with a private queue in place of the router.
    struct mq_attr attr = {};
    attr.mq_maxmsg = MESSAGE_QUEUE_MAXMSG;
    attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
    mqd_t router = mq_open("/config_bench", O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
    if (router == static_cast<mqd_t>(-1)) {
        std::perror("config_bench: mq_open");
        return 1;
    }
    mq_unlink("/config_bench");
    time_starts(router, root, 1, false); // creates the files
    figures_t present = figures(time_starts(router, root, runs, false));
    figures_t reset = figures(time_starts(router, root, runs, true));
    mq_close(router);

    // Reads by key number through the running daemon; the replies come to the spare queue 16.
    size_t mark = harness_log_mark();
    pid_t daemon = harness_spawn({WCA_PROGRAM}, root.c_str());
    if (daemon <= 0 || !harness_wait_log("creating thread 1$", 10, mark)) {
        std::fprintf(stderr, "config_bench: the daemon did not get ready\n");
        return 1;
    }
    mqd_t to_router = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
    mqd_t replies = mq_open("/wca_mq16", O_RDONLY | O_NONBLOCK);
    std::vector<double> round_trips;
    int lost = 0;
    const char keys[] = {2, 8}; // phone.call_time (text) and phone.auto_answer (boolean)
    for (int i = 0; i < reads && to_router != static_cast<mqd_t>(-1); i++) {
        auto start = clock_type::now();
        message_send_buffer(to_router, 12, QUEUE_SPARE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS,
                            &keys[i % 2], 1);
        message_t record;
        if (message_timedreceive(replies, &record, 2000) != 0) {
            lost++;
            continue;
        }
        round_trips.push_back(since_us(start));
    }
    harness_stop(daemon, SIGTERM, 5);

    std::printf("%-44s %10s %10s\n", "case", "p50 us", "p99 us");
    print_row("start to ready, all files present", present);
    print_row("start to ready, factory reset", reset);
    print_row("read by key number, round trip via router", figures(round_trips));
    std::printf("runs %d per start case, %zu reads answered, %d lost\n", runs, round_trips.size(),
                lost);
    return lost == 0 && !round_trips.empty() ? 0 : 1;
}
