// Argument lists of "start_rtsp" and "start_call", and the thermal limits on the encoder records.
#include "stream_params.h"
#include "stream_thermal_throttling.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

struct Records {
    stream_video_enc_params rtsp_enc, call_enc;
    stream_video_sink_params rtsp_sink, call_sink;
    stream_audio_enc_params audio;
    stream_rtsp_server_params server;
};

Records read_records()
{
    Records r{};
    stream_params_rtsp_get_video_enc(&r.rtsp_enc);
    stream_params_call_get_video_enc(&r.call_enc);
    stream_params_rtsp_get_video_sink(&r.rtsp_sink);
    stream_params_call_get_video_sink(&r.call_sink);
    stream_params_get_audio_enc(&r.audio);
    stream_params_rtsp_get_server(&r.server);
    return r;
}

class StreamParams : public ::testing::Test {
protected:
    void SetUp() override
    {
        stream_thermal_throttling_set_level(0);
        stream_params_reset();
    }
    static int rtsp(const std::string &text)
    {
        std::string copy = text;   // the parser cuts its text in place
        return stream_rtsp_parse_args(copy.data());
    }
    static int call(const std::string &text)
    {
        std::string copy = text;
        return stream_call_parse_args(copy.data());
    }
};

TEST_F(StreamParams, DefaultsHoldNoCredential)
{
    Records r = read_records();
    EXPECT_EQ(r.rtsp_enc.kind, 1012u);
    EXPECT_STREQ(r.rtsp_enc.bin_name, "video_enc_1");
    EXPECT_EQ(r.rtsp_enc.width, 1920);
    EXPECT_EQ(r.rtsp_enc.height, 1080);
    EXPECT_EQ(r.rtsp_enc.fps, 30);
    EXPECT_EQ(r.rtsp_enc.bitrate, 2000);
    EXPECT_EQ(r.rtsp_enc.quality, 75);
    EXPECT_EQ(r.rtsp_enc.closed_gop_interval, 90);
    EXPECT_STREQ(r.call_enc.bin_name, "video_enc_2");
    EXPECT_STREQ(r.rtsp_sink.name, "video_snk_1");
    EXPECT_STREQ(r.rtsp_sink.host, "127.0.0.1");
    EXPECT_EQ(r.rtsp_sink.port, 7001u);
    EXPECT_EQ(r.rtsp_sink.bind_port, 7000u);
    EXPECT_STREQ(r.call_sink.name, "video_snk_2");
    EXPECT_EQ(r.call_sink.payload_type, 99u);
    EXPECT_EQ(r.call_sink.port, 5004u);
    EXPECT_EQ(r.call_sink.bind_port, 9009u);
    EXPECT_EQ(r.audio.codec, 2001u);
    EXPECT_EQ(r.server.port, 8554u);
    EXPECT_STREQ(r.server.user_name, "");
    EXPECT_STREQ(r.server.password, "");
}

TEST_F(StreamParams, RtspListTable)
{
    struct Case {
        const char *name;
        const char *list;
        int result;
    };
    const Case cases[] = {
        {"full list from wca", "fps=15,port=8554,width=640,height=480,video_encoder=h264,audio_encoder=g711a,"
                               "video_bitrate=1000,video_quality=50,audio_bitrate=64,audio_samplerate=8000", 0},
        {"empty list", "", 0},
        {"empty items skipped", ",,fps=10,,", 0},
        {"leading = skipped", "==fps=10", 0},
        {"trailing text after digits", "fps=30fps", 0},
        {"mjpeg on five characters", "video_encoder=mjpegX", 0},
        {"h263 accepted", "video_encoder=h263", 0},
        {"mpeg4 accepted", "video_encoder=mpeg4", 0},
        {"upper-case encoder", "video_encoder=MJPEG", 22},
        {"unknown video encoder", "video_encoder=vp8", 22},
        {"audio g711u", "audio_encoder=g711u", 0},
        {"audio g722", "audio_encoder=g722", 0},
        {"unknown audio encoder", "audio_encoder=opus", 22},
        {"port of two characters", "port=80", 22},
        {"port 554", "port=554", 0},
        {"port not a number", "port=abc", 22},
        {"port zero", "port=000", 22},
        {"port too large", "port=99999", 22},
        {"port largest", "port=65535", 0},
        {"width zero", "width=0", 22},
        {"height negative", "height=-5", 22},
        {"odd size the encoder refuses", "width=641,height=481", 22},
        {"odd height", "width=640,height=481", 22},
        {"one by one", "width=1,height=1", 22},
        {"smallest even size", "width=2,height=2", 0},
        {"camera size", "width=1920,height=1080", 0},
        {"wider than the camera", "width=1922", 22},
        {"taller than the camera", "height=1082", 22},
        {"fps zero last", "width=320,height=240,fps=0", 22},
        {"unknown key", "nosuch=1", 95},
        {"key case-sensitive", "FPS=10", 95},
        {"item without =", "width", 97},
        {"item without value", "width=", 97},
        {"only =", "=", 97},
        {"malformed after good", "fps=10,width", 97},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stream_params_reset();
        Records before = read_records();
        EXPECT_EQ(rtsp(c.list), c.result);
        if (c.result != 0) {
            Records after = read_records();
            EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "a refused list changed a record";
        }
    }
}

TEST_F(StreamParams, RtspListStoresValues)
{
    ASSERT_EQ(rtsp("fps=15,port=8555,width=640,height=480,video_encoder=mjpeg,audio_encoder=g722,"
                   "video_bitrate=1000,video_quality=50,audio_bitrate=64,audio_samplerate=8"), 0);
    Records r = read_records();
    EXPECT_EQ(r.rtsp_enc.fps, 15);
    EXPECT_EQ(r.rtsp_enc.width, 640);
    EXPECT_EQ(r.rtsp_enc.height, 480);
    EXPECT_EQ(r.rtsp_enc.kind, 1013u);
    EXPECT_EQ(r.rtsp_sink.kind, 1013u);
    EXPECT_EQ(r.rtsp_enc.bitrate, 1000);
    EXPECT_EQ(r.rtsp_enc.quality, 50);
    EXPECT_EQ(r.audio.codec, 2003u);
    EXPECT_EQ(r.audio.bitrate, 64);
    EXPECT_EQ(r.audio.sample_rate, 8);
    EXPECT_EQ(r.server.port, 8555u);
    // The RTSP sink always feeds the local server.
    EXPECT_STREQ(r.rtsp_sink.host, "127.0.0.1");
    EXPECT_EQ(r.rtsp_sink.port, 7001u);
    EXPECT_EQ(r.rtsp_sink.bind_port, 7000u);
}

TEST_F(StreamParams, RtspListNullText)
{
    EXPECT_EQ(stream_rtsp_parse_args(nullptr), 22);
}

TEST_F(StreamParams, CallListTable)
{
    struct Case {
        const char *name;
        const char *list;
        int result;
    };
    const std::string long_dst = "dst=" + std::string(64, 'a');
    const std::string max_dst = "dst=" + std::string(63, 'a');
    const Case cases[] = {
        {"full list from wca", "dst=192.0.2.7,fps=15,port=5004,bind_port=9009,width=704,height=576,bitrate=1000,fmtp=99", 0},
        {"dst alone", "dst=192.0.2.7", 0},
        {"empty list", "", 22},
        {"only commas", ",,", 0},
        {"dst of 63 characters", max_dst.c_str(), 0},
        {"dst of 64 characters", long_dst.c_str(), 22},
        {"port zero", "port=0", 22},
        {"port too large", "port=70000", 22},
        {"port largest", "port=65535", 0},
        {"bind_port too large", "bind_port=65536", 22},
        {"bind_port not a number", "bind_port=x", 22},
        {"fmtp above 127", "fmtp=128", 22},
        {"fmtp 127", "fmtp=127", 0},
        {"overflow reads as INT_MAX", "port=99999999999", 22},
        {"bitrate zero", "bitrate=0", 22},
        {"width zero", "width=0", 22},
        {"height zero", "height=0", 22},
        {"odd width", "width=641", 22},
        {"odd height", "height=481", 22},
        {"wider than the camera", "width=2560", 22},
        {"taller than the camera", "height=1440", 22},
        {"camera size", "width=1920,height=1080", 0},
        {"fps zero", "fps=0", 22},
        {"unknown key", "video_encoder=h264", 95},
        {"item without =", "dst", 97},
        {"item without value", "dst=", 97},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stream_params_reset();
        Records before = read_records();
        EXPECT_EQ(call(c.list), c.result);
        if (c.result != 0) {
            Records after = read_records();
            EXPECT_EQ(memcmp(&before, &after, sizeof before), 0) << "a refused list changed a record";
        }
    }
}

TEST_F(StreamParams, CallListKeepsUnnamedValuesAndKind)
{
    ASSERT_EQ(call("dst=192.0.2.7,port=6000,bind_port=6001,fmtp=100,bitrate=500,width=352,height=288,fps=10"), 0);
    ASSERT_EQ(call("dst=198.51.100.9"), 0);
    Records r = read_records();
    EXPECT_STREQ(r.call_sink.host, "198.51.100.9");
    EXPECT_EQ(r.call_sink.port, 6000u);
    EXPECT_EQ(r.call_sink.bind_port, 6001u);
    EXPECT_EQ(r.call_sink.payload_type, 100u);
    EXPECT_EQ(r.call_enc.bitrate, 500);
    EXPECT_EQ(r.call_enc.width, 352);
    EXPECT_EQ(r.call_enc.fps, 10);
    EXPECT_EQ(r.call_enc.kind, 1012u);
    EXPECT_EQ(r.call_sink.kind, 1012u);
}

TEST_F(StreamParams, ThermalLimitsStayUntilNextList)
{
    ASSERT_EQ(rtsp("width=1920,height=1080,video_bitrate=2000"), 0);
    stream_thermal_throttling_set_level(3);
    stream_video_enc_params enc;
    ASSERT_EQ(stream_params_rtsp_get_video_enc(&enc), 0);
    EXPECT_EQ(enc.width, 640);
    EXPECT_EQ(enc.height, 480);
    EXPECT_EQ(enc.bitrate, 500);
    EXPECT_EQ(enc.fps, 30);
    EXPECT_EQ(enc.quality, 75);
    stream_thermal_throttling_set_level(0);
    ASSERT_EQ(stream_params_rtsp_get_video_enc(&enc), 0);
    EXPECT_EQ(enc.width, 640) << "limited values stay after the level falls";
    ASSERT_EQ(rtsp("width=1920,height=1080,video_bitrate=2000"), 0);
    ASSERT_EQ(stream_params_rtsp_get_video_enc(&enc), 0);
    EXPECT_EQ(enc.width, 1920);
    EXPECT_EQ(enc.bitrate, 2000);
}

TEST_F(StreamParams, LevelFiveGivesNothing)
{
    stream_thermal_throttling_set_level(5);
    stream_video_enc_params rtsp_enc, call_enc;
    ASSERT_EQ(stream_params_rtsp_get_video_enc(&rtsp_enc), 0);
    ASSERT_EQ(stream_params_call_get_video_enc(&call_enc), 0);
    for (const auto &enc : {rtsp_enc, call_enc}) {
        EXPECT_EQ(enc.width, 0);
        EXPECT_EQ(enc.height, 0);
        EXPECT_EQ(enc.bitrate, 0);
    }
}

TEST_F(StreamParams, ThrottledLimitsTable)
{
    struct Case {
        uint32_t level;
        int result;
        stream_throttled_limits limits;
    };
    const Case cases[] = {
        {0, 0, {1920, 1080, 8000}}, {1, 0, {1280, 720, 1500}}, {2, 0, {1280, 720, 750}},
        {3, 0, {640, 480, 500}},    {4, 0, {480, 360, 300}},
        {5, 0, {-1, -1, -1}},       // left untouched at level 5
        {6, 22, {-1, -1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        stream_throttled_limits out{-1, -1, -1};
        EXPECT_EQ(stream_params_get_throttled_limits(c.level, &out), c.result);
        EXPECT_EQ(out.width, c.limits.width);
        EXPECT_EQ(out.height, c.limits.height);
        EXPECT_EQ(out.bitrate, c.limits.bitrate);
    }
    EXPECT_EQ(stream_params_get_throttled_limits(0, nullptr), 22);
}

TEST_F(StreamParams, NullRecordsAreRefused)
{
    EXPECT_EQ(stream_params_rtsp_get_video_enc(nullptr), 22);
    EXPECT_EQ(stream_params_call_set_video_enc(nullptr), 22);
    EXPECT_EQ(stream_params_rtsp_get_video_sink(nullptr), 22);
    EXPECT_EQ(stream_params_call_set_video_sink(nullptr), 22);
    EXPECT_EQ(stream_params_rtsp_get_server(nullptr), 22);
    EXPECT_EQ(stream_params_get_audio_enc(nullptr), 22);
    EXPECT_EQ(stream_params_set_audio_enc(nullptr), 22);
}

}  // namespace
