// The sound-file thread inside the running daemon, in the namespace harness: the upload decoder
// stores a real sound under the root, and requests through the router list it, have the
// call-control stand-in play it (its command log shows the play command) and delete it.
#include "callcontrol_ctl.h"
#include "decode_test_util.h"
#include "harness.h"
#include "message.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mqueue.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class AudioFilesDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = harness_device_root();
        ASSERT_FALSE(root_.empty()) << "runs inside tests/harness/ns-run";
        fs::copy(WENDRO_DEVICE_FIXTURE "/WendroCA", root_ / "WendroCA",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        fs::copy(WENDRO_DEVICE_FIXTURE "/sys", root_ / "sys",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        test_write_file((root_ / "WendroCA/opt/.hardware_conf/VIDEO_DISABLED").string(), "");
        fs::create_directories(root_ / "usr/bin");
        fs::copy_file(MIBCLIENT_STAND_IN, root_ / "usr/bin/mibclient",
                      fs::copy_options::overwrite_existing);
        fs::create_symlink("/usr/bin/ffmpeg", root_ / "WendroCA/bin/ffmpeg");
        fs::create_directories(root_ / "var");
        test_write_file((root_ / "WendroCA/opt/arcnet_password").string(), "qwert\n");
        test_write_file((root_ / "cc_password").string(), "qwert\n");
        control_ = (root_ / "callcontrol.ctl").string();
        standin_ = harness_spawn({CALLCONTROL_BIN, "--control", control_, "--greet", "off",
                                  "--password-file", (root_ / "cc_password").string()});
        ASSERT_GT(standin_, 0);
        for (int i = 0; i < 500 && access(control_.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(0, access(control_.c_str(), F_OK)) << "stand-in did not start";
        daemon_ = harness_spawn({WCA_PROGRAM}, root_.c_str());
        ASSERT_GT(daemon_, 0);
        ASSERT_TRUE(callcontrol_ok(callcontrol_ctl(control_, {"wait-login", "20000", "1"})))
            << "the link did not log in";
        // Queue 16 is read by no thread: the answers to the test's requests wait there.
        router_ = mq_open("/wca_mq10", O_WRONLY | O_NONBLOCK);
        replies_ = mq_open("/wca_mq16", O_RDONLY | O_NONBLOCK);
        ASSERT_NE(static_cast<mqd_t>(-1), router_);
        ASSERT_NE(static_cast<mqd_t>(-1), replies_);
    }
    void TearDown() override
    {
        if (router_ != static_cast<mqd_t>(-1))
            mq_close(router_);
        if (replies_ != static_cast<mqd_t>(-1))
            mq_close(replies_);
        if (daemon_ > 0)
            harness_stop(daemon_, SIGTERM, 5);
        if (standin_ > 0)
            harness_stop(standin_, SIGTERM, 5);
    }

    // The upload as the web server hands it to the decoder: all formats and the descriptor.
    void upload(const std::string &name)
    {
        std::string wav = test_read_file(test_make_wav((root_ / "tmp").string(), "mono", 0.5));
        ASSERT_FALSE(wav.empty());
        std::string body = test_upload(name, wav);
        test_proc_t p = test_run({DECODE_BIN, "-q", "-c", "-t"},
                                 {"DEVICE_ROOT=" + root_.string(), "REQUEST_METHOD=POST",
                                  "CONTENT_LENGTH=" + std::to_string(body.size())},
                                 {}, body);
        ASSERT_EQ(0, p.status) << p.err;
    }

    // One request from queue 16 to the sound-file thread, and its answer.
    std::string ask(const std::string &text)
    {
        EXPECT_EQ(0, message_send(router_, 5, QUEUE_SPARE, QUEUE_AUDIO_FILE_MGR, MSG_AUDIO_FILE,
                                  "%s", text.c_str()));
        message_t reply;
        int error = message_timedreceive(replies_, &reply, 10000);
        EXPECT_EQ(0, error) << text;
        if (error != 0)
            return "<no answer>";
        EXPECT_EQ(MSG_AUDIO_FILE, reply.id);
        EXPECT_EQ(QUEUE_AUDIO_FILE_MGR, reply.src);
        return std::string(reply.data, reply.len);
    }

    std::vector<std::string> sounds() { return test_list_dir((root_ / "opt/audio").string()); }

    fs::path root_;
    std::string control_;
    pid_t standin_ = -1, daemon_ = -1;
    mqd_t router_ = static_cast<mqd_t>(-1), replies_ = static_cast<mqd_t>(-1);
};

TEST_F(AudioFilesDaemon, UploadedSoundIsListedPlayedAndDeleted)
{
    upload("chime.wav");
    ASSERT_EQ((std::vector<std::string>{"chime.al", "chime.g722", "chime.ul", "chime.wsf"}),
              sounds());

    // The listed size is the descriptor's: the five bytes of the base name.
    EXPECT_EQ("chime.wsf\r\n5", ask("RD0"));
    EXPECT_EQ("", ask("RD1"));

    EXPECT_EQ("K", ask("PF=chime.ul"));
    EXPECT_TRUE(callcontrol_ok(
        callcontrol_ctl(control_, {"wait", "10000", "1", "FP \"chime.ul\" TO_BOTH"})))
        << callcontrol_ctl(control_, {"log"});

    // A refused name and a missing file are answered without a command to the service.
    EXPECT_EQ("E", ask("PF=../audio/chime.ul"));
    EXPECT_EQ("E", ask("PF=bell.ul"));
    EXPECT_EQ("K", ask("DF=chime.wsf"));
    EXPECT_TRUE(sounds().empty());
    EXPECT_EQ("", ask("RD0"));
    std::string log = callcontrol_ctl(control_, {"log"});
    EXPECT_EQ(std::string::npos, log.find("bell")) << log;
    EXPECT_EQ(std::string::npos, log.find("../")) << log;
    EXPECT_TRUE(harness_wait_log("Can't play audio file: bell\\.ul$", 5));
}

} // namespace
