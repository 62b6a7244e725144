// Controller board link: the one serial line to the board's controller (/dev/ttymxc2, 115200
// baud 8N1 with hardware flow control) and its reset line. Thread `pic_thread` (thread 0)
// reads queue 2: it keeps the controller in its application firmware, writes the other
// threads' command lines one at a time (each ends in CR), and turns every frame the controller
// sends into a message record, delivered as a broadcast, to the thread that asked for that kind
// of event, or to the thread whose command is pending.
//
// The classifiers and the two handlers below are the thread's own steps, callable without the
// line or the queues: the link reaches the world only through the functions of pic_io_t.
#pragma once

#include "message.h"

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

enum : uint32_t {
    PIC_MODE_UNKNOWN = 0,
    PIC_MODE_BOOTLOADER = 1,
    PIC_MODE_APPLICATION = 2,
};

enum : uint32_t {
    PIC_BUFFER_SIZE = 256,       // receive buffer; at most 255 bytes are held
    PIC_VERSION_SIZE = 16,       // version texts: 16 characters at most
    PIC_ACK_MS = 1000,           // longest wait for the answer to a command line
    PIC_ATTEMPTS = 10,           // read and write attempts before the line counts as failed
    PIC_BRIGHTNESS_KEY = 207,    // key byte of device.led_brightness
    PIC_NO_MESSAGE = 0xFFFFFFFFu, // a frame that becomes no message
    PIC_BACKOFF_FIRST_MS = 1000,
    PIC_BACKOFF_MAX_MS = 60000,
    PIC_NOTIFICATION_CONTROLLER_FAILURE = 20,
    // A command (MSG_PIC_COMMAND: door relay, indicator, tones) that waited longer than this
    // for the controller to be back in application mode is dropped, never written late.
    PIC_COMMAND_MAX_AGE_MS = 3000,
    PIC_HELD_MAX = 64,           // records kept while the controller is not serving
};

#define PIC_DEVICE "/dev/ttymxc2"
#define PIC_RESET_LINE "/sys/class/leds/pic_reset/brightness"
#define PIC_PASSWD_PROGRAM "/bin/passwd"

// Mode and the versions the controller reported (NUL-terminated, 16 characters at most).
struct pic_status_t {
    uint32_t mode;
    char app_version[PIC_VERSION_SIZE + 1];
    char bl_version[PIC_VERSION_SIZE + 1];
};

// One classified frame.
struct pic_frame_t {
    int used;        // bytes the frame takes; 0 = not complete yet; -1 = drop every byte held
    uint32_t id;     // message id, or PIC_NO_MESSAGE
    unsigned char data[PIC_BUFFER_SIZE]; // the message's data: the frame (see pic.cpp)
    uint32_t len;
};

// 0 when the buffer begins with the template (NUL-terminated, 0xFF matches any byte) followed
// at once by CR within count bytes; the CR is then overwritten with NUL. 6 when it does not
// match (or not yet: see pic_fixed_frame); 22 for a null argument or a template of 256 bytes
// or more without NUL.
int pic_response(unsigned char *buffer, size_t count, const char *response);

// Classifiers of the first frame held in buffer[0..count), by the mode they are named after.
// They may change status (mode, versions) and log what the frame tables ask for.
void pic_process_app(const unsigned char *buffer, size_t count, pic_status_t *status,
                     pic_frame_t *frame);
void pic_process_bl(const unsigned char *buffer, size_t count, pic_status_t *status,
                    pic_frame_t *frame);
void pic_process_unknown(const unsigned char *buffer, size_t count, pic_status_t *status,
                         pic_frame_t *frame);

// The brightness command {0xC0, value clamped to 0..255, 0} in a static 3-byte buffer.
const unsigned char *pic_get_led_brightness_cmd(long value);

// What the link does to the world. Each returns 0 or an errno value.
struct pic_io_t {
    void *ctx;
    int (*send)(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                const void *data, uint32_t len);
    int (*write)(void *ctx, const void *bytes, size_t len);  // one command line to the controller
    int (*reset)(void *ctx);                                 // the reset pulse
    int (*password_reset)(void *ctx);                        // /bin/passwd "admin"
    int line;                                                // the open line, for a download
};

// Link state: owned by the link thread, cleared when the thread starts (pic_init).
struct pic_link_t {
    pic_io_t io;
    pic_status_t status;
    unsigned char rx[PIC_BUFFER_SIZE];
    size_t rx_count;
    message_t pending;        // the command in flight; pending.src 0 = none
    int call_progress;        // requester slots: queue numbers, -1 = none
    int dial;
    int tone;
    int diagnostic;
    char image_version[PIC_VERSION_SIZE + 1]; // version of the default firmware image
    bool written;             // a command line went out since the thread last looked
    int error;                // the first error; the thread runs while it is 0
};

void pic_init(pic_link_t *link, const pic_io_t &io);

// Adds len bytes from the line to the receive buffer (what does not fit is refused with
// ENOBUFS and ends the link) and delivers every complete frame.
int pic_handle_input(pic_link_t *link, const void *bytes, size_t len);

// Delivers every complete frame held in the receive buffer and removes it. Each frame is
// classified on its own: a reset-button frame runs the reset-button rule wherever it is in
// the buffer, in any mode, and is never taken as the pending command's answer.
void pic_handle_frames(pic_link_t *link);

// Records of queue 2 kept while the controller is not in application mode (or the link is
// down and waits for its restart), with the monotonic time they were taken from the queue.
// Process-wide, as the link is restarted as a new thread; used by the link thread only.
// pic_hold keeps one (the oldest is dropped, and logged, when PIC_HELD_MAX are kept);
// pic_take_held gives the oldest still worth serving: a MSG_PIC_COMMAND kept longer than
// PIC_COMMAND_MAX_AGE_MS by now_ms is logged and dropped. False when none is left.
void pic_hold(const message_t *record, int64_t now_ms);
bool pic_take_held(message_t *record, int64_t now_ms);
uint32_t pic_held_count();

// Handles one record from queue 2 (application mode, nothing pending): writes the command it
// carries and holds it as pending, or logs and drops an answer; an id the link does not take
// ends the link.
void pic_handle_record(pic_link_t *link, const message_t *record);

// The line command of a pass in unknown ("S") and bootloader ("W") mode; 0 or the write error.
int pic_poll(pic_link_t *link);

// Process-wide restart state: the back-off before the next restart request (1 s doubling up
// to 60 s, back to 1 s once the application runs) and whether the failure notification of the
// current failure episode went out.
uint32_t pic_backoff_ms();
void pic_backoff_grow();
void pic_backoff_clear();
bool pic_failure_notified();
void pic_set_failure_notified(bool sent);

// Firmware download over the open line (the default image, or the image at path) and the
// default image's version, which is left as it was when the image cannot be read.
// *in_bootloader (may be null) tells whether the controller answered the switch into its
// bootloader (or force took it to be there), so that only such a failure is retried with force.
int pic_fwdl(int line, int force, int *in_bootloader = nullptr);
int pic_specific_fwdl(int line, const char *path, int force, int *in_bootloader = nullptr);
int pic_get_cached_firmware_version(char version[PIC_VERSION_SIZE + 1]);
