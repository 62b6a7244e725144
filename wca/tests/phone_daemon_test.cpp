// The phone thread inside the running daemon on the whole board (board_fixture.h): both
// stand-ins, the real configuration and timer threads.
#include "board_fixture.h"

namespace {

class PhoneDaemon : public BoardFixture {};

TEST_F(PhoneDaemon, ReadyStartsTouchTonesAndRelay)
{
    EXPECT_TRUE(harness_wait_log("creating thread 5$", 5, mark_));
    EXPECT_TRUE(harness_wait_log("creating thread 6$", 5, mark_));
}

} // namespace
