// Benchmark of the SOAP bridge in the running daemon with the call-control stand-in: requests
// per second and p50/p99 round trips of a read by name and of an "arcnet." read, sent through
// /wca_mq_soap as velkor sends them, with 1 and 8 concurrent senders; the same reads sent
// straight to the configuration thread and the call-control link (the floor: a record through
// /console_in with the spare queue 16 as sender, the answer read from /wca_mq16); and, during
// every case, the lateness of a 500-ms timer of another queue (the console's).
// Run inside the harness:  tests/harness/ns-run -- build/bench/soap_bridge
// Options: --requests N (per case, default 4000).
#include "harness.h"
#include "wca_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mqueue.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double since_us(clock_type::time_point start)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
}

struct figures_t {
    double rate, p50, p99;
};

// Sorts its own copy. The rank is q * n cut to a whole number and capped at the last sample: 4000
// samples give indexes 2000 and 3960, and a single one gives index 0 for both. No samples give
// zeros.
figures_t figures(std::vector<double> us, double seconds)
{
    if (us.empty())
        return {0, 0, 0};
    double n = static_cast<double>(us.size());
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * n))]; };
    return {n / seconds, at(0.50), at(0.99)};
}

// The timed queue calls take an absolute time on the realtime clock, not a duration. One carry is
// enough because both parts are below a second: 0.5 s plus 700 ms gives 1200000000 ns, which
// becomes one more second and 200000000 ns.
timespec in_ms(long ms)
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// One velkor-like sender: its own reply queue, one request after the other.
bool bridge_sender(int id, const std::string &request, int count, std::vector<double> *us)
{
    // Concurrent senders need different ids, or they would take each other's answers: id 3 reads
    // from /wca_soap_mq900003.
    std::string name = "/wca_soap_mq" + std::to_string(900000 + id);
    mq_attr attr{};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 1024;
    // Removes a queue left under this name, since O_CREAT would otherwise open it with its old
    // attributes and any old answers.
    mq_unlink(name.c_str());
    mqd_t reply = mq_open(name.c_str(), O_RDONLY | O_CREAT, 0600, &attr);
    mqd_t requests = mq_open("/wca_mq_soap", O_WRONLY);
    bool ok = reply != (mqd_t)-1 && requests != (mqd_t)-1;
    // The reply queue's name travels in front of the comma, as in
    // "/wca_soap_mq900000,phone.call_time", and tells the bridge where to answer.
    const std::string text = name + "," + request;
    char buffer[1024];
    for (int i = 0; ok && i < count; i++) {
        auto start = clock_type::now();
        // One deadline covers both the send and the receive, so a request takes 10 s at most.
        timespec deadline = in_ms(10000);
        // Only the first letter is tested for a timeout, so a setting whose value begins with t
        // cannot be used as a request here. An empty answer also counts as a failure.
        ok = mq_timedsend(requests, text.data(), text.size(), 0, &deadline) == 0 &&
             mq_timedreceive(reply, buffer, sizeof buffer, nullptr, &deadline) > 0 &&
             buffer[0] != 't';  // "timeout"
        us->push_back(since_us(start));
    }
    mq_close(reply);
    mq_close(requests);
    mq_unlink(name.c_str());
    return ok;
}

// The floor: records straight to the configuration thread or the link, sent as queue 16.
// Both serve in order, so the answers are handed to the waiting senders first come, first
// served.
struct direct_t {
    wca_client_t client{};
    mqd_t spare = (mqd_t)-1;
    std::mutex lock;
    std::condition_variable cv;
    // Sender ids in the order their records were sent; the front one owns the next answer. The
    // lock guards this and the counts in answered.
    std::deque<int> waiting;
    std::vector<int> answered;
    std::atomic<bool> stop{false};
};

void direct_reader(direct_t *d)
{
    message_t r;
    while (!d->stop) {
        // A receive that brings nothing leads back to the test of stop, so the thread can end
        // while the queue is quiet.
        if (message_timedreceive(d->spare, &r, 200) != 0)
            continue;
        std::lock_guard<std::mutex> g(d->lock);
        // An answer nobody waits for is dropped; taking the front of an empty deque would be
        // undefined.
        if (d->waiting.empty())
            continue;
        d->answered[d->waiting.front()]++;
        d->waiting.pop_front();
        // All senders share one condition variable, so each must be woken to check its own count.
        // Waking just one could pick a sender whose answer has not come.
        d->cv.notify_all();
    }
}

bool direct_sender(direct_t *d, int id, uint32_t dst, uint32_t msg, const std::string &text,
                   int count, std::vector<double> *us)
{
    for (int i = 0; i < count; i++) {
        auto start = clock_type::now();
        // Taken after the clock starts, so waiting for other senders is part of the latency. It is
        // held until the wait below, which keeps the reader from handing out the answer too early.
        std::unique_lock<std::mutex> g(d->lock);
        int want = d->answered[id] + 1;
        // Queueing the id and sending the record happen under one lock. Otherwise two senders
        // could queue in one order and send in the other, and each would be credited with the
        // other's answer.
        d->waiting.push_back(id);
        if (wca_client_send_text(&d->client, QUEUE_SPARE, dst, msg, text, 13) != 0)
            return false;
        if (!d->cv.wait_for(g, std::chrono::seconds(10), [&] { return d->answered[id] >= want; }))
            return false;
        us->push_back(since_us(start));
    }
    return true;
}

// Lateness of a 500-ms timer of the console's queue, asked again on each expiry, until stop.
void timer_probe(wca_client_t *client, std::atomic<bool> *stop, std::vector<double> *late_ms)
{
    // stop is looked at between timers only, so joining this thread can take as long as the timer
    // still running.
    for (int value = 1; !*stop; value++) {
        auto start = clock_type::now();
        // The text holds the delay in ms and a number that comes back on expiry. Each round uses a
        // new number, so an older expiry is not taken for this one.
        if (wca_client_send_text(client, QUEUE_CONSOLE, QUEUE_TIMER, MSG_TIMER,
                                 "500 " + std::to_string(value)) != 0)
            return;
        const std::string text = std::to_string(value);
        if (!wca_client_wait(client, {.src = QUEUE_TIMER, .id = MSG_TIMER, .data = text.c_str()},
                             30))
            return;
        // An expiry seen 503.2 ms after the request is recorded as 3.2 ms late.
        late_ms->push_back(since_us(start) / 1000 - 500);
    }
}

struct case_t {
    const char *name;
    bool bridge;
    std::string request; // bridge request, or the record's data
    uint32_t dst, id;    // the floor's record
    int senders;
};

// The lateness figures are in ms, or -1 when no timer expired during the case.
struct result_t {
    figures_t f;
    double late_p50, late_max;
    bool ok;
};

result_t run_case(const case_t &c, int requests, direct_t *d, wca_client_t *console)
{
    std::atomic<bool> stop{false};
    std::vector<double> late;
    // The probe has the console client to itself; bridge senders open their own queues and floor
    // senders use the client in direct_t.
    std::thread probe(timer_probe, console, &stop, &late);
    // One vector for each sender, so samples are added without a lock. The outer vector is sized
    // before the threads start, so the pointers they get stay valid.
    std::vector<std::vector<double>> us(static_cast<size_t>(c.senders));
    std::vector<std::thread> senders;
    std::atomic<bool> ok{true};
    // A remainder is dropped: 4000 requests make 500 for each of 8 senders, and so do 4001. The
    // minimum of 8 set in main keeps this at 1 or more.
    int each = requests / c.senders;
    auto start = clock_type::now();
    for (int i = 0; i < c.senders; i++)
        senders.emplace_back([&, i] {
            bool good = c.bridge ? bridge_sender(i, c.request, each, &us[i])
                                 : direct_sender(d, i, c.dst, c.id, c.request, each, &us[i]);
            if (!good)
                ok = false;
        });
    for (std::thread &t : senders)
        t.join();
    // Taken before the wait for the timer, which would otherwise lower the rate.
    double seconds = since_us(start) / 1e6;
    // At least one whole timer period inside the case.
    while (late.size() < 2 && since_us(start) < 5e6)
        usleep(10000);
    stop = true;
    // The probe must have ended before its samples are sorted below.
    probe.join();
    std::vector<double> all;
    for (auto &v : us)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(late.begin(), late.end());
    return {figures(all, seconds), late.empty() ? -1 : late[late.size() / 2],
            late.empty() ? -1 : late.back(), ok};
}

int fail(const char *what)
{
    std::fprintf(stderr, "soap_bridge: %s\n", what);
    return 1;
}

void write_file(const fs::path &path, const std::string &text) { std::ofstream(path) << text; }

} // namespace

int main(int argc, char **argv)
{
    int requests = 4000;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--requests") == 0)
            requests = std::max(8, std::atoi(argv[i + 1]));
    fs::path root = harness_device_root();
    if (root.empty())
        return fail("run inside tests/harness/ns-run");
    fs::copy(WENDRO_DEVICE_FIXTURE "/WendroCA", root / "WendroCA",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy(WENDRO_DEVICE_FIXTURE "/sys", root / "sys",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // write_file creates no directories here, so it has to come after the copy of the fixture.
    write_file(root / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED", "");
    fs::create_directories(root / "usr/bin");
    fs::copy_file(MIBCLIENT_STAND_IN, root / "usr/bin/mibclient",
                  fs::copy_options::overwrite_existing);
    write_file(root / "WendroCA/opt/arcnet_password", "qwert\n");
    write_file(root / "cc_password", "qwert\n");
    std::string control = (root / "callcontrol.ctl").string();
    pid_t standin = harness_spawn({CALLCONTROL_BIN, "--control", control, "--greet", "off",
                                   "--password-file", (root / "cc_password").string()});
    for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
        usleep(10000);
    // Removes a queue left by an earlier run, so that the wait below sees the one this daemon
    // creates.
    mq_unlink("/wca_mq_soap");
    wca_daemon_t daemon{};
    if (wca_daemon_start(&daemon, WCA_PROGRAM, 20) != 0)
        return fail("the daemon did not start");
    // Up to 30 s, as the bridge's queue may appear only after the daemon counts as started.
    for (int i = 0; i < 3000 && !fs::exists("/dev/mqueue/wca_mq_soap"); i++)
        usleep(10000);

    direct_t d;
    wca_client_t console{};
    if (wca_client_open(&d.client, false, 5, true) != 0 || wca_client_open(&console, false) != 0)
        return fail("cannot open the console queues");
    d.spare = mq_open("/wca_mq16", O_RDONLY);
    if (d.spare == (mqd_t)-1)
        return fail("cannot open queue 16");
    // One count for each sender id, 0 to 7. A case with more senders needs more entries here, and
    // this must be done before the reader starts.
    d.answered.assign(8, 0);
    std::thread reader(direct_reader, &d);
    // The link logs in after the bridge starts: wait until an arcnet read is answered.
    std::vector<double> warm;
    // Up to 200 tries with 0.1 s between them. Id 99 lies outside those of the cases, and the
    // times in warm are not used.
    for (int i = 0; i < 200 && !bridge_sender(99, "arcnet.MN", 1, &warm); i++)
        usleep(100000);

    // The ratio calls at the end pick these rows by position, so a case added or moved here means
    // changing those indexes too.
    const case_t cases[] = {
        {"bridge, read by name, 1 sender", true, "phone.call_time", 0, 0, 1},
        {"bridge, read by name, 8 senders", true, "phone.call_time", 0, 0, 8},
        {"floor: config thread, 1 sender", false, "phone.call_time", QUEUE_CONFIG,
         MSG_CONFIG_GET, 1},
        {"floor: config thread, 8 senders", false, "phone.call_time", QUEUE_CONFIG,
         MSG_CONFIG_GET, 8},
        {"bridge, arcnet.MN, 1 sender", true, "arcnet.MN", 0, 0, 1},
        {"bridge, arcnet.MN, 8 senders", true, "arcnet.MN", 0, 0, 8},
        {"floor: link, 1 sender", false, "MN", QUEUE_ARCNET, MSG_ARCNET, 1},
        {"floor: link, 8 senders", false, "MN", QUEUE_ARCNET, MSG_ARCNET, 8},
    };
    // The idle timer first: its lateness with nothing else going on.
    std::vector<double> idle;
    {
        std::atomic<bool> stop{false};
        std::thread probe(timer_probe, &console, &stop, &idle);
        // With expiries close to their time, five periods end within 2.6 s and the sixth is
        // finished during the join, which gives six samples.
        usleep(2600000);
        stop = true;
        probe.join();
    }
    std::sort(idle.begin(), idle.end());
    std::vector<result_t> results;
    bool ok = true;
    for (const case_t &c : cases) {
        results.push_back(run_case(c, requests, &d, &console));
        // A failed case does not stop the others; its row is marked and the exit status becomes 1.
        ok = ok && results.back().ok;
    }
    // The reader uses the queue and counts in d, so it is joined before the client is closed and d
    // goes away.
    d.stop = true;
    reader.join();

    std::printf("case                                  requests/s     p50 us     p99 us"
                "   timer late p50/max ms\n");
    std::printf("%-36s %11s %10s %10s %12.1f %8.1f\n", "idle (timer only)", "-", "-", "-",
                idle.empty() ? -1 : idle[idle.size() / 2], idle.empty() ? -1 : idle.back());
    for (size_t i = 0; i < results.size(); i++) {
        const result_t &r = results[i];
        std::printf("%-36s %11.0f %10.1f %10.1f %12.1f %8.1f%s\n", cases[i].name, r.f.rate,
                    r.f.p50, r.f.p99, r.late_p50, r.late_max, r.ok ? "" : "  (FAILED)");
    }
    // Above 1 is better for the bridge in the rate but worse in the latencies.
    auto ratio = [&](size_t bridge, size_t floor) {
        std::printf("ratio %-30s rate %.2f, p50 %.2f, p99 %.2f\n", cases[bridge].name,
                    results[bridge].f.rate / results[floor].f.rate,
                    results[bridge].f.p50 / results[floor].f.p50,
                    results[bridge].f.p99 / results[floor].f.p99);
    };
    std::printf("bridge against its floor:\n");
    ratio(0, 2);
    ratio(1, 3);
    ratio(4, 6);
    ratio(5, 7);
    wca_client_close(&console);
    wca_client_close(&d.client);
    wca_daemon_stop(&daemon);
    harness_stop(standin, SIGTERM, 5);
    return ok ? 0 : 1;
}
