// Benchmark of backup and restore in the running daemon with the call-control service and
// mibclient stand-ins: the time from the request to its answer, and how long the
// configuration thread stays blocked meanwhile (a read by key number sent right behind the
// request, timed to its answer). Also one read by name of each kind for comparison.
// Run inside the harness:  tests/harness/ns-run -- build/bench/backup_bench [--runs N]
#include "harness.h"
#include "message.h"
#include "wca_commands.h"

#include <algorithm>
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
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

mqd_t router = static_cast<mqd_t>(-1);
mqd_t replies = static_cast<mqd_t>(-1);

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct figures_t {
    double p50, max;
};

figures_t figures(std::vector<double> v)
{
    if (v.empty())
        return {0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.back()};
}

void send(uint32_t id, const std::string &text)
{
    message_send_buffer(router, 12, QUEUE_SPARE, QUEUE_CONFIG, id, text.data(),
                        static_cast<uint32_t>(text.size()));
}

// Waits for the reply with the given id; false after 120 s.
bool await(uint32_t id, std::string *data = nullptr)
{
    auto deadline = clock_type::now() + std::chrono::seconds(120);
    while (clock_type::now() < deadline) {
        message_t record;
        if (message_timedreceive(replies, &record, 1000) != 0)
            continue;
        if (record.id == id) {
            if (data)
                data->assign(record.data, record.len);
            return true;
        }
    }
    return false;
}

// One backup or restore: the time to its answer and the time a read by key number sent right
// behind it waited for its own answer. False when the answer was not a success.
bool time_request(uint32_t id, const std::string &path, double *total_ms, double *blocked_ms)
{
    auto start = clock_type::now();
    send(id, path);
    auto behind = clock_type::now();
    send(MSG_CONFIG_GET_KEYS, "\x02");
    std::string answer;
    bool ok = false, value = false;
    for (int i = 0; i < 2; i++) {
        message_t record;
        if (message_timedreceive(replies, &record, 120000) != 0)
            break;
        if (record.id == id) {
            *total_ms = ms_since(start);
            answer.assign(record.data, record.len);
            ok = answer.rfind("SUCCESS", 0) == 0;
        } else if (record.id == MSG_CONFIG_VALUE) {
            *blocked_ms = ms_since(behind);
            value = true;
        }
    }
    if (!ok)
        std::fprintf(stderr, "backup_bench: answer '%s'\n", answer.c_str());
    return ok && value;
}

double time_read(const std::string &name, int reads)
{
    std::vector<double> ms;
    for (int i = 0; i < reads; i++) {
        auto start = clock_type::now();
        send(MSG_CONFIG_GET, name);
        if (await(MSG_CONFIG_VALUE))
            ms.push_back(ms_since(start));
    }
    return figures(ms).p50;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 10;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    fs::path root = harness_device_root();
    if (root.empty()) {
        std::fprintf(stderr, "backup_bench: run it inside tests/harness/ns-run\n");
        return 2;
    }
    fs::copy(WENDRO_DEVICE_FIXTURE "/WendroCA", root / "WendroCA",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(WENDRO_DEVICE_FIXTURE "/sys", root / "sys",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(root / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED");
    fs::create_directories(root / "usr/bin");
    fs::copy_file(MIBCLIENT_STAND_IN, root / "usr/bin/mibclient",
                  fs::copy_options::overwrite_existing);
    std::string control = (root / "callcontrol.ctl").string();
    pid_t callcontrol = harness_spawn({CALLCONTROL_BIN, "--control", control, "--greet", "off"});
    for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
        usleep(10000);
    size_t mark = harness_log_mark();
    pid_t daemon = harness_spawn({WCA_PROGRAM}, root.c_str());
    // The SOAP bridge (thread 9) starts once the call-control link has logged in.
    if (callcontrol <= 0 || daemon <= 0 || !harness_wait_log("creating thread 9$", 20, mark)) {
        std::fprintf(stderr, "backup_bench: the daemon or the call-control link did not start\n");
        return 1;
    }
    router = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
    replies = mq_open("/wca_mq16", O_RDONLY | O_NONBLOCK);

    std::vector<double> backup_ms, backup_blocked, restore_ms, restore_blocked;
    std::string path = (root / "bench.xml").string();
    int failed = 0;
    for (int i = 0; i < runs; i++) {
        double total = 0, blocked = 0;
        if (time_request(MSG_CONFIG_BACKUP, path, &total, &blocked)) {
            backup_ms.push_back(total);
            backup_blocked.push_back(blocked);
        } else {
            failed++;
        }
        if (time_request(MSG_CONFIG_RESTORE, path, &total, &blocked)) {
            restore_ms.push_back(total);
            restore_blocked.push_back(blocked);
        } else {
            failed++;
        }
    }
    double by_file = time_read("phone.call_time", runs * 5);
    double by_okv = time_read("system_network.lan_ip_address", runs * 5);
    double by_mib = time_read("system_network.hostname", runs * 5);
    harness_stop(daemon, SIGTERM, 5);
    harness_stop(callcontrol, SIGTERM, 5);

    auto row = [](const char *name, const figures_t &f) {
        std::printf("%-48s %10.1f %10.1f\n", name, f.p50, f.max);
    };
    std::printf("%-48s %10s %10s\n", "case", "p50 ms", "max ms");
    row("backup, request to answer", figures(backup_ms));
    row("backup, read by number waiting behind it", figures(backup_blocked));
    row("restore, request to answer", figures(restore_ms));
    row("restore, read by number waiting behind it", figures(restore_blocked));
    std::printf("%-48s %10.2f\n", "read by name, key file row", by_file);
    std::printf("%-48s %10.2f\n", "read by name, call-control row", by_okv);
    std::printf("%-48s %10.2f\n", "read by name, MIB row", by_mib);
    std::printf("runs %d, %d failed\n", runs, failed);
    return failed == 0 && !backup_ms.empty() ? 0 : 1;
}
