// The engine's command channel from wca's side, against a scripted engine on /kavund-server:
// the request text, the reply, the 2-second wait, a full command queue, and the private reply
// queue's mode and removal.
#include "stream_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mqueue.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The fixture plays the engine: SetUp creates the command queue, serve_one starts a thread that
// receives one request, and stream_server_cmd runs on the test's own thread against it. The helper
// thread leaves what it saw in request_ and reply_mode_, so a test joins engine_ before reading
// them. It finds the reply queue by the name built here from the process id, which is also the
// text expected at the front of the request. The last test starts no thread and fills the command
// queue itself.
std::string reply_queue() { return "/wca-stream-client-" + std::to_string(getpid()); }

class StreamServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // O_CREAT applies attr only to a new queue, so one left by an earlier run would be opened
        // with its old sizes and messages.
        mq_unlink("/kavund-server");
        struct mq_attr attr = {};
        attr.mq_maxmsg = STREAM_SERVER_MAXMSG;
        attr.mq_msgsize = STREAM_SERVER_MSG_SIZE;
        server_ = mq_open("/kavund-server", O_RDWR | O_CREAT, 0600, &attr);
        ASSERT_NE(static_cast<mqd_t>(-1), server_) << strerror(errno);
    }
    void TearDown() override
    {
        // The thread still uses server_, so it has to end before mq_close. Destroying a joinable
        // std::thread would also terminate the process.
        if (engine_.joinable())
            engine_.join();
        mq_close(server_);
        mq_unlink("/kavund-server");
    }
    // Serves one request: keeps its text and the reply queue's mode, answers `answer` unless
    // it is empty.
    void serve_one(const std::string &answer)
    {
        // answer is copied into the thread, because the caller's string may be gone before the
        // request arrives.
        engine_ = std::thread([this, answer] {
            char buf[STREAM_SERVER_MSG_SIZE + 1];
            struct timespec deadline;
            clock_gettime(CLOCK_REALTIME, &deadline);
            // mq_timedreceive takes an absolute time; the 20 seconds bound the later join when no
            // request comes.
            deadline.tv_sec += 20;
            ssize_t n = mq_timedreceive(server_, buf, STREAM_SERVER_MSG_SIZE, nullptr, &deadline);
            if (n < 0)
                return;
            request_.assign(buf, static_cast<size_t>(n));
            struct stat st;
            if (stat((std::string(getenv("WENDRO_MQUEUE")) + reply_queue()).c_str(), &st) == 0)
                reply_mode_ = st.st_mode & 0777;
            if (answer.empty())
                return;
            // Several replies are separated by "|".
            mqd_t client = mq_open(reply_queue().c_str(), O_WRONLY);
            if (client != static_cast<mqd_t>(-1)) {
                // Without a further "|" find gives npos, which min turns into the size. For "a|b"
                // the pieces start at 0 and 2, and pos 4 then ends the loop.
                for (size_t pos = 0; pos <= answer.size();) {
                    size_t end = std::min(answer.find('|', pos), answer.size());
                    mq_send(client, answer.data() + pos, end - pos, 0);
                    pos = end + 1;
                }
                mq_close(client);
            }
        });
    }
    mqd_t server_ = static_cast<mqd_t>(-1);
    std::thread engine_;
    std::string request_;
    unsigned reply_mode_ = 0;
};

TEST_F(StreamServer, CommandGetsItsReplyOnAPrivateQueue)
{
    serve_one("!snapshot=0");
    char reply[STREAM_SERVER_MSG_SIZE + 1];
    bool sent = false;
    EXPECT_EQ(0, stream_server_cmd(STREAM_CMD_SNAPSHOT, "/dev/shm/snapshots/a.jpeg", reply, &sent));
    engine_.join();
    EXPECT_TRUE(sent);
    EXPECT_STREQ("!snapshot=0", reply);
    EXPECT_EQ(reply_queue() + ",!snapshot,/dev/shm/snapshots/a.jpeg", request_);
    EXPECT_EQ(0600u, reply_mode_);
    // The private queue must be gone once the command returns; ENOENT tells that apart from an
    // open refused for another reason.
    EXPECT_EQ(-1, mq_open(reply_queue().c_str(), O_RDONLY));
    EXPECT_EQ(ENOENT, errno);

    // Without arguments no comma follows the word.
    serve_one("!stop_call=1");
    EXPECT_EQ(0, stream_server_cmd(STREAM_CMD_STOP_CALL, nullptr, reply, &sent));
    engine_.join();
    EXPECT_EQ(reply_queue() + ",!stop_call", request_);
}

TEST_F(StreamServer, SilentEngineCountsAsDoneAfterTheWait)
{
    serve_one("");
    // The old text shows that the buffer is emptied when no reply comes.
    char reply[STREAM_SERVER_MSG_SIZE + 1] = "old";
    bool sent = false;
    EXPECT_EQ(0, stream_server_cmd(STREAM_CMD_STOP_RTSP, nullptr, reply, &sent));
    EXPECT_TRUE(sent);
    EXPECT_STREQ("", reply);
    EXPECT_EQ(-1, mq_open(reply_queue().c_str(), O_RDONLY));
}

TEST_F(StreamServer, ReplyToAnotherCommandIsNotTaken)
{
    // A late reply of an earlier command waits in the queue before this command's own.
    serve_one("!update_thermal_level=0|!snapshot=0");
    char reply[STREAM_SERVER_MSG_SIZE + 1];
    bool sent = false;
    EXPECT_EQ(0, stream_server_cmd(STREAM_CMD_SNAPSHOT, "/dev/shm/snapshots/a.jpeg", reply, &sent));
    engine_.join();
    EXPECT_STREQ("!snapshot=0", reply);

    serve_one("!start_rtsp=0");
    EXPECT_EQ(0, stream_server_cmd(STREAM_CMD_SNAPSHOT, "/dev/shm/snapshots/b.jpeg", reply, &sent));
    engine_.join();
    EXPECT_STREQ("", reply);
}

TEST_F(StreamServer, FullCommandQueueFailsTheSendWithoutWaiting)
{
    // Exactly this many messages fit. server_ is opened without O_NONBLOCK, so one more mq_send
    // here would block the test.
    for (long i = 0; i < STREAM_SERVER_MAXMSG; i++)
        ASSERT_EQ(0, mq_send(server_, "x", 1, 0));
    bool sent = true;
    char reply[STREAM_SERVER_MSG_SIZE + 1];
    EXPECT_EQ(0, stream_server_cmd(STREAM_CMD_START_CALL, "dst=192.0.2.7", reply, &sent));
    EXPECT_FALSE(sent);
    EXPECT_STREQ("", reply);
}

} // namespace
