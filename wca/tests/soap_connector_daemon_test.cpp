// The SOAP bridge inside the running daemon, in the namespace harness, spoken to with the
// soap_request tool as velkor would: reads and writes by name through the configuration
// thread, call-control lines through the stand-in service, refusals and time-outs, and
// requests that get no reply without holding up the next one, bursts of requests, late
// call-control replies, and the other threads' timers while the bridge is busy.
#include "callcontrol_ctl.h"
#include "harness.h"
#include "wca_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mqueue.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <vector>

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

struct run_t {
    int status;
    std::string out;
};

run_t soap_request(std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    args.insert(args.begin(), SOAP_REQUEST_BIN);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Pids of the running processes whose command line begins with path.
std::vector<pid_t> running(const std::string &path)
{
    std::vector<pid_t> pids;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream f(e.path() / "cmdline");
        std::string cmd;
        std::getline(f, cmd, '\0');
        if (cmd.rfind(path, 0) == 0)
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

size_t count_lines(const fs::path &path)
{
    std::ifstream f(path);
    size_t n = 0;
    for (std::string line; std::getline(f, line);)
        n++;
    return n;
}

// Waits, bounded, until check() holds.
template <typename F> bool wait_for(F check, int seconds)
{
    for (int i = 0; i < seconds * 10; i++) {
        if (check())
            return true;
        usleep(100000);
    }
    return check();
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Speaks to the bridge as velkor does, several requests in flight on one reply queue of its own
// (the bridge serves them one at a time, in order).
class soap_client_t {
public:
    soap_client_t()
    {
        name_ = "/wca_soap_mq" + std::to_string(getpid() * 1000 + next_++);
        mq_attr attr{};
        attr.mq_maxmsg = 10;
        attr.mq_msgsize = 1024;
        mq_unlink(name_.c_str());
        reply_ = mq_open(name_.c_str(), O_RDONLY | O_CREAT, 0600, &attr);
        requests_ = mq_open("/wca_mq_soap", O_WRONLY);
    }
    ~soap_client_t()
    {
        mq_close(reply_);
        mq_close(requests_);
        mq_unlink(name_.c_str());
    }
    bool ok() const { return reply_ != (mqd_t)-1 && requests_ != (mqd_t)-1; }
    bool send(const std::string &request)
    {
        std::string text = name_ + "," + request;
        return mq_send(requests_, text.data(), text.size(), 0) == 0;
    }
    // The next reply within `seconds`, or nullopt-like "<none>".
    std::string receive(double seconds)
    {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        long ns = deadline.tv_nsec + static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9);
        deadline.tv_sec += static_cast<long>(seconds) + ns / 1000000000L;
        deadline.tv_nsec = ns % 1000000000L;
        char buffer[1024];
        ssize_t n = mq_timedreceive(reply_, buffer, sizeof buffer, nullptr, &deadline);
        return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
    }
    // Sends `count` copies of request with at most `window` in flight; the replies in order.
    std::vector<std::string> burst(const std::string &request, int count, int window = 8)
    {
        std::vector<std::string> replies;
        int sent = 0;
        while (static_cast<int>(replies.size()) < count) {
            while (sent < count && sent - static_cast<int>(replies.size()) < window && send(request))
                sent++;
            std::string r = receive(10);
            if (r == "<none>")
                break;
            replies.push_back(r);
        }
        return replies;
    }

private:
    static inline int next_ = 0;
    std::string name_;
    mqd_t reply_ = (mqd_t)-1, requests_ = (mqd_t)-1;
};

class SoapBridgeDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = harness_device_root();
        ASSERT_FALSE(root_.empty()) << "runs inside tests/harness/ns-run";
        fs::copy(WENDRO_DEVICE_FIXTURE "/WendroCA", root_ / "WendroCA",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(WENDRO_DEVICE_FIXTURE "/sys", root_ / "sys",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        write_file(root_ / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED", "");
        fs::create_directories(root_ / "usr/bin");
        fs::copy_file(MIBCLIENT_STAND_IN, root_ / "usr/bin/mibclient",
                      fs::copy_options::overwrite_existing);
        fs::create_directories(root_ / "var");
        write_file(root_ / "WendroCA/opt/arcnet_password", "qwert\n");
        write_file(root_ / "cc_password", "qwert\n");
        control_ = (root_ / "callcontrol.ctl").string();
        standin_ = harness_spawn({CALLCONTROL_BIN, "--control", control_, "--greet", "off",
                                  "--password-file", (root_ / "cc_password").string()});
        ASSERT_GT(standin_, 0);
        for (int i = 0; i < 500 && access(control_.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(0, access(control_.c_str(), F_OK)) << "stand-in did not start";
        // An earlier daemon's request queue stays behind; the new bridge makes its own.
        mq_unlink("/wca_mq_soap");
        daemon_ = harness_spawn({WCA_PROGRAM}, root_.c_str());
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(callcontrol_ok(callcontrol_ctl(control_, {"wait-login", "20000", "1"})))
            << "the link did not log in";
        // The bridge starts on the link's ready message; its queue shows it is serving.
        for (int i = 0; i < 2000 && !fs::exists("/dev/mqueue/wca_mq_soap"); i++)
            usleep(10000);
        ASSERT_TRUE(fs::exists("/dev/mqueue/wca_mq_soap"));
    }
    void TearDown() override
    {
        if (daemon_ > 0)
            harness_stop(daemon_, SIGTERM, 5);
        if (standin_ > 0)
            harness_stop(standin_, SIGTERM, 5);
    }

    fs::path root_;
    std::string control_;
    pid_t standin_ = -1, daemon_ = -1;
};

const std::string kTimeout = "timeout\\x00\\x00";

TEST_F(SoapBridgeDaemon, RequestsGetTheirReplies)
{
    struct row_t {
        const char *request;
        std::string reply;
    };
    const row_t rows[] = {
        {"phone.call_time", "phone.call_time=180"},
        {"phone.call_time=60", "phone.call_time=60"}, // the read-back, after its file name
        {"phone.call_time", "phone.call_time=60"},
        {"phone.no_such_key", "phone.no_such_key could not be read"},
        {"arcnet.WI", "WI=127.0.0.1"},
        // Passwords are written, never read back.
        {"smtp.primary_password=c2VjcmV0", "smtp.primary_password=c2VjcmV0"},
        {"smtp.primary_password", "write-only setting=null"},
        {"network_relay.password", "write-only setting=null"},
        {"arcnet.UP", "write-only setting=null"},
        // A line end would have added a command line on the link.
        {"arcnet.WI\r\nME=1", "invalid command=null"},
        // A known prefix without a command word, and a thread that does not answer.
        {"phone_thread.reboot", kTimeout},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.request);
        run_t r = soap_request({"--wait", "30", row.request});
        EXPECT_EQ(0, r.status);
        const std::string &want = row.reply;
        ASSERT_GE(r.out.size(), want.size()) << r.out;
        EXPECT_EQ(want, r.out.substr(r.out.size() - want.size())) << r.out;
    }
    std::string log = callcontrol_ctl(control_, {"log"});
    EXPECT_EQ(std::string::npos, log.find("ME=1")) << log;
    EXPECT_TRUE(harness_wait_log("refusing arcnet command with a control character", 5));
    // The set is stored.
    std::ifstream conf(root_ / "WendroCA/opt/wca.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("call_time=60")) << text;
}

TEST_F(SoapBridgeDaemon, UnanswerableRequestsDoNotHoldUpTheNext)
{
    // No comma.
    mqd_t q = mq_open("/wca_mq_soap", O_WRONLY | O_NONBLOCK);
    ASSERT_NE(static_cast<mqd_t>(-1), q);
    const std::string bare = "phone.call_time";
    ASSERT_EQ(0, mq_send(q, bare.data(), bare.size(), 0));
    mq_close(q);
    // A reply queue that does not exist, and queues that are not velkor's reply queues.
    EXPECT_EQ(1, soap_request({"--queue", "/wca_soap_mq424242", "--no-create", "arcnet.WI"}).status);
    q = mq_open("/wca_mq_soap", O_WRONLY | O_NONBLOCK);
    ASSERT_NE(static_cast<mqd_t>(-1), q);
    for (const char *name : {"/wca_mq10", "/wca_mq11", "/console_in", "/kavund-server"}) {
        const std::string text = std::string(name) + ",phone.call_time";
        ASSERT_EQ(0, mq_send(q, text.data(), text.size(), 0));
    }
    mq_close(q);
    run_t r = soap_request({"--wait", "30", "arcnet.WI"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("WI=127.0.0.1", r.out);
    EXPECT_TRUE(harness_wait_log("could not parse soap msg", 5));
    EXPECT_TRUE(harness_wait_log("failed to open /wca_soap_mq424242", 5));
    EXPECT_TRUE(harness_wait_log_count("refusing reply queue .*not a reply queue of the SOAP daemon",
                                       4, 5));
    EXPECT_FALSE(fs::exists("/dev/mqueue/kavund-server"));
}

TEST_F(SoapBridgeDaemon, ManyQuickRequestsLeaveTheTimeOutWorking)
{
    // Once a burst of answered requests used up the timer list, and the next unanswered request
    // held the bridge for good.
    soap_client_t c;
    ASSERT_TRUE(c.ok());
    std::vector<std::string> replies = c.burst("phone.call_time", 1500);
    ASSERT_EQ(1500u, replies.size());
    for (const std::string &r : replies)
        ASSERT_EQ(0u, r.rfind("phone.call_time=", 0)) << r;
    steady::time_point start = steady::now();
    ASSERT_TRUE(c.send("phone_thread.reboot"));
    EXPECT_EQ(std::string("timeout\0\0", 9), c.receive(15));
    double took = std::chrono::duration<double>(steady::now() - start).count();
    EXPECT_GT(took, 4.5);
    EXPECT_LT(took, 8.0);
    ASSERT_TRUE(c.send("arcnet.WI"));
    EXPECT_EQ("WI=127.0.0.1", c.receive(10));
}

// Milliseconds from a 500-ms timer request of the console's queue to its expiry.
double console_timer_ms(wca_client_t *client, int value)
{
    steady::time_point start = steady::now();
    if (wca_client_send_text(client, QUEUE_CONSOLE, QUEUE_TIMER, MSG_TIMER,
                             "500 " + std::to_string(value)) != 0)
        return -1;
    const std::string text = std::to_string(value);
    if (!wca_client_wait(client, {.src = QUEUE_TIMER, .id = MSG_TIMER, .data = text.c_str()}, 20))
        return -1;
    return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

TEST_F(SoapBridgeDaemon, BusyBridgeDoesNotDelayOtherTimers)
{
    wca_client_t client;
    ASSERT_EQ(0, wca_client_open(&client, false));
    // The floor: the same timer with the bridge idle.
    double idle = console_timer_ms(&client, 41);
    ASSERT_GT(idle, 0);

    soap_client_t c;
    ASSERT_TRUE(c.ok());
    double busy = -1;
    std::thread timer([&] { busy = console_timer_ms(&client, 42); });
    std::vector<std::string> replies = c.burst("phone.call_time", 200);
    timer.join();
    wca_client_close(&client);
    EXPECT_EQ(200u, replies.size());
    ASSERT_GT(busy, 0);
    EXPECT_LT(busy - idle, 100) << "idle " << idle << " ms, during 200 reads " << busy << " ms";
    std::printf("500-ms timer: %.1f ms idle, %.1f ms during 200 bridge reads\n", idle, busy);
    // And the bridge's own time-out still comes on time.
    steady::time_point start = steady::now();
    ASSERT_TRUE(c.send("phone_thread.reboot"));
    EXPECT_EQ(std::string("timeout\0\0", 9), c.receive(15));
    EXPECT_LT(std::chrono::duration<double>(steady::now() - start).count(), 6.0);
}

TEST_F(SoapBridgeDaemon, LateCallControlReplyIsNotTheNextRequestsAnswer)
{
    soap_client_t c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(callcontrol_ok(callcontrol_ctl(control_, {"next", "delay", "6500"})));
    size_t mark = harness_log_mark();
    ASSERT_TRUE(c.send("arcnet.WI"));
    EXPECT_EQ(std::string("timeout\0\0", 9), c.receive(10));
    // The link sends WM0 only once WI's late reply has come; that reply is dropped.
    ASSERT_TRUE(c.send("arcnet.WM0"));
    EXPECT_EQ("WM0=020000000001", c.receive(10));
    EXPECT_TRUE(harness_wait_log("dropping answer from 1 that is not for the open request: "
                                 "WI=\\*\\*\\*\\*",
                                 5, mark));
    ASSERT_TRUE(c.send("arcnet.WI"));
    EXPECT_EQ("WI=127.0.0.1", c.receive(10));
}

TEST_F(SoapBridgeDaemon, RequestQueueIsPrivate)
{
    struct stat st;
    ASSERT_EQ(0, stat("/dev/mqueue/wca_mq_soap", &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(SoapBridgeDaemon, KeepsExactlyOneVelkorRunning)
{
    // Nothing installed: the check logs and the bridge goes on serving.
    ASSERT_TRUE(harness_wait_log("Could not execute SOAP connector", 30));
    EXPECT_EQ("WI=127.0.0.1", soap_request({"--wait", "30", "arcnet.WI"}).out);

    const std::string velkor = (root_ / "WendroCA/bin/velkor").string();
    fs::copy_file(VELKOR_STANDIN, velkor, fs::copy_options::overwrite_existing);
    fs::permissions(velkor, fs::perms(0755));
    const fs::path starts = root_ / "velkor.starts";
    ASSERT_TRUE(wait_for([&] { return count_lines(starts) == 1; }, 60));
    EXPECT_EQ(1u, running(velkor).size());

    // A second copy started by someone else: both are killed and one is started.
    size_t mark = harness_log_mark();
    pid_t extra = harness_spawn({velkor});
    ASSERT_GT(extra, 0);
    ASSERT_TRUE(harness_wait_log_count("MULTIPLE VELKOR INSTANCES DETECTED\\.\\. KILLING [0-9]+",
                                       2, 60, mark));
    ASSERT_TRUE(wait_for([&] { return count_lines(starts) == 3; }, 60));
    EXPECT_TRUE(wait_for([&] { return running(velkor).size() == 1; }, 30));
    waitpid(extra, nullptr, 0);

    // A copy that ended is started again.
    std::vector<pid_t> now = running(velkor);
    ASSERT_EQ(1u, now.size());
    kill(now[0], SIGKILL);
    ASSERT_TRUE(wait_for([&] { return count_lines(starts) == 4; }, 60));
    EXPECT_TRUE(wait_for([&] { return running(velkor).size() == 1; }, 30));
}

} // namespace
