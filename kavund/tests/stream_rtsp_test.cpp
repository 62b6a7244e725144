// RTSP server start and stop on a main loop of its own, and client authentication when it is
// switched on. Runs inside the namespace harness (private ports).
#include "stream_params.h"
#include "stream_rtsp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Sends one RTSP request for "/stream" to 127.0.0.1:port and returns the status line and headers
// ("" when the server does not answer within the wait: a DESCRIBE that passed the login waits for
// the media, which has no sender here). The default wait is long for a loaded machine; requests
// that may rightly go unanswered pass a short one.
std::string rtsp_request(int port, const char *method, const std::string &extra_headers, int wait_s = 20)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{wait_s, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        std::string request = std::string(method) + " rtsp://127.0.0.1:" + std::to_string(port) +
                              "/stream RTSP/1.0\r\nCSeq: 1\r\n" + extra_headers + "\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[2048];
            while (answer.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                answer.append(buf, static_cast<size_t>(n));
            }
        }
    }
    close(fd);
    return answer;
}

class RtspServer : public ::testing::Test {
protected:
    stream_handle handle{};
    std::thread loop_thread;

    void SetUp() override
    {
        stream_params_reset();
        handle.loop = g_main_loop_new(nullptr, FALSE);
        loop_thread = std::thread([this] { g_main_loop_run(handle.loop); });
    }

    void TearDown() override
    {
        if (handle.rtsp_server_id)
            stream_rtsp_remove(&handle);
        stream_rtsp_set_auth(false, {});
        g_main_loop_quit(handle.loop);
        loop_thread.join();
        g_main_loop_unref(handle.loop);
    }

    void use_port(uint32_t port)
    {
        stream_rtsp_server_params server;
        stream_params_rtsp_get_server(&server);
        server.port = port;
        stream_params_rtsp_set_server(&server);
    }
};

TEST_F(RtspServer, StartStopAndPortInUse)
{
    use_port(8570);
    ASSERT_EQ(stream_rtsp_vudp_add(&handle), 0);
    EXPECT_EQ(handle.rtsp_active, 1);
    EXPECT_GT(handle.rtsp_server_id, 0u);
    EXPECT_EQ(rtsp_request(8570, "OPTIONS", "").rfind("RTSP/1.0 200", 0), 0u);
    // A second server on the same port cannot attach; the first one is taken down before.
    stream_handle other{};
    other.loop = handle.loop;
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8571);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    ASSERT_EQ(stream_rtsp_remove(&handle), 0);
    EXPECT_EQ(handle.rtsp_active, 0);
    EXPECT_EQ(handle.rtsp_server_id, 0u);
    EXPECT_EQ(stream_rtsp_remove(&handle), 2);
    use_port(8571);
    EXPECT_EQ(stream_rtsp_vudp_add(&other), 99);
    EXPECT_EQ(other.rtsp_active, 0);
    close(busy);
    EXPECT_EQ(stream_rtsp_remove(nullptr), 22);
}

// A DESCRIBE that passes the login holds the server's loop while the media waits for a sender
// that these tests do not run, so it comes last in each test. Digest logins are checked end to
// end with ffprobe (rtsp_test.py).
TEST_F(RtspServer, AuthenticationWhenSwitchedOn)
{
    use_port(8572);
    ASSERT_EQ(stream_rtsp_set_auth(true, {{"viewer", "s3cret"}, {"admin", "plume!"}}), 0);
    ASSERT_EQ(stream_rtsp_vudp_add(&handle), 0);
    std::string refused = rtsp_request(8572, "DESCRIBE", "");
    EXPECT_EQ(refused.rfind("RTSP/1.0 401", 0), 0u) << refused;
    EXPECT_NE(refused.find("Digest"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("Basic"), std::string::npos) << "a basic login carries the password in clear";
    // "viewer:s3cret" in Base64: right user and password, but not as a digest.
    std::string basic = rtsp_request(8572, "DESCRIBE", "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n");
    EXPECT_EQ(basic.rfind("RTSP/1.0 401", 0), 0u) << basic;
    // Switched off on the running server: nobody is asked any more.
    ASSERT_EQ(stream_rtsp_set_auth(false, {}), 0);
    std::string open = rtsp_request(8572, "DESCRIBE", "", 3);
    EXPECT_EQ(open.find(" 401 "), std::string::npos) << open;
}

TEST_F(RtspServer, SwitchedOnWithoutUsersLetsNobodyIn)
{
    use_port(8574);
    ASSERT_EQ(stream_rtsp_vudp_add(&handle), 0);
    EXPECT_EQ(rtsp_request(8574, "OPTIONS", "").rfind("RTSP/1.0 200", 0), 0u);
    // Switched on while the server runs: the next client is asked.
    ASSERT_EQ(stream_rtsp_set_auth(true, {}), 0);
    std::string refused = rtsp_request(8574, "DESCRIBE", "");
    EXPECT_EQ(refused.rfind("RTSP/1.0 401", 0), 0u) << refused;
}

TEST_F(RtspServer, NoAuthenticationByDefault)
{
    use_port(8573);
    ASSERT_EQ(stream_rtsp_vudp_add(&handle), 0);
    EXPECT_EQ(rtsp_request(8573, "OPTIONS", "").rfind("RTSP/1.0 200", 0), 0u);
    std::string answer = rtsp_request(8573, "DESCRIBE", "", 3);
    EXPECT_EQ(answer.find(" 401 "), std::string::npos) << answer;
}

TEST(RtspLaunch, LinesByKind)
{
    std::string h264 = stream_rtsp_vudp_launch(STREAM_KIND_H264, STREAM_KIND_G711A);
    EXPECT_NE(h264.find("udpsrc address=127.0.0.1 port=7001 buffer-size=49152"), std::string::npos);
    EXPECT_NE(h264.find("rtph264depay ! rtph264pay pt=97 name=pay0"), std::string::npos);
    EXPECT_NE(h264.find("alawenc"), std::string::npos);
    EXPECT_NE(h264.find("rtppcmapay name=pay1 onvif-no-rate-control=true"), std::string::npos);
    std::string jpeg = stream_rtsp_vudp_launch(STREAM_KIND_MJPEG, STREAM_KIND_G722);
    EXPECT_NE(jpeg.find("media=video,encoding-name=JPEG"), std::string::npos);
    EXPECT_NE(jpeg.find("rtpjpegpay pt=26 name=pay0"), std::string::npos);
    EXPECT_NE(jpeg.find("rate=16000 ! avenc_g722"), std::string::npos);
    EXPECT_EQ(jpeg.find("rate=8000"), std::string::npos);
    EXPECT_NE(stream_rtsp_vudp_launch(STREAM_KIND_H264, STREAM_KIND_G711U).find("mulawenc"), std::string::npos);
    EXPECT_EQ(stream_rtsp_vudp_launch(STREAM_KIND_H263, STREAM_KIND_G711A), "");
    EXPECT_LE(("( " + h264 + " )").size(), static_cast<size_t>(STREAM_RTSP_LAUNCH_MAX));
}

}  // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
