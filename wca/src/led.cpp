// LED thread: the green and orange status LEDs, each following an 8-bit pattern played one bit
// per 250 ms step. Green wins a step that both patterns light, so the two LEDs are never lit
// together. The brightness files are opened once, write-only; a file that cannot be opened
// leaves its LED dark and the other one working.
#include "led.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#include "device_path.h"
#include "logging.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

constexpr const char *LED_FILE = "src/led";

struct led_files_t {
    int fd[2] = {-1, -1};
};

void led_write_file(void *ctx, led_colour_t led, bool lit)
{
    const led_files_t *files = static_cast<const led_files_t *>(ctx);
    int fd = files->fd[led];
    if (fd < 0)
        return;
    const char *text = lit ? "255" : "0";
    ssize_t ignored = write(fd, text, lit ? 3 : 1);
    (void)ignored;
}

void led_set(led_state_t *s, led_colour_t led, bool lit)
{
    bool &now = led == LED_GREEN ? s->green_lit : s->orange_lit;
    if (now == lit)
        return;
    now = lit;
    s->write(s->ctx, led, lit);
}

int led_open(const char *path, const char *what)
{
    int fd = open(device_path(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        wca_log(LOG_ERR, error, __func__, LED_FILE, __LINE__, "Failed to open %s led %d", what,
                error);
    }
    return fd;
}

} // namespace

void led_init(led_state_t *s, led_write_fn write, void *ctx)
{
    *s = led_state_t{LED_GREEN_START, LED_ORANGE_START, 0, true, true, write, ctx};
}

bool led_apply(led_state_t *s, const message_t *record)
{
    if (record->id != MSG_LED || record->len < sizeof(led_command_t))
        return false;
    led_command_t c;
    c.flags = static_cast<uint8_t>(record->data[0]);
    c.green = static_cast<uint8_t>(record->data[1]);
    c.orange = static_cast<uint8_t>(record->data[2]);
    if (c.flags & LED_FLAG_GREEN)
        s->green = c.green;
    if (c.flags & LED_FLAG_ORANGE)
        s->orange = c.orange;
    return true;
}

void led_skip(led_state_t *s)
{
    if (s->mask == 0)
        s->mask = 0x80;
    s->mask >>= 1;
}

void led_step(led_state_t *s)
{
    if (s->mask == 0)
        s->mask = 0x80;
    if (s->green & s->mask) {
        led_set(s, LED_GREEN, true);
        led_set(s, LED_ORANGE, false);
    } else if (s->orange & s->mask) {
        led_set(s, LED_ORANGE, true);
        led_set(s, LED_GREEN, false);
    } else {
        led_set(s, LED_GREEN, false);
        led_set(s, LED_ORANGE, false);
    }
    s->mask >>= 1;
}

void *led(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_LED];
    led_files_t files;
    files.fd[LED_GREEN] = led_open("/sys/class/leds/green/brightness", "green");
    files.fd[LED_ORANGE] = led_open("/sys/class/leds/orange/brightness", "orange");
    message_send(queues[QUEUE_DAEMON], 13, QUEUE_LED, QUEUE_DAEMON, MSG_THREAD_READY, "%s", "led");

    led_state_t s;
    led_init(&s, led_write_file, &files);
    using clock = std::chrono::steady_clock;
    auto step_end = clock::now() + std::chrono::milliseconds(LED_STEP_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(step_end - clock::now());
        int ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        message_t record;
        int error = message_timedreceive(own, &record, ms);
        if (error == 0 && !led_apply(&s, &record)) {
            // Not ours: the step is skipped and the rest of its wait carries over.
            led_skip(&s);
            continue;
        }
        if (error != 0 && error != ETIMEDOUT) {
            led_skip(&s);
            // A queue that keeps failing must not spin the thread: the wait runs out in full.
            if (error != EINTR)
                usleep(static_cast<useconds_t>(ms > 0 ? ms : int{LED_STEP_MS}) * 1000);
            continue;
        }
        led_step(&s);
        step_end = clock::now() + std::chrono::milliseconds(LED_STEP_MS);
    }
    return nullptr;
}
