// Controller board link: thread `pic_thread` (thread 0, queue 2) and the serial protocol of the
// board's controller. Command lines are a code byte, its argument bytes and CR; frames from the
// controller end in CR, but fixed-length frames carry binary bytes (0x0D included), so they are
// recognised by their leading bytes and held until their whole length has arrived.
#include "pic.h"

#include "child_proc_utils.h"
#include "device_path.h"
#include "logging.h"
#include "notification_manager.h"
#include "wca_commands.h"
#include "wca_threads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char CR = 0x0D;
constexpr const char *FILE_NAME = "src/pic";

#define PIC_LOG(level, code, ...) wca_log(level, code, __func__, FILE_NAME, __LINE__, __VA_ARGS__)

// Matches a fixed-length frame: the template (0xFF any byte) and then CR. 0 when complete,
// EAGAIN while the bytes held are a beginning of it, 6 when they cannot be.
int pic_fixed_frame(const unsigned char *buffer, size_t count, const char *response)
{
    size_t length = std::strlen(response);
    for (size_t i = 0; i < length && i < count; i++) {
        unsigned char t = static_cast<unsigned char>(response[i]);
        if (t != 0xFF && buffer[i] != t)
            return 6;
    }
    if (count < length + 1)
        return EAGAIN;
    return buffer[length] == CR ? 0 : 6;
}

// Bytes of the frame up to and including the first CR at or after `from`; 0 without CR.
size_t up_to_cr(const unsigned char *buffer, size_t count, size_t from)
{
    if (from >= count)
        return 0;
    const void *cr = std::memchr(buffer + from, CR, count - from);
    return cr ? static_cast<size_t>(static_cast<const unsigned char *>(cr) - buffer) + 1 : 0;
}

// The frame as the message's data: the first `used` bytes, with the final CR replaced by NUL
// for a fixed-length frame.
void take(pic_frame_t *frame, const unsigned char *buffer, size_t used, uint32_t id, bool fixed)
{
    frame->used = static_cast<int>(used);
    frame->id = id;
    frame->len = static_cast<uint32_t>(used);
    std::memcpy(frame->data, buffer, used);
    if (fixed)
        frame->data[used - 1] = 0;
    frame->data[used < PIC_BUFFER_SIZE ? used : PIC_BUFFER_SIZE - 1] = 0;
}

void not_complete(pic_frame_t *frame)
{
    frame->used = 0;
    frame->id = PIC_NO_MESSAGE;
    frame->len = 0;
}

// Copies at most max characters of text[0..n) into out (NUL-terminated).
void copy_version(char *out, const unsigned char *text, size_t n, size_t max)
{
    n = std::min(n, max);
    std::memcpy(out, text, n);
    out[n] = 0;
}

// Versions of an "AP" frame: the text after "AP" up to the first ",", and the text after that
// "," and "BL". Without "," the versions stay as they were. `ap` points at "AP"; length counts
// the bytes up to the CR.
void parse_versions(pic_status_t *status, const unsigned char *ap, size_t length)
{
    const unsigned char *comma =
        static_cast<const unsigned char *>(std::memchr(ap + 2, ',', length - 2));
    if (!comma)
        return;
    copy_version(status->app_version, ap + 2, static_cast<size_t>(comma - ap) - 2, 16);
    const unsigned char *bl = comma + 1;
    size_t rest = length - static_cast<size_t>(bl - ap);
    if (rest >= 2 && bl[0] == 'B' && bl[1] == 'L')
        copy_version(status->bl_version, bl + 2, rest - 2, 14);
    else
        copy_version(status->bl_version, bl, rest, 14);
}

std::string hex_bytes(const unsigned char *bytes, size_t n, size_t max)
{
    std::string text;
    char one[4];
    for (size_t i = 0; i < n && i < max; i++) {
        std::snprintf(one, sizeof one, "%02x ", bytes[i]);
        text += one;
    }
    return text;
}

// A frame from unknown or bootloader mode: a leading "K" is skipped; "AP" switches to the
// application, "BL" (unknown mode only) to the bootloader; any other frame is dropped.
void process_not_app(const unsigned char *buffer, size_t count, pic_status_t *status,
                     pic_frame_t *frame, bool bootloader)
{
    size_t from = (count > 0 && buffer[0] == 'K') ? 1 : 0;
    size_t used = up_to_cr(buffer, count, from);
    if (used == 0)
        return not_complete(frame);
    const unsigned char *text = buffer + from;
    size_t length = used - from - 1;  // bytes before the CR
    bool ap = length >= 2 && text[0] == 'A' && text[1] == 'P';
    bool bl = length >= 2 && text[0] == 'B' && text[1] == 'L';
    if (ap) {
        parse_versions(status, text, length);
        PIC_LOG(LOG_WARNING, -1, "PIC mode: %s --> APPLICATION, version %.*s",
                bootloader ? "BOOTLOADER" : "UNKNOWN", static_cast<int>(PIC_VERSION_SIZE),
                status->app_version);
        status->mode = PIC_MODE_APPLICATION;
        return take(frame, buffer, used, MSG_PIC_APPLICATION, false);
    }
    if (bl && !bootloader) {
        copy_version(status->bl_version, text + 2, length - 2, 14);
        PIC_LOG(LOG_WARNING, -1, "PIC mode: UNKNOWN --> BOOTLOADER, version %.*s",
                static_cast<int>(PIC_VERSION_SIZE), status->bl_version);
        status->mode = PIC_MODE_BOOTLOADER;
    }
    take(frame, buffer, used, PIC_NO_MESSAGE, false);
}

// Destination of a message id in application mode.
enum class Dest { broadcast, pending, call_progress, dial, tone, diagnostic, none };

Dest destination(uint32_t id)
{
    switch (id) {
    case MSG_CALL_BUTTON_RELEASED:
    case MSG_CALL_BUTTON_PRESSED:
    case MSG_INFO_BUTTON_RELEASED:
    case MSG_INFO_BUTTON_PRESSED:
    case MSG_PIC_MODE_LOST:
    case MSG_PIC_APPLICATION:
        return Dest::broadcast;
    case MSG_REPLY:
    case MSG_PIC_ERROR:
        return Dest::pending;
    case MSG_CALL_RINGING:
    case MSG_CALL_BUSY:
    case MSG_CALL_ANSWERED:
        return Dest::call_progress;
    case MSG_DIAL: return Dest::dial;
    case MSG_TONE_DONE: return Dest::tone;
    case MSG_PIC_DIAG_RESULT: return Dest::diagnostic;
    default: return Dest::none;
    }
}

int send(pic_link_t *link, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
         const void *data, uint32_t len)
{
    return link->io.send(link->io.ctx, priority, src, dst, id, data, len);
}

void release(pic_link_t *link) { link->pending.src = 0; }

const unsigned char LED_APPLICATION[3] = {0x02, 0x00, 0x0F};
const unsigned char LED_STUCK[3] = {0x02, 0x00, 0x55};

// The controller has just reached its application firmware.
void application_reached(pic_link_t *link, uint32_t from_mode)
{
    if (from_mode == PIC_MODE_UNKNOWN) {
        const unsigned char b6 = 0xB6;
        send(link, 13, QUEUE_PHONE, QUEUE_PIC, MSG_PIC_COMMAND, &b6, 1);
    }
    send(link, 5, QUEUE_PIC, QUEUE_LED, MSG_LED, LED_APPLICATION, sizeof LED_APPLICATION);
    const unsigned char key = PIC_BRIGHTNESS_KEY;
    send(link, 12, QUEUE_PIC, QUEUE_CONFIG, MSG_CONFIG_GET_KEYS, &key, 1);
    if (from_mode == PIC_MODE_UNKNOWN)
        pic_get_cached_firmware_version(link->image_version);
    pic_backoff_clear();
    pic_set_failure_notified(false);
}

// After a system upgrade: a download is ordered when the controller's application differs from
// the default image. Without a readable image there is nothing to download.
void check_firmware(pic_link_t *link)
{
    PIC_LOG(LOG_WARNING, -1, "System upgrade detected, checking PIC for upgrade");
    PIC_LOG(LOG_WARNING, -1, "Current Versions AP{%s} BL{%s}, Version on Filesystem AP{%s} BL{%s}",
            link->status.app_version, link->status.bl_version, link->image_version, "");
    if (link->image_version[0] == 0 ||
        std::strncmp(link->status.app_version, link->image_version, PIC_VERSION_SIZE) == 0)
        return;
    PIC_LOG(LOG_WARNING, -1, "PIC Firmware Upgrade required, current version {%s}, new version {%s}",
            link->status.app_version, link->image_version);
    send(link, 5, QUEUE_PIC, QUEUE_PIC, MSG_PIC_FIRMWARE_UPGRADE, "", 0);
}

// The download of the default image. Only a failure with the controller already in its
// bootloader is retried with force (which skips the checks); a refused or unreadable image
// leaves the controller in its application and the link goes on serving.
void upgrade_firmware(pic_link_t *link)
{
    PIC_LOG(LOG_WARNING, -1, "PIC Firmware upgrade initiated");
    int in_bootloader = 0;
    int error = pic_fwdl(link->io.line, 0, &in_bootloader);
    if (error == 0) {
        PIC_LOG(LOG_WARNING, -1, "Successfully upgrade PIC firmware to version %s",
                link->image_version);
        return;
    }
    if (!in_bootloader) {
        PIC_LOG(LOG_ERR, error, "Firmware update failed");
        return;
    }
    PIC_LOG(LOG_ERR, error, "Firmware update failed, retrying with a force");
    error = pic_fwdl(link->io.line, 1);
    if (error != 0)
        link->error = PIC_LOG(LOG_ERR, error, "Firmware update with force failed, SYSTEM FAULT");
}

// Reset button: a held "K", x, 0x01, hi, lo, CR at the head of the buffer. A short press
// (below 5 s, in tenths) sets the device's "admin" password back and resets the controller; a
// long one asks the call-control link for its factory reset line.
void reset_button(pic_link_t *link)
{
    static const char button[] = {'K', '\xff', '\x01', '\xff', '\xff', 0};
    if (pic_fixed_frame(link->rx, link->rx_count, button) != 0)
        return;
    unsigned value = (link->rx[3] * 256u + link->rx[4]) / 10;
    if (value <= 4) {
        if (link->io.password_reset(link->io.ctx) == 0)
            PIC_LOG(LOG_WARNING, 0, "Reset user's password to default value successful");
        else
            PIC_LOG(LOG_ERR, errno, "Cannot reset user's password to default value");
        if (link->io.reset(link->io.ctx) != 0)
            PIC_LOG(LOG_ERR, EIO, "Cannot reset PIC");
    } else {
        send(link, 13, QUEUE_PIC, QUEUE_ARCNET, MSG_ARCNET, "MZ=1\n", 5);
    }
}

// Relays an "MZ" command to the call-control link: its first ten bytes with the CR, the third
// byte made "=", the tenth a line feed, up to the first NUL.
void relay_mz(pic_link_t *link, const unsigned char *line, size_t length)
{
    char text[11] = {};
    std::memcpy(text, line, std::min<size_t>(length, 10));
    text[2] = '=';
    text[9] = '\n';
    send(link, 13, QUEUE_PIC, QUEUE_ARCNET, MSG_ARCNET, text,
         static_cast<uint32_t>(strnlen(text, 10)));
}

std::atomic<uint32_t> backoff_ms{PIC_BACKOFF_FIRST_MS};

struct pic_held_t {
    message_t record;
    int64_t since_ms;
};
pic_held_t held_records[PIC_HELD_MAX];
uint32_t held_count = 0;

void pic_drop_held(const message_t &r, const char *why, int64_t waited)
{
    unsigned code = r.len > 0 ? static_cast<unsigned char>(r.data[0]) : 0;
    PIC_LOG(LOG_ERR, ETIMEDOUT, "dropping command %02x from queue %u: %s (%lld ms)", code, r.src,
            why, static_cast<long long>(waited));
}
std::atomic<bool> failure_notified{false};

} // namespace

int pic_response(unsigned char *buffer, size_t count, const char *response)
{
    if (!buffer)
        return PIC_LOG(LOG_ERR, EINVAL, "buffer is NULL");
    if (!response)
        return PIC_LOG(LOG_ERR, EINVAL, "response is NULL");
    if (strnlen(response, PIC_BUFFER_SIZE) >= PIC_BUFFER_SIZE)
        return PIC_LOG(LOG_ERR, EINVAL, "response is not NULL terminated");
    if (pic_fixed_frame(buffer, count, response) != 0)
        return 6;
    buffer[std::strlen(response)] = 0;
    return 0;
}

void pic_process_unknown(const unsigned char *buffer, size_t count, pic_status_t *status,
                         pic_frame_t *frame)
{
    process_not_app(buffer, count, status, frame, false);
}

void pic_process_bl(const unsigned char *buffer, size_t count, pic_status_t *status,
                    pic_frame_t *frame)
{
    process_not_app(buffer, count, status, frame, true);
}

void pic_process_app(const unsigned char *buffer, size_t count, pic_status_t *status,
                     pic_frame_t *frame)
{
    // Fixed-length frames first, in the order of the frame table; each is held while the bytes
    // could still become it.
    struct fixed_row {
        const char *response;
        uint32_t id;  // PIC_NO_MESSAGE: decided below
    };
    static const fixed_row fixed[] = {
        {"o\xff", PIC_NO_MESSAGE},
        {"EE\xff\xff\xff\xff\xff", MSG_PIC_MODE_LOST},
        {"K\xff\x01\xff\xff", MSG_REPLY},  // the reset button
        {"DD", MSG_DIAL},
        {"DT", MSG_TONE_DONE},
        {"D\xff", MSG_REPLY},
        {"ZR", MSG_CALL_RINGING},
        {"ZB", MSG_CALL_BUSY},
        {"ZA", MSG_CALL_ANSWERED},
        {"Z\xff", MSG_REPLY},
        {"[\xff\xff\xff\xff\xff\xff", MSG_PIC_DIAG_RESULT},
        {"E\xff", MSG_PIC_ERROR},
    };
    bool bl = count >= 2 && buffer[0] == 'B' && buffer[1] == 'L';
    for (const fixed_row &row : fixed) {
        // "BL" up to CR is tried after the button frame, before the exception frame.
        if (bl)
            break;
        int r = pic_fixed_frame(buffer, count, row.response);
        if (r == EAGAIN && !(row.response[0] == 'K' && count >= 2 && buffer[1] == CR))
            return not_complete(frame);
        if (r != 0)
            continue;
        size_t used = std::strlen(row.response) + 1;
        if (row.response[0] == 'o') {
            uint32_t b = buffer[1];
            return take(frame, buffer, used, 20 + (b & 1) + ((b >> 3) & 2), true);
        }
        if (row.id == MSG_PIC_MODE_LOST) {
            PIC_LOG(LOG_ERR, 14, "PIC exception: %s", hex_bytes(buffer + 2, 5, 5).c_str());
            PIC_LOG(LOG_WARNING, -1, "PIC mode: APPLICATION --> UNKNOWN (unexpected)");
            status->mode = PIC_MODE_UNKNOWN;
            take(frame, buffer, used, MSG_PIC_MODE_LOST, true);
            frame->used = -1;
            return;
        }
        if (row.id == MSG_REPLY && row.response[0] == 'D') {
            PIC_LOG(LOG_ERR, 14, "Unknown 'Done' response: 44 %02x", buffer[1]);
            break;
        }
        if (row.id == MSG_REPLY && row.response[0] == 'Z') {
            PIC_LOG(LOG_ERR, 14, "Unknown Call Progress response: 5A %02x", buffer[1]);
            break;
        }
        if (row.id == MSG_REPLY)  // the reset button reaches its requester as a "K" frame
            return take(frame, buffer, used, MSG_REPLY, false);
        if (row.id == MSG_PIC_DIAG_RESULT) {
            PIC_LOG(LOG_WARNING, -1, "Diagnostic result: %02x %02x %02x %02x %02x %02x %02x",
                    buffer[1], buffer[2], buffer[3], buffer[4], buffer[5], buffer[6], 0);
            return take(frame, buffer, used, row.id, true);
        }
        return take(frame, buffer, used, row.id, row.id == MSG_PIC_ERROR);
    }
    size_t used = up_to_cr(buffer, count, 0);
    if (used == 0)
        return not_complete(frame);
    if (bl) {
        PIC_LOG(LOG_WARNING, -1, "PIC mode: APPLICATION --> BOOTLOADER (unexpected)");
        status->mode = PIC_MODE_BOOTLOADER;
        return take(frame, buffer, used, MSG_PIC_MODE_LOST, false);
    }
    if (buffer[0] == 'K')
        return take(frame, buffer, used, MSG_REPLY, false);
    PIC_LOG(LOG_ERR, 14, "Unknown response in Application Mode: %s",
            hex_bytes(buffer, used, 85).c_str());
    take(frame, buffer, used, MSG_REPLY, false);
}

const unsigned char *pic_get_led_brightness_cmd(long value)
{
    static unsigned char brightness_cmd_buffer[3] = {0xC0, 0, 0};
    brightness_cmd_buffer[1] = static_cast<unsigned char>(std::clamp(value, 0L, 255L));
    return brightness_cmd_buffer;
}

void pic_init(pic_link_t *link, const pic_io_t &io)
{
    std::memset(link, 0, sizeof *link);
    link->io = io;
    link->status.mode = PIC_MODE_UNKNOWN;
    link->call_progress = link->dial = link->tone = link->diagnostic = -1;
}

void pic_hold(const message_t *record, int64_t now_ms)
{
    if (held_count == PIC_HELD_MAX) {
        pic_drop_held(held_records[0].record, "no room to keep it", now_ms - held_records[0].since_ms);
        held_count--;
        std::memmove(&held_records[0], &held_records[1], held_count * sizeof(pic_held_t));
    }
    held_records[held_count++] = {*record, now_ms};
}

bool pic_take_held(message_t *record, int64_t now_ms)
{
    while (held_count > 0) {
        pic_held_t first = held_records[0];
        held_count--;
        std::memmove(&held_records[0], &held_records[1], held_count * sizeof(pic_held_t));
        int64_t waited = now_ms - first.since_ms;
        if (first.record.id == MSG_PIC_COMMAND && waited > PIC_COMMAND_MAX_AGE_MS) {
            pic_drop_held(first.record, "it waited too long for the controller", waited);
            continue;
        }
        *record = first.record;
        return true;
    }
    return false;
}

uint32_t pic_held_count() { return held_count; }

void pic_handle_frames(pic_link_t *link)
{
    static const char button[] = {'K', '\xff', '\x01', '\xff', '\xff', 0};
    while (link->rx_count >= 2) {
        // The reset button, wherever its frame stands and whatever is pending.
        int b = pic_fixed_frame(link->rx, link->rx_count, button);
        if (b == EAGAIN && link->rx[1] == CR)
            b = 6;  // "K" CR: an acknowledgement
        if (b == EAGAIN)
            return;
        if (b == 0) {
            reset_button(link);
            std::memmove(link->rx, link->rx + 6, link->rx_count - 6);
            link->rx_count -= 6;
            continue;
        }
        uint32_t mode = link->status.mode;
        pic_frame_t frame;
        if (mode == PIC_MODE_APPLICATION)
            pic_process_app(link->rx, link->rx_count, &link->status, &frame);
        else if (mode == PIC_MODE_BOOTLOADER)
            pic_process_bl(link->rx, link->rx_count, &link->status, &frame);
        else
            pic_process_unknown(link->rx, link->rx_count, &link->status, &frame);
        if (frame.used == 0)
            return;
        if (frame.used > 0 && static_cast<size_t>(frame.used) > link->rx_count) {
            PIC_LOG(LOG_ERR, 14, "count too big, count: %d, bc: %d", frame.used,
                    static_cast<int>(link->rx_count));
            link->rx_count = 0;
            return;
        }
        if (frame.id != PIC_NO_MESSAGE && (mode == PIC_MODE_APPLICATION || frame.id == MSG_PIC_APPLICATION)) {
            int to = -1;
            switch (destination(frame.id)) {
            case Dest::broadcast: to = QUEUE_BROADCAST; break;
            case Dest::pending: to = link->pending.src ? static_cast<int>(link->pending.src) : -1; break;
            case Dest::call_progress: to = link->call_progress; break;
            case Dest::dial: to = link->dial; break;
            case Dest::tone: to = link->tone; break;
            case Dest::diagnostic: to = link->diagnostic; break;
            case Dest::none: break;
            }
            if (to >= 0) {
                send(link, 5, QUEUE_PIC, static_cast<uint32_t>(to), frame.id, frame.data, frame.len);
                if (link->pending.src && static_cast<uint32_t>(to) == link->pending.src)
                    release(link);
            }
        }
        if (mode != PIC_MODE_APPLICATION && link->status.mode == PIC_MODE_APPLICATION)
            application_reached(link, mode);
        // A command left pending when the application is lost gets no answer any more.
        if (mode == PIC_MODE_APPLICATION && link->status.mode != PIC_MODE_APPLICATION)
            release(link);
        if (frame.used < 0) {
            link->rx_count = 0;
            return;
        }
        size_t used = static_cast<size_t>(frame.used);
        std::memmove(link->rx, link->rx + used, link->rx_count - used);
        link->rx_count -= used;
    }
}

int pic_handle_input(pic_link_t *link, const void *bytes, size_t len)
{
    if (len > PIC_BUFFER_SIZE - 1 - link->rx_count) {
        link->error = PIC_LOG(LOG_ERR, ENOBUFS, "receive buffer full, %zu bytes dropped", len);
        return link->error;
    }
    std::memcpy(link->rx + link->rx_count, bytes, len);
    link->rx_count += len;
    pic_handle_frames(link);
    return 0;
}

void pic_handle_record(pic_link_t *link, const message_t *record)
{
    message_t command = *record;
    uint32_t len = std::min<uint32_t>(record->len, MESSAGE_MAX_DATA);
    switch (record->id) {
    case MSG_PIC_COMMAND:
        break;
    case MSG_REPLY:
    case MSG_PIC_ERROR:
    case MSG_ARCNET:
    case MSG_NOTIFICATION:
        // Answers to the link's own lines (the relayed "MZ" line, its notification): nothing
        // more to do, and writing them to the controller would start an exchange without end.
        PIC_LOG(LOG_WARNING, -1, "answer %u from %u dropped", record->id, record->src);
        return;
    case MSG_CONFIG_VALUE: {
        unsigned char key = len > 0 ? static_cast<unsigned char>(record->data[0]) : 0;
        if (key != PIC_BRIGHTNESS_KEY) {
            PIC_LOG(LOG_ERR, EINVAL, "Unknown config key %d", key);
            return;
        }
        std::string value(record->data + 1, len - 1);
        long number = std::strtol(value.c_str(), nullptr, 10);
        std::memcpy(command.data, pic_get_led_brightness_cmd(number), 2);
        len = 2;
        break;
    }
    case MSG_PIC_CHECK_FIRMWARE:
        return check_firmware(link);
    case MSG_PIC_FIRMWARE_UPGRADE:
        return upgrade_firmware(link);
    default:
        link->error = PIC_LOG(LOG_ERR, EBADMSG, "unexpected message id %u from %u", record->id,
                              record->src);
        return;
    }
    unsigned char *bytes = reinterpret_cast<unsigned char *>(command.data);
    unsigned char code = len > 0 ? bytes[0] : 0;
    link->pending = command;
    if (len > 0 && ((code >= 0x55 && code <= 0x59) || code == 0x9B)) {
        PIC_LOG(LOG_WARNING, -1, "%02x command not allowed from WCA", code);
        return release(link);
    }
    int src = static_cast<int>(record->src);
    if (len > 0) {
        if (code == 0xA2 || code == 0xC2)
            link->dial = src;
        else if (code == 0xA3 || code == 0xC3)
            link->tone = src;
        else if (code == 0xAB)
            link->diagnostic = src;
        else if (code == 0xAA)
            link->call_progress = (len >= 2 && bytes[1] == 0x01) ? src : -1;
    }
    if (len > 0 && code == 'i') {
        link->io.reset(link->io.ctx);
        PIC_LOG(LOG_WARNING, -1, "Resetting PIC, PIC mode: %s --> UNKNOWN",
                link->status.mode == PIC_MODE_BOOTLOADER ? "BOOTLOADER" : "APPLICATION");
        link->status.mode = PIC_MODE_UNKNOWN;
        release(link);
    }
    bytes[len] = CR;
    if (len >= 2 && code == 'M' && bytes[1] == 'Z')
        relay_mz(link, bytes, len + 1);
    if (len > 0 && code == 0xDF) {
        if (pic_fwdl(link->io.line, 1) != 0)
            send(link, 5, QUEUE_PIC, record->src, MSG_TEXT, "Forced Firmware Download Failed", 31);
        bytes[0] = 'S';
        bytes[1] = CR;
        len = 1;
    } else if (len > 0 && code == 0xFD) {
        int error;
        if (len == 1) {
            error = pic_fwdl(link->io.line, 0);
        } else {
            std::string path(command.data + 1, len - 1);
            error = pic_specific_fwdl(link->io.line, path.c_str(), 0);
        }
        if (error == 0) {
            send(link, 5, QUEUE_PIC, QUEUE_CONSOLE, MSG_REPLY, "K", 1);
        } else {
            send(link, 5, QUEUE_PIC, record->src, MSG_TEXT, "Firmware Download Failed", 24);
            send(link, 5, QUEUE_PIC, QUEUE_CONSOLE, MSG_TEXT, "E", 1);
        }
        link->io.reset(link->io.ctx);
        bytes[0] = 'S';
        bytes[1] = CR;
        len = 1;
    }
    int error = link->io.write(link->io.ctx, bytes, len + 1);
    if (error != 0)
        link->error = error;
    link->written = true;
}

int pic_poll(pic_link_t *link)
{
    const char *line = link->status.mode == PIC_MODE_BOOTLOADER ? "W\r" : "S\r";
    int error = link->io.write(link->io.ctx, line, 2);
    if (error != 0)
        link->error = error;
    return error;
}

uint32_t pic_backoff_ms() { return backoff_ms.load(); }

void pic_backoff_grow()
{
    backoff_ms.store(std::min<uint32_t>(backoff_ms.load() * 2, PIC_BACKOFF_MAX_MS));
}

void pic_backoff_clear() { backoff_ms.store(PIC_BACKOFF_FIRST_MS); }

bool pic_failure_notified() { return failure_notified.load(); }

void pic_set_failure_notified(bool sent) { failure_notified.store(sent); }

// ---- The thread: the line, the reset line, the password program and the wait. ----

namespace {

struct pic_thread_ctx_t {
    mqd_t router;
    int line;
};

int thread_send(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                const void *data, uint32_t len)
{
    return message_send_buffer(static_cast<pic_thread_ctx_t *>(ctx)->router, priority, src, dst,
                               id, data, len);
}

int pic_write(int fd, const void *bytes, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    size_t done = 0;
    int failures = 0;
    int error = 0;
    while (done < length) {
        ssize_t n = write(fd, p + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            failures = 0;
            continue;
        }
        error = n < 0 ? errno : EIO;
        int left = PIC_ATTEMPTS - ++failures;
        PIC_LOG(LOG_ERR, error, "failed to write to PIC, %d %s left", left,
                left == 1 ? "retry" : "retries");
        if (left <= 0)
            return error;
    }
    return 0;
}

int thread_write(void *ctx, const void *bytes, size_t len)
{
    return pic_write(static_cast<pic_thread_ctx_t *>(ctx)->line, bytes, len);
}

int pic_read(int fd, size_t size, unsigned char *buffer, size_t *count)
{
    int error = EIO;
    for (int attempt = 1; attempt <= static_cast<int>(PIC_ATTEMPTS); attempt++) {
        ssize_t n = read(fd, buffer + *count, size - *count - 1);
        if (n > 0) {
            *count += static_cast<size_t>(n);
            return 0;
        }
        error = n < 0 ? errno : EIO;
        int left = PIC_ATTEMPTS - attempt;
        PIC_LOG(LOG_ERR, error, "failed to read from PIC, %d %s left", left,
                left == 1 ? "retry" : "retries");
    }
    return error;
}

int pic_reset()
{
    std::string path = device_path(PIC_RESET_LINE);
    // Non-blocking: an open for writing then never waits for a reader of a stand-in's FIFO.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return PIC_LOG(LOG_ERR, errno, "open failed for PIC reset GPIO");
    int error = 0;
    if (write(fd, "255", 3) != 3)
        error = PIC_LOG(LOG_ERR, errno ? errno : EIO, "write to reset high failed");
    if (error == 0 && write(fd, "0", 1) != 1)
        error = PIC_LOG(LOG_ERR, errno ? errno : EIO, "write to reset low failed");
    close(fd);
    return error;
}

int thread_reset(void *) { return pic_reset(); }

int thread_password_reset(void *)
{
    std::string program = device_path(PIC_PASSWD_PROGRAM);
    const char *argv[] = {program.c_str(), "admin", nullptr};
    int status = 0;
    int error = child_proc_utils_run_and_wait(argv, &status);
    if (error != 0)
        return error;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = ECHILD;
        return ECHILD;
    }
    return 0;
}

int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int open_line(const std::string &device, int *line)
{
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return PIC_LOG(LOG_ERR, errno, "failed to open %s", device.c_str());
    termios tty;
    int error = 0;
    if (tcgetattr(fd, &tty) != 0)
        error = PIC_LOG(LOG_ERR, errno, "failed to get %s current config", device.c_str());
    if (error == 0) {
        tty.c_iflag = IGNPAR;
        tty.c_oflag = 0;
        tty.c_cflag = B115200 | CS8 | CREAD | CLOCAL | CRTSCTS;
        tty.c_lflag = 0;
        cfsetispeed(&tty, B115200);
        cfsetospeed(&tty, B115200);
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
        if (tcflush(fd, TCIFLUSH) != 0)
            error = PIC_LOG(LOG_ERR, errno, "failed to flush %s", device.c_str());
    }
    if (error == 0 && tcsetattr(fd, TCSANOW, &tty) != 0)
        error = PIC_LOG(LOG_ERR, errno, "failed to set attr for %s", device.c_str());
    if (error == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval zero = {0, 0};
        if (select(fd + 1, &readable, nullptr, nullptr, &zero) < 0)
            error = PIC_LOG(LOG_ERR, errno, "select failed");
    }
    if (error != 0) {
        close(fd);
        return error;
    }
    *line = fd;
    return 0;
}

// One pass of the main loop: the poll line, the wait, and what the wait found.
// Takes every record waiting in queue 2 into the held records, stamped now.
int hold_queue(mqd_t own)
{
    for (;;) {
        message_t record;
        int error = message_timedreceive(own, &record, 0);
        if (error == ETIMEDOUT || error == EBADMSG)
            return 0;
        if (error == EINTR)
            continue;
        if (error != 0)
            return error;
        pic_hold(&record, now_ms());
    }
}

// Serves one record: the written command's acknowledgement deadline starts.
void serve_record(pic_link_t *link, const message_t *record, int64_t *deadline)
{
    pic_handle_record(link, record);
    if (link->written) {
        link->written = false;
        *deadline = now_ms() + PIC_ACK_MS;
    }
}

void serve(pic_link_t *link, pic_thread_ctx_t *ctx, mqd_t own, int64_t *deadline)
{
    uint32_t mode = link->status.mode;
    bool serving_queue = mode == PIC_MODE_APPLICATION && link->pending.src == 0;
    if (serving_queue) {
        // What came while the controller was away goes first, unless it is too old.
        message_t record;
        if (pic_take_held(&record, now_ms())) {
            serve_record(link, &record, deadline);
            return;
        }
    } else {
        // Not read now: kept with the time it came, so that its age is known when the
        // controller serves again.
        int error = hold_queue(own);
        if (error != 0) {
            link->error = error;
            return;
        }
    }
    if (mode != PIC_MODE_APPLICATION) {
        if (pic_poll(link) != 0)
            return;
        *deadline = now_ms() + PIC_ACK_MS;
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(ctx->line, &readable);
    int top = ctx->line;
    if (serving_queue) {
        FD_SET(static_cast<int>(own), &readable);
        top = std::max(top, static_cast<int>(own));
    }
    timeval wait;
    timeval *limit = nullptr;
    if (!serving_queue) {
        int64_t left = std::max<int64_t>(0, *deadline - now_ms());
        wait.tv_sec = static_cast<time_t>(left / 1000);
        wait.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
        limit = &wait;
    }
    int r = select(top + 1, &readable, nullptr, nullptr, limit);
    if (r < 0 && errno == EINTR)
        return;
    if (r < 0) {
        link->error = PIC_LOG(LOG_ERR, errno, "select failed");
        return;
    }
    if (r == 0) {
        if (mode != PIC_MODE_APPLICATION) {
            PIC_LOG(LOG_WARNING, -1, "PIC stuck in %s mode",
                    mode == PIC_MODE_BOOTLOADER ? "bootloader" : "unknown");
            thread_send(ctx, 5, QUEUE_PIC, QUEUE_LED, MSG_LED, LED_STUCK, sizeof LED_STUCK);
        }
        link->error = PIC_LOG(LOG_ERR, 62, "PIC read timeout");
        return;
    }
    if (FD_ISSET(ctx->line, &readable)) {
        int error = pic_read(ctx->line, PIC_BUFFER_SIZE, link->rx, &link->rx_count);
        if (error != 0) {
            link->error = error;
            return;
        }
        pic_handle_frames(link);
    }
    // Decided again after the frames: one of them may have taken the controller out of its
    // application, or answered the pending command.
    serving_queue = link->status.mode == PIC_MODE_APPLICATION && link->pending.src == 0;
    if (serving_queue && FD_ISSET(static_cast<int>(own), &readable)) {
        message_t record;
        int error = message_get(own, &record);
        if (error == EBADMSG)
            return;
        if (error != 0) {
            link->error = error;
            return;
        }
        serve_record(link, &record, deadline);
    }
}

// The pause before the restart request, in full even when a signal interrupts it; records
// that arrive meanwhile are kept with their time.
void backoff_pause(mqd_t own, uint32_t ms)
{
    const int64_t end = now_ms() + ms;
    for (int64_t left = ms; left > 0; left = end - now_ms()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(static_cast<int>(own), &readable);
        timeval wait = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        int r = select(static_cast<int>(own) + 1, &readable, nullptr, nullptr, &wait);
        if (r > 0 && hold_queue(own) != 0)
            r = -1;
        if (r < 0 && errno != EINTR) {
            // The queue cannot be waited on: the rest of the pause is slept.
            for (left = end - now_ms(); left > 0; left = end - now_ms()) {
                timespec t = {static_cast<time_t>(left / 1000), (left % 1000) * 1000000L};
                nanosleep(&t, nullptr);
            }
            return;
        }
    }
}

} // namespace

void *pic_thread(void *queue_table)
{
    const mqd_t *queue = wca_thread_queues(queue_table);
    pic_thread_ctx_t ctx;
    ctx.router = queue[QUEUE_DAEMON];
    ctx.line = -1;
    pic_link_t link;
    pic_io_t io = {&ctx, thread_send, thread_write, thread_reset, thread_password_reset, -1};
    pic_init(&link, io);
    std::string device = device_path(PIC_DEVICE);
    link.error = open_line(device, &ctx.line);
    if (link.error == 0) {
        link.io.line = ctx.line;
        link.rx_count = 0;
        link.pending.src = 0;
        message_send(ctx.router, 13, QUEUE_PIC, QUEUE_DAEMON, MSG_THREAD_READY, "%s", "pic");
    }
    int64_t deadline = 0;
    while (link.error == 0)
        serve(&link, &ctx, queue[QUEUE_PIC], &deadline);

    if (ctx.line >= 0)
        close(ctx.line);
    pic_reset();
    PIC_LOG(LOG_ERR, link.error, "PIC thread exiting");
    if (!pic_failure_notified()) {
        notification_t failure;
        std::memset(&failure, 0, sizeof failure);
        failure.type = PIC_NOTIFICATION_CONTROLLER_FAILURE;
        thread_send(&ctx, 0, QUEUE_PIC, QUEUE_NOTIFICATION, MSG_NOTIFICATION, &failure,
                    sizeof failure);
        pic_set_failure_notified(true);
    }
    // A controller that keeps failing is not restarted faster than the back-off allows.
    uint32_t pause = pic_backoff_ms();
    pic_backoff_grow();
    backoff_pause(queue[QUEUE_PIC], pause);
    thread_send(&ctx, 13, QUEUE_PIC, QUEUE_DAEMON, MSG_THREAD_RESTART, "", 0);
    return nullptr;
}
