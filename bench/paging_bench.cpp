// Benchmark of paging and the microphone and speaker test on the whole board (both stand-ins,
// the real daemon).
//  - A page: from "page start 3" at the call-control stand-in (its START line) to the paging
//    thread's "PK 3" arriving there (timestamps of the stand-in's command log, on the monotonic
//    clock it shares with this program). Floor: the same bus work done by this program as a
//    console client: a "VH" round trip through the call-control link, the fifteen key reads
//    one after the other, then "PK 3". The page's figure includes starting the stand-in's
//    control client, whose own run ("status") is printed as well.
//  - A test: from "D1" sent as the console to the result line arriving at the console. Floor:
//    the two key reads and an 0xAB round trip to the measurement frame, done the same way.
// Run inside the harness:  tests/harness/ns-run -- build/bench/paging_bench [--pages N]
#include "board.h"
#include "board_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool read_key(wca_client_t *client, int key)
{
    const char byte = static_cast<char>(key);
    wca_client_send(client, QUEUE_CONSOLE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &byte, 1, 12);
    return wca_client_wait(client, {.src = QUEUE_CONFIG, .id = MSG_CONFIG_VALUE}, 5);
}

bool link_command(wca_client_t *client, const char *command)
{
    wca_client_send_text(client, QUEUE_CONSOLE, QUEUE_ARCNET, MSG_ARCNET, command);
    return wca_client_wait(client, {.src = QUEUE_ARCNET, .id = MSG_ARCNET}, 5);
}

// One round of the page's floor; its time in ms, or -1 when an answer did not come.
double page_floor(wca_client_t *client)
{
    double start = monotonic_ms();
    if (!link_command(client, "VH\n"))
        return -1;
    for (int key : {26, 39, 40, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 27, 38})
        if (!read_key(client, key))
            return -1;
    if (!link_command(client, "PK 3\n"))
        return -1;
    return monotonic_ms() - start;
}

double test_floor(wca_client_t *client)
{
    double start = monotonic_ms();
    if (!read_key(client, 61) || !read_key(client, 60))
        return -1;
    const unsigned char command[3] = {0xAB, 40, 40};
    wca_client_send(client, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, command, 3, 13);
    if (!wca_client_wait(client, {.src = QUEUE_PIC, .id = MSG_PIC_DIAG_RESULT}, 5))
        return -1;
    return monotonic_ms() - start;
}

double test_round(wca_client_t *client)
{
    double start = monotonic_ms();
    wca_client_send_text(client, QUEUE_CONSOLE, QUEUE_DIAGNOSTICS, MSG_DIAG, "D1", 13);
    if (!wca_client_wait(client, {.src = QUEUE_DIAGNOSTICS, .id = MSG_PIC_COMMAND}, 15))
        return -1;
    return monotonic_ms() - start;
}

void drain(wca_client_t *client) { wca_client_collect(client, 0.05); }

} // namespace

int main(int argc, char **argv)
{
    int pages = 50;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--pages") == 0)
            pages = std::max(1, std::atoi(argv[i + 1]));
    board_t board;
    std::string failed = board.install();
    if (failed.empty())
        failed = board.start(harness_log_mark());
    if (failed.empty() && !board.wait_registered())
        failed = "the phone did not register";
    if (!failed.empty()) {
        std::fprintf(stderr, "paging_bench: %s\n", failed.c_str());
        board.stop();
        return 1;
    }
    std::vector<double> page, vh;
    for (int i = 0; i < pages; i++) {
        double start = monotonic_ms();
        board.cc({"page", "start", "3"});
        if (!board.cc_wait("PK 3", i + 1, 10000)) {
            std::fprintf(stderr, "paging_bench: page %d got no PK\n", i + 1);
            break;
        }
        std::vector<double> pk = command_times(board.root / "callcontrol.log", "PK 3");
        std::vector<double> asked = command_times(board.root / "callcontrol.log", "VH");
        if (pk.size() >= static_cast<size_t>(i + 1) && asked.size() >= static_cast<size_t>(i + 1)) {
            page.push_back(pk[static_cast<size_t>(i)] - start);
            vh.push_back(asked[static_cast<size_t>(i)] - start);
        }
        board.cc({"page", "end", "3"});
        if (!board.cc_wait("PK *", i + 1, 5000)) {
            std::fprintf(stderr, "paging_bench: page %d did not end\n", i + 1);
            break;
        }
    }

    // What starting a page from here costs by itself: one control client run.
    std::vector<double> control;
    for (int i = 0; i < pages; i++) {
        double start = monotonic_ms();
        board.cc({"status"});
        control.push_back(monotonic_ms() - start);
    }

    std::vector<double> page_floors, tests, test_floors;
    wca_client_t client;
    if (wca_client_open(&client, false) == 0) {
        for (int i = 0; i < pages; i++) {
            drain(&client);
            double ms = page_floor(&client);
            if (ms >= 0)
                page_floors.push_back(ms);
        }
        for (int i = 0; i < pages; i++) {
            drain(&client);
            double ms = test_round(&client);
            if (ms >= 0)
                tests.push_back(ms);
            drain(&client);
            ms = test_floor(&client);
            if (ms >= 0)
                test_floors.push_back(ms);
        }
        wca_client_close(&client);
    }
    board.stop();

    figures_t p = figures(page), pf = figures(page_floors), t = figures(tests),
              tf = figures(test_floors);
    std::printf("%-58s %10s %10s\n", "case", "p50 ms", "p99 ms");
    std::printf("%-58s %10.2f %10.2f\n", "page: START -> PK at the call-control stand-in", p.p50, p.p99);
    std::printf("%-58s %10.2f %10.2f\n", "floor: VH round trip, 15 key reads, PK", pf.p50, pf.p99);
    figures_t c = figures(control), v = figures(vh);
    std::printf("%-58s %10.2f %10.2f\n", "(in the page: START -> VH)", v.p50, v.p99);
    std::printf("%-58s %10.2f %10.2f\n", "(in the page: one control client run, \"status\")", c.p50, c.p99);
    if (pf.p50 > 0 && pf.p99 > 0)
        std::printf("%-58s %10.3f %10.3f\n", "ratio (page / floor)", p.p50 / pf.p50, p.p99 / pf.p99);
    std::printf("%-58s %10.2f %10.2f\n", "test: D1 -> result line at the console", t.p50, t.p99);
    std::printf("%-58s %10.2f %10.2f\n", "floor: 2 key reads, 0xAB round trip", tf.p50, tf.p99);
    if (tf.p50 > 0 && tf.p99 > 0)
        std::printf("%-58s %10.3f %10.3f\n", "ratio (test / floor)", t.p50 / tf.p50, t.p99 / tf.p99);
    std::printf("%zu pages, %zu page floors, %zu tests, %zu test floors\n", page.size(),
                page_floors.size(), tests.size(), test_floors.size());
    size_t n = static_cast<size_t>(pages);
    return page.size() == n && page_floors.size() == n && tests.size() == n && test_floors.size() == n
               ? 0
               : 1;
}
