// Benchmark of outgoing calls and far-end digits on the whole board (both stand-ins, the real
// daemon; dial tone and pre-dial sequence last 100 ms at the controller stand-in):
// - the call button pressed at the controller stand-in to "CS" arriving at the call-control
//   stand-in, against the same commands done in sequence by this program as a console client
//   ("SR" round trip, the dial tone and its "DT", the pre-dial sequence and its "DD", "CS");
// - the far end's last access-code digit leaving the call-control stand-in to the grant tone
//   at the controller stand-in, against an "NT" line reaching an attached console client plus
//   one controller command round trip.
// Times come from the stand-ins' command logs (the monotonic clock this program shares).
// Run inside the harness:  tests/harness/ns-run -- build/bench/dial_bench [--calls N]
#include "board.h"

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

double monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Monotonic times (ms) of the log entries whose text (after `skip` fields) begins with `text`.
std::vector<double> log_times(const std::filesystem::path &log, size_t skip, const std::string &text,
                              double scale)
{
    std::vector<double> times;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stamp, field;
        fields >> stamp;
        for (size_t i = 1; i < skip; i++)
            fields >> field;
        std::string rest;
        std::getline(fields, rest);
        if (!rest.empty() && rest[0] == ' ')
            rest.erase(0, 1);
        if (rest.rfind(text, 0) == 0)
            times.push_back(std::strtod(stamp.c_str(), nullptr) * scale);
    }
    return times;
}

struct figures_t {
    double p50, p99;
};

figures_t figures(std::vector<double> ms)
{
    if (ms.empty())
        return {0, 0};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.99)};
}

bool pic_command(wca_client_t *c, const std::string &bytes, uint32_t event)
{
    wca_client_send(c, QUEUE_CONSOLE, QUEUE_PIC, MSG_PIC_COMMAND, bytes.data(), bytes.size());
    if (!wca_client_wait(c, {.src = QUEUE_PIC, .id = MSG_REPLY}, 5))
        return false;
    return event == MSG_REPLY || wca_client_wait(c, {.src = QUEUE_PIC, .id = event}, 5);
}

bool arcnet_command(wca_client_t *c, const std::string &line)
{
    wca_client_send_text(c, QUEUE_CONSOLE, QUEUE_ARCNET, MSG_ARCNET, line);
    return wca_client_wait(c, {.src = QUEUE_ARCNET, .id = MSG_ARCNET}, 5);
}

// The dial sequence as a console client; its time in ms, or -1.
double dial_floor(wca_client_t *c)
{
    double start = monotonic_ms();
    const char *step = nullptr;
    if (!arcnet_command(c, "SR\n"))
        step = "SR";
    else if (!pic_command(c, std::string("\xa3\x01\x01\x00\x44", 5), MSG_TONE_DONE))
        step = "dial tone";
    else if (!pic_command(c, std::string("\xc2\x01" "313", 5), MSG_DIAL))
        step = "pre-dial";
    else if (!arcnet_command(c, "CS 1001"))
        step = "CS";
    if (step) {
        std::fprintf(stderr, "dial_bench: no answer to the floor's %s\n", step);
        return -1;
    }
    return monotonic_ms() - start;
}

void report(const char *name, const figures_t &f)
{
    std::printf("%-56s %10.1f %10.1f\n", name, f.p50, f.p99);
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
    if (failed.empty()) {
        board.set_setting("phone", "speed_dial_numbers", "1001");
        board.set_setting("phone", "redial_on_busy", "false");
        board.pic_args = {"--tone-ms", "100", "--dial-ms", "100"};
        failed = board.start(harness_log_mark());
    }
    if (failed.empty() && !board.wait_registered())
        failed = "the phone did not register";
    if (!failed.empty()) {
        std::fprintf(stderr, "dial_bench: %s\n", failed.c_str());
        board.stop();
        return 1;
    }
    const std::filesystem::path cc_log = board.root / "callcontrol.log";
    const std::filesystem::path pic_log = board.root / "controller.log";
    // A busy far end without redial returns the phone to idle at once.
    board.cc({"far-end", "busy"});
    board.cc({"timing", "ring", "100"});

    std::vector<double> dial;
    for (int i = 0; i < calls; i++) {
        double start = monotonic_ms();
        board.pic({"press", "call"});
        if (!board.cc_wait("CS 1001", i + 1, 10000)) {
            std::fprintf(stderr, "dial_bench: call %d was not dialled\n", i + 1);
            break;
        }
        std::vector<double> cs = log_times(cc_log, 2, "CS 1001", 1e3);
        if (cs.size() >= static_cast<size_t>(i + 1))
            dial.push_back(cs[static_cast<size_t>(i)] - start);
        board.pic({"release", "call"});
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }

    // The grant: each call is answered, the code typed but its last digit, then that digit.
    board.cc({"far-end", "answer"});
    std::vector<double> grant;
    for (int i = 0; i < calls; i++) {
        size_t mark = harness_log_mark();
        board.cc({"call", "1001"});
        if (!harness_wait_log("Access code configured$", 20, mark)) {
            std::fprintf(stderr, "dial_bench: call %d did not connect\n", i + 1);
            break;
        }
        board.cc({"tones", "50829", "100"});
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        size_t tones_before = log_times(pic_log, 1, "c3 01 00 02 45", 1).size();
        double start = monotonic_ms();
        board.cc({"tone", "3"});
        for (int w = 0; w < 1000 && log_times(pic_log, 1, "c3 01 00 02 45", 1).size() <= tones_before; w++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<double> tones = log_times(pic_log, 1, "c3 01 00 02 45", 1);
        if (tones.size() > tones_before)
            grant.push_back(tones[tones_before] - start);
        else
            std::fprintf(stderr, "dial_bench: call %d got no grant tone\n", i + 1);
        // "#7" once the grant has cleared the collection; a hang-up when it did not end the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        board.cc({"tones", "#7", "100"});
        if (!board.cc_wait("CE", i + 1, 5000)) {
            board.cc({"hangup"});
            std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }

    // The floors, as a console client (attached: the "NT" broadcasts reach it).
    std::vector<double> dial_floor_ms, grant_floor_ms;
    wca_client_t client;
    if (wca_client_open(&client, true) == 0) {
        for (int i = 0; i < calls; i++) {
            double ms = dial_floor(&client);
            if (ms >= 0)
                dial_floor_ms.push_back(ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the busy far end
            wca_client_collect(&client, 0);
            double start = monotonic_ms();
            board.cc({"tone", "5"});
            if (wca_client_wait(&client, {.src = QUEUE_ARCNET, .id = MSG_REMOTE_TOUCH_TONE}, 5) &&
                pic_command(&client, "\xa0\x40", MSG_REPLY))
                grant_floor_ms.push_back(monotonic_ms() - start);
        }
        wca_client_close(&client);
    }
    board.stop();

    figures_t d = figures(dial), df = figures(dial_floor_ms);
    figures_t g = figures(grant), gf = figures(grant_floor_ms);
    std::printf("%-56s %10s %10s\n", "case", "p50 ms", "p99 ms");
    report("call button -> CS", d);
    report("floor: SR, tone + DT, pre-dial + DD, CS (console)", df);
    report("last code digit -> grant tone", g);
    report("floor: NT to a console + one controller command", gf);
    if (df.p50 > 0 && gf.p50 > 0)
        std::printf("ratios (p50, p99): dial %.3f %.3f, grant %.3f %.3f\n", d.p50 / df.p50,
                    d.p99 / df.p99, g.p50 / gf.p50, g.p99 / gf.p99);
    std::printf("%zu calls dialled, %zu grants, %zu + %zu floor rounds\n", dial.size(), grant.size(),
                dial_floor_ms.size(), grant_floor_ms.size());
    size_t n = static_cast<size_t>(calls);
    return dial.size() == n && grant.size() == n && dial_floor_ms.size() == n && grant_floor_ms.size() == n
               ? 0
               : 1;
}
