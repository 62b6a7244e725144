// The request server's end, in process and in a private network namespace: soap_shutdown
// clears the run flag and the server ends within about a second with idle workers, and within
// the receive time-out while a worker serves a silent client; the port is closed afterwards.
#include "harness.h"
#include "soap.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

int connect_server()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(SOAP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Starts soap_thread on the global run flag and waits until the port accepts.
pthread_t start_server()
{
    loop = 1;
    shutdown_requested = 0;
    pthread_t t;
    EXPECT_EQ(0, pthread_create(&t, nullptr, soap_thread, const_cast<int *>(&loop)));
    for (int i = 0; i < 100; i++) {
        int s = connect_server();
        if (s >= 0) {
            close(s);
            break;
        }
        usleep(50000);
    }
    return t;
}

// Seconds until the thread ended, or -1 when it did not within `limit`.
double join_within(pthread_t t, int limit)
{
    auto start = clock_type::now();
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += limit;
    if (pthread_timedjoin_np(t, nullptr, &deadline) != 0)
        return -1;
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

class SoapThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (harness_device_root().empty())
            GTEST_SKIP() << "runs inside the namespace harness (port 8080 of its own)";
    }
};

TEST_F(SoapThread, ShutdownEndsTheServer)
{
    pthread_t t = start_server();
    soap_shutdown();
    EXPECT_EQ(1, shutdown_requested);
    double took = join_within(t, 10);
    ASSERT_GE(took, 0) << "the server did not end";
    EXPECT_LT(took, 3.0);
    EXPECT_LT(connect_server(), 0) << "the port is still open";
}

TEST_F(SoapThread, EndsAfterTheRequestsInServiceWithClientsWaiting)
{
    pthread_t t = start_server();
    int silent[7];
    for (int &s : silent)        // five held by the workers, two in the ring
        ASSERT_GE(s = connect_server(), 0);
    usleep(300000);
    soap_shutdown();
    double took = join_within(t, 15);
    ASSERT_GE(took, 0) << "the server did not end";
    EXPECT_LT(took, SOAP_IO_TIMEOUT_S + 2.0);
    char byte;
    for (int s : silent) {
        EXPECT_EQ(0, recv(s, &byte, 1, 0)) << "a connection was left open";
        close(s);
    }
}

} // namespace
