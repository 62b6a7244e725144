// The real pipeline with the stand-in camera and encoders: a flow whose bins fail while it runs
// is taken down and the camera plays on, and a snapshot needs a fresh camera frame.
#include "stream_command.h"
#include "stream_control.h"
#include "stream_flows.h"
#include "stream_params.h"
#include "stream_snapshot.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

class Flow : public ::testing::Test {
protected:
    stream_handle handle{};
    std::thread loop_thread;
    std::string root;

    void SetUp() override
    {
        char dir[] = "/tmp/kavund-flow-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        setenv("DEVICE_ROOT", root.c_str(), 1);
        ASSERT_EQ(stream_snapshot_prepare_directory(), 0);
        stream_params_reset();
        ASSERT_EQ(stream_flows_pipeline_create(&handle), 0);
        ASSERT_EQ(stream_flows_init_default_stream(&handle), 0) << "stand-in camera plug-in not found";
        ASSERT_NE(gst_element_set_state(handle.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
        handle.loop = g_main_loop_new(nullptr, FALSE);
        GstBus *bus = gst_element_get_bus(handle.pipeline);
        gst_bus_add_signal_watch(bus);
        g_signal_connect(bus, "message", G_CALLBACK(stream_main_messages_callback), &handle);
        gst_object_unref(bus);
        loop_thread = std::thread([this] { g_main_loop_run(handle.loop); });
        stream_command_register_callbacks(&handle);
    }

    void TearDown() override
    {
        if (handle.loop) {
            g_main_loop_quit(handle.loop);
            loop_thread.join();
            g_main_loop_unref(handle.loop);
        }
        gst_element_set_state(handle.pipeline, GST_STATE_NULL);
        GstBus *bus = gst_element_get_bus(handle.pipeline);
        gst_bus_remove_signal_watch(bus);
        gst_object_unref(bus);
        gst_object_unref(handle.pipeline);
        std::string command = "rm -rf " + root;
        EXPECT_EQ(system(command.c_str()), 0);
    }

    // Snapshot result within seconds (the first frame may not be there yet).
    int snapshot_within(int seconds, int wanted)
    {
        int result = -1;
        for (int i = 0; i < seconds * 10 && result != wanted; i++) {
            result = stream_take_snapshot(&handle, "/dev/shm/snapshots/a.jpeg");
            if (result != wanted)
                g_usleep(100000);
        }
        return result;
    }
};

TEST_F(Flow, FailedCallFlowIsTakenDownAndTheCameraPlaysOn)
{
    ASSERT_EQ(snapshot_within(60, 0), 0);
    // A size the argument list refuses, set behind its back: the encoder fails once running.
    stream_video_enc_params enc;
    stream_params_call_get_video_enc(&enc);
    enc.width = 641;
    enc.height = 481;
    stream_params_call_set_video_enc(&enc);
    gst_element_set_state(handle.pipeline, GST_STATE_PAUSED);
    ASSERT_EQ(stream_flows_create_call_stream(&handle), 0);
    handle.call_active = 1;
    gst_element_set_state(handle.pipeline, GST_STATE_PLAYING);
    for (int i = 0; i < 300 && handle.call_active; i++) {
        stream_command_idle_work();
        g_usleep(100000);
    }
    EXPECT_EQ(handle.call_active, 0) << "the failed flow is still up";
    GstElement *encoder = gst_bin_get_by_name(GST_BIN(handle.pipeline), STREAM_CALL_ENC_BIN);
    EXPECT_EQ(encoder, nullptr);
    if (encoder)
        gst_object_unref(encoder);
    // Fresh frames again: a snapshot passes its age check.
    g_usleep(STREAM_SNAPSHOT_MAX_AGE_MS * 1000 + 500000);
    EXPECT_EQ(snapshot_within(30, 0), 0);
}

TEST_F(Flow, SnapshotRefusedWhenTheCameraBranchStopped)
{
    ASSERT_EQ(snapshot_within(60, 0), 0);
    GstElement *camera = gst_bin_get_by_name(GST_BIN(handle.pipeline), "video_src");
    ASSERT_NE(camera, nullptr);
    gst_element_set_locked_state(camera, TRUE);
    gst_element_set_state(camera, GST_STATE_PAUSED);
    g_usleep(STREAM_SNAPSHOT_MAX_AGE_MS * 1000 + 500000);
    EXPECT_EQ(stream_take_snapshot(&handle, "/dev/shm/snapshots/b.jpeg"), 14);
    EXPECT_NE(access((root + "/dev/shm/snapshots/b.jpeg").c_str(), F_OK), 0);
    gst_element_set_locked_state(camera, FALSE);
    gst_element_set_state(camera, GST_STATE_PLAYING);
    gst_object_unref(camera);
    EXPECT_EQ(snapshot_within(30, 0), 0);
}

}  // namespace

int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
