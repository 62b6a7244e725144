// The event notifier against a local HTTP listener: one Notify of the call-button topic reaches
// the consumer after its delay, sent on a context of its own (the requester's context is gone
// by then), and a second request while one is pending sends nothing more.
#include "onvif/onvif_events.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Accepts connections on 127.0.0.1 and answers each request 202 once its body has come.
struct listener {
    // The listening socket. The constructor opens it, run() accepts on it, and the destructor
    // closes it only after the thread has ended.
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    // Guards requests, which run() fills on its own thread while the test reads it through
    // taken().
    std::mutex lock;
    std::vector<std::string> requests;
    std::thread thread;
    // Waits until at least want requests are recorded, looking up to 40 times at 50 ms intervals,
    // so about 2 seconds. It then returns a copy of whatever is there, which may be fewer or more
    // than want, so callers check the size themselves.
    std::vector<std::string> taken(size_t want)
    {
        for (int i = 0; i < 40; i++) {
            {
                // The inner block releases the lock before the sleep; holding it there would keep
                // run() from recording the request being waited for.
                std::lock_guard<std::mutex> hold(lock);
                if (requests.size() >= want)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard<std::mutex> hold(lock);
        return requests;
    }
    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still 0, so the system picks a free one, and getsockname below reads
        // back which. Tests build their address from it.
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        listen(fd, 4);
        timeval tv{0, 200000};
        // The timeout makes accept give up after 200 ms without a connection, so run() gets to
        // look at stop. Without it the join in the destructor could block forever.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // Started last, because run() uses fd at once and needs it bound and listening.
        thread = std::thread([this] { run(); });
    }
    ~listener()
    {
        stop = true;
        thread.join();
        close(fd);
    }
    void run()
    {
        while (!stop) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            timeval tv{2, 0};
            // A client that goes silent holds the loop for 2 seconds at most per read; whatever
            // had arrived by then is still answered and recorded.
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string text;
            char buf[4096];
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0) {
                text.append(buf, static_cast<size_t>(n));
                // The end of a request is recognised by the closing envelope tag, not by its
                // length. The client may keep the connection open for the answer, so waiting for
                // end of file would only run into the timeout.
                if (text.find("</SOAP-ENV:Envelope>") != std::string::npos)
                    break;
            }
            const char answer[] = "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!write(c, answer, sizeof answer - 1);
            close(c);
            std::lock_guard<std::mutex> hold(lock);
            // Recorded after the answer has gone out, so the sender can be finished before the
            // text is in the list. This is why tests go through taken() even after
            // onvif_event_join().
            requests.push_back(text);
        }
    }
};

TEST(EventNotifier, OneNotifyOnItsOwnContextAfterTheDelay)
{
    listener consumer;
    std::string address = "http://127.0.0.1:" + std::to_string(consumer.port) + "/events";
    struct soap *requester = soap_new();
    auto start = std::chrono::steady_clock::now();
    // The last argument is the delay in seconds, which the elapsed time check below relies on.
    ASSERT_EQ(onvif_event_request_notification(requester, address.c_str(), 1), 0);
    // A request made while one is pending still returns 0; it is absorbed, not reported as an
    // error.
    EXPECT_EQ(onvif_event_request_notification(requester, address.c_str(), 0), 0);   // pending: nothing more
    // The request ends: its context is freed before the notification goes out.
    soap_destroy(requester);
    soap_end(requester);
    soap_free(requester);
    // Waits for the pending notification, so the time measured next includes its delay. The bound
    // of 900 ms leaves some slack under the full second.
    onvif_event_join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    std::vector<std::string> got = consumer.taken(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string &text = got[0];
    EXPECT_NE(text.find("POST /events"), std::string::npos);
    for (const char *part : {"wsnt:Notify", "wstop:documentation/wdr:SIPPhoneCallButton",
                             "TopicExpression/Simple", "VideoEncoderConfigurationToken", "VideoEncoderConfiguration0",
                             "Name=\"Resolution\"", "UtcTime="})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    // Once sent, a new request is taken again.
    struct soap *next = soap_new();
    ASSERT_EQ(onvif_event_request_notification(next, address.c_str(), 0), 0);
    // Freed before the join here too, so this notification also has to manage without its
    // requester's context.
    soap_free(next);
    onvif_event_join();
    // The list keeps growing over the whole test: one Notify from the first round and one from
    // this. An extra one recorded by now would make it 3.
    EXPECT_EQ(consumer.taken(2).size(), 2u);
}

TEST(EventNotifier, IdentifierListsCountTheirEntries)
{
    struct soap *soap = soap_new();
    int count = 0;
    char **list = nullptr;
    ASSERT_EQ(onvif_event_get_topic_expression_dialect(soap, &count, &list), 0);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(onvif_event_get_message_content_filter_dialect(soap, &count, &list), 0);
    EXPECT_EQ(count, 3);
    // The missing context has its own result, 22, unlike the 14 below for a missing text.
    EXPECT_EQ(onvif_event_get_topic_namespace_location(nullptr, &count, &list), 22);
    struct wsnt__NotificationMessageHolderType message{};
    EXPECT_EQ(onvif_event_set_notification_message(soap, &message, "a", nullptr, "c", "d"), 14);
    soap_end(soap);
    soap_free(soap);
}

} // namespace
