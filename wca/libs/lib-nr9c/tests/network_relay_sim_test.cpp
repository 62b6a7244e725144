// Networked relay client against the relayctl stand-in: discovery of several controllers with and
// without a MAC filter, each command with Basic and with Digest, refused logins and controllers
// that misbehave. Runs in the namespace harness with only the loopback (in-netns.sh); the
// controllers sit on loopback alias addresses.
#include "network_relay.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The factory login a caller reads from its key table.
const network_relay_login_t factory_login = {"factory-user", "factory-pass"};

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Frees a whole list through its head, so a relay_list must hold the first record, never one from
// the middle.
struct list_deleter {
    void operator()(network_relay_t *r) const
    {
        if (r)
            network_relays_destroy(r);
    }
};
using relay_list = std::unique_ptr<network_relay_t, list_deleter>;

// A file that does not exist yet gives an empty vector, because getline fails at once on the
// unopened stream. wait_for_line relies on this while a new controller has not created its log.
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Keeps log order. A line shorter than the prefix compares unequal and is skipped.
std::vector<std::string> lines_starting(const std::string &path, const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &line : read_lines(path))
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.push_back(line);
    return out;
}

// Rereads the whole log every 10 ms until some line begins with the prefix. Lines from earlier
// steps count too, so a caller waiting for a new event must pass text that has not been logged
// before.
bool wait_for_line(const std::string &path, const std::string &prefix,
                   std::chrono::milliseconds limit = 5000ms)
{
    auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
        if (!lines_starting(path, prefix).empty())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

struct controller {
    pid_t pid = -1;
    std::string log;
    std::string address;
    int port = 0;
    std::string mac;
};

// Each test gets its own scratch directory and its own set of controllers. start adds to the set,
// find turns a member into a library record, and TearDown stops them all, so no test depends on
// another.
class RelaySim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The harness's scratch directory when there is one.
        const char *run = std::getenv("WENDRO_RUN");
        // mkdtemp overwrites the six X in place, so the pattern must be a writable string; dir_
        // takes it only after the call has filled it in.
        std::string pattern = std::string(run ? run : "/tmp") + "/relayctl-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        // Waiting for each child after SIGTERM leaves no zombie, and its ports are released before
        // the next test starts a controller on the same address.
        for (auto &c : controllers_) {
            kill(c.pid, SIGTERM);
            waitpid(c.pid, nullptr, 0);
        }
        // The logs go first because rmdir removes only an empty directory.
        for (auto &c : controllers_)
            std::remove(c.log.c_str());
        rmdir(dir_.c_str());
    }

    // Starts one controller on the address and waits until it has bound its sockets.
    const controller &start(const std::string &address, int port, const std::string &mac,
                            std::vector<std::string> extra)
    {
        controller c;
        c.address = address;
        c.port = port;
        c.mac = mac;
        // The log is named after the address, so two controllers of one test must not share an
        // address.
        c.log = dir_ + "/" + address + ".log";
        std::vector<std::string> args = {RELAYCTL_PATH, "--address", address, "--http-port",
                                         std::to_string(port), "--mac", mac, "--name",
                                         "relay-" + address.substr(address.rfind('.') + 1),
                                         "--log", c.log};
        args.insert(args.end(), extra.begin(), extra.end());
        c.pid = fork();
        if (c.pid == 0) {
            // execv wants writable char pointers and a closing null. The pointers lead into the
            // strings of args, which must stay unchanged until the call.
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the test process; the parent then notices the failure because "ready"
            // never appears.
            _exit(127);
        }
        // Recorded before the wait, so that TearDown also stops a controller that never becomes
        // ready.
        controllers_.push_back(c);
        // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(wait_for_line(c.log, "ready")) << "relayctl on " << address << " did not start";
        return controllers_.back();
    }

    // The controller as the library finds it, with a login set by the caller.
    relay_list find(const controller &c, const char *user, const char *password)
    {
        // The MAC filter ends the search at the first match and gives a single record, even when
        // other controllers are running.
        relay_list r(network_relay_discovery(300, c.mac.c_str()));
        EXPECT_NE(r, nullptr) << "controller " << c.address << " not discovered";
        if (r) {
            // The record owns its members and releases them with free, hence strdup. A null
            // argument leaves the member unset, which is how a test asks for the factory login.
            r->username = user ? strdup(user) : nullptr;
            r->password = password ? strdup(password) : nullptr;
        }
        return r;
    }

    std::string dir_;
    std::deque<controller> controllers_;  // references stay valid as it grows
};

TEST_F(RelaySim, DiscoveryListsEveryValidControllerInTheTimeOut)
{
    // One MAC is given in lower case; the comparison below expects discovery to hand it back
    // exactly as reported, without changing case.
    const auto &a = start("127.0.0.2", 8080, "00-1a-2b-3c-4d-01", {"--auth", "basic"});
    const auto &b = start("127.0.0.3", 8081, "00-1A-2B-3C-4D-02", {"--auth", "digest"});
    // Replies that are skipped, and one that comes after the time-out.
    start("127.0.0.4", 8082, "00-1A-2B-3C-4D-03", {"--discovery", "wrong-model"});
    start("127.0.0.5", 8083, "00-1A-2B-3C-4D-04", {"--discovery", "empty-line"});
    start("127.0.0.6", 8084, "00-1A-2B-3C-4D-05", {"--discovery", "six-lines"});
    // 900 ms lies well beyond the 400 ms that discovery is given below.
    start("127.0.0.7", 8085, "00-1A-2B-3C-4D-06", {"--discovery-delay", "900"});
    const auto &four = start("127.0.0.8", 8086, "00-1A-2B-3C-4D-07", {"--discovery", "four-lines"});

    auto begin = steady::now();
    relay_list list(network_relay_discovery(400, nullptr));
    auto took = steady::now() - begin;
    // Without a filter the call has to use its whole time-out; 10 ms are allowed for timer
    // inaccuracy. The upper bound shows that it did not wait for the late reply.
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 900ms);

    // These pointers stay good while more controllers are started only because controllers_ is a
    // deque.
    std::vector<const controller *> expected = {&a, &b, &four};
    std::vector<std::string> seen;
    // A record from an unexpected address matches no entry of expected and passes the inner loop
    // unchecked; the comparison of the sorted addresses afterwards catches it.
    for (network_relay_t *r = list.get(); r; r = r->next) {
        seen.push_back(r->ip_addr);
        for (const controller *c : expected) {
            if (c->address != r->ip_addr)
                continue;
            ASSERT_NE(r->http_port, nullptr);
            EXPECT_EQ(*r->http_port, c->port);
            EXPECT_EQ(r->mac_addr, c->mac);
            EXPECT_EQ(std::string(r->name), "relay-" + c->address.substr(c->address.rfind('.') + 1));
            // 12 is the length of NETWORK_RELAY_DEVICE_NAME, so the model line may carry more text
            // after it.
            EXPECT_EQ(std::strncmp(r->model, NETWORK_RELAY_DEVICE_NAME, 12), 0);
        }
    }
    // Replies arrive in any order, so the addresses are sorted before they are compared.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.8"}));
    // The request is the 28 characters and their NUL.
    auto asked = lines_starting(a.log, "discovery from");
    // Exactly one line means that one discovery call sends its request once and does not repeat
    // it.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("(29 bytes)"), std::string::npos) << asked[0];
}

TEST_F(RelaySim, DiscoveryByMacStopsAtTheMatchAndIgnoresCase)
{
    start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01", {});
    // The last digit is a lower-case "e" here and an upper-case "E" in the filter, so only a
    // comparison that ignores case finds it.
    start("127.0.0.3", 8081, "00-1a-2b-3c-4d-0e", {});

    auto begin = steady::now();
    relay_list match(network_relay_discovery(2000, "00-1A-2B-3C-4D-0E"));
    // Staying clearly under the 2000 ms time-out proves that the search ended at the match.
    EXPECT_LT(steady::now() - begin, 1500ms);
    ASSERT_NE(match, nullptr);
    EXPECT_STREQ(match->ip_addr, "127.0.0.3");
    EXPECT_EQ(match->next, nullptr);

    // Both controllers answer, but neither has this MAC: replies that do not match must not end up
    // in the result.
    relay_list none(network_relay_discovery(200, "00-1A-2B-3C-4D-99"));
    EXPECT_EQ(none, nullptr);
}

TEST_F(RelaySim, DiscoveryWithoutAnswersGivesNone)
{
    const auto &quiet = start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01", {"--discovery", "silent"});
    relay_list list(network_relay_discovery(200, nullptr));
    EXPECT_EQ(list, nullptr);
    // Shows that the request did reach the controller, so the empty result comes from its silence
    // and not from a broadcast that was never delivered.
    EXPECT_TRUE(wait_for_line(quiet.log, "discovery from"));
}

// switched is compared with a whole log line, while state is the prefix that wait_for_line looks
// for once the command has returned.
struct command_case {
    const char *name;
    network_relay_command_args_t args;
    const char *switched;  // the stand-in's log line
    const char *state;
};

// The rows run in this order on one controller and build on each other: relay 3, toggled on in the
// third row, is still on in the last. Each state differs from those of the earlier rows, so
// waiting for it cannot be satisfied by an old line. Inserting or moving a row means recomputing
// the states after it.
const command_case command_cases[] = {
    {"on", {RELAY_SET, 1, 0}, "relay 1 on", "relays 1=on 2=off 3=off 4=off"},
    {"off", {RELAY_RESET, 1, 0}, "relay 1 off", "relays 1=off 2=off 3=off 4=off"},
    {"toggle", {RELAY_TOGGLE, 3, 0}, "relay 3 toggle", "relays 1=off 2=off 3=on 4=off"},
    {"timed", {RELAY_TIMED, 2, 5}, "relay 2 time 5", "relays 1=off 2=on 3=on 4=off"},
    {"timed, clamped", {RELAY_TIMED, 4, 1200}, "relay 4 time 999", "relays 1=off 2=on 3=on 4=on"},
};

// The name becomes part of the test name, where GoogleTest accepts no blanks or punctuation,
// unlike the names in command_cases.
struct login_case {
    const char *name;
    std::vector<std::string> options;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// login_case. Without it a failing test would show the parameter as raw bytes.
void PrintTo(const login_case &c, std::ostream *os) { *os << c.name; }

class RelaySimLogin : public RelaySim, public ::testing::WithParamInterface<login_case> {};

TEST_P(RelaySimLogin, EveryCommandSwitchesTheRelay)
{
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--user", "admin", "--password", "s3cret"});
    const auto &c = start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01", options);
    relay_list r = find(c, "admin", "s3cret");
    ASSERT_NE(r, nullptr);
    for (const auto &k : command_cases) {
        SCOPED_TRACE(k.name);
        // The log grows over all rows; this count marks where the lines of the current command may
        // begin.
        size_t before = read_lines(c.log).size();
        EXPECT_EQ(network_relay_command(r.get(), k.args, nullptr), E_NR_SUCCESS);
        ASSERT_TRUE(wait_for_line(c.log, k.state));
        auto lines = read_lines(c.log);
        // Skips lines that the previous command may have logged after the count was taken, so that
        // fresh starts with the probe's request line.
        auto first = std::find_if(lines.begin() + static_cast<long>(before), lines.end(),
                                  [](const std::string &l) { return l.rfind("request ", 0) == 0; });
        std::vector<std::string> fresh(first, lines.end());
        // The probe, refused, then one authenticated request that switched exactly once.
        ASSERT_GE(fresh.size(), 8u);
        // The probe asks for the bare path with an empty query, so it names no relay and can
        // switch nothing.
        EXPECT_EQ(fresh[0], "request GET /protect/relays.cgi? HTTP/1.1");
        EXPECT_EQ(fresh[1], "host http://127.0.0.2:8080");
        EXPECT_EQ(fresh[2], "user-agent libnr-9c-api/0.1.0");
        EXPECT_EQ(fresh[3], "auth none user=\"\"");
        int switched = 0, ok = 0;
        for (const auto &line : fresh) {
            switched += line == k.switched;
            // The 15 characters end with the first letter of "admin", so a login accepted with an
            // empty user name would not be counted.
            ok += line.compare(0, 15, "auth ok user=\"a") == 0;
        }
        // Counting matters because a command sent twice could still end in the expected state, as
        // switching on does.
        EXPECT_EQ(switched, 1);
        EXPECT_EQ(ok, 1);
    }
}

// Every login_case runs the full command table, so the wire details of both schemes are checked
// with all five commands.
INSTANTIATE_TEST_SUITE_P(
    Schemes, RelaySimLogin,
    ::testing::Values(
        login_case{"Basic", {"--auth", "basic"}},
        login_case{"Digest", {"--auth", "digest"}},
        // A realm with blanks and a nonce longer than 32 characters are taken whole.
        login_case{"DigestLongValues",
                   {"--auth", "digest", "--realm", "Relay box at the gate", "--nonce",
                    "dcd98b7102dd2f0e8b11d0f600bfb0c093a1b2c3d4e5f60718293a4b5c6d7e8f9"}},
        // Quotes and a backslash in the realm travel as quoted pairs both ways.
        login_case{"DigestQuotedRealm", {"--auth", "digest", "--realm", "Gate \"B\" \\ north"}},
        // The answer's status line and its headers come in two segments.
        login_case{"DigestSplitAnswer", {"--auth", "digest", "--http", "split"}},
        login_case{"BasicSplitAnswer", {"--auth", "basic", "--http", "split"}}),
    [](const ::testing::TestParamInfo<login_case> &info) { return info.param.name; });

TEST_F(RelaySim, DigestThatKeepsRefusingGetsFourRequestsWithEachNewNonce)
{
    // The password differs from the one given to find below, so every Digest response is wrong and
    // each refusal carries a new nonce.
    const auto &c = start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01",
                          {"--auth", "digest", "--user", "admin", "--password", "right",
                           "--nonce", "base", "--rotate-nonce"});
    relay_list r = find(c, "admin", "wrong");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(network_relay_command(r.get(), {RELAY_SET, 1, 0}, nullptr),
              E_NR_NETWORK_FAILURE);
    ASSERT_TRUE(wait_for_line(c.log, "status 401"));
    // The probe got "base"; each refusal of a Digest request brought the nonce of the next one.
    std::vector<std::string> tried;
    // Cuts each line down to its nonce, leaving out the other logged values.
    for (const auto &line : lines_starting(c.log, "auth bad"))
        tried.push_back(line.substr(line.find("nonce=")));
    EXPECT_EQ(tried, (std::vector<std::string>{"nonce=\"base\"", "nonce=\"base-1\"",
                                               "nonce=\"base-2\"", "nonce=\"base-3\""}));
    EXPECT_TRUE(lines_starting(c.log, "relay 1").empty());
}

TEST_F(RelaySim, FailuresGiveTheirCodes)
{
    // reaches_controller tells refusals made before any request is sent from failures that follow
    // an exchange with the controller.
    struct row {
        const char *name;
        std::vector<std::string> options;
        const char *user;
        const char *password;
        network_relay_command_args_t args;
        int expected;
        bool reaches_controller;
    };
    // A slow, a silent and a challenge-free answer all give E_NR_NETWORK_OUT_OF_ORDER, not
    // E_NR_NETWORK_TIMEOUT. A probe answered with 200 is a failure too, as the command expects to
    // be challenged. The last three rows fail on their arguments alone: a relay number outside 1
    // to 4, or line breaks in the user name that would add a header line to the request.
    const row rows[] = {
        {"Basic with a wrong password", {"--auth", "basic"}, "admin", "wrong", {RELAY_SET, 1, 0},
         E_NR_NETWORK_FAILURE, true},
        {"always 403", {"--auth", "digest", "--http", "forbid"}, "admin", "s3cret",
         {RELAY_SET, 1, 0}, E_NR_NETWORK_FAILURE, true},
        {"probe answered 200", {"--auth", "none"}, "admin", "s3cret", {RELAY_SET, 1, 0},
         E_NR_NETWORK_FAILURE, true},
        {"answer after 1.7 s", {"--auth", "digest", "--http", "slow"}, "admin", "s3cret",
         {RELAY_SET, 1, 0}, E_NR_NETWORK_OUT_OF_ORDER, true},
        {"never answers", {"--auth", "digest", "--http", "silent"}, "admin", "s3cret",
         {RELAY_SET, 1, 0}, E_NR_NETWORK_OUT_OF_ORDER, true},
        {"500 without a challenge", {"--auth", "digest", "--http", "error"}, "admin", "s3cret",
         {RELAY_SET, 1, 0}, E_NR_NETWORK_OUT_OF_ORDER, true},
        {"empty user name with Digest", {"--auth", "digest"}, "", "s3cret", {RELAY_SET, 1, 0},
         E_NR_INVALID_LOGIN, true},
        {"relay 0", {"--auth", "digest"}, "admin", "s3cret", {RELAY_SET, 0, 0},
         E_NR_ENCODING_FAILURE, false},
        {"relay 5", {"--auth", "basic"}, "admin", "s3cret", {RELAY_TIMED, 5, 3},
         E_NR_ENCODING_FAILURE, false},
        {"user name with CR LF", {"--auth", "digest"}, "admin\r\nX-Extra: 1", "s3cret",
         {RELAY_SET, 1, 0}, E_NR_INVALID_LOGIN, false},
    };
    int last = 1;
    for (const auto &k : rows) {
        SCOPED_TRACE(k.name);
        // A fresh controller for each row, on its own address.
        std::vector<std::string> options = k.options;
        options.insert(options.end(), {"--user", "admin", "--password", "s3cret"});
        std::string address = "127.0.1." + std::to_string(++last);
        // Controllers of earlier rows keep running until TearDown, so address and MAC must both be
        // unique for find to pick the right one.
        const auto &c = start(address, 8080, "00-1A-2B-3C-4E-" + std::to_string(10 + last), options);
        relay_list r = find(c, k.user, k.password);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(network_relay_command(r.get(), k.args, nullptr), k.expected);
        EXPECT_EQ(!lines_starting(c.log, "request").empty(), k.reaches_controller);
        // The blank after "relay" matters: without it the prefix would also match the "relays
        // 1=..." state lines.
        EXPECT_TRUE(lines_starting(c.log, "relay ").empty());
    }
}

// The counterpart of the Digest row in FailuresGiveTheirCodes: an empty user name is refused with
// E_NR_INVALID_LOGIN there, but is valid for Basic, where the encoded text is ":s3cret".
TEST_F(RelaySim, BasicSendsAnEmptyUserNameAsColonAndPassword)
{
    const auto &c = start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01",
                          {"--auth", "basic", "--user", "", "--password", "s3cret"});
    relay_list r = find(c, "", "s3cret");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(network_relay_command(r.get(), {RELAY_SET, 2, 0}, nullptr), E_NR_SUCCESS);
    EXPECT_TRUE(wait_for_line(c.log, "relay 2 on"));
}

TEST_F(RelaySim, MissingLoginFallsBackToTheFactoryLogin)
{
    const auto &c = start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01",
                          {"--auth", "digest", "--user", "factory-user", "--password",
                           "factory-pass"});
    // Both members stay null, so the command has to fill them from factory_login; a library that
    // ignored it would return E_NR_INVALID_LOGIN.
    relay_list r = find(c, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(network_relay_command(r.get(), {RELAY_SET, 3, 0}, &factory_login), E_NR_SUCCESS);
    EXPECT_TRUE(wait_for_line(c.log, "relay 3 on"));
}

TEST_F(RelaySim, ControllerThatIsNotListening)
{
    // The controller must run so that discovery yields a complete record; only the port in that
    // record is then changed, and the connection is refused.
    const auto &c = start("127.0.0.2", 8080, "00-1A-2B-3C-4D-01", {"--auth", "digest"});
    relay_list r = find(c, "admin", "s3cret");
    ASSERT_NE(r, nullptr);
    *r->http_port = 8099;  // nothing listens there
    EXPECT_EQ(network_relay_command(r.get(), {RELAY_SET, 1, 0}, nullptr),
              E_NR_NETWORK_FAILURE);
}

// Discovery broadcasts: refuse to run anywhere but in a namespace that has only the loopback.
bool only_loopback()
{
    // The array ends with an entry whose index is 0, which stops the loop, and has to be released
    // with if_freenameindex. If the interfaces cannot be read, the answer is false and the tests
    // do not run.
    struct if_nameindex *names = if_nameindex();
    if (names == nullptr)
        return false;
    bool only = true;
    for (struct if_nameindex *i = names; i->if_index != 0; ++i)
        only = only && std::strcmp(i->if_name, "lo") == 0;
    if_freenameindex(names);
    return only;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests sends nothing, so it is allowed on any machine, for example while a build
    // collects test names. The check must follow InitGoogleTest, which sets the flag from the
    // command line.
    if (!::testing::GTEST_FLAG(list_tests) && !only_loopback()) {
        std::fprintf(stderr, "network_relay_sim_test: run it through in-netns.sh, not on a real "
                             "network\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
