// Benchmark of the phone's incoming-call set-up on the whole board (both stand-ins, the real
// daemon): from "NC[INCOMING]" leaving the call-control stand-in to the phone's "CA" arriving
// there (timestamps of the stand-in's command log, on the monotonic clock it shares with this
// program). The floor, measured in the same run, is the same bus work done by this program as
// a console client: a 250-ms and a 2000-ms timer, the key reads 12, 13, 18, 3, 19 and 8 one
// after the other, and one command round trip through the call-control link.
// Run inside the harness:  tests/harness/ns-run -- build/bench/phone_bench [--calls N]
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

// One round of the floor's bus work; its time in ms, or -1 when an answer did not come.
double floor_round(wca_client_t *client, int round)
{
    double start = monotonic_ms();
    int value = 4000 + round * 2;
    for (int ms : {250, 2000}) {
        std::string request = std::to_string(ms) + " " + std::to_string(value);
        wca_client_send_text(client, QUEUE_CONSOLE, QUEUE_TIMER, MSG_TIMER, request);
        std::string expiry = std::to_string(value++);
        if (!wca_client_wait(client, {.src = QUEUE_TIMER, .id = MSG_TIMER, .data = expiry.c_str()}, 5))
            return -1;
    }
    for (int key : {12, 13, 18, 3, 19, 8}) {
        const char byte = static_cast<char>(key);
        wca_client_send(client, QUEUE_CONSOLE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &byte, 1, 12);
        if (!wca_client_wait(client, {.src = QUEUE_CONFIG, .id = MSG_CONFIG_VALUE}, 5))
            return -1;
    }
    wca_client_send_text(client, QUEUE_CONSOLE, QUEUE_ARCNET, MSG_ARCNET, "MN");
    if (!wca_client_wait(client, {.src = QUEUE_ARCNET, .id = MSG_ARCNET}, 5))
        return -1;
    return monotonic_ms() - start;
}

} // namespace

int main(int argc, char **argv)
{
    int calls = 20;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--calls") == 0)
            calls = std::max(1, std::atoi(argv[i + 1]));
    board_t board;
    std::string failed = board.install();
    if (failed.empty())
        failed = board.start(harness_log_mark());
    if (failed.empty() && !board.wait_registered())
        failed = "the phone did not register";
    if (!failed.empty()) {
        std::fprintf(stderr, "phone_bench: %s\n", failed.c_str());
        board.stop();
        return 1;
    }
    // The accept never connects: a button press rejects the call, 1 s of ending, then idle.
    board.cc({"timing", "connect", "600000"});
    std::vector<double> setup;
    for (int i = 0; i < calls; i++) {
        double start = monotonic_ms();
        board.cc({"call", "1001"});
        if (!board.cc_wait("CA", i + 1, 10000)) {
            std::fprintf(stderr, "phone_bench: call %d was not answered\n", i + 1);
            break;
        }
        std::vector<double> ca = command_times(board.root / "callcontrol.log", "CA");
        if (ca.size() >= static_cast<size_t>(i + 1))
            setup.push_back(ca[static_cast<size_t>(i)] - start);
        board.pic({"press", "call"});
        board.cc_wait("CR", i + 1, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    std::vector<double> floor;
    wca_client_t client;
    if (wca_client_open(&client, false) == 0) {
        for (int i = 0; i < calls; i++) {
            double ms = floor_round(&client, i);
            if (ms >= 0)
                floor.push_back(ms);
        }
        wca_client_close(&client);
    }
    board.stop();

    figures_t s = figures(setup), f = figures(floor);
    std::printf("%-52s %10s %10s\n", "case", "p50 ms", "p99 ms");
    std::printf("%-52s %10.1f %10.1f\n", "incoming call: NC[INCOMING] -> CA", s.p50, s.p99);
    std::printf("%-52s %10.1f %10.1f\n", "floor: timers 250+2000, 6 key reads, 1 link command", f.p50,
                f.p99);
    if (f.p50 > 0 && f.p99 > 0)
        std::printf("ratio (call / floor)                                 %10.3f %10.3f\n",
                    s.p50 / f.p50, s.p99 / f.p99);
    std::printf("%zu calls set up, %zu floor rounds\n", setup.size(), floor.size());
    return setup.size() == static_cast<size_t>(calls) && floor.size() == static_cast<size_t>(calls) ? 0 : 1;
}
