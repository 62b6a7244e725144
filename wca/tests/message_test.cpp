// The message layer against real POSIX queues inside the harness: what is delivered, what is
// dropped after five attempts, the refusals, and the receive checks.
#include "harness.h"
#include "message.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// When set, the first failing mq_send on this descriptor makes room in its queue (through the
// reader's descriptor) before it returns the failure, so the next attempt of the layer
// succeeds: a real full queue that drains between two attempts.
mqd_t drain_after_failure = -1;
// Must be open for reading on the same queue as drain_after_failure. Both are set once the queue
// is full, so the sends that fill it pass untouched.
mqd_t drain_reader = -1;

} // namespace

// Stands in front of the C library's mq_send for the layer's calls and the tests' own. A failure
// on the armed descriptor triggers the drain; the result and errno stay those of the real call.
extern "C" int mq_send(mqd_t mq, const char *msg, size_t len, unsigned prio)
{
    using real_fn = int (*)(mqd_t, const char *, size_t, unsigned);
    // RTLD_NEXT looks past this definition to the library's; the usual lookup would find this
    // function again and recurse.
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "mq_send"));
    int r = real(mq, msg, len, prio);
    if (r != 0 && mq == drain_after_failure) {
        // The receive below may change errno, and the caller must see why the send failed.
        int saved = errno;
        // mq_receive fails and removes nothing if the buffer is smaller than the queue's message
        // size. Head and largest data come to 16 + 240 = 256 bytes.
        char buf[256];
        mq_receive(drain_reader, buf, sizeof buf, nullptr);
        drain_after_failure = -1;
        errno = saved;
    }
    return r;
}

namespace {

class Message : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(harness_device_root().empty()) << "run inside tests/harness/ns-run";
        name_ = "/message_test_" + std::to_string(getpid());
        // A queue left under this name by an earlier process with the same id would make O_EXCL
        // fail.
        mq_unlink(name_.c_str());
        struct mq_attr attr = {};
        attr.mq_maxmsg = 4;
        attr.mq_msgsize = MESSAGE_QUEUE_MSGSIZE;
        // O_NONBLOCK makes a send to the full queue, four messages deep, fail at once with EAGAIN
        // instead of blocking.
        mq_ = mq_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
        ASSERT_NE(static_cast<mqd_t>(-1), mq_) << strerror(errno);
        // Log searches start here, so lines of earlier tests do not count.
        mark_ = harness_log_mark();
    }
    void TearDown() override
    {
        mq_close(mq_);
        mq_unlink(name_.c_str());
    }
    long depth()
    {
        struct mq_attr attr = {};
        mq_getattr(mq_, &attr);
        return attr.mq_curmsgs;
    }
    std::string q() { return std::to_string(static_cast<int>(mq_)); }

    std::string name_;
    mqd_t mq_ = -1;
    size_t mark_ = 0;
};

} // namespace

TEST_F(Message, DeliversUpTo240Bytes)
{
    for (uint32_t len : {0u, 1u, 240u}) {
        SCOPED_TRACE(len);
        std::string data(len, 'a');
        ASSERT_EQ(0, message_send_buffer(mq_, 5, 3, 11, 31, data.data(), len));
        message_t r;
        ASSERT_EQ(0, message_timedreceive(mq_, &r, 1000));
        EXPECT_EQ(3u, r.src);
        EXPECT_EQ(11u, r.dst);
        EXPECT_EQ(31u, r.id);
        EXPECT_EQ(len, r.len);
        EXPECT_EQ(data, std::string(r.data));  // data[len] is 0
    }
}

TEST_F(Message, KeyByte37TravelsUnchanged)
{
    // 37 is the code of '%'. Were the formatted text used as a format again, the lone '%' would
    // not arrive as one byte of data.
    ASSERT_EQ(0, message_send(mq_, 12, 5, 11, 29, "%c", 37));
    message_t r;
    ASSERT_EQ(0, message_receive(mq_, &r));
    EXPECT_EQ(1u, r.len);
    EXPECT_EQ('%', r.data[0]);
}

TEST_F(Message, Over240BytesIsDroppedAfterFiveAttempts)
{
    // One byte over: 16 + 241 = 257 exceeds the queue's message size, so mq_send fails the same
    // way on each attempt.
    std::string data(241, 'p');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(EMSGSIZE, message_send_buffer(mq_, 5, 1, 2, 3, data.data(), 241));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    // The back-offs add up to 1 + 2 + 3 + 4 + 5 = 15 ms; the bound leaves some slack.
    EXPECT_GE(ms, 10);
    EXPECT_EQ(0, depth());
    const char *left[] = {"4 retries", "3 retries", "2 retries", "1 retry", "0 retries"};
    for (int k = 1; k <= 5; k++) {
        // 90 is EMSGSIZE on Linux. Attempt k waits k ms and leaves 5 - k retries, so k = 4 gives
        // "backing off for 4ms, 1 retry left".
        std::string line = "^<187>.*\\[90\\] \\(message_send_buffer src/message:[0-9]+\\) mq_send for queue " +
                           q() + " failed, backing off for " + std::to_string(k) + "ms, " +
                           left[k - 1] + " left$";
        EXPECT_TRUE(harness_wait_log(line, 5, mark_)) << line;
    }
    // Head and length only: the data of a dropped record is never logged.
    EXPECT_TRUE(harness_wait_log("^<188>.*\\[-1\\] \\(message_send_buffer src/message:[0-9]+\\) "
                                 "failed message: src: 1, dst: 2, id: 3 len: 241$", 5, mark_));
    EXPECT_TRUE(harness_log_matching("ppppp", mark_).empty());
}

TEST_F(Message, LengthAbove256IsRefusedBeforeAnyAttempt)
{
    std::string data(300, 'x');
    // 257 is caught by a length test ahead of the send loop, while lengths such as 241 and 254 get
    // past it and fail in mq_send.
    EXPECT_EQ(EMSGSIZE, message_send_buffer(mq_, 5, 1, 2, 3, data.data(), 257));
    EXPECT_TRUE(harness_wait_log("message too long for queue " + q() + "$", 5, mark_));
    EXPECT_TRUE(harness_log_matching("mq_send for queue", mark_).empty());
}

TEST_F(Message, FormattedTextLimits)
{
    std::string t254(254, 'b'), t255(255, 'b');
    EXPECT_EQ(EMSGSIZE, message_send(mq_, 5, 1, 2, 3, "%s", t255.c_str()));
    EXPECT_TRUE(harness_wait_log("^<187>.*\\[90\\] \\(message_send src/message:[0-9]+\\) "
                                 "message too long for queue " + q() + "$", 5, mark_));
    EXPECT_TRUE(harness_log_matching("mq_send for queue", mark_).empty());
    EXPECT_EQ(0, depth());
    // 254 characters pass the length test but do not fit a queue message.
    EXPECT_EQ(EMSGSIZE, message_send(mq_, 5, 1, 2, 3, "%s", t254.c_str()));
    EXPECT_TRUE(harness_wait_log("failed message: src: 1, dst: 2, id: 3 len: 254$", 5, mark_));
    EXPECT_EQ(0, depth());
}

TEST_F(Message, SendThatFailsOnceThenSucceeds)
{
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, message_send(mq_, 5, 1, 2, 3, "fill %d", i));
    drain_reader = mq_;
    drain_after_failure = mq_;
    EXPECT_EQ(0, message_send(mq_, 5, 1, 2, 3, "%s", "late"));
    EXPECT_TRUE(harness_wait_log("mq_send for queue " + q() + " failed, backing off for 1ms, 4 retries left$", 5, mark_));
    EXPECT_TRUE(harness_wait_log("^<188>.*\\[-1\\] \\(message_send_buffer src/message:[0-9]+\\) "
                                 "mq_send for queue " + q() + " successful$", 5, mark_));
    EXPECT_EQ(1u, harness_log_matching("backing off", mark_).size());
    // Four queued, one taken out by the drain, one added by the second attempt: 4 - 1 + 1 = 4.
    EXPECT_EQ(4, depth());
}

TEST_F(Message, ForwardLogsEachFailedAttempt)
{
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, message_send(mq_, 5, 1, 2, 3, "fill %d", i));
    message_t r = {};
    r.src = 7;
    r.dst = 13;
    r.id = 48;
    r.len = 3;
    EXPECT_EQ(EAGAIN, message_forward(mq_, 5, &r));
    // Waiting for the last attempt's line first means the other four are already logged when they
    // are counted below.
    EXPECT_TRUE(harness_wait_log("mq_send for queue " + q() + " failed 0 retries left, SRC: 7 DST: 13 MSGID: 48$", 5, mark_));
    EXPECT_TRUE(harness_wait_log("failed 1 retry left, SRC: 7", 5, mark_));
    EXPECT_EQ(5u, harness_log_matching("SRC: 7 DST: 13 MSGID: 48$", mark_).size());
}

TEST_F(Message, TimedReceiveTimesOut)
{
    message_t r;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ETIMEDOUT, message_timedreceive(mq_, &r, 50));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 49);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(EINVAL, message_timedreceive(mq_, nullptr, 50));
}

TEST_F(Message, MalformedMessagesAreDropped)
{
    struct Case {
        const char *name;
        size_t bytes;
        uint32_t len;
    } cases[] = {
        {"shorter than the head", 10, 0},
        {"len beyond the bytes received", 16 + 4, 5},
        {"len far beyond the record", 16, 100000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        message_t raw = {};
        raw.len = c.len;
        // Sent past the layer, which would write a len that matches the data. bytes is what really
        // arrives, raw.len what the head claims: 20 bytes carry 4 bytes of data, one short of the
        // claimed 5.
        ASSERT_EQ(0, mq_send(mq_, reinterpret_cast<const char *>(&raw), c.bytes, 0));
        message_t r;
        // The bad record leaves the queue, yet the caller sees a plain time-out, as if nothing had
        // come.
        EXPECT_EQ(ETIMEDOUT, message_timedreceive(mq_, &r, 100));
        EXPECT_EQ(0, depth());
    }
    EXPECT_TRUE(harness_wait_log_count("dropping malformed message from queue " + q(), 3, 5, mark_));
    // message_receive waits on past a malformed message for the next good one.
    message_t raw = {};
    raw.len = 200;
    ASSERT_EQ(0, mq_send(mq_, reinterpret_cast<const char *>(&raw), 20, 0));
    ASSERT_EQ(0, message_send(mq_, 5, 9, 10, 55, "%s", "relay"));
    message_t r;
    ASSERT_EQ(0, message_receive(mq_, &r));
    EXPECT_STREQ("relay", r.data);
}
