// Reads and writes by name, backup and restore, and the backup manager, against the running
// daemon in the namespace harness with the call-control service stand-in (port 107) and the
// mibclient stand-in installed as /usr/bin/mibclient. One daemon and one call-control
// stand-in serve the whole suite; each test sets the values it looks at. Requests are sent
// with the spare queue 16 as their source, whose replies no thread reads; the backup manager
// is the real program and talks through the console queues.
#include "config.h"
#include "harness.h"
#include "message.h"
#include "test_files.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mqueue.h>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path root;
pid_t daemon_pid = -1;
pid_t callcontrol_pid = -1;
mqd_t router = static_cast<mqd_t>(-1);
mqd_t replies = static_cast<mqd_t>(-1);

struct run_result_t {
    int status = -1; // exit status, or -1 when killed or not started
    std::string out; // standard output
};

// Runs a program (no shell) in cwd with its standard output captured, at most `seconds`.
run_result_t run(const std::vector<std::string> &args, const fs::path &cwd = {},
                 double seconds = 150)
{
    // The status starts at -1, so each early return below reports a failed run without setting it.
    run_result_t result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output becomes the pipe; both original descriptors are then
        // surplus. Exit status 126 stands for a failed chdir and 127 for a failed exec, which
        // keeps them apart from the program's own small codes.
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    // Reads must not block, because the loop also has to poll for the child's end and for the
    // deadline. A blocking read on a silent, hung program would hold the test past its limit.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int wstatus = 0;
    bool ended = false;
    while (!ended) {
        char buffer[512];
        ssize_t n;
        // The pipe is emptied on each round before the child is polled. A program that writes more
        // than the pipe can hold would otherwise block in its write and not reach its exit.
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            result.out.append(buffer, static_cast<size_t>(n));
        if (waitpid(pid, &wstatus, WNOHANG) == pid) {
            ended = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            // At the deadline the child is killed and reaped, so no zombie stays behind. The
            // result keeps the output read so far, with status -1.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            close(out[0]);
            return result;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    char buffer[512];
    ssize_t n;
    // The child may have written between the last read and its exit. Those bytes are still in the
    // pipe and are collected here, or the tail of the output would be lost.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // A program ended by a signal has no exit status and keeps the -1.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    return result;
}

std::string ctl(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {CALLCONTROL_BIN, "--ctl", (root / "callcontrol.ctl").string()};
    all.insert(all.end(), args.begin(), args.end());
    // Just the printed text is returned. If the client cannot be run the text is empty, so a
    // caller that compares with "OK ..." fails there without a separate status check.
    return run(all, {}, 10).out;
}

// Reads or writes the MIB stand-in's values directly, as the agent holds them.
std::string mib_get(const std::string &oid)
{
    std::string out = run({(root / "usr/bin/mibclient").string(), "get", oid}, {}, 10).out;
    size_t open = out.find('['), close = out.rfind(']');
    return open == std::string::npos || close == std::string::npos
               ? "<none>"
               : out.substr(open + 1, close - open - 1);
}

void mib_set(const std::string &oid, const std::string &value)
{
    run({(root / "usr/bin/mibclient").string(), "set", oid, value}, {}, 10);
}

void mib_faults(const std::string &rules)
{
    // The file is replaced as a whole, so each call states the complete set of faults and an empty
    // string lifts them all. Rules are separated by line feeds.
    test_write_file(root / "var/lib/mibclient/faults", rules);
}

// The manager is looked up in the directory of the daemon program, so both come from the same
// build.
std::string backup_manager() { return (fs::path(WCA_PROGRAM).parent_path() / "wca_backup_manager").string(); }

class RequestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "runs inside tests/harness/ns-run";
        root = harness_device_root();
        test_install_board(root, WENDRO_DEVICE_FIXTURE, MIBCLIENT_STAND_IN);
        std::string control = (root / "callcontrol.ctl").string();
        callcontrol_pid = harness_spawn({CALLCONTROL_BIN, "--control", control, "--log",
                                         (root / "callcontrol.log").string(), "--greet", "off"});
        ASSERT_GT(callcontrol_pid, 0);
        // The control socket is polled for up to 5 seconds (500 times 10 ms), so that the service
        // has had time to come up before the daemon tries to connect to it.
        for (int i = 0; i < 500 && access(control.c_str(), F_OK) != 0; i++)
            usleep(10000);
        // Marked before the daemon is spawned, so that the line awaited below cannot slip by
        // between the start and the mark.
        size_t mark = harness_log_mark();
        daemon_pid = harness_spawn({WCA_PROGRAM}, root.c_str());
        ASSERT_GT(daemon_pid, 0);
        // The SOAP bridge (thread 9) starts once the call-control link has logged in.
        ASSERT_TRUE(harness_wait_log("creating thread 9$", 20, mark)) << "no call-control link";
        // Without O_CREAT these opens succeed only on queues that exist, so they come after the
        // daemon has reported its threads. The router is opened for writing and the spare queue
        // for reading.
        router = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
        replies = mq_open("/wca_mq16", O_RDONLY | O_NONBLOCK);
        ASSERT_NE(router, static_cast<mqd_t>(-1));
        ASSERT_NE(replies, static_cast<mqd_t>(-1));
    }
    void TearDown() override
    {
        // The daemon goes first, so that it does not see its call-control link break while it is
        // shutting down. The pids stay at -1 when a start failed, and the tests for > 0 skip
        // those.
        if (daemon_pid > 0)
            harness_stop(daemon_pid, SIGTERM, 5);
        if (callcontrol_pid > 0)
            harness_stop(callcontrol_pid, SIGTERM, 5);
    }
};

::testing::Environment *const request_environment =
    ::testing::AddGlobalTestEnvironment(new RequestEnvironment);

struct reply_t {
    uint32_t id = 0;
    std::string data = "<none>";
};

class ConfigRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A test that stops at a failed ASSERT does not reach its own clean-up, so the faults and
        // the WI0 mode are reset here as well.
        mib_faults("");
        ctl({"mode", "WI0", "ok"});
        // Nothing left over from an earlier test.
        message_t r;
        // With a time-out of 0 the loop ends as soon as the queue is empty. A reply that came too
        // late for an earlier test would otherwise be taken as the answer to this test's first
        // request, and each later pair would be off by one.
        while (message_timedreceive(replies, &r, 0) == 0) {
        }
        mark = harness_log_mark();
    }

    // The text goes out with its exact length and no final NUL, so raw bytes such as key numbers
    // and invalid UTF-8 pass unchanged. A failed ASSERT in here leaves this helper, not the
    // calling test.
    void send(uint32_t id, const std::string &text)
    {
        ASSERT_EQ(message_send_buffer(router, 12, QUEUE_SPARE, QUEUE_CONFIG, id, text.data(),
                                      static_cast<uint32_t>(text.size())),
                  0);
    }

    // Waits for the next message on the spare queue, whatever request it belongs to. The sender is
    // checked here; the id is handed to the caller, since an error text and a value differ in it.
    reply_t reply(int ms = 5000)
    {
        reply_t result;
        message_t record;
        if (message_timedreceive(replies, &record, ms) != 0)
            return result;
        EXPECT_EQ(record.src, QUEUE_CONFIG);
        result.id = record.id;
        result.data.assign(record.data, record.len);
        return result;
    }

    reply_t reply_to(uint32_t id, const std::string &text)
    {
        send(id, text);
        return reply();
    }

    std::string ask(uint32_t id, const std::string &text)
    {
        send(id, text);
        // A backup or restore goes through the whole key table, with a MIB client run or a service
        // command for many of the rows, and so gets 60 seconds. Other requests get 5. The reply's
        // id is dropped, so tests that care about it use reply() or reply_to().
        return reply(id == MSG_CONFIG_BACKUP || id == MSG_CONFIG_RESTORE ? 60000 : 5000).data;
    }

    // Reads a setting from the key file on disk and not from the daemon, which shows what was
    // really saved. An unknown file name, a file that does not load and an absent key all give
    // "<missing>".
    std::string stored(const char *name, const char *group, const char *key)
    {
        GKeyFile *file = g_key_file_new();
        std::string path;
        for (const conf_param_t &p : conf_params)
            if (std::strcmp(p.name, name) == 0)
                path = (root / (p.filename + 1)).string();
        // The table's file names are absolute; adding 1 to the pointer skips the leading '/',
        // because joining an absolute path to root would discard root.
        std::string result = "<missing>";
        if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
            // The raw value is read, with GLib's escapes left undecoded, so backslashes can be
            // compared byte for byte. The returned string belongs to the caller and is freed after
            // the copy.
            gchar *v = g_key_file_get_value(file, group, key, nullptr);
            if (v)
                result = v;
            g_free(v);
        }
        g_key_file_free(file);
        return result;
    }

    std::string xpath(const fs::path &file, const std::string &expression)
    {
        // An independent parser reads the backup, so a mistake shared by the daemon's own writer
        // and reader would still show. One final line feed is cut; those between several result
        // nodes stay.
        std::string out = run({"/usr/bin/xmllint", "--xpath", expression, file.string()}, {}, 10).out;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    size_t mark = 0;
};

struct by_name_case {
    const char *name;
    uint32_t id;
    const char *request;
    uint32_t reply_id;
    const char *reply;
};

TEST_F(ConfigRequests, ReadsAndSetsByName)
{
    // Gives the hostname a known value, which the table expects both from a plain read and after
    // the attempt to set it.
    mib_set("1.5", "door-7");
    // The rows run in this order against the same daemon, and some depend on it: smtp.primary_port
    // must be read as 587 before a later row sets it to 2525. Each row has exactly one reply, also
    // when the request is refused.
    const by_name_case cases[] = {
        {"file prefix is repeated, not used", MSG_CONFIG_GET, "smtp:smtp.primary_port",
         MSG_CONFIG_VALUE, "smtp:smtp.primary_port=587"},
        {"other file prefix", MSG_CONFIG_GET, "options:smtp.primary_port", MSG_CONFIG_VALUE,
         "options:smtp.primary_port=587"},
        {"key file row", MSG_CONFIG_GET, "phone.led_mode", MSG_CONFIG_VALUE,
         "phone.led_mode=entry_phone"},
        {"call-control row", MSG_CONFIG_GET, "system_network.lan_ip_address", MSG_CONFIG_VALUE,
         "system_network.lan_ip_address=127.0.0.1"},
        {"MIB row", MSG_CONFIG_GET, "system_network.hostname", MSG_CONFIG_VALUE,
         "system_network.hostname=door-7"},
        {"line end cut", MSG_CONFIG_GET, "phone.led_mode\n", MSG_CONFIG_VALUE,
         "phone.led_mode=entry_phone"},
        {"unknown key", MSG_CONFIG_GET, "phone.nosuch", MSG_TEXT, "phone.nosuch could not be read"},
        {"no dot", MSG_CONFIG_GET, "smtp:phone", MSG_TEXT, "smtp:phone could not be read"},
        {"set and read back", MSG_CONFIG_SET, "phone.call_time=90", MSG_CONFIG_VALUE,
         "wca:phone.call_time=90"},
        {"second = is part of the value", MSG_CONFIG_SET, "advanced_phone.id_number=a=b",
         MSG_CONFIG_VALUE, "wca:advanced_phone.id_number=a=b"},
        // A line feed inside the value refuses it whole; a final one (a console line) is dropped.
        {"line feed inside a value", MSG_CONFIG_SET, "phone.ring_timeout=25\nxyz", MSG_TEXT,
         "phone.ring_timeout has an invalid value"},
        {"line feed, then another setting", MSG_CONFIG_SET, "phone.alarm_time=7\nx=1", MSG_TEXT,
         "phone.alarm_time has an invalid value"},
        {"final line feed of a set", MSG_CONFIG_SET, "phone.ring_timeout=26\n", MSG_CONFIG_VALUE,
         "wca:phone.ring_timeout=26"},
        {"value that is not UTF-8", MSG_CONFIG_SET, "phone.led_mode=entry\xff\xfephone", MSG_TEXT,
         "phone.led_mode has an invalid value"},
        {"UTF-8 value", MSG_CONFIG_SET, "advanced_phone.id_number=T\xc3\xbcr 1", MSG_CONFIG_VALUE,
         "wca:advanced_phone.id_number=T\xc3\xbcr 1"},
        {"set in another file", MSG_CONFIG_SET, "smtp.primary_port=2525", MSG_CONFIG_VALUE,
         "smtp:smtp.primary_port=2525"},
        {"set without =", MSG_CONFIG_SET, "phone.call_time", MSG_CONFIG_VALUE,
         "phone.call_time is not a proper <group>.<key>=<value>"},
        {"set without .", MSG_CONFIG_SET, "call_time=5", MSG_CONFIG_VALUE,
         "call_time=5 is not a proper <group>.<key>=<value>"},
        {"set of a name the table lacks", MSG_CONFIG_SET, "stream_one.name=x", MSG_TEXT,
         "stream_one.name is not in /WendroCA/opt/wca.conf"},
        {"set with a carriage return", MSG_CONFIG_SET, "phone.call_time=9\r[x]", MSG_TEXT,
         "phone.call_time has an invalid value"},
        {"set of a MIB row stores nothing", MSG_CONFIG_SET, "system_network.hostname=other",
         MSG_CONFIG_VALUE, "virtual_mib:system_network.hostname=door-7"},
        {"set of a call-control row stores nothing", MSG_CONFIG_SET,
         "system_network.lan_ip_address=10.9.9.9", MSG_CONFIG_VALUE,
         "virtual_mib:system_network.lan_ip_address=127.0.0.1"},
    };
    for (const by_name_case &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.id, c.request);
        reply_t r = reply();
        EXPECT_EQ(r.id, c.reply_id);
        EXPECT_EQ(r.data, c.reply);
    }
    // These file values show that refused sets left nothing behind. The last request for call_time
    // carried "9" and a carriage return, yet 90 from the earlier row is still there; ring_timeout
    // is 26 and not the 25 of the refused two-line value.
    EXPECT_EQ(stored("wca", "phone", "call_time"), "90");
    EXPECT_EQ(stored("wca", "advanced_phone", "id_number"), "T\xc3\xbcr 1");
    EXPECT_EQ(stored("wca", "phone", "ring_timeout"), "26");
    EXPECT_EQ(stored("wca", "phone", "led_mode"), "entry_phone");
    EXPECT_EQ(stored("smtp", "smtp", "primary_port"), "2525");
    // Rows held by the MIB agent or the service are not changed by a set by name. The request
    // answers with the current value, and the holder still has it.
    EXPECT_EQ(mib_get("1.5"), "door-7");
    EXPECT_EQ(ctl({"key", "WI0"}), "OK 127.0.0.1\n");
    EXPECT_EQ(stored("wca", "stream_one", "name"), "<missing>");
}

TEST_F(ConfigRequests, BooleanFormsSetByNameAndReadByNumber)
{
    // A read by number reduces the text to one flag: true is the key byte followed by 1, false the
    // key byte alone. "10" counts as true, while "yes" and the empty string count as false. The
    // read by name repeats the text as it was set.
    const struct {
        const char *value;
        std::string bytes;  // the reply to a read by number of key 7
    } cases[] = {
        {"true", std::string("\x07\x01", 2)}, {"True", std::string("\x07\x01", 2)},
        {"Enabled", std::string("\x07\x01", 2)}, {"enabled", std::string("\x07\x01", 2)},
        {"1", std::string("\x07\x01", 2)}, {"10", std::string("\x07\x01", 2)},
        {"false", "\x07"}, {"yes", "\x07"}, {"", "\x07"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ask(MSG_CONFIG_SET, std::string("phone.loud_ring=") + c.value),
                  std::string("wca:phone.loud_ring=") + c.value);
        EXPECT_EQ(ask(MSG_CONFIG_GET_KEYS, "\x07"), c.bytes);
    }
    // A backslash and blanks travel raw both ways.
    EXPECT_EQ(ask(MSG_CONFIG_SET, "phone.speed_dial_numbers=C:\\new a\\qb"),
              "wca:phone.speed_dial_numbers=C:\\new a\\qb");
    // The literal is split after \x05 because 'C' is a hexadecimal digit and would otherwise be
    // taken into the escape.
    EXPECT_EQ(ask(MSG_CONFIG_GET_KEYS, "\x05"), "\x05" "C:\\new a\\qb");
}

TEST_F(ConfigRequests, CallControlReadTakesOnlyItsOwnAnswer)
{
    // A late answer to an earlier, unawaited command reaches queue 11 during the exchange.
    ctl({"next", "delay", "300"});
    // The service holds its answer back for 300 ms, which leaves the exchange open while the next
    // line sends a foreign "ME[1]" with the link's queue as its source. The reply must carry the
    // netmask and not be built from that message.
    send(MSG_CONFIG_GET, "system_network.lan_ip_netmask");
    ASSERT_EQ(message_send(router, 13, QUEUE_ARCNET, QUEUE_CONFIG, MSG_ARCNET, "%s", "ME[1]"), 0);
    EXPECT_EQ(reply().data, "system_network.lan_ip_netmask=255.0.0.0");
    // A read by number that arrives during the exchange is served after it, not lost.
    ctl({"next", "delay", "300"});
    send(MSG_CONFIG_GET, "system_network.lan_gateway");
    send(MSG_CONFIG_GET_KEYS, "\x02");
    EXPECT_EQ(reply().data, "system_network.lan_gateway=127.0.0.1");
    // The expected number is read from the file, since other tests change call_time. It comes
    // second because the gateway request was sent first.
    EXPECT_EQ(reply().data, "\x02" + stored("wca", "phone", "call_time"));
    // A read the service refuses is answered as a failure.
    ctl({"next", "error", "unknown key"});
    send(MSG_CONFIG_GET, "system_network.lan_gateway");
    reply_t refused = reply();
    EXPECT_EQ(refused.id, MSG_TEXT);
    EXPECT_EQ(refused.data, "system_network.lan_gateway could not be read");
}

TEST_F(ConfigRequests, BackupFileAsXmllintReadsIt)
{
    ASSERT_EQ(ask(MSG_CONFIG_SET, "phone.call_time=123"), "wca:phone.call_time=123");
    fs::remove(root / "var/lib/mibclient/calls.log");
    ctl({"log-clear"});
    fs::path file = root / "backup.xml";
    fs::remove(file);
    EXPECT_EQ(ask(MSG_CONFIG_BACKUP, file.string()), "SUCCESS: Backup completed successfully");
    EXPECT_EQ(run({"/usr/bin/xmllint", "--noout", file.string()}).status, 0);
    EXPECT_EQ(xpath(file, "count(/settings/entry)"), "178");
    // The first row of the key table has no names. It is written all the same, with its three
    // child elements empty, so the entries keep their places.
    EXPECT_EQ(xpath(file, "string(/settings/entry[1])"), "");
    EXPECT_EQ(xpath(file, "count(/settings/entry[1]/*)"), "3");
    EXPECT_EQ(xpath(file, "string(/settings/entry[2]/key)"), "access_code");
    EXPECT_EQ(xpath(file, "string(/settings/entry[group='phone' and key='call_time']/value)"),
              "123");
    EXPECT_EQ(xpath(file, "string(/settings/entry[last()]/key)"), "dns_from_dhcp");
    // Rows left out of backups are not there.
    EXPECT_EQ(xpath(file, "count(/settings/entry[group='thermal' or group='device' or group='onvif'])"),
              "0");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The backup holds settings such as passwords, so just the owner may read or write it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Key order: the entries follow the key table from 0 to 212.
    std::string keys = xpath(file, "/settings/entry[position() <= 4]/key");
    EXPECT_EQ(keys, "<key/>\n<key>access_code</key>\n<key>call_time</key>\n<key>inbound_call_time</key>");
    // 52 MIB reads and 14 call-control reads.
    std::string calls = test_read_file(root / "var/lib/mibclient/calls.log");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 52);
    EXPECT_EQ(calls.find("set\t"), std::string::npos);
    EXPECT_EQ(xpath(file, "string(/settings/entry[key='hostname']/value)"), mib_get("1.5"));
    std::string log = ctl({"log"});
    for (const char *key : {"WH0", "WI0", "WK0", "WG0", "WH1", "WI1", "WK1", "WG1", "VA", "VB",
                            "VC", "VF", "VG", "WD0"}) {
        SCOPED_TRACE(key);
        // The blank before and the line feed after make this match a bare read such as " WI0"; a
        // write would have '=' after the key.
        EXPECT_NE(log.find(std::string(" ") + key + "\n"), std::string::npos);
    }
}

TEST_F(ConfigRequests, BackupOfAnUnreadableValueLeavesItOutAndFails)
{
    // One row fails at each outside source: the LAN address at the call-control service and the
    // domain suffix at the MIB agent. "mode" stays in force until it is set back to "ok", unlike
    // "next", which is used for a single command.
    ctl({"mode", "WI0", "error", "unknown key"});
    mib_faults("get 254.2.9.2 error no such instance\n");
    fs::path file = root / "partial.xml";
    EXPECT_EQ(ask(MSG_CONFIG_BACKUP, file.string()), "ERROR: Backup failed with error 14");
    ctl({"mode", "WI0", "ok"});
    mib_faults("");
    // The number of entries stays at 178, because a row that could not be read keeps its entry and
    // loses just its value element. That differs from an empty value and lets a restore tell
    // "unknown" from "empty".
    EXPECT_EQ(xpath(file, "count(/settings/entry)"), "178");
    EXPECT_EQ(xpath(file, "count(/settings/entry[key='lan_ip_address']/value)"), "0");
    EXPECT_EQ(xpath(file, "count(/settings/entry[key='domain_suffix']/value)"), "0");
    EXPECT_EQ(xpath(file, "count(/settings/entry[key='lan_ip_netmask']/value)"), "1");
    // Restoring that file leaves the two settings as they are.
    mib_set("254.2.9.2", "kept.example");
    // Faults are lifted by now, so a write would succeed if it were tried. The suffix set just
    // above survives because the entry without a value is passed over, and this is not counted as
    // an error.
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, file.string()), "SUCCESS: Restore completed successfully");
    EXPECT_EQ(mib_get("254.2.9.2"), "kept.example");
}

TEST_F(ConfigRequests, RestoreRoundTripBringsEveryValueBack)
{
    // The value is 203 characters long (180 + 11 + 10 + 2) and holds a backslash, blanks and a
    // semicolon, to catch a short buffer or an escape added on the way through XML and the key
    // file. The double blank in the name below checks that white space is not collapsed.
    const std::string users = std::string(180, 'u') + " pw\\d 0;op " + std::string(10, 'o') + " 1";
    ASSERT_EQ(ask(MSG_CONFIG_SET, "ws_security.authentication_sets=" + users),
              "wca:ws_security.authentication_sets=" + users);
    ASSERT_EQ(ask(MSG_CONFIG_SET, "phone.speed_dial_numbers=C:\\new"), "wca:phone.speed_dial_numbers=C:\\new");
    ASSERT_EQ(ask(MSG_CONFIG_SET, "smtp.primary_to_name=Front desk  two"),
              "smtp:smtp.primary_to_name=Front desk  two");
    mib_set("254.19.3.1.4", "sip secret");
    fs::path first = root / "round1.xml", second = root / "round2.xml";
    ASSERT_EQ(ask(MSG_CONFIG_BACKUP, first.string()), "SUCCESS: Backup completed successfully");

    // Change the device everywhere.
    ASSERT_EQ(ask(MSG_CONFIG_SET, "ws_security.authentication_sets=admin x 0"),
              "wca:ws_security.authentication_sets=admin x 0");
    ASSERT_EQ(ask(MSG_CONFIG_SET, "phone.speed_dial_numbers=1"), "wca:phone.speed_dial_numbers=1");
    ASSERT_EQ(ask(MSG_CONFIG_SET, "smtp.primary_to_name=x"), "smtp:smtp.primary_to_name=x");
    ASSERT_EQ(ask(MSG_CONFIG_SET, "rtsp.rtsp_server_port=8554"), "rtsp:rtsp.rtsp_server_port=8554");
    mib_set("254.19.3.1.4", "changed");
    mib_set("1.5", "changed-host");
    ctl({"set", "WK0", "255.255.0.0"});
    // Cleared after the direct change, so that the "ME=1" awaited below can come just from the
    // restore.
    ctl({"log-clear"});

    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, first.string()), "SUCCESS: Restore completed successfully");
    EXPECT_EQ(stored("wca", "ws_security", "authentication_sets"), users);
    EXPECT_EQ(stored("wca", "phone", "speed_dial_numbers"), "C:\\new");
    EXPECT_EQ(stored("smtp", "smtp", "primary_to_name"), "Front desk  two");
    // The port was not set before the backup, so 554 is the value the backup found on the device.
    EXPECT_EQ(stored("rtsp", "rtsp", "rtsp_server_port"), "554");
    EXPECT_EQ(mib_get("254.19.3.1.4"), "sip secret");
    EXPECT_EQ(ctl({"key", "WK0"}), "OK 255.0.0.0\n");
    EXPECT_TRUE(harness_wait_log("Restoring configuration from file " +
                                     harness_regex_escape(first.string()) + "$", 1, mark));
    // The service was told to keep what it got.
    EXPECT_EQ(ctl({"wait", "5000", "1", "ME=1"}).rfind("OK", 0), 0u);
    // A second backup holds exactly the same.
    ASSERT_EQ(ask(MSG_CONFIG_BACKUP, second.string()), "SUCCESS: Backup completed successfully");
    // Equal bytes cover the rows that are not compared one by one above: any exported value that
    // the restore changed or lost would make the second file differ.
    EXPECT_EQ(test_read_file(first), test_read_file(second));
    // The SIP password never reached the log.
    EXPECT_TRUE(harness_log_matching("sip secret", 0).empty());
}

TEST_F(ConfigRequests, HandEditedOneEntryFileChangesOneSetting)
{
    // Fixes the starting value, since the comparison below looks for exactly this line in the
    // file.
    ASSERT_EQ(ask(MSG_CONFIG_SET, "phone.call_time=180"), "wca:phone.call_time=180");
    std::string before = test_read_file(root / "WendroCA/opt/wca.conf");
    fs::path file = root / "one.xml";
    // The children stand in another order than the daemon writes them, and a comment and an
    // unknown element follow. The restore must go by element names and pass over what it does not
    // know.
    test_write_file(file, "<?xml version=\"1.0\"?>\n<settings>\n  <entry>\n    <value>77</value>\n"
                          "    <key>call_time</key><group>phone</group>\n  </entry>\n"
                          "  <!-- comment -->\n  <other/>\n</settings>\n");
    ctl({"log-clear"});
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, file.string()), "SUCCESS: Restore completed successfully");
    std::string after = test_read_file(root / "WendroCA/opt/wca.conf");
    size_t at = before.find("call_time=180\n");
    ASSERT_NE(at, std::string::npos);
    // The old text is edited in memory in the one place that should differ and compared with the
    // whole new file. A restore that reset or reordered another setting would fail here.
    before.replace(at, std::strlen("call_time=180"), "call_time=77");
    EXPECT_EQ(after, before);
    // The save command is sent to the service although the file holds no setting of the service.
    EXPECT_EQ(ctl({"wait", "5000", "1", "ME=1"}).rfind("OK", 0), 0u);
}

TEST_F(ConfigRequests, BadRestoreFilesGiveTheirErrors)
{
    // The answers separate the stages. A name that leads to no regular file is refused before
    // parsing, text that does not parse gives 2, a wrong root or an entity gives 24, and a line
    // end inside a value gives 22. Null content means no file at all, while "" makes an empty one.
    const struct {
        const char *name;
        const char *content;  // null: no file
        const char *answer;
    } cases[] = {
        {"missing file", nullptr, "ERROR: Backup file is invalid"},
        {"wrong root", "<?xml version=\"1.0\"?><config><entry/></config>",
         "ERROR: Restore failed with error 24"},
        {"not XML", "phone.call_time=1\n", "ERROR: Restore failed with error 2"},
        {"empty file", "", "ERROR: Restore failed with error 2"},
        {"entity", "<?xml version=\"1.0\"?><!DOCTYPE settings [<!ENTITY e \"55\">]><settings>"
                   "<entry><group>phone</group><key>call_time</key><value>&e;</value></entry>"
                   "</settings>",
         "ERROR: Restore failed with error 24"},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE settings [<!ENTITY e SYSTEM "
                            "\"/etc/hostname\">]><settings><entry><group>phone</group>"
                            "<key>call_time</key><value>&e;</value></entry></settings>",
         "ERROR: Restore failed with error 24"},
        {"line end in a value", "<settings><entry><group>phone</group><key>call_time</key>"
                                "<value>5&#10;[x]</value></entry></settings>",
         "ERROR: Restore failed with error 22"},
        {"value that is not UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><settings><entry>"
                                    "<group>phone</group><key>call_time</key>"
                                    "<value>5\xff\xfe</value></entry></settings>",
         "ERROR: Restore failed with error 2"},
    };
    ASSERT_EQ(ask(MSG_CONFIG_SET, "phone.call_time=180"), "wca:phone.call_time=180");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = root / "bad.xml";
        fs::remove(file);
        if (c.content)
            test_write_file(file, c.content);
        EXPECT_EQ(ask(MSG_CONFIG_RESTORE, file.string()), c.answer);
        // Checked after each case, because 180 must survive them all. The entity case would have
        // stored 55 if the reference had been expanded, and the line-end case 5 if the value had
        // been cut instead of refused.
        EXPECT_EQ(stored("wca", "phone", "call_time"), "180");
    }
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, ""), "ERROR: Backup file name is empty");
    EXPECT_EQ(ask(MSG_CONFIG_BACKUP, ""), "ERROR: Backup file name is empty");
    // A directory exists but is no backup file, and gets the same answer as a missing one.
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, root.string()), "ERROR: Backup file is invalid");
    EXPECT_EQ(ask(MSG_CONFIG_BACKUP, (root / "no/such/dir/b.xml").string()),
              "ERROR: Backup failed with error 2");
}

TEST_F(ConfigRequests, FailedMibWriteKeepsTheValueAndFailsTheRestore)
{
    fs::path file = root / "mib.xml";
    // The two entries that will fail come first and the two that can succeed follow, so the values
    // checked below show that the restore goes on after a failure.
    test_write_file(file, "<settings>"
                          "<entry><group>system_network</group><key>domain_suffix</key><value>new.example</value></entry>"
                          "<entry><group>system_network</group><key>account_authenticated_password</key><value>hunter22</value></entry>"
                          "<entry><group>system_network</group><key>device_name</key><value>lobby</value></entry>"
                          "<entry><group>phone</group><key>call_time</key><value>66</value></entry>"
                          "</settings>");
    mib_set("254.2.9.2", "old.example");
    mib_set("254.19.3.1.4", "before");
    // Both rules apply to "set" calls alone, so the mib_get checks below still work. They are
    // written after the starting values, which would otherwise fail to be stored.
    mib_faults("set 254.2.9.2 exit 1\nset 254.19.3.1.4 exit 1\n");
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, file.string()), "ERROR: Restore failed with error 14");
    mib_faults("");
    EXPECT_EQ(mib_get("254.2.9.2"), "old.example");
    EXPECT_EQ(mib_get("254.19.3.1.4"), "before");
    // The other entries were still written.
    EXPECT_EQ(mib_get("254.16.1"), "lobby");
    EXPECT_EQ(stored("wca", "phone", "call_time"), "66");
    // The failure line shows the value of an ordinary setting in clear and that of the password as
    // four asterisks.
    EXPECT_FALSE(harness_log_matching("Failed to set value with mibclient set 254.2.9.2 new.example$",
                                      mark).empty());
    EXPECT_FALSE(harness_log_matching("Failed to set value with mibclient set 254.19.3.1.4 \\*\\*\\*\\*$",
                                      mark).empty());
    EXPECT_TRUE(harness_log_matching("hunter22", mark).empty());
}

TEST_F(ConfigRequests, RefusedCallControlWriteFailsTheRestore)
{
    fs::path file = root / "okv.xml";
    test_write_file(file, "<settings>"
                          "<entry><group>system_network</group><key>vlan_tagging_id</key><value>12</value></entry>"
                          "<entry><group>system_network</group><key>vlan_pcp_for_sip</key><value>5</value></entry>"
                          "<entry><group>phone</group><key>call_time</key><value>67</value></entry>"
                          "</settings>");
    // Both service keys start from 0, so a write that went through can be told from one that did
    // not: afterwards VB must still be 0 and VF must be 5.
    ctl({"set", "VB", "0"});
    ctl({"set", "VF", "0"});
    // The refusal covers VB alone and lasts until the mode is set back.
    ctl({"mode", "VB", "error", "invalid value"});
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, file.string()), "ERROR: Restore failed with error 14");
    ctl({"mode", "VB", "ok"});
    EXPECT_EQ(ctl({"key", "VB"}), "OK 0\n");
    // The other entries were still written.
    EXPECT_EQ(ctl({"key", "VF"}), "OK 5\n");
    EXPECT_EQ(stored("wca", "phone", "call_time"), "67");
    EXPECT_FALSE(harness_log_matching("Failed to set value for OKV key VB$", mark).empty());
}

TEST_F(ConfigRequests, BackupManagerStatuses)
{
    fs::path work = root / "work";
    fs::create_directories(work);
    // A relative name is the caller's, not the daemon's.
    run_result_t r = run({backup_manager(), "backup", "relative.xml"}, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(work / "relative.xml"));
    EXPECT_TRUE(harness_wait_log("SUCCESS: Backup completed successfully$", 1, mark));
    // This pattern wants the text directly after the "WCA[pid]: " tag, so the line with "SUCCESS:
    // " in front does not match it. Two separate lines are expected for one backup.
    EXPECT_TRUE(harness_wait_log("WCA\\[[0-9]+\\]: Backup completed successfully$", 1, mark));

    r = run({backup_manager(), "restore", (work / "relative.xml").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(harness_wait_log("WCA\\[[0-9]+\\]: Restore completed successfully$", 1, mark));

    // A new mark, so that the failure lines are searched for after the two successful runs.
    size_t before = harness_log_mark();
    r = run({backup_manager(), "restore", (work / "missing.xml").string()});
    EXPECT_EQ(r.status, 14);
    EXPECT_TRUE(harness_wait_log("ERROR: Backup file is invalid$", 1, before));
    EXPECT_TRUE(harness_wait_log("WCA\\[[0-9]+\\]: Restore failed$", 1, before));

    r = run({backup_manager(), "copy", "x.xml"});
    // A wrong command word and a missing file name are told apart by status, 22 and 255, and by
    // the text on standard output.
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "Invalid command. Use '/WendroCA/wca_backup_manager [backup|restore] FILENAME'.\n");

    r = run({backup_manager(), "backup"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Usage: /WendroCA/wca_backup_manager [backup|restore] FILENAME\n");
}

// The number of successful logins the call-control stand-in has seen.
int logins()
{
    std::string status = ctl({"status"});
    size_t at = status.find("logins=");
    // "logins=" has 7 characters, and atoi stops at the first character that is no digit. A
    // missing field gives -1, which a caller can tell from a count of 0.
    return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 7);
}

// With the call-control service gone, a backup and a restore fail at once instead of waiting
// for every key in turn, the thread serves what waited at once, and nothing of the failed
// restore reaches the service when it comes back.
TEST_F(ConfigRequests, CallControlOutageFailsBackupAndRestoreAtOnce)
{
    // The count before the outage tells later when the link is back: the wait is for one login
    // more than this.
    int before = logins();
    ASSERT_GT(before, 0);
    fs::path restore_file = root / "outage.xml";
    test_write_file(restore_file, "<settings>"
                                  "<entry><group>system_network</group><key>vlan_tagging_id</key><value>12</value></entry>"
                                  "<entry><group>phone</group><key>call_time</key><value>71</value></entry>"
                                  "</settings>");
    ctl({"set", "VB", "0"});
    ctl({"log-clear"});
    // New connections are refused before the present one is dropped; in the other order the daemon
    // could log in again in between. The test then waits for the daemon's own log line, so that
    // the backup starts with the link known to be down.
    ctl({"refuse", "on"});
    ctl({"drop"});
    ASSERT_TRUE(harness_wait_log("arcnet disconnected$", 5, mark));

    auto start = std::chrono::steady_clock::now();
    send(MSG_CONFIG_BACKUP, (root / "outage-backup.xml").string());
    const unsigned char key = 12;  // read by key number, waiting behind the backup
    ASSERT_EQ(message_send_buffer(router, 12, QUEUE_SPARE, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &key, 1), 0);
    reply_t backup = reply(30000);
    EXPECT_EQ(backup.data, "ERROR: Backup failed with error 14");
    reply_t value = reply(5000);
    EXPECT_EQ(value.id, MSG_CONFIG_VALUE);
    // The clock covers the backup and the read queued behind it. Waiting out a time-out for each
    // of the service's keys would go far beyond 10 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(fs::exists(root / "outage-backup.xml"));  // written all the same, without them

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, restore_file.string()), "ERROR: Restore failed with error 14");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(stored("wca", "phone", "call_time"), "71");  // the file's own settings are restored

    ctl({"refuse", "off"});
    // Up to 40 seconds are allowed for the daemon to connect again by itself.
    ASSERT_EQ(ctl({"wait-login", "40000", std::to_string(before + 1)}).rfind("OK", 0), 0u);
    usleep(500 * 1000);  // anything still queued would be sent right after the login
    EXPECT_EQ(ctl({"key", "VB"}), "OK 0\n");
    std::string log = ctl({"log"});
    // A write kept in a queue during the outage would show here after the login. The restore was
    // reported as failed, so neither its VB value nor the save command may arrive later.
    EXPECT_EQ(log.find("VB=12"), std::string::npos) << log;
    EXPECT_EQ(log.find("ME=1"), std::string::npos) << log;
}

// A service that takes a command and never answers costs the backup one reply time-out of the
// link; the remaining keys fail at once.
TEST_F(ConfigRequests, SilentCallControlCostsTheBackupOneTimeOut)
{
    int before = logins();
    // Just the next command stays unanswered; the service would answer the later ones.
    ctl({"next", "none"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(MSG_CONFIG_BACKUP, (root / "silent.xml").string()), "ERROR: Backup failed with error 14");
    auto took = std::chrono::steady_clock::now() - start;
    // At least 9 seconds show that the one reply was really waited for. The 14 call-control keys
    // of a backup would need over two minutes at that rate (14 times 9 is 126 s), so staying under
    // 20 shows that the rest were not waited for.
    EXPECT_GE(took, std::chrono::seconds(9));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(1u, harness_log_matching("call-control service not available", mark).size());
    // The link logs in anew after the time-out. Waiting for it here lets the next test start with
    // a working service.
    ASSERT_EQ(ctl({"wait-login", "30000", std::to_string(before + 1)}).rfind("OK", 0), 0u);
}

// A MIB client that hangs is killed after its bound: a read answers, a backup costs one bound.
TEST_F(ConfigRequests, HungMibClientIsBounded)
{
    // The client would sleep for 60 seconds, far beyond the 5000 ms named in the log line below,
    // so an answer within 8 seconds means that it was stopped.
    mib_faults("get 254.16.1 sleep 60000\n");
    auto start = std::chrono::steady_clock::now();
    send(MSG_CONFIG_GET, "system_network.device_name");
    EXPECT_EQ(reply(15000).data, "system_network.device_name could not be read");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(harness_wait_log("MIB client gave no answer for 254\\.16\\.1 within 5000 ms; stopped$", 5, mark));

    // Now every read hangs. With 52 MIB reads in a backup, 5 seconds for each would make 260, so
    // the limit of 15 holds only if the backup stops asking after the first time-out.
    mib_faults("get * sleep 60000\n");
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(MSG_CONFIG_BACKUP, (root / "mib-hung.xml").string()), "ERROR: Backup failed with error 14");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    mib_faults("");
}

// A backup or restore file name with a control character is refused and never logged.
TEST_F(ConfigRequests, ControlCharacterFileNamesAreRefusedAndNotLogged)
{
    // The names hold an escape sequence, a line feed and a carriage return, which could alter a
    // terminal or split a log line. A backup answers with error 22, a restore with the text for an
    // invalid file.
    const struct {
        uint32_t id;
        std::string name;
        const char *answer;
    } cases[] = {
        {MSG_CONFIG_BACKUP, (root / "a\x1b[2Jb.xml").string(), "ERROR: Backup failed with error 22"},
        {MSG_CONFIG_BACKUP, (root / "line\nend.xml").string(), "ERROR: Backup failed with error 22"},
        {MSG_CONFIG_RESTORE, (root / "a\x1b[2Jb.xml").string(), "ERROR: Backup file is invalid"},
        {MSG_CONFIG_RESTORE, (root / "line\rend.xml").string(), "ERROR: Backup file is invalid"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(c.id, c.name), c.answer);
        EXPECT_FALSE(fs::exists(c.name));
    }
    // Log lines may arrive a little after the reply, and a search for something absent would pass
    // too early without this pause.
    usleep(200 * 1000);
    // An empty pattern matches each line since the mark. The checks look for the escape byte and
    // also for the ends of the names, which would still show if the control characters had been
    // replaced or the name broken over two lines.
    for (const std::string &line : harness_log_matching("", mark)) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_EQ(line.find("end.xml"), std::string::npos) << line;
        EXPECT_EQ(line.find("b.xml"), std::string::npos) << line;
    }
}

// A full disk: a set and a restore that cannot be saved answer so and leave memory as the
// files are, so that the daemon answers what the next start will read.
TEST_F(ConfigRequests, SettingsThatCannotBeSavedAreNotChangedInMemory)
{
    // Puts 90 in memory and in the file, so that the refused 93 and 92 can be recognised wherever
    // they turn up.
    ASSERT_EQ(ask(MSG_CONFIG_SET, "phone.call_time=90"), "wca:phone.call_time=90");
    fs::path restore_file = root / "full.xml";
    test_write_file(restore_file, "<settings>"
                                  "<entry><group>phone</group><key>call_time</key><value>92</value></entry>"
                                  "</settings>");
    fs::path opt = root / "WendroCA/opt";
    // An 8 KiB tmpfs is laid over the settings directory. The real files are hidden but untouched,
    // and the small file system can be filled without using up the disk. The restore file lies
    // outside it and stays readable.
    ASSERT_EQ(mount("tmpfs", opt.c_str(), "tmpfs", 0, "size=8k"), 0) << strerror(errno);
    {
        std::FILE *fill = std::fopen((opt / "filler").c_str(), "w");
        ASSERT_NE(fill, nullptr);
        std::string block(1024, 'f');
        // Flushing after each 1 KiB block brings the full disk to light at once; stdio could
        // otherwise hold data back and report success.
        while (std::fwrite(block.data(), 1, block.size(), fill) == block.size() && std::fflush(fill) == 0) {
        }
        std::fclose(fill);
    }
    reply_t set = reply_to(MSG_CONFIG_SET, "phone.call_time=93");
    EXPECT_EQ(set.data, "phone.call_time could not be saved to /WendroCA/opt/wca.conf");
    EXPECT_EQ(ask(MSG_CONFIG_RESTORE, restore_file.string()), "ERROR: Restore failed with error 14");
    // A read by name answers from memory. It must still be 90, though a set to 93 and a restore of
    // 92 were both tried.
    EXPECT_EQ(ask(MSG_CONFIG_GET, "phone.call_time"), "phone.call_time=90");
    // Unmounting brings the real files back. The file and the daemon are then compared once more
    // and must agree on 90.
    ASSERT_EQ(umount(opt.c_str()), 0) << strerror(errno);
    EXPECT_EQ(stored("wca", "phone", "call_time"), "90");
    EXPECT_EQ(ask(MSG_CONFIG_GET, "phone.call_time"), "phone.call_time=90");
}

} // namespace
