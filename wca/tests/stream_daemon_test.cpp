// Stream control in the running daemon, against the real media engine with the stand-in
// camera and encoders: wca starts the engine, hands it the RTSP settings (served to ffprobe),
// sets night mode, takes snapshots and starts a killed engine again; without a camera it
// logs the failure and starts no engine.
#include "harness.h"
#include "wca_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int sh(const std::string &command) { return std::system(command.c_str()); }

// Pids of the processes whose command line begins with program.
std::vector<pid_t> running(const std::string &program)
{
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (!proc)
        return pids;
    while (struct dirent *e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid > 0 && read_file("/proc/" + std::string(e->d_name) + "/cmdline").rfind(program, 0) == 0)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

class StreamDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = harness_device_root();
        ASSERT_EQ(0, sh("cp -a " WENDRO_DEVICE_FIXTURE "/WendroCA " WENDRO_DEVICE_FIXTURE "/sys '" +
                        root_ + "'/"));
        // The engine and the stand-in plug-in where the device keeps them; Debian's alsasrc
        // must not shadow the stand-in microphone.
        ASSERT_EQ(0, sh("install -m 0755 " KAVUND_BIN " '" + root_ + "/WendroCA/bin/kavund' && "
                        "mkdir -p '" + root_ + "/WendroCA/lib/gstreamer-1.0' '" + root_ + "/dev/shm/snapshots' '" +
                        root_ + "/.system-plugins' && cp " KAVUND_SIM_PLUGIN " '" + root_ +
                        "/WendroCA/lib/gstreamer-1.0/' && for f in /usr/lib/*/gstreamer-1.0/*.so; do "
                        "[ \"$(basename \"$f\")\" = libgstalsa.so ] || ln -sf \"$f\" '" + root_ +
                        "/.system-plugins/'; done"));
        setenv("GST_REGISTRY", (root_ + "/.registry.bin").c_str(), 1);
        setenv("GST_PLUGIN_SYSTEM_PATH_1_0", (root_ + "/.system-plugins").c_str(), 1);
        unsetenv("GST_PLUGIN_PATH");
        unsetenv("GST_PLUGIN_PATH_1_0");
        // The engine writes snapshots only into a directory of its own user, closed to others.
        std::string snapshots = root_ + "/dev/shm/snapshots";
        ASSERT_EQ(0, chown(snapshots.c_str(), geteuid(), getegid()));
        ASSERT_EQ(0, chmod(snapshots.c_str(), 0755));
        std::ofstream(root_ + "/dev/video0") << "";
        mark_ = harness_log_mark();
    }
    void TearDown() override
    {
        if (client_open_)
            wca_client_close(&client_);
        if (daemon_.pid > 0)
            wca_daemon_stop(&daemon_);
        // The engine outlives wca; the next test's wca would find it running and keep it.
        for (pid_t pid : running(root_ + "/WendroCA/bin/kavund"))
            kill(pid, SIGKILL);
    }
    void camera(const char *answer) { std::ofstream(root_ + "/dev/i2c-2") << answer << "\n"; }
    void start()
    {
        ASSERT_EQ(0, wca_daemon_start(&daemon_, WCA_PROGRAM));
        ASSERT_EQ(0, wca_client_open(&client_, false));
        client_open_ = true;
    }
    bool wait(const std::string &pattern, size_t count, double seconds)
    {
        return harness_wait_log_count(pattern, count, seconds, mark_);
    }
    size_t count(const std::string &pattern) { return harness_log_matching(pattern, mark_).size(); }

    std::string root_;
    size_t mark_ = 0;
    wca_daemon_t daemon_ = {-1};
    wca_client_t client_;
    bool client_open_ = false;
};

TEST_F(StreamDaemon, StartsTheEngineServesRtspAndSnapshotsAndRestartsAKilledEngine)
{
    camera("busy");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait("WCA\\[[0-9]+\\]: .*Starting Kavund$", 1, 30));
    // The settings chain ends with the RTSP service on the key table's port.
    ASSERT_TRUE(wait("kavund\\[[0-9]+\\]: .*RTSP server started!", 1, 90));
    EXPECT_EQ("1\n", read_file(root_ + "/dev/video0"));

    std::string probe = "timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries "
                        "stream=codec_name -of csv=p=0 rtsp://127.0.0.1:554/stream 2>&1";
    FILE *p = popen(probe.c_str(), "r");
    ASSERT_NE(nullptr, p);
    char buf[512];
    std::string out;
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    EXPECT_NE(std::string::npos, out.find("h264")) << out;

    // A snapshot: the engine refuses until its first frame, so ask until one is taken.
    std::string name;
    for (int attempt = 0; attempt < 30 && name.empty(); attempt++) {
        ASSERT_EQ(0, wca_client_send_text(&client_, QUEUE_CONSOLE, QUEUE_STREAM, MSG_STREAM_COMMAND, "s"));
        message_t answer;
        ASSERT_TRUE(wca_client_wait(&client_, {.src = QUEUE_STREAM, .id = MSG_STREAM_COMMAND}, 10, &answer));
        std::string text = wca_client_data(answer);
        if (text.rfind("snapshot=", 0) == 0)
            name = text.substr(9);
        else
            ASSERT_EQ("error", text);
        if (name.empty())
            sleep(1);
    }
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(0u, name.find("snapshot-"));
    std::string jpeg = root_ + "/dev/shm/snapshots/" + name;
    for (int i = 0; i < 100 && read_file(jpeg).size() < 2; i++)
        usleep(100000);
    EXPECT_EQ(std::string("\xFF\xD8", 2), read_file(jpeg).substr(0, 2));

    // A killed engine is found missing by the next check and started with its settings again.
    auto started = harness_log_matching("WCA\\[[0-9]+\\]: .*Starting Kavund$", mark_);
    std::vector<pid_t> engines = running(root_ + "/WendroCA/bin/kavund");
    ASSERT_EQ(1u, engines.size());
    ASSERT_EQ(0, kill(engines[0], SIGKILL));
    EXPECT_TRUE(wait("WCA\\[[0-9]+\\]: .*Starting Kavund$", started.size() + 1, 60));
    EXPECT_TRUE(wait("kavund\\[[0-9]+\\]: .*RTSP server started!", 2, 90));
}

// ffprobe's first line on the stream with the given "user:password@" (or none).
std::string probe_rtsp(const std::string &userinfo)
{
    std::string command = "timeout 120 ffprobe -v error -rtsp_transport tcp -show_entries "
                          "stream=codec_name -of csv=p=0 'rtsp://" + userinfo + "127.0.0.1:554/stream' 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

TEST_F(StreamDaemon, RtspLoginForOnvifUsersWhenSwitchedOn)
{
    ASSERT_EQ(0, sh("mkdir -p '" + root_ + "/WendroCA/opt/onvif' && printf '[rtsp]\\nrtsp_auth_enabled=true\\n' > '" +
                    root_ + "/WendroCA/opt/onvif/rtsp.conf'"));
    camera("busy");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait("kavund\\[[0-9]+\\]: RTSP authentication is on for 2 users$", 1, 90));
    ASSERT_TRUE(wait("kavund\\[[0-9]+\\]: .*RTSP server started!", 1, 90));
    struct stat st{};
    ASSERT_EQ(0, stat((root_ + "/WendroCA/opt/rtsp_users").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(std::string::npos, probe_rtsp("").find("401")) << "served without a login";
    // The default ONVIF users of the key table.
    EXPECT_NE(std::string::npos, probe_rtsp("operator:gravelly!@").find("h264"));
    // An engine started again by supervision asks for the login too.
    std::vector<pid_t> engines = running(root_ + "/WendroCA/bin/kavund");
    ASSERT_EQ(1u, engines.size());
    ASSERT_EQ(0, kill(engines[0], SIGKILL));
    ASSERT_TRUE(wait("kavund\\[[0-9]+\\]: RTSP authentication is on for 2 users$", 2, 120));
    ASSERT_TRUE(wait("kavund\\[[0-9]+\\]: .*RTSP server started!", 2, 90));
    EXPECT_NE(std::string::npos, probe_rtsp("").find("401"));
    EXPECT_EQ(0u, count("gravelly|plume"));
}

TEST_F(StreamDaemon, WithoutCameraReportsItAndStartsNoEngine)
{
    camera("free");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait("Camera driver not loaded", 1, 30));
    ASSERT_TRUE(wait("Camera not found on bus", 1, 10));
    EXPECT_EQ(0u, count("Starting Kavund"));
    EXPECT_EQ(0u, count("creating thread 11$"));
}

} // namespace
