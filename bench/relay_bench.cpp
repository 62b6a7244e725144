// Benchmark of the door relay: a relay-on code injected as the phone's event (source 5 to the
// relay's queue 9) until the local contact's 0xA1 0x01 reaches the controller stand-in and until
// the switch appears in the networked relay controller's log, with the networked relay enabled
// and disabled. Floor in the same run: this program finding the same controller itself
// (network_relay_discovery, 500 ms, by MAC) and switching it (network_relay_command).
// The whole daemon runs with the controller, call-control and relayctl stand-ins.
// Run inside the harness with a default route through the loopback (discovery broadcasts):
//   wca/libs/lib-nr9c/tests/in-netns.sh build/bench/relay_bench
// Options: --switches N (default 50).
#include "harness.h"
#include "network_relay.h"
#include "wca_client.h"
#include "wca_commands.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

const char MAC[] = "00-1A-2B-3C-4D-5E";
const char ADDRESS[] = "127.0.0.2";
// Set by main before anything else runs; the log paths below are built from it on each call, so
// they must not be used earlier.
fs::path root;

void write_file(const fs::path &path, const std::string &text)
{
    // The directory may not exist yet. The temporary stream below replaces earlier content and is
    // closed at the end of its statement, so a process started afterwards can read the text.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Lines of a log file that equal `line`.
int count_lines(const fs::path &path, const std::string &line)
{
    // A log that does not exist yet reads as no lines, so waiting may begin before its writer has
    // created it.
    std::ifstream in(path);
    int n = 0;
    // Besides an exact match, a line counts when it ends in the wanted text with a space before
    // it, which lets a prefix such as a timestamp stand in front: "12.5 relay 1 on" counts for
    // "relay 1 on", "xrelay 1 on" does not.
    for (std::string l; std::getline(in, l);)
        n += l == line || (l.size() > line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0 &&
                           l[l.size() - line.size() - 1] == ' ');
    return n;
}

// Waits (bounded) until the log holds `count` such lines; the time it was seen, or none.
bool wait_count(const fs::path &path, const std::string &line, int count, double seconds,
                clock_type::time_point *seen)
{
    auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    // The whole log is read again on every pass, so the time reported is late by up to one read
    // plus the 200 us pause. The log is checked before the deadline, so it is read at least once.
    while (count_lines(path, line) < count) {
        if (clock_type::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (seen)
        *seen = clock_type::now();
    return true;
}

double ms(clock_type::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so the caller's samples keep their order. The rank is rounded to the nearest
// sample: with 50 values p50 is index 24.5 + 0.5 = 25, and p99 is 48.51 + 0.5, cut to 49, the
// largest. No samples give 0, which main tests before dividing.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Times in ms of the switches that were seen. A miss is counted per wait, not per switch, so one
// mirrored switch can add two.
struct result_t {
    std::vector<double> local, mirror;
    int missed = 0;
};

wca_client_t client;
const fs::path controller_log() { return root / "controller.log"; }
const fs::path relayctl_log() { return root / "relayctl.log"; }

// Sends the two-byte event with its length given, as there is no terminator. In this program 2
// switches the relay on and 3 switches it off, as the waits in run show.
void code(char c)
{
    char event[2] = {0x0f, c};
    wca_client_send(&client, QUEUE_PHONE, QUEUE_RELAY, MSG_PHONE_EVENT, event, 2, 13);
}

// Changes one setting, then has the relay thread update its settings. The answer of the
// configuration thread is awaited first, so that the update is not asked for while the change is
// still under way.
void set(const std::string &assignment)
{
    wca_client_send_text(&client, QUEUE_CONSOLE, QUEUE_CONFIG, MSG_CONFIG_SET, assignment, 12);
    wca_client_wait(&client, {.src = QUEUE_CONFIG}, 10);
    wca_client_send(&client, QUEUE_CONSOLE, QUEUE_RELAY, MSG_UPDATE_SETTINGS, nullptr, 0, 13);
    wca_client_wait(&client, {.src = QUEUE_RELAY, .id = MSG_UPDATE_SETTINGS}, 10);
}

// `switches` on codes, each followed by an off code that is waited for but not measured.
result_t run(int switches, bool mirrored)
{
    result_t r;
    // The first switches after a settings update may still use the earlier settings.
    for (int i = 0; i < 2; i++) {
        // These four codes are only spaced in time, not waited for: 3.2 s in all when mirrored,
        // 0.2 s otherwise.
        code(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(mirrored ? 800 : 50));
        code(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(mirrored ? 800 : 50));
    }
    for (int i = 0; i < switches; i++) {
        // Both counts are taken before the code is sent. With 7 old lines the wait is for the 8th;
        // counting afterwards could include the new line and then wait for one that never comes.
        int local_before = count_lines(controller_log(), "a1 01 00 0d");
        int mirror_before = count_lines(relayctl_log(), "relay 1 on");
        auto start = clock_type::now();
        code(2);
        clock_type::time_point seen;
        if (wait_count(controller_log(), "a1 01 00 0d", local_before + 1, 10, &seen))
            r.local.push_back(ms(seen - start));
        else
            r.missed++;
        // Measured from the same start as the local contact but looked for after it, so a mirror
        // time is never shorter than the local time of that switch.
        if (mirrored) {
            if (wait_count(relayctl_log(), "relay 1 on", mirror_before + 1, 10, &seen))
                r.mirror.push_back(ms(seen - start));
            else
                r.missed++;
        }
        // The off line is awaited in the log of the slower path under test, so that the next on
        // code does not overtake this one. Its result is not counted as a miss.
        int off_before = count_lines(mirrored ? relayctl_log() : controller_log(),
                                     mirrored ? "relay 1 off" : "a1 00 00 0d");
        code(3);
        wait_count(mirrored ? relayctl_log() : controller_log(),
                   mirrored ? "relay 1 off" : "a1 00 00 0d", off_before + 1, 10, nullptr);
    }
    return r;
}

// Returns only the rounds that succeeded; main compares the number with the switches asked for.
std::vector<double> floor_run(int switches)
{
    std::vector<double> times;
    const network_relay_login_t factory = {"admin", "unused"};
    for (int i = 0; i < switches; i++) {
        int before = count_lines(relayctl_log(), "relay 1 on");
        // The clock starts before discovery, because finding the controller is part of the floor.
        auto start = clock_type::now();
        network_relay_t *r = network_relay_discovery(500, MAC);
        if (!r)
            continue;
        r->username = strdup("door");
        r->password = strdup("relay-pass");
        int error = network_relay_command(r, {RELAY_SET, 1, 0}, &factory);
        network_relays_destroy(r);
        clock_type::time_point seen;
        // A failed command is not waited for, which spares the 10 s timeout.
        if (error == 0 && wait_count(relayctl_log(), "relay 1 on", before + 1, 10, &seen))
            times.push_back(ms(seen - start));
        // Switching off again needs a discovery of its own, since the first result is destroyed.
        // None of this is in the measured time.
        r = network_relay_discovery(500, MAC);
        if (r) {
            r->username = strdup("door");
            r->password = strdup("relay-pass");
            network_relay_command(r, {RELAY_RESET, 1, 0}, &factory);
            network_relays_destroy(r);
        }
    }
    return times;
}

// Prints seen/total beside the percentiles, since those cover only the switches that were seen.
void row(const char *name, const std::vector<double> &v, int total)
{
    std::printf("%-44s %5zu/%-5d %9.2f %9.2f\n", name, v.size(), total, percentile(v, 0.5),
                percentile(v, 0.99));
}

} // namespace

int main(int argc, char **argv)
{
    int switches = 50;
    // Options are read in pairs, so a last option without a value is ignored. A value that is not
    // a number becomes 0 and is raised to 1.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--switches") == 0)
            switches = std::max(1, std::atoi(argv[i + 1]));
    root = harness_device_root();
    if (root.empty()) {
        std::fprintf(stderr, "relay_bench runs inside the namespace harness\n");
        return 2;
    }
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::copy(fs::path(WENDRO_DEVICE_FIXTURE) / "WendroCA", root / "WendroCA", options);
    fs::copy(fs::path(WENDRO_DEVICE_FIXTURE) / "sys", root / "sys", options);
    write_file(root / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED", "");
    fs::create_directories(root / "usr/bin");
    fs::copy_file(MIBCLIENT_STAND_IN, root / "usr/bin/mibclient", fs::copy_options::overwrite_existing);
    // The networked relay starts disabled, so the first run measures the local contact alone; it
    // is enabled between the runs.
    write_file(root / "WendroCA/opt/wca.conf",
               std::string("[relay_one]\nrelay_mode=1\n[network_relay]\nenabled=false\nmac_address=") +
                   MAC + "\nusername=door\npassword=relay-pass\nmirror_index=1\n");
    std::string control = (root / "controller.ctl").string();
    std::vector<pid_t> pids;
    pids.push_back(harness_spawn({CONTROLLER_BIN, "--root", root.string(), "--control", control,
                                  "--log", controller_log().string()}));
    pids.push_back(harness_spawn({CALLCONTROL_BIN, "--control", (root / "callcontrol.ctl").string(),
                                  "--log", (root / "callcontrol.log").string()}));
    pids.push_back(harness_spawn({RELAYCTL_BIN, "--address", ADDRESS, "--http-port", "8080",
                                  "--name", "door-a", "--mac", MAC, "--auth", "digest", "--user",
                                  "door", "--password", "relay-pass", "--log",
                                  relayctl_log().string()}));
    for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
        usleep(10000);
    // Taken before the daemon starts, so that the thread's start-up line is logged after the mark.
    size_t mark = harness_log_mark();
    // The pid stays -1 if no process was started, and the clean-up below then has nothing to stop.
    wca_daemon_t daemon{-1};
    int status = 1;
    // Measured only once the phone has registered (its registration tone): the idle state it
    // reports to the relay thread then clears the trigger of a code still waiting for its mode.
    if (wca_daemon_start(&daemon, WCA_PROGRAM, 20) == 0 && wca_client_open(&client, false) == 0 &&
        harness_wait_log("creating thread 6$", 30, mark) &&
        wait_count(controller_log(), "c3 01 00 01 45 0d", 1, 30, nullptr)) {
        result_t disabled = run(switches, false);
        set("network_relay.enabled=true");
        result_t enabled = run(switches, true);
        // Shares the relayctl log with the runs before it. This works because each wait counts on
        // from the lines already there.
        std::vector<double> floor = floor_run(switches);
        std::printf("%-44s %11s %9s %9s\n", "path (ms from the injected code)", "switches", "p50",
                    "p99");
        row("local contact, networked relay disabled", disabled.local, switches);
        row("local contact, networked relay enabled", enabled.local, switches);
        row("mirrored switch at relayctl (via wca)", enabled.mirror, switches);
        row("floor: discovery + command from here", floor, switches);
        double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
        if (f50 > 0 && f99 > 0)
            std::printf("ratio mirrored/floor: p50 %.2f, p99 %.2f\n",
                        percentile(enabled.mirror, 0.5) / f50, percentile(enabled.mirror, 0.99) / f99);
        // The percentiles leave misses out, so good figures alone do not make a good run: one miss
        // or one lost floor round makes the exit status 1.
        bool complete = disabled.missed == 0 && enabled.missed == 0 &&
                        static_cast<int>(floor.size()) == switches;
        status = complete ? 0 : 1;
        if (!complete)
            std::printf("missed: %d disabled, %d enabled, %zu of %d floor switches\n",
                        disabled.missed, enabled.missed, floor.size(), switches);
        wca_client_close(&client);
    } else {
        std::fprintf(stderr, "relay_bench: the daemon did not start its relay thread, or the phone did not register\n");
    }
    if (daemon.pid > 0)
        wca_daemon_stop(&daemon);
    for (pid_t pid : pids)
        harness_stop(pid, SIGTERM, 5);
    return status;
}
