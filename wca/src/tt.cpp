// Touch-tone thread: the far end's digits, collected and handed to the phone.
#include "tt.h"

#include "logging.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// Collects touch-tone digits from call-control records and passes the string so far to the phone
// after each one. tt_handle sorts records by sender: a timer record resets the count, a tone line
// goes through tt_add to the injected send function. The thread loop keeps the collection on its
// own stack and feeds it one record at a time.
#define TT_FILE "src/tt"

void tt_init(tt_t *t, tt_send_fn send, void *ctx)
{
    std::memset(t->digits, 0, sizeof t->digits);
    t->count = 0;
    t->send = send;
    t->ctx = ctx;
}

bool tt_is_digit(char c)
{
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

namespace {

void tt_hand_over(tt_t *t)
{
    // The length comes from the string, not from count, which tt_add has already reset when the
    // string is full.
    t->send(t->ctx, TT_PRIORITY, QUEUE_TT, QUEUE_PHONE, MSG_TOUCH_TONES, t->digits,
            static_cast<uint32_t>(std::strlen(t->digits)));
}

void tt_add(tt_t *t, char digit)
{
    if (t->count == TT_DIGITS_MAX) {
        // The new digit is dropped; the 16 go to the phone once more and the next starts anew.
        t->count = 0;
        tt_hand_over(t);
        return;
    }
    char request[16];
    int n = std::snprintf(request, sizeof request, "%d", static_cast<int>(TT_COLLECT_MS));
    // The new timer is requested before the digit is stored, with the interval as decimal text,
    // "2500".
    t->send(t->ctx, TT_TIMER_PRIORITY, QUEUE_TT, QUEUE_TIMER, MSG_TIMER, request,
            static_cast<uint32_t>(n));
    t->digits[t->count++] = digit;
    t->digits[t->count] = '\0';
    tt_hand_over(t);
}

} // namespace

void tt_handle(tt_t *t, const message_t *record)
{
    // Only the count is reset; the old text stays until the next digit overwrites it from the
    // start, and the phone is sent nothing.
    if (record->src == QUEUE_TIMER) {
        t->count = 0;
        return;
    }
    if (record->src != QUEUE_ARCNET || record->len < 2 || std::strncmp(record->data, "NT", 2) != 0)
        return;
    uint32_t len = record->len < MESSAGE_MAX_DATA ? record->len : MESSAGE_MAX_DATA;
    // In "NT 5" the digit is at index 3. One record adds at most one digit, and the search stays
    // within the received length.
    for (uint32_t i = 3; i < len; i++)
        if (tt_is_digit(record->data[i])) {
            tt_add(t, record->data[i]);
            return;
        }
    unsigned fourth = len > 3 ? static_cast<unsigned char>(record->data[3]) : 0;
    wca_log(LOG_ERR, ENOENT, __func__, TT_FILE, __LINE__, "Unknown tone notification: 0x%02x",
            fourth);
}

namespace {

int tt_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                   const void *data, uint32_t len)
{
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

} // namespace

void *tt(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_TT];
    mqd_t router = queues[QUEUE_DAEMON];
    tt_t t;
    // The context is the address of router, which stays valid because this function does not leave
    // its loop.
    tt_init(&t, tt_send_router, &router);
    for (;;) {
        message_t record;
        int error = message_receive(own, &record);
        if (error != 0) {
            wca_log(LOG_WARNING, error, __func__, TT_FILE, __LINE__,
                    "TT thread failed to receive message");
            if (error != EINTR)
                usleep(100000);  // a queue that keeps failing must not spin the thread
            continue;
        }
        tt_handle(&t, &record);
    }
    return nullptr;
}
