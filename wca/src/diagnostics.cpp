// Self-test thread: the controller's versions after start, the microphone and speaker test and
// the relay test. States 3 and 4 wait for the controller under one timer, re-armed on entering
// either, so a controller that never answers cannot hold every later request back.
#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "logging.h"
#include "notification_manager.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

constexpr const char *DIAGNOSTICS_FILE = "src/diagnostics";

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define DIAGNOSTICS_LOG(level, code, ...) \
    wca_log(level, code, __func__, DIAGNOSTICS_FILE, __LINE__, __VA_ARGS__)

// Sends through the function pointer given to diagnostics_init, with this thread's queue number as
// sender. A failure is logged here and the callers in this file ignore the result, so a lost
// message does not stop the state machine; a test left without its answer ends by the timer.
int diagnostics_send(diagnostics_t *d, unsigned priority, uint32_t dst, uint32_t id,
                     const void *data, uint32_t len)
{
    int error = d->send(d->send_ctx, priority, QUEUE_DIAGNOSTICS, dst, id, data, len);
    if (error != 0)
        DIAGNOSTICS_LOG(LOG_ERR, error, "Failed to send message %u to %u", id, dst);
    return error;
}

// The text travels without a terminating NUL, since size() does not count it.
void diagnostics_text(diagnostics_t *d, unsigned priority, uint32_t dst, uint32_t id,
                      const std::string &text)
{
    diagnostics_send(d, priority, dst, id, text.data(), static_cast<uint32_t>(text.size()));
}

void diagnostics_set(diagnostics_t *d, const std::string &setting)
{
    diagnostics_text(d, DIAGNOSTICS_PRIORITY_CONFIG, QUEUE_CONFIG, MSG_CONFIG_SET,
                     "diagnostic." + setting);
}

// The key goes out as one raw byte. The answer comes back later as MSG_CONFIG_VALUE, its first
// byte the key and the rest the value in decimal, and diagnostics_test picks it up.
void diagnostics_ask(diagnostics_t *d, uint8_t key)
{
    diagnostics_send(d, DIAGNOSTICS_PRIORITY_CONFIG, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &key, 1);
}

// The request is text, the delay first and then the timer number; diagnostics_is_timer recognises
// the expiry by that number.
void diagnostics_timer(diagnostics_t *d, int ms)
{
    diagnostics_text(d, DIAGNOSTICS_PRIORITY_TIMER, QUEUE_TIMER, MSG_TIMER,
                     std::to_string(ms) + " " + std::to_string(DIAGNOSTICS_TIMER));
}

// Overwrites the four stored results, so that values of an earlier test do not stand as current
// after a start or a failed test.
void diagnostics_results_unknown(diagnostics_t *d)
{
    for (const char *name : {"pass_fail", "baseline_adc", "mic_spk_active", "muted_mic_active"})
        diagnostics_set(d, std::string(name) + "=n/a");
}

// Back to idle from state 3 or 4: the bound is ended early (its expiry then finds idle).
void diagnostics_enter_idle(diagnostics_t *d)
{
    diagnostics_timer(d, 1);
    d->state = DIAGNOSTICS_IDLE;
}

// The "k" goes out after a failed or unreadable test as well as after a passed one: it tells that
// the test has ended, not how.
void diagnostics_done(diagnostics_t *d)
{
    diagnostics_text(d, DIAGNOSTICS_PRIORITY, QUEUE_SOAP, MSG_DIAG, "k");
    diagnostics_enter_idle(d);
}

void diagnostics_unreadable(diagnostics_t *d)
{
    DIAGNOSTICS_LOG(LOG_ERR, 126, "Can't read mic/speaker diagnostic results");
    diagnostics_results_unknown(d);
    diagnostics_done(d);
}

bool diagnostics_is_timer(const message_t *record)
{
    if (record->id != MSG_TIMER || record->src != QUEUE_TIMER || record->len == 0)
        return false;
    char *end = nullptr;
    long value = std::strtol(record->data, &end, 10);
    // Without the end check, text that holds no number would count as timer 0, because strtol
    // returns 0 for it.
    return end != record->data && value == static_cast<long>(DIAGNOSTICS_TIMER);
}

// "K" answer to "S": application version, ",", bootloader version and the CR.
void diagnostics_versions(diagnostics_t *d, const message_t *record)
{
    if (record->len < 1 || record->data[0] != 'K')
        return;
    std::string text(record->data + 1, record->len - 1);
    size_t comma = text.find(',');
    if (comma == std::string::npos)
        return;
    std::string app = text.substr(0, comma);
    std::string bl = text.substr(comma + 1);
    // One trailing control character is cut. The cast matters where char is signed: a byte of 0x80
    // or more would be negative there and be cut too.
    if (!bl.empty() && static_cast<unsigned char>(bl.back()) < 0x20)
        bl.pop_back();
    diagnostics_set(d, "app_ver=" + app);
    diagnostics_set(d, "bl_ver=" + bl);
}

void diagnostics_request(diagnostics_t *d, const message_t *record)
{
    if (record->len < 2)
        return;
    const char *data = record->data;
    // The lower-case letter runs the same test but shortens the console line to the verdict.
    // Asking for the microphone level starts a chain that diagnostics_test continues: microphone
    // level, speaker level, command to the controller, result.
    if ((data[0] == 'D' || data[0] == 'd') && data[1] == '1') {
        d->short_result = data[0] == 'd';
        diagnostics_ask(d, DIAGNOSTICS_KEY_MIC_LEVEL);
        diagnostics_timer(d, DIAGNOSTICS_TEST_MS);
        d->state = DIAGNOSTICS_TEST;
    } else if (data[0] == 'D' && data[1] == '3') {
        // The third byte counts by its raw value, not as a digit: byte 10 sends "10", while the
        // character '5' sends "53". A missing or zero byte ends the request with a log entry and
        // no "k".
        unsigned seconds = record->len >= 3 ? static_cast<unsigned char>(data[2]) : 0;
        if (seconds == 0) {
            DIAGNOSTICS_LOG(LOG_ERR, 22, "No key=value pair found in message");
            return;
        }
        // Nothing is awaited from the relay test, so the "k" follows at once and the state stays
        // idle.
        diagnostics_text(d, DIAGNOSTICS_PRIORITY, QUEUE_RELAY, MSG_RELAY_TEST,
                         std::to_string(seconds));
        diagnostics_text(d, DIAGNOSTICS_PRIORITY, QUEUE_SOAP, MSG_DIAG, "k");
    }
}

void diagnostics_measured(diagnostics_t *d, const diagnostics_measurement_t &m)
{
    DIAGNOSTICS_LOG(LOG_NOTICE, -4, "0x%04x (%d dec) baseline_adc", m.baseline, m.baseline);
    DIAGNOSTICS_LOG(LOG_NOTICE, -4, "0x%04x (%d dec) micSpeakerActive", m.mic_speaker_active,
                    m.mic_speaker_active);
    DIAGNOSTICS_LOG(LOG_NOTICE, -4, "0x%04x (%d dec) mutedMicActive", m.muted_mic_active,
                    m.muted_mic_active);
    // The verdict rests on the baseline and micSpeakerActive; mutedMicActive is reported but does
    // not affect it.
    bool pass = diagnostics_passed(m);
    if (!pass) {
        notification_t n{};
        n.type = NOTIFICATION_MIC_SPEAKER_FAILURE;
        diagnostics_send(d, DIAGNOSTICS_PRIORITY_NOTIFICATION, QUEUE_NOTIFICATION,
                         MSG_NOTIFICATION, &n, sizeof n);
    }
    const char *verdict = pass ? "pass" : "fail";
    diagnostics_set(d, std::string("pass_fail=") + verdict);
    diagnostics_set(d, "baseline_adc=" + std::to_string(m.baseline));
    diagnostics_set(d, "mic_spk_active=" + std::to_string(m.mic_speaker_active));
    diagnostics_set(d, "muted_mic_active=" + std::to_string(m.muted_mic_active));
    // A full line looks like "pass,500,400,498", a short one like "pass".
    char line[64];
    if (d->short_result)
        std::snprintf(line, sizeof line, "%s", verdict);
    else
        std::snprintf(line, sizeof line, "%s,%d,%d,%d", verdict, m.baseline,
                      m.mic_speaker_active, m.muted_mic_active);
    diagnostics_text(d, DIAGNOSTICS_PRIORITY_CONSOLE, QUEUE_CONSOLE, MSG_PIC_COMMAND, line);
    diagnostics_done(d);
}

void diagnostics_test(diagnostics_t *d, const message_t *record)
{
    // Checked ahead of the message ids, so that a controller or configuration that stays silent
    // still ends the test, with results "n/a".
    if (diagnostics_is_timer(record)) {
        DIAGNOSTICS_LOG(LOG_ERR, ETIMEDOUT, "No mic/speaker diagnostic result in time");
        return diagnostics_unreadable(d);
    }
    switch (record->id) {
    case MSG_CONFIG_VALUE: {
        if (record->src != QUEUE_CONFIG || record->len < 1)
            return;
        uint8_t key = static_cast<uint8_t>(record->data[0]);
        long level = std::strtol(record->data + 1, nullptr, 10);
        if (key == DIAGNOSTICS_KEY_MIC_LEVEL) {
            // Kept until the speaker level arrives, because the command needs both.
            d->mic_level = static_cast<int>(level);
            diagnostics_ask(d, DIAGNOSTICS_KEY_SPEAKER_LEVEL);
        } else if (key == DIAGNOSTICS_KEY_SPEAKER_LEVEL) {
            // The speaker level comes before the microphone level here, the reverse of the order
            // in which they were asked.
            const unsigned char command[3] = {0xAB, diagnostics_level_byte(level),
                                              diagnostics_level_byte(d->mic_level)};
            diagnostics_send(d, DIAGNOSTICS_PRIORITY, QUEUE_PIC, MSG_PIC_COMMAND, command, 3);
        }
        return;
    }
    case MSG_PIC_DIAG_RESULT: {
        // A frame that starts properly but is cut short is dropped and the test goes on waiting
        // under the running timer. A result that is empty or lacks the '[' ends the test at once
        // as unreadable.
        if (record->len >= 1 && record->data[0] == '[' && record->len < DIAGNOSTICS_FRAME_SIZE) {
            DIAGNOSTICS_LOG(LOG_ERR, EBADMSG, "Dropping a diagnostic result of %u bytes",
                            record->len);
            return;
        }
        diagnostics_measurement_t m;
        if (diagnostics_parse_frame(record->data, record->len, &m))
            return diagnostics_measured(d, m);
        return diagnostics_unreadable(d);
    }
    case MSG_PIC_ERROR:
        if (record->src == QUEUE_PIC)
            diagnostics_unreadable(d);
        return;
    default:
        return;
    }
}

} // namespace

bool diagnostics_parse_frame(const char *data, uint32_t len, diagnostics_measurement_t *out)
{
    if (len < DIAGNOSTICS_FRAME_SIZE || data[0] != '[')
        return false;
    // Unsigned bytes keep values of 0x80 and above from being sign-extended. Each number has its
    // low byte first: 0x34, 0x12 gives 0x1234, or 4660.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(data);
    out->baseline = b[1] | (b[2] << 8);
    out->mic_speaker_active = b[3] | (b[4] << 8);
    out->muted_mic_active = b[5] | (b[6] << 8);
    return true;
}

bool diagnostics_passed(const diagnostics_measurement_t &m)
{
    // The two readings must differ by at least 100 either way: 500 against 400 passes, 500 against
    // 401 fails.
    int difference = m.baseline - m.mic_speaker_active;
    return difference < -99 || difference > 99;
}

unsigned char diagnostics_level_byte(long level)
{
    // Clamps to 1..255 so the level fits one byte and is never zero: 0 becomes 1, 300 becomes 255.
    return static_cast<unsigned char>(level < 1 ? 1 : level > 255 ? 255 : level);
}

// Must run before diagnostics_start, which already sends through the function stored here.
// send_ctx is kept as a pointer, so what it points to has to outlive d.
void diagnostics_init(diagnostics_t *d, diagnostics_send_fn send, void *send_ctx)
{
    *d = diagnostics_t{};
    d->send = send;
    d->send_ctx = send_ctx;
    d->state = DIAGNOSTICS_STARTED;
}

void diagnostics_start(diagnostics_t *d)
{
    DIAGNOSTICS_LOG(LOG_NOTICE, -4, "Diagnostics thread started");
    diagnostics_text(d, DIAGNOSTICS_PRIORITY, QUEUE_DAEMON, MSG_THREAD_READY, "diagnostics_thread");
    d->state = DIAGNOSTICS_STARTED;
    diagnostics_results_unknown(d);
}

// Handles one record and never blocks for an answer: what is awaited is held in d->state, and the
// next record moves it on.
void diagnostics_handle(diagnostics_t *d, const message_t *record)
{
    switch (d->state) {
    // The first record of whatever kind sets off the version query; its content is not looked at.
    case DIAGNOSTICS_STARTED: {
        const char s = 'S';
        diagnostics_send(d, DIAGNOSTICS_PRIORITY, QUEUE_PIC, MSG_PIC_COMMAND, &s, 1);
        diagnostics_timer(d, DIAGNOSTICS_VERSIONS_MS);
        d->state = DIAGNOSTICS_VERSIONS;
        break;
    }
    case DIAGNOSTICS_VERSIONS:
        if (diagnostics_is_timer(record)) {
            DIAGNOSTICS_LOG(LOG_ERR, ETIMEDOUT, "No version answer from the controller");
            // The timer has already run out here, so the state is set directly instead of through
            // diagnostics_enter_idle, which would arm it again.
            d->state = DIAGNOSTICS_IDLE;
        } else if (record->src == QUEUE_PIC) {
            diagnostics_versions(d, record);
            diagnostics_enter_idle(d);
        }
        break;
    case DIAGNOSTICS_IDLE:
        // Other records are ignored in idle, among them late controller answers and the expiry
        // that diagnostics_enter_idle brings about.
        if (record->id == MSG_DIAG)
            diagnostics_request(d, record);
        break;
    case DIAGNOSTICS_TEST:
        diagnostics_test(d, record);
        break;
    default:
        DIAGNOSTICS_LOG(LOG_ERR, 22, "Unexpected state (%d)\n", d->state);
        d->state = DIAGNOSTICS_IDLE;
        break;
    }
}

namespace {

int diagnostics_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                            uint32_t id, const void *data, uint32_t len)
{
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

} // namespace

void *diagnostics_thread(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_DIAGNOSTICS];
    mqd_t router = queues[QUEUE_DAEMON];
    diagnostics_t d;
    // The context is the address of router, a local that lives as long as the endless loop below.
    diagnostics_init(&d, diagnostics_send_router, &router);
    diagnostics_start(&d);
    for (;;) {
        message_t record;
        if (message_receive(own, &record) != 0)
            continue;  // a failed receive is simply repeated
        diagnostics_handle(&d, &record);
    }
    return nullptr;
}
