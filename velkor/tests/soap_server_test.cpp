// The request server of the running daemon, in the namespace harness, spoken to with curl: the
// WSDL on GET, the refusals, the ring of waiting connections behind five busy workers, clients
// that hang up early, the local-only rule of the device-settings service, and the start-up
// probe when wca's request queue is missing. The scripted bridge fake stands in for wca.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mqueue.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// Drives the real daemon from outside: helper functions run curl and other tools, find the daemon
// through /proc, count its open descriptors and open raw connections to its port. The SoapServer
// suite starts one bridge fake and then one daemon, and its tests share both, so they compare
// counts before and after instead of expecting fresh ones. A request goes from curl to the daemon
// and on to the fake, whose log tells whether it got that far. The start-up test has its own suite
// because it needs the request queue to be missing.
struct run_t {
    int status;
    std::string out;
};

run_t run(std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        // The pointers lead into the strings of args, which this function owns by value; execvp
        // needs the null pointer at the end.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if execvp failed; 127 is the shell's status for a command that was not
        // found.
        _exit(127);
    }
    // While the parent still held the write end, the read loop below would never see the end of
    // the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The output is drained before waitpid, because a child that fills the pipe would block and
    // never exit.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 also stands for a child that was ended by a signal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Pids of the running processes whose command line is exactly path.
std::vector<pid_t> running(const std::string &path)
{
    std::vector<pid_t> pids;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream f(e.path() / "cmdline");
        std::string cmd;
        // Arguments in cmdline are separated by NUL, so this reads the first one only. Kernel
        // threads and processes that have just ended give an empty text, which matches no path.
        std::getline(f, cmd, '\0');
        if (cmd == path)
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

// The directory iterator throws if the process is gone, so pid must be alive.
size_t open_descriptors(pid_t pid)
{
    size_t n = 0;
    for ([[maybe_unused]] const fs::directory_entry &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        n++;
    return n;
}

// The descriptor count once it has stayed the same for half a second (at most 5 s).
size_t settled_descriptors(pid_t pid)
{
    size_t n = open_descriptors(pid);
    for (int i = 0; i < 10; i++) {
        usleep(500000);
        size_t again = open_descriptors(pid);
        if (again == n)
            break;
        n = again;
    }
    return n;
}

// Polls every 50 ms. The last check after the deadline catches a condition that came true during
// the final sleep, and means that check runs at least once even for zero seconds.
template <typename F> bool wait_for(F check, double seconds)
{
    auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        if (check())
            return true;
        usleep(50000);
    }
    return check();
}

// A TCP connection to 127.0.0.1:8080; -1 when refused.
int connect_server()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The scripted bridge (velkor/tests/bridge_fake) with one setting in its table; the requests
// it received are read from its log.
class Bridge {
public:
    void start()
    {
        // WENDRO_RUN must be set; the suite checks for the harness before it calls this.
        std::string run = getenv("WENDRO_RUN");
        log_ = run + "/bridge.log";
        std::string table = run + "/bridge.table";
        std::ofstream(table) << "phone.mic_volume=5\n";
        pid_ = harness_spawn({BRIDGE_FAKE, "--log", log_, "--control", run + "/bridge.ctl", "--table", table});
        ASSERT_GT(pid_, 0);
        // The fake counts as started once its log holds a line.
        ASSERT_TRUE(wait_for([this] { return !lines().empty(); }, 5)) << "bridge fake did not start";
    }
    void stop()
    {
        if (pid_ > 0)
            harness_stop(pid_, SIGTERM, 5);
    }
    // Request texts received (after the reply queue's name), without the discovery thread's
    // reads (ws_discovery.*, unanswered by the fake, so the thread gives up after four tries).
    std::vector<std::string> requests()
    {
        std::vector<std::string> out;
        for (const std::string &line : lines()) {
            std::string text = line.substr(line.find(' ') + 1);
            size_t comma = text.find(',');
            // 13 is the length of "ws_discovery.", so the comparison covers exactly that prefix of
            // the request text. The discovery reads come at moments of their own and would upset
            // the before-and-after counts.
            if (text.rfind("control ", 0) != 0 && comma != std::string::npos &&
                text.compare(comma + 1, 13, "ws_discovery.") != 0)
                out.push_back(text.substr(comma + 1));
        }
        return out;
    }

private:
    // Reads the whole log again on each call, so a result is a snapshot that grows during the
    // suite.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    std::string log_;
    pid_t pid_ = -1;
};

// Asks for the microphone volume alone, so a request that is served causes exactly one read on the
// bridge.
const char GET_PHONE[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:wdr=\"http://www.wendro.com/wsdl/q-series\"><soap:Body>"
    "<wdr:GetPhone><wdr:MicVolume/></wdr:GetPhone></soap:Body></soap:Envelope>";

// One daemon serves every test of the suite: without address reuse a restarted daemon would
// find port 8080 busy for a while after connections were served.
class SoapServer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_FALSE(harness_device_root().empty()) << "runs inside tests/harness/ns-run";
        // The bridge has to run before the daemon, which ends itself when it finds no request
        // queue at start-up.
        bridge_ = new Bridge;
        bridge_->start();
        pid_t parent = harness_spawn({VELKOR_BIN}, harness_device_root().c_str());
        ASSERT_GT(parent, 0);
        ASSERT_EQ(parent, waitpid(parent, nullptr, 0));      // daemon(): the parent ends at once
        // The process that serves is a descendant whose pid harness_spawn cannot return, so it is
        // looked up by its path.
        ASSERT_TRUE(wait_for([] { return running(VELKOR_BIN).size() == 1; }, 5));
        // A running process may not be listening yet; the probe connects until it is accepted and
        // hangs up at once.
        ASSERT_TRUE(wait_for([] {
            int s = connect_server();
            if (s >= 0)
                close(s);
            return s >= 0;
        }, 20)) << "velkor does not listen on 8080";
    }
    static void TearDownTestSuite()
    {
        // Killed by search, as the only pid known from the start belongs to the parent that has
        // already ended.
        for (pid_t pid : running(VELKOR_BIN))
            kill(pid, SIGKILL);
        bridge_->stop();
        delete bridge_;
    }
    // HTTP status of one curl call (extra arguments before the URL).
    std::string curl(std::vector<std::string> args, const std::string &url, std::string *body = nullptr)
    {
        // The body goes to a file, so standard output holds just the status and content type, for
        // example "200 text/xml". The next call uses the same file, so a caller that needs the
        // body takes it through the pointer.
        std::string out = (fs::path(getenv("WENDRO_RUN")) / "body").string();
        std::vector<std::string> argv = {"curl", "-4", "-s", "--max-time", "30", "-o", out,
                                         "-w", "%{http_code} %{content_type}"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(url);
        run_t r = run(argv);
        if (body) {
            std::ifstream f(out);
            body->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        return r.out;
    }
    std::string post_get_phone(std::vector<std::string> args, std::string *body = nullptr)
    {
        fs::path request = fs::path(getenv("WENDRO_RUN")) / "get_phone.xml";
        std::ofstream(request) << GET_PHONE;
        // --data-binary posts the file unchanged. The URL names localhost, so curl sends the Host
        // value that the local-only rule accepts unless args bring their own Host header.
        args.insert(args.end(), {"-H", "Content-Type: application/soap+xml; charset=utf-8",
                                 "--data-binary", "@" + request.string()});
        return curl(args, "http://localhost:8080/", body);
    }

    static Bridge *bridge_;
};

Bridge *SoapServer::bridge_ = nullptr;

TEST_F(SoapServer, ServesTheWsdlOnlyForTheWsdlQuery)
{
    // The query must match exactly: another letter case or a further parameter is not served.
    struct row {
        const char *path;
        bool served;
    } rows[] = {
        {"/?wsdl", true},
        {"/onvif/device_service?wsdl", true},
        {"/?WSDL", false},
        {"/?wsdl&x=1", false},
        {"/", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        std::string body;
        std::string status = curl({}, std::string("http://127.0.0.1:8080") + r.path, &body);
        if (r.served) {
            EXPECT_EQ("200 text/xml", status);
            fs::path saved = fs::path(getenv("WENDRO_RUN")) / "served.wsdl";
            std::ofstream(saved) << body;
            EXPECT_EQ(0, run({"xmllint", "--noout", saved.string()}).status);
            std::ifstream source(VELKOR_WSDL);
            std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
            // Compared with == so that a mismatch does not print both whole documents.
            EXPECT_TRUE(body == text) << "the served text is the WSDL file, without its NUL";
        } else {
            EXPECT_NE("200", status.substr(0, 3));
            EXPECT_EQ(std::string::npos, body.find("wsdl:definitions"));
        }
    }
}

TEST_F(SoapServer, LocalOnlyRuleAnswersOnlyLocalhostFromLoopback)
{
    // A second address on the loopback device lets a connection reach the daemon from a source
    // other than the usual one. It stays in place after the test, and adding it again would fail.
    ASSERT_EQ(0, run({"ip", "addr", "add", "192.0.2.1/32", "dev", "lo"}).status);
    struct row {
        const char *name;
        std::vector<std::string> args;
        bool answered;
    } rows[] = {
        {"localhost from 127.0.0.1", {}, true},
        {"Host 127.0.0.1:8080", {"-H", "Host: 127.0.0.1:8080"}, false},
        {"Host LOCALHOST:8080", {"-H", "Host: LOCALHOST:8080"}, false},
        {"from 192.0.2.1", {"--interface", "192.0.2.1"}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The fake's log runs on through the suite, so only the difference to this count belongs
        // to the row.
        size_t before = bridge_->requests().size();
        std::string body;
        std::string status = post_get_phone(r.args, &body);
        if (r.answered) {
            EXPECT_EQ("200", status.substr(0, 3)) << body;
            EXPECT_NE(std::string::npos, body.find("MicVolume>3</")) << body;   // stored 5: step 3
            ASSERT_EQ(before + 1, bridge_->requests().size());
            EXPECT_EQ("phone.mic_volume", bridge_->requests().back());
        } else {
            EXPECT_EQ("400", status.substr(0, 3)) << body;
            // Sender is the SOAP 1.2 fault code for an error on the client's side.
            EXPECT_NE(std::string::npos, body.find("Sender")) << body;
            EXPECT_EQ(before, bridge_->requests().size()) << "a refused request reached wca";
        }
    }
}

TEST_F(SoapServer, RingHoldsFourConnectionsBehindFiveBusyWorkers)
{
    // Nine silent clients: five hold the workers until their receive time-out, four wait in
    // the ring; a tenth connection waits in the listen backlog.
    std::vector<int> silent;
    for (int i = 0; i < 9; i++) {
        int s = connect_server();
        ASSERT_GE(s, 0);
        silent.push_back(s);
    }
    // Lets the daemon take in all nine connections before the GET arrives; otherwise it might
    // reach a worker ahead of a silent client.
    usleep(300000);
    auto start = clock_type::now();
    std::string status = curl({}, "http://127.0.0.1:8080/?wsdl");
    double waited = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_EQ("200 text/xml", status) << "the waiting GET was lost";
    // An answer within four seconds would mean that a worker or a place was still free. The upper
    // bound lies well under curl's own limit of 30 s, so a late answer shows up as such.
    EXPECT_GE(waited, 4.0) << "answered before a worker was free";
    EXPECT_LE(waited, 12.0);
    // Closed only after the measurement, as a hang-up would free a worker early.
    for (int s : silent)
        close(s);
}

TEST_F(SoapServer, ClientsThatHangUpEarlyLeaveTheDaemonServing)
{
    pid_t daemon = running(VELKOR_BIN).at(0);
    size_t descriptors = settled_descriptors(daemon);   // earlier tests' connections closed
    const char get[] = "GET /?wsdl HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
    for (int i = 0; i < 10; i++) {
        int s = connect_server();
        ASSERT_GE(s, 0);
        // The size less one leaves out the literal's terminating NUL.
        ASSERT_EQ(static_cast<ssize_t>(sizeof get - 1), write(s, get, sizeof get - 1));
        // With linger on and a time of zero, close drops the connection at once, so the daemon may
        // find it dead while reading the request or writing the answer.
        linger l{1, 0};                          // reset, not a clean close
        setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(s);
    }
    for (int i = 0; i < 3; i++) {                // half a request, then gone
        int s = connect_server();
        ASSERT_GE(s, 0);
        ASSERT_EQ(4, write(s, "POST", 4));
        close(s);
    }
    EXPECT_EQ("200 text/xml", curl({}, "http://127.0.0.1:8080/?wsdl"));
    // The same single pid shows that the daemon neither died nor was replaced.
    EXPECT_EQ(std::vector<pid_t>{daemon}, running(VELKOR_BIN));
    // Connections are torn down a little after the clients leave, so the count gets three seconds
    // to fall back to its earlier level.
    EXPECT_TRUE(wait_for([&] { return open_descriptors(daemon) <= descriptors; }, 3))
        << "connections left open: " << open_descriptors(daemon) << " descriptors, " << descriptors << " before";
}

class SoapStartup : public ::testing::Test {};

TEST_F(SoapStartup, EndsAfterFiveProbesWithoutTheRequestQueue)
{
    std::string root = harness_device_root();
    ASSERT_FALSE(root.empty()) << "runs inside tests/harness/ns-run";
    // The result is ignored, since the queue may well be gone already.
    mq_unlink("/wca_mq_soap");
    // Messages of earlier daemons lie before this mark and are not counted.
    size_t mark = harness_log_mark();
    pid_t parent = harness_spawn({VELKOR_BIN}, root.c_str());
    ASSERT_GT(parent, 0);
    waitpid(parent, nullptr, 0);
    // The clock starts when the parent has ended, so the measured span covers the probing of the
    // process left behind.
    auto start = clock_type::now();
    ASSERT_TRUE(harness_wait_log("kelpd\\[[0-9]+\\]: \\[1\\] \\(wendro_probe_wca wendro:[0-9]+\\) "
                                 "Failed to open WCA message queue, 1 tries left$", 15, mark));
    ASSERT_TRUE(harness_wait_log("Failed to open WCA message queue, 0 tries left$", 10, mark));
    ASSERT_TRUE(wait_for([] { return running(VELKOR_BIN).empty(); }, 10)) << "velkor did not end";
    double ran = std::chrono::duration<double>(clock_type::now() - start).count();
    EXPECT_GE(ran, 14.0);
    EXPECT_LE(ran, 20.0);
    // Only the last two probes write this message, with 1 and 0 tries left; a third line would
    // mean that the count or the logging has changed.
    EXPECT_EQ(2u, harness_log_matching("kelpd.*tries left$", mark).size());
}

} // namespace
