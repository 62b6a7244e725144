// Timer service: the timer thread (queue 12), its request handling, and the request helpers that
// other threads call. Threads never sleep for their time-outs: they ask for a timer named by
// (their queue, a value) and get MSG_TIMER with the value back on their queue when it runs out.
#include "timer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logging.h"
#include "message.h"
#include "wca_threads.h"

namespace {

constexpr const char *TIMER_FILE = "src/timer";
constexpr unsigned TIMER_PRIORITY = 5;
constexpr unsigned TIMER_READY_PRIORITY = 13;

// atoi of one blank-free token, clamped to the int range instead of overflowing.
int timer_parse_int(const char *token)
{
    long long n = std::strtoll(token, nullptr, 10);
    if (n > INT_MAX)
        return INT_MAX;
    if (n < INT_MIN)
        return INT_MIN;
    return static_cast<int>(n);
}

int64_t timer_elapsed_ns(timer_time_t from, timer_time_t to)
{
    return (int64_t{to.sec} - int64_t{from.sec}) * 1000000000 + int64_t{to.nsec} -
           int64_t{from.nsec};
}

} // namespace

void timer_service_init(timer_service_t *svc, timer_send_fn send, void *ctx, timer_time_t now)
{
    svc->list.head = nullptr;
    svc->last_look = now;
    svc->send = send;
    svc->ctx = ctx;
}

void timer_service_destroy(timer_service_t *svc)
{
    timer_ll_destroy(&svc->list);
}

void timer_service_request(timer_service_t *svc, uint32_t src, const char *data, uint32_t len,
                           timer_time_t now)
{
    if (len == 0) {
        wca_log(LOG_ERR, -1, __func__, TIMER_FILE, __LINE__,
                "Timer request contained no time from %d", static_cast<int>(src));
        return;
    }
    char text[257];
    uint32_t n = len < sizeof text - 1 ? len : sizeof text - 1;
    std::memcpy(text, data, n);
    text[n] = '\0';

    // Milliseconds, value, periodic flag; missing numbers are 0.
    int numbers[3] = {0, 0, 0};
    int count = 0;
    char *save = nullptr;
    for (char *token = strtok_r(text, " \t", &save); token != nullptr && count < 3;
         token = strtok_r(nullptr, " \t", &save))
        numbers[count++] = timer_parse_int(token);

    uint32_t ms = numbers[0] < 0 ? 0 : static_cast<uint32_t>(numbers[0]);
    auto value = static_cast<uint32_t>(numbers[1]);
    uint8_t periodic = numbers[2] != 0 ? 1 : 0;
    if (timer_add_callback(&svc->list, now, value, src, ms, periodic) == nullptr)
        wca_log(LOG_ERR, -1, __func__, TIMER_FILE, __LINE__, "Failed to start timer for %d",
                static_cast<int>(src));
}

int timer_service_look(timer_service_t *svc, timer_time_t now)
{
    svc->last_look = now;
    timer_node_t node {};
    if (timer_next_elapsed_node(&svc->list, now, &node) != 1)
        return 0;
    int error = svc->send(svc->ctx, node.queue, node.value);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, TIMER_FILE, __LINE__,
                "Error notifying %d of timer %d expiring...", static_cast<int>(node.queue),
                static_cast<int>(node.value));
    return 1;
}

int timer_service_look_if_due(timer_service_t *svc, timer_time_t now)
{
    if (timer_elapsed_ns(svc->last_look, now) < int64_t{TIMER_LOOK_MS} * 1000000)
        return 0;
    return timer_service_look(svc, now);
}

int timer_request_callback(mqd_t router, uint32_t src, int ms)
{
    if (router == -1)
        return EINVAL;
    return message_send(router, TIMER_PRIORITY, src, QUEUE_TIMER, MSG_TIMER, "%d", ms);
}

int timer_request_callback_i(mqd_t router, uint32_t src, int ms, int value)
{
    if (router == -1)
        return EINVAL;
    return message_send(router, TIMER_PRIORITY, src, QUEUE_TIMER, MSG_TIMER, "%d %d", ms, value);
}

int timer_request_callback_i_auto_reset(mqd_t router, uint32_t src, int ms, int value,
                                        int periodic)
{
    if (router == -1)
        return EINVAL;
    return message_send(router, TIMER_PRIORITY, src, QUEUE_TIMER, MSG_TIMER, "%d %d %d", ms,
                        value, periodic);
}

int timer_notify_expired(mqd_t router, uint32_t queue, uint32_t value)
{
    if (router == -1)
        return EINVAL;
    return message_send(router, TIMER_PRIORITY, QUEUE_TIMER, queue, MSG_TIMER, "%d",
                        static_cast<int>(value));
}

namespace {

int timer_send_expiry(void *ctx, uint32_t queue, uint32_t value)
{
    return timer_notify_expired(*static_cast<const mqd_t *>(ctx), queue, value);
}

void timer_pause()
{
    struct timespec pause {0, long{TIMER_LOOK_MS} * 1000000};
    nanosleep(&pause, nullptr);
}

} // namespace

void *timer_thread(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_TIMER];
    mqd_t router = queues[QUEUE_DAEMON];
    message_send(router, TIMER_READY_PRIORITY, QUEUE_TIMER, QUEUE_DAEMON, MSG_THREAD_READY, "%s",
                 "timer");

    // The list lives as long as the thread, and the thread as long as the process: a failed
    // expiry is logged and lost, it does not stop the other timers.
    timer_service_t svc;
    timer_service_init(&svc, timer_send_expiry, &router, timer_now());
    for (;;) {
        message_t record;
        int result = message_timedreceive(own, &record, TIMER_LOOK_MS);
        if (result == EINTR) {
            timer_pause();
        } else if (result == ETIMEDOUT) {
            timer_service_look(&svc, timer_now());
        } else if (result != 0) {
            wca_log(LOG_ERR, result, __func__, TIMER_FILE, __LINE__,
                    "Unknown error from message_timedreceive:%d", result);
            // Paced like an idle period, so a queue that keeps failing cannot spin the thread.
            timer_pause();
            timer_service_look_if_due(&svc, timer_now());
        } else {
            timer_service_request(&svc, record.src, record.data, record.len, timer_now());
            timer_service_look_if_due(&svc, timer_now());
        }
    }
    return nullptr;
}
