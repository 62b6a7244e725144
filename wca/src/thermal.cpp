// Thermal thread: the SoC temperature against five thresholds. A level n is entered as soon as
// the temperature passes the n-th threshold and left only when it has fallen to that threshold
// minus the hysteresis, so a temperature hovering near a threshold does not make the stream
// thread switch its encoding back and forth. Each change goes to the stream thread, which
// limits video by it, and into the MIB agent as a status text for the management side.
#include "thermal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "device_path.h"
#include "logging.h"
#include "mibclient.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

// Runs a small state machine fed by queue records. At start it asks for the interval, the
// thresholds and the hysteresis, one question at a time, and the last answer arms a one-shot
// timer. Each expiry then reads the sensor file, turns the text into millidegrees, classifies it
// and publishes a changed level, after which the timer is armed again. Settings and phase live in
// a thermal_t on the thread's stack, while the remembered levels are reached through a pointer to
// process-wide storage. Sending and MIB writing go through function pointers in that same
// structure.
constexpr const char *THERMAL_FILE = "src/thermal";
constexpr const char *THERMAL_TEMP_PATH = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr size_t THERMAL_READ_MAX = 15;   // "-2147483648\n" and then some
constexpr size_t THERMAL_READ_MIN = 4;

// The remembered levels of the process: a restarted thread goes on from them.
thermal_levels_t thermal_process_levels;

// Decimal value of a settings text, as the leading number of it (0 when there is none), in
// units times factor and bounded to [0, INT_MAX]; negative values count as 0.
int thermal_setting(const char *text, int factor)
{
    // Text too large for long long saturates at its maximum, so it still ends in the upper bound
    // below.
    long long v = std::strtoll(text, nullptr, 10);
    if (v <= 0)
        return 0;
    // Dividing first keeps the product within int: with factor 1000, "3000000" exceeds 2147483 and
    // becomes 2147483000.
    if (v > INT_MAX / factor)
        return INT_MAX / factor * factor;
    return static_cast<int>(v) * factor;
}

int thermal_send_text(thermal_t *t, unsigned priority, uint32_t dst, uint32_t id, const char *text)
{
    return t->send(t->ctx, priority, QUEUE_THERMAL, dst, id, text,
                   static_cast<uint32_t>(std::strlen(text)));
}

void thermal_ask_key(thermal_t *t, uint8_t key)
{
    // The key travels as one raw byte, not as decimal text.
    char byte = static_cast<char>(key);
    int error = t->send(t->ctx, THERMAL_CONFIG_PRIORITY, QUEUE_THERMAL, QUEUE_CONFIG,
                        MSG_CONFIG_GET_KEYS, &byte, 1);
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, THERMAL_FILE, __LINE__,
                "Failed to ask for configuration key %u", key);
}

void thermal_arm_timer(thermal_t *t)
{
    // Widened before multiplying, since the interval may be as large as INT_MAX seconds; the
    // request is then capped at INT_MAX milliseconds, roughly 24.8 days.
    long long ms = static_cast<long long>(t->config.interval) * 1000;
    if (ms > INT_MAX)
        ms = INT_MAX;
    // The value is always 0, so every request names the same timer and re-arms it instead of
    // adding another. No periodic flag is sent, which makes it expire once: an interval of 60
    // gives "60000 0".
    std::string request = std::to_string(ms) + " 0";
    int error = thermal_send_text(t, THERMAL_TIMER_PRIORITY, QUEUE_TIMER, MSG_TIMER, request.c_str());
    if (error != 0)
        wca_log(LOG_ERR, error, __func__, THERMAL_FILE, __LINE__,
                "Failed to arm the temperature check timer");
}

void thermal_setting_answer(thermal_t *t, const message_t *record)
{
    // The first data byte is the key, so an empty record has nothing to match.
    if (record->src != QUEUE_CONFIG || record->len < 1)
        return;
    uint8_t key = static_cast<uint8_t>(record->data[0]);
    const char *value = record->data + 1;  // data[len] is 0 after every receive
    switch (t->phase) {
    case THERMAL_WAIT_INTERVAL:
        // Answers to a key other than the awaited one are dropped without advancing the phase, so
        // a late answer from before a restart cannot land in the wrong field.
        if (key != THERMAL_KEY_INTERVAL)
            return;
        t->config.interval = thermal_setting(value, 1);
        t->phase = THERMAL_WAIT_THRESHOLDS;
        thermal_ask_key(t, THERMAL_KEY_THRESHOLDS);
        break;
    case THERMAL_WAIT_THRESHOLDS:
        if (key != THERMAL_KEY_THRESHOLDS)
            return;
        // A return of 0 means that not even the first piece was a number; a shorter list such as
        // "80,85" is accepted and padded.
        if (thermal_parse_levels(value, t->config.thresholds, THERMAL_LEVELS) == 0) {
            wca_log(LOG_ERR, EINVAL, __func__, THERMAL_FILE, __LINE__,
                    "Failed to parse the thermal levels from the configuration");
            // Thresholds of 0 would hold every reading at level 5: serve the defaults instead.
            thermal_parse_levels(THERMAL_DEFAULT_THRESHOLDS, t->config.thresholds, THERMAL_LEVELS);
        }
        t->phase = THERMAL_WAIT_HYSTERESIS;
        thermal_ask_key(t, THERMAL_KEY_HYSTERESIS);
        break;
    case THERMAL_WAIT_HYSTERESIS:
        if (key != THERMAL_KEY_HYSTERESIS)
            return;
        t->config.hysteresis = thermal_setting(value, 1000);
        t->phase = THERMAL_RUNNING;
        thermal_arm_timer(t);
        break;
    // Settings are fixed once running; new values are taken up only when a restart goes through
    // the questions again.
    case THERMAL_RUNNING:
        break;
    }
}

int thermal_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                        const char *data, uint32_t len)
{
    // ctx points to the router descriptor held as a local of the thread function, which outlives
    // every send made through it.
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

} // namespace

int thermal_parse_temp(const char *text, size_t len, int *temp)
{
    if (!text || !temp)
        return EINVAL;
    // The copy ends in a NUL, which strtoll needs and the caller's buffer does not promise.
    std::string s(text, len);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    // Index of the first digit. Empty text and a lone sign both leave it equal to the size and are
    // refused.
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    if (i == s.size())
        return EINVAL;
    for (size_t k = i; k < s.size(); k++)
        if (s[k] < '0' || s[k] > '9')
            return EINVAL;
    // strtoll reports overflow through errno but never resets it, so an older error would
    // otherwise reject a good number. The result is stored only after all checks, leaving *temp
    // untouched on failure.
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (errno != 0 || v < INT_MIN || v > INT_MAX)
        return EINVAL;
    *temp = static_cast<int>(v);
    return 0;
}

int thermal_measure_temp(int *temp)
{
    if (!temp)
        return EINVAL;
    std::string path = device_path(THERMAL_TEMP_PATH);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        int error = errno;
        return wca_log(LOG_ERR, error, __func__, THERMAL_FILE, __LINE__,
                       "failed to open %s to read temperature %d", path.c_str(), error);
    }
    // One byte more than the longest accepted text, so an overlong reading shows up as 16 bytes
    // and is refused instead of being silently cut to a wrong number.
    char buffer[THERMAL_READ_MAX + 1];
    ssize_t n = read(fd, buffer, sizeof buffer);
    // Taken before close, which may change errno; it means something only when n is negative.
    int read_error = errno;
    close(fd);
    if (n < 0)
        return wca_log(LOG_ERR, read_error, __func__, THERMAL_FILE, __LINE__,
                       "failed to read from sysfs for temp");
    // The casts rely on the negative case having returned already. A reading such as "45\n" is
    // only 3 bytes and is refused.
    if (static_cast<size_t>(n) < THERMAL_READ_MIN || static_cast<size_t>(n) > THERMAL_READ_MAX)
        return wca_log(LOG_ERR, EFAULT, __func__, THERMAL_FILE, __LINE__,
                       "wrong number of bytes read for temp");
    if (thermal_parse_temp(buffer, static_cast<size_t>(n), temp) != 0)
        return wca_log(LOG_ERR, EINVAL, __func__, THERMAL_FILE, __LINE__,
                       "temperature reading is not a number");
    return 0;
}

int thermal_parse_levels(const char *text, int *table, size_t size)
{
    if (!table)
        return 0;
    int given = 0;
    const char *p = text ? text : "";
    while (*p && static_cast<size_t>(given) < size) {
        char *end = nullptr;
        long v = std::strtol(p, &end, 10);
        // No digits were consumed, as with the empty piece in "80,,90", which yields just the 80.
        if (end == p)
            break;
        // Both bounds are applied before the multiplication by 1000, which could otherwise
        // overflow int.
        if (v > INT_MAX / 1000)
            v = INT_MAX / 1000;
        if (v < INT_MIN / 1000)
            v = INT_MIN / 1000;
        table[given++] = static_cast<int>(v) * 1000;
        // Whatever follows the number up to the next comma is skipped, so "80.5,85" reads as 80
        // and 85.
        const char *comma = std::strchr(end, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
    int highest = 0;
    // The first value seeds the maximum, so a list of only negative values does not end up with 0
    // as its highest.
    for (int i = 0; i < given; i++)
        if (i == 0 || table[i] > highest)
            highest = table[i];
    // For "80,90" the table becomes 80000 followed by four times 90000, so anything above 90
    // degrees counts as level 5 at once.
    for (size_t i = static_cast<size_t>(given); i < size; i++)
        table[i] = highest;
    return given;
}

int thermal_validate_temp_range(const thermal_config_t *config, thermal_levels_t *levels,
                                int temp, int *level)
{
    if (!config || !levels || !level)
        return EINVAL;
    // Counts thresholds passed from the bottom and stops at the first one not passed, so the table
    // is expected in ascending order. The comparison is strict: with the default thresholds 85000
    // gives 1 and 85001 gives 2.
    int raw = 0;
    while (raw < static_cast<int>(THERMAL_LEVELS) && config->thresholds[raw] < temp)
        raw++;
    int remembered = levels->hysteresis_level;
    int result = remembered;
    // A rise takes effect immediately, and a remembered level of 0 or out of range has no
    // threshold to hold on to. This test also keeps the index remembered - 1 below within the
    // table.
    if (remembered <= 0 || remembered > static_cast<int>(THERMAL_LEVELS) || raw > remembered)
        result = raw;
    else if (static_cast<long long>(temp) <=
             static_cast<long long>(config->thresholds[remembered - 1]) - config->hysteresis)
        result = raw;
    levels->hysteresis_level = result;
    *level = result;
    return 0;
}

void thermal_status_text(int level, int temp, char *text, size_t size)
{
    if (!text || size == 0)
        return;
    // Integer division drops the fraction: 85500 is shown as 85.
    int degrees = temp / 1000;
    const char *resolution = level <= 2 ? "720P" : level == 3 ? "640P" : "360P";
    // Level 0 yields an empty text, so returning to normal replaces the earlier warning.
    if (level <= 0)
        text[0] = '\0';
    else if (level >= 5)
        std::snprintf(text, size, "Temperature %d exceeded, video is unavailable", degrees);
    else
        std::snprintf(text, size, "Temperature %d exceeded, reducing resolution to %s", degrees,
                      resolution);
}

int thermal_publish_state_change(thermal_t *t, int level, int temp)
{
    wca_log(LOG_WARNING, 0, __func__, THERMAL_FILE, __LINE__, "Thermal state changing to %d from %d",
            level, t->levels->last_published);
    // Keeps the first error while both the message and the MIB write are attempted, so a failure
    // of one does not hold back the other.
    int first = 0;
    std::string text = std::to_string(level);
    int error = thermal_send_text(t, THERMAL_LEVEL_PRIORITY, QUEUE_STREAM, MSG_THERMAL_LEVEL,
                                  text.c_str());
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, THERMAL_FILE, __LINE__,
                "Failed to send thermal state change message to stream thread");
        first = error;
    }
    char status[128];
    thermal_status_text(level, temp, status, sizeof status);
    error = t->mib(THERMAL_MIB_OID, status);
    if (error != 0) {
        wca_log(LOG_ERR, error, __func__, THERMAL_FILE, __LINE__,
                "Failed to set thermal status in MIB %d", error);
        if (first == 0)
            first = error;
    }
    t->levels->last_published = level;
    return first;
}

int thermal_check_temperatures(thermal_t *t)
{
    int temp = 0;
    int level = 0;
    int error = thermal_measure_temp(&temp);
    if (error == 0)
        error = thermal_validate_temp_range(&t->config, t->levels, temp, &level);
    // A failed reading leaves the remembered levels as they were and publishes nothing.
    if (error != 0)
        return error;
    // Compared with the last measured level, so a steady temperature sends nothing, and neither
    // does a restart that finds the level unchanged.
    if (level != t->levels->last_measured) {
        error = thermal_publish_state_change(t, level, temp);
        // Sits inside the change test, so it is logged on entering the top level and not on every
        // check spent there.
        if (level == static_cast<int>(THERMAL_LEVELS))
            wca_log(LOG_ERR, EFAULT, __func__, THERMAL_FILE, __LINE__,
                    "Dangerous temperature reached, video streaming will not be available until "
                    "temperature is reduced to safe levels");
    }
    t->levels->last_measured = level;
    return error;
}

void thermal_start(thermal_t *t)
{
    thermal_send_text(t, 13, QUEUE_DAEMON, MSG_THREAD_READY, "thermal");
    // Restarts the question chain; timer expiries are ignored until it has finished.
    t->phase = THERMAL_WAIT_INTERVAL;
    thermal_ask_key(t, THERMAL_KEY_INTERVAL);
}

void thermal_handle(thermal_t *t, const message_t *record)
{
    switch (record->id) {
    case MSG_CONFIG_VALUE:
        thermal_setting_answer(t, record);
        break;
    case MSG_TIMER:
        // An expiry from before a restart finds the settings still being read; the chain's
        // own timer request re-arms the same timer.
        if (record->src != QUEUE_TIMER || t->phase != THERMAL_RUNNING)
            break;
        // The result is not used here, so a failed check still leads to the next one.
        thermal_check_temperatures(t);
        // The timer is one-shot, so without this the checks would end after the first. Arming
        // after the check makes the interval count from its end.
        thermal_arm_timer(t);
        break;
    default:
        break;
    }
}

void *thermal(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_THERMAL];
    mqd_t router = queues[QUEUE_DAEMON];
    // The empty config is filled in by the answers before the first check can run.
    thermal_t t{thermal_send_router, &router, mibclient_set_oid, &thermal_process_levels,
                THERMAL_WAIT_INTERVAL, {}};
    thermal_start(&t);
    int error = 0;
    for (;;) {
        message_t record;
        error = message_receive(own, &record);
        // A signal interrupted the wait; no record was filled, so wait again.
        if (error == EINTR)
            continue;
        if (error != 0)
            break;
        thermal_handle(&t, &record);
    }
    wca_log(LOG_WARNING, error, __func__, THERMAL_FILE, __LINE__, "Temperature thread exiting: %d",
            error);
    // The daemon restarts the thread at once: a queue that keeps failing must not spin it. The
    // pause is taken in full even when a signal interrupts it.
    struct timespec pause = {1, 0};
    // nanosleep writes the unslept remainder back into pause, so each retry sleeps only what is
    // left.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    // The thread's number goes out as a single raw byte, telling the daemon which thread to start
    // again.
    const char thread = static_cast<char>(THREAD_THERMAL);
    message_send_buffer(router, 13, QUEUE_THERMAL, QUEUE_DAEMON, MSG_THREAD_RESTART, &thread, 1);
    return nullptr;
}
