// Controller board link without its line: the frame classifiers, the template matcher, the
// delivery of frames to their receivers and the handling of queue 2's records, all through a
// fake pic_io_t that records what the link sends and writes.
#include "harness.h"
#include "pic.h"
#include "wca_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One message the link passed to its send callback. The payload is copied by length into a string,
// so it outlives the link's buffer, and NUL and CR bytes inside it still compare exactly.
struct sent_t {
    unsigned priority;
    uint32_t src, dst, id;
    std::string data;
};

// Everything the link does to the outside, kept in call order. It is the `ctx` behind the
// callbacks below, so tests read their results here and clear single fields between phases.
// `password_status` is what the password callback returns; it stays 0 in these tests.
struct fake_t {
    std::vector<sent_t> sent;
    std::vector<std::string> written;
    int resets = 0;
    int password_resets = 0;
    int password_status = 0;
};

// Only records the message and reports success; nothing is delivered. A message the link addresses
// to its own QUEUE_PIC therefore never comes back by itself: a test that wants it served has to
// pass it to `record()`.
int fake_send(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
              const void *data, uint32_t len)
{
    static_cast<fake_t *>(ctx)->sent.push_back(
        {priority, src, dst, id, std::string(static_cast<const char *>(data), len)});
    return 0;
}
// Each call becomes one element of `written`, so comparing against a single expected string also
// checks that a command and its closing CR went out in the same write.
int fake_write(void *ctx, const void *bytes, size_t len)
{
    static_cast<fake_t *>(ctx)->written.emplace_back(static_cast<const char *>(bytes), len);
    return 0;
}
// Counts the reset and leaves the link alone, so a change of mode seen after a reset was made by
// the link itself.
int fake_reset(void *ctx)
{
    static_cast<fake_t *>(ctx)->resets++;
    return 0;
}
int fake_password_reset(void *ctx)
{
    fake_t *f = static_cast<fake_t *>(ctx);
    f->password_resets++;
    return f->password_status;
}

// Builds a frame from numbers. Taking ints allows values above 0x7F without a narrowing error, and
// the result keeps NUL bytes: `bytes({'o', 0x00, '\r'})` has three bytes, while a string literal
// with the same content would be cut at the NUL when converted to std::string.
std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// Gives each test a new link wired to a new fake. `input()` plays the controller's side and
// `record()` the side of the other threads; the effects are then read from `fake_` and from the
// fields of `link_`.
class PicLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No firmware image under this root: every download fails at its open.
        setenv("DEVICE_ROOT", "/nonexistent/pic-test-root", 1);
        pic_io_t io = {&fake_, fake_send, fake_write, fake_reset, fake_password_reset, -1};
        pic_init(&link_, io);
        // The back-off and the failure flag are not held in `link_` (neither call takes it), so
        // without these two lines a value left by one test would carry over into the next one in
        // the same process.
        pic_backoff_clear();
        pic_set_failure_notified(false);
    }
    // Brings the link from unknown to application mode with the controller's version frame, then
    // forgets the messages that this switch sends, so that a test starts with an empty `sent`.
    // `written` is not cleared. In application mode already, the frame is an ordinary answer and
    // goes nowhere if no command is pending.
    void application()
    {
        input("KAP1.2.3,BL1.0.0\r");
        fake_.sent.clear();
    }
    // Plays one read from the controller. Bytes of an unfinished frame stay in the link and are
    // joined with the next call, so a frame is split across reads by calling this twice. A failed
    // assertion leaves only this helper; the test itself runs on.
    void input(const std::string &s) { ASSERT_EQ(0, pic_handle_input(&link_, s.data(), s.size())); }
    // Hands the link one record as if `src` had queued it. The record is zeroed first, so a text
    // shorter than the data field is followed by a NUL that `len` does not count. `data` must fit
    // the record's data field. Failures are read afterwards from `link_.error`.
    void record(uint32_t src, uint32_t id, const std::string &data)
    {
        message_t r = {};
        r.src = src;
        r.dst = QUEUE_PIC;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        pic_handle_record(&link_, &r);
    }
    fake_t fake_;
    pic_link_t link_;
};

} // namespace

// The template must be followed directly by a CR. In the wildcard row the template's 0xFF takes
// the first 0x0D as data and the second 0x0D is the terminator. The result is 0 for a match, 6 for
// a buffer that does not match and 22 for unusable arguments.
TEST(PicResponse, MatchesTemplateThenCarriageReturn)
{
    struct row {
        const char *name;
        std::string buffer;
        const char *response;
        int result;
    } rows[] = {
        {"exact", "DD\r", "DD", 0},
        {"wildcard", bytes({'o', 0x0D, 0x0D}), "o\xff", 0},
        {"no CR after template", "DDX\r", "DD", 6},
        {"too short", "DD", "DD", 6},
        {"different byte", "DT\r", "DD", 6},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A match changes the buffer, so the call works on a copy and the row keeps its original
        // bytes.
        std::string b = r.buffer;
        EXPECT_EQ(r.result, pic_response(reinterpret_cast<unsigned char *>(b.data()), b.size(),
                                         r.response));
        if (r.result == 0) {
            // The CR behind the matched bytes is overwritten with a NUL: "DD\r" has its CR at
            // index 2, the template's length, and that byte reads 0 afterwards.
            EXPECT_EQ('\0', b[std::strlen(r.response)]);
        }
    }
    unsigned char one[2] = {'x', '\r'};
    EXPECT_EQ(22, pic_response(nullptr, 2, "x"));
    EXPECT_EQ(22, pic_response(one, 2, nullptr));
    // A template of 300 characters is refused as an argument with 22, although the buffer is also
    // too short for it, which alone would give 6 as in the "too short" row.
    std::string long_template(300, 'a');
    EXPECT_EQ(22, pic_response(one, 2, long_template.c_str()));
}

// Button, error, exception, diagnostic and reset button frames are measured by their fixed length,
// because their data bytes may be 0x0D. For example '[' 1 0x0D 3 4 5 6 CR is one frame of 8 bytes;
// ending it at the first CR would leave five bytes to be misread as the next frame. The text
// frames end at their first CR.
TEST(PicClassify, FramesByMode)
{
    struct row {
        const char *name;
        uint32_t mode;
        std::string buffer;
        // Positive is the number of bytes the frame takes from the buffer, 0 means wait for more
        // input, and -1 means throw away everything received, including whole frames behind this
        // one.
        int used;
        uint32_t id;
        uint32_t mode_after;
        // What the receiver gets. Button, error, diagnostic and exception frames have their
        // closing CR replaced by a NUL, while the text frames and the reset button frame keep it.
        std::string data;
    } rows[] = {
        {"call button pressed", PIC_MODE_APPLICATION, bytes({'o', 0x01, '\r'}), 3,
         MSG_CALL_BUTTON_PRESSED, PIC_MODE_APPLICATION, bytes({'o', 0x01, 0})},
        {"call button released", PIC_MODE_APPLICATION, bytes({'o', 0x00, '\r'}), 3,
         MSG_CALL_BUTTON_RELEASED, PIC_MODE_APPLICATION, bytes({'o', 0x00, 0})},
        {"info button pressed", PIC_MODE_APPLICATION, bytes({'o', 0x11, '\r'}), 3,
         MSG_INFO_BUTTON_PRESSED, PIC_MODE_APPLICATION, bytes({'o', 0x11, 0})},
        {"info button released", PIC_MODE_APPLICATION, bytes({'o', 0x10, '\r'}), 3,
         MSG_INFO_BUTTON_RELEASED, PIC_MODE_APPLICATION, bytes({'o', 0x10, 0})},
        {"button byte CR", PIC_MODE_APPLICATION, bytes({'o', 0x0D, '\r'}), 3,
         MSG_CALL_BUTTON_PRESSED, PIC_MODE_APPLICATION, bytes({'o', 0x0D, 0})},
        {"button not complete", PIC_MODE_APPLICATION, bytes({'o', 0x0D}), 0, PIC_NO_MESSAGE,
         PIC_MODE_APPLICATION, ""},
        {"bootloader unexpected", PIC_MODE_APPLICATION, "BL1.0.0\rK\r", 8, MSG_PIC_MODE_LOST,
         PIC_MODE_BOOTLOADER, "BL1.0.0\r"},
        {"exception drops the rest", PIC_MODE_APPLICATION, "EE12345\rDD\r", -1,
         MSG_PIC_MODE_LOST, PIC_MODE_UNKNOWN, bytes({'E', 'E', '1', '2', '3', '4', '5', 0})},
        {"exception with CR inside waits", PIC_MODE_APPLICATION, bytes({'E', 'E', 0x0D, 1}), 0,
         PIC_NO_MESSAGE, PIC_MODE_APPLICATION, ""},
        {"acknowledgement", PIC_MODE_APPLICATION, "K\r", 2, MSG_REPLY, PIC_MODE_APPLICATION, "K\r"},
        {"K text", PIC_MODE_APPLICATION, "KAP1.2.3,BL1.0.0\r", 17, MSG_REPLY,
         PIC_MODE_APPLICATION, "KAP1.2.3,BL1.0.0\r"},
        {"reset button with CR in value", PIC_MODE_APPLICATION,
         bytes({'K', 7, 0x01, 0x00, 0x0D, '\r'}), 6, MSG_REPLY, PIC_MODE_APPLICATION,
         bytes({'K', 7, 0x01, 0x00, 0x0D, '\r'})},
        {"reset button not complete", PIC_MODE_APPLICATION, bytes({'K', 7, 0x01, 0x0D}), 0,
         PIC_NO_MESSAGE, PIC_MODE_APPLICATION, ""},
        {"dial done", PIC_MODE_APPLICATION, "DD\r", 3, MSG_DIAL, PIC_MODE_APPLICATION, "DD\r"},
        {"tone done", PIC_MODE_APPLICATION, "DT\r", 3, MSG_TONE_DONE, PIC_MODE_APPLICATION, "DT\r"},
        {"unknown done", PIC_MODE_APPLICATION, "DX\r", 3, MSG_REPLY, PIC_MODE_APPLICATION, "DX\r"},
        {"ringing", PIC_MODE_APPLICATION, "ZR\r", 3, MSG_CALL_RINGING, PIC_MODE_APPLICATION, "ZR\r"},
        {"busy", PIC_MODE_APPLICATION, "ZB\r", 3, MSG_CALL_BUSY, PIC_MODE_APPLICATION, "ZB\r"},
        {"answered", PIC_MODE_APPLICATION, "ZA\r", 3, MSG_CALL_ANSWERED, PIC_MODE_APPLICATION,
         "ZA\r"},
        {"unknown call progress", PIC_MODE_APPLICATION, "ZQ\r", 3, MSG_REPLY,
         PIC_MODE_APPLICATION, "ZQ\r"},
        {"diagnostic result with CR inside", PIC_MODE_APPLICATION,
         bytes({'[', 1, 0x0D, 3, 4, 5, 6, '\r'}), 8, MSG_PIC_DIAG_RESULT, PIC_MODE_APPLICATION,
         bytes({'[', 1, 0x0D, 3, 4, 5, 6, 0})},
        {"diagnostic not complete", PIC_MODE_APPLICATION, bytes({'[', 1, 0x0D}), 0,
         PIC_NO_MESSAGE, PIC_MODE_APPLICATION, ""},
        {"error", PIC_MODE_APPLICATION, bytes({'E', 0x01, '\r'}), 3, MSG_PIC_ERROR,
         PIC_MODE_APPLICATION, bytes({'E', 0x01, 0})},
        {"error byte CR", PIC_MODE_APPLICATION, bytes({'E', 0x0D, '\r'}), 3, MSG_PIC_ERROR,
         PIC_MODE_APPLICATION, bytes({'E', 0x0D, 0})},
        {"anything else", PIC_MODE_APPLICATION, "xyz\rK\r", 4, MSG_REPLY, PIC_MODE_APPLICATION,
         "xyz\r"},
        {"no CR yet", PIC_MODE_APPLICATION, "xyz", 0, PIC_NO_MESSAGE, PIC_MODE_APPLICATION, ""},
        {"unknown: application", PIC_MODE_UNKNOWN, "KAP1.2.3,BL1.0.0\r", 17, MSG_PIC_APPLICATION,
         PIC_MODE_APPLICATION, "KAP1.2.3,BL1.0.0\r"},
        {"unknown: bootloader", PIC_MODE_UNKNOWN, "BL1.0.0\r", 8, PIC_NO_MESSAGE,
         PIC_MODE_BOOTLOADER, "BL1.0.0\r"},
        {"unknown: other dropped", PIC_MODE_UNKNOWN, "K\r", 2, PIC_NO_MESSAGE, PIC_MODE_UNKNOWN,
         "K\r"},
        {"unknown: not complete", PIC_MODE_UNKNOWN, "KAP1.2", 0, PIC_NO_MESSAGE, PIC_MODE_UNKNOWN,
         ""},
        {"bootloader: application", PIC_MODE_BOOTLOADER, "AP\r", 3, MSG_PIC_APPLICATION,
         PIC_MODE_APPLICATION, "AP\r"},
        {"bootloader: bootloader frame dropped", PIC_MODE_BOOTLOADER, "BL1.0.0\r", 8,
         PIC_NO_MESSAGE, PIC_MODE_BOOTLOADER, "BL1.0.0\r"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pic_status_t status = {r.mode, "old", "oldbl"};
        pic_frame_t frame;
        auto *b = reinterpret_cast<const unsigned char *>(r.buffer.data());
        // The mode decides which classifier reads the bytes, and the same bytes differ in meaning:
        // "KAP1.2.3,BL1.0.0\r" is a plain reply in application mode but announces the application
        // from unknown mode, and "K\r" is a reply in one and dropped in the other.
        if (r.mode == PIC_MODE_APPLICATION)
            pic_process_app(b, r.buffer.size(), &status, &frame);
        else if (r.mode == PIC_MODE_BOOTLOADER)
            pic_process_bl(b, r.buffer.size(), &status, &frame);
        else
            pic_process_unknown(b, r.buffer.size(), &status, &frame);
        EXPECT_EQ(r.used, frame.used);
        EXPECT_EQ(r.id, frame.id);
        EXPECT_EQ(r.mode_after, status.mode);
        // With 0 there is no frame yet, so its data is not compared. The exception's -1 does carry
        // its eight bytes and is checked.
        if (r.used != 0) {
            EXPECT_EQ(r.data, std::string(reinterpret_cast<char *>(frame.data), frame.len));
        }
    }
}

// "old" and "oldbl" are set before each call, so seeing them afterwards means that the text was
// not touched. A frame without the comma changes neither version, and a bootloader frame changes
// only the second. Long texts are cut to what the fields hold: 16 characters of the application
// version and 14 of the bootloader version.
TEST(PicClassify, Versions)
{
    struct row {
        const char *name;
        uint32_t mode;
        const char *frame;
        const char *app, *bl;
    } rows[] = {
        {"from unknown", PIC_MODE_UNKNOWN, "KAP1.2.3,BL1.0.0\r", "1.2.3", "1.0.0"},
        {"without comma", PIC_MODE_UNKNOWN, "AP1.2.3\r", "old", "oldbl"},
        {"bootloader frame", PIC_MODE_UNKNOWN, "BL2.0\r", "old", "2.0"},
        {"long texts cut", PIC_MODE_UNKNOWN, "AP12345678901234567890,BL12345678901234567\r",
         "1234567890123456", "12345678901234"},
        {"from bootloader as from unknown", PIC_MODE_BOOTLOADER, "KAP1.2.3,BL1.0.0\r", "1.2.3",
         "1.0.0"},
        {"bare AP from bootloader", PIC_MODE_BOOTLOADER, "AP\r", "old", "oldbl"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pic_status_t status = {r.mode, "old", "oldbl"};
        pic_frame_t frame;
        auto *b = reinterpret_cast<const unsigned char *>(r.frame);
        if (r.mode == PIC_MODE_BOOTLOADER)
            pic_process_bl(b, std::strlen(r.frame), &status, &frame);
        else
            pic_process_unknown(b, std::strlen(r.frame), &status, &frame);
        EXPECT_STREQ(r.app, status.app_version);
        EXPECT_STREQ(r.bl, status.bl_version);
    }
}

TEST(PicBrightness, ClampsTheValue)
{
    const struct {
        long value;
        int byte;
    } rows[] = {{300, 0xFF}, {-5, 0}, {128, 128}, {13, 13}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        // The value is held to 0..255, so 300 becomes 0xFF and -5 becomes 0. A value of 0 makes
        // the second byte NUL as well as the third, so the command's length cannot be found by
        // looking for a terminator.
        const unsigned char *cmd = pic_get_led_brightness_cmd(r.value);
        EXPECT_EQ(0xC0, cmd[0]);
        EXPECT_EQ(r.byte, cmd[1]);
        EXPECT_EQ(0, cmd[2]);
    }
}

TEST_F(PicLink, StartInApplicationModeAnnouncesItAndAsksForTheBrightness)
{
    input("KAP1.2.3,BL1.0.0\r");
    EXPECT_EQ(PIC_MODE_APPLICATION, link_.status.mode);
    EXPECT_STREQ("1.2.3", link_.status.app_version);
    EXPECT_STREQ("1.0.0", link_.status.bl_version);
    // One version frame causes all four messages, and their order is part of the check. The count
    // is asserted first because the lines below index into the vector.
    ASSERT_EQ(4u, fake_.sent.size());
    EXPECT_EQ(MSG_PIC_APPLICATION, fake_.sent[0].id);
    EXPECT_EQ(uint32_t{QUEUE_BROADCAST}, fake_.sent[0].dst);
    EXPECT_EQ(MSG_PIC_COMMAND, fake_.sent[1].id);  // 0xB6 on the phone's behalf
    EXPECT_EQ(uint32_t{QUEUE_PHONE}, fake_.sent[1].src);
    EXPECT_EQ(uint32_t{QUEUE_PIC}, fake_.sent[1].dst);
    EXPECT_EQ(bytes({0xB6}), fake_.sent[1].data);
    EXPECT_EQ(MSG_LED, fake_.sent[2].id);
    EXPECT_EQ(bytes({0x02, 0x00, 0x0F}), fake_.sent[2].data);
    EXPECT_EQ(MSG_CONFIG_GET_KEYS, fake_.sent[3].id);
    EXPECT_EQ(uint32_t{QUEUE_CONFIG}, fake_.sent[3].dst);
    // 207 is the configuration key of the brightness. The answer comes back as a MSG_CONFIG_VALUE
    // record that starts with the same byte, and the link turns it into a 0xC0 command, as the
    // brightness rows of RecordsFromOtherThreads show.
    EXPECT_EQ(bytes({207}), fake_.sent[3].data);
}

TEST_F(PicLink, FromBootloaderModeNoPhoneCommand)
{
    input("BL1.0.0\r");
    EXPECT_EQ(PIC_MODE_BOOTLOADER, link_.status.mode);
    EXPECT_TRUE(fake_.sent.empty());
    // In bootloader mode the poll writes "W\r", to which the bootloader's "AP\r" is the answer; in
    // unknown mode it writes "S\r" instead.
    ASSERT_EQ(0, pic_poll(&link_));
    EXPECT_EQ("W\r", fake_.written.back());
    input("AP\r");
    // The 0xB6 command for the phone is missing here: it goes out when application mode is reached
    // from unknown mode, not from the bootloader.
    ASSERT_EQ(3u, fake_.sent.size());
    EXPECT_EQ(MSG_PIC_APPLICATION, fake_.sent[0].id);
    EXPECT_EQ(MSG_LED, fake_.sent[1].id);
    EXPECT_EQ(MSG_CONFIG_GET_KEYS, fake_.sent[2].id);
}

TEST_F(PicLink, TwoAndAHalfFramesAndALoneByte)
{
    application();
    // Seven bytes: two frames of three are taken and the last 'o' stays, hence `rx_count` 1. The
    // next read adds 0x01 and CR, which completes it as a call button press.
    input(bytes({'o', 0x11, '\r', 'o', 0x00, '\r', 'o'}));
    ASSERT_EQ(2u, fake_.sent.size());
    EXPECT_EQ(MSG_INFO_BUTTON_PRESSED, fake_.sent[0].id);
    EXPECT_EQ(MSG_CALL_BUTTON_RELEASED, fake_.sent[1].id);
    EXPECT_EQ(1u, link_.rx_count);
    input(bytes({0x01, '\r'}));
    ASSERT_EQ(3u, fake_.sent.size());
    EXPECT_EQ(MSG_CALL_BUTTON_PRESSED, fake_.sent[2].id);
    // A lone CR waits for the next read.
    input("\r");
    EXPECT_EQ(1u, link_.rx_count);
    EXPECT_EQ(3u, fake_.sent.size());
}

// The link remembers which queue sent the command that leads to an event (0xAA 0x01 for call
// progress, 0xA2 for dialling, 0xC3 for tones, 0xAB for diagnostics) and sends the later event to
// that queue alone.
TEST_F(PicLink, EventsReachTheirRequesters)
{
    application();
    // Nobody asked yet: the events go nowhere.
    input("ZR\rDD\rDT\r");
    EXPECT_TRUE(fake_.sent.empty());

    const struct {
        const char *name;
        uint32_t src;
        std::string command;
        std::string event;
        uint32_t id;
    } rows[] = {
        {"call progress", QUEUE_PHONE, bytes({0xAA, 0x01}), "ZB\r", MSG_CALL_BUSY},
        {"dial", QUEUE_PHONE, bytes({0xA2, 0x01, '8', '4', '5'}), "DD\r", MSG_DIAL},
        {"tone", QUEUE_RELAY, bytes({0xC3, 1, 2, 3, 'B'}), "DT\r", MSG_TONE_DONE},
        {"diagnostic", QUEUE_DIAGNOSTICS, bytes({0xAB, 0x10, 0x20}),
         bytes({'[', 1, 2, 3, 4, 5, 6, '\r'}), MSG_PIC_DIAG_RESULT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fake_.sent.clear();
        record(r.src, MSG_PIC_COMMAND, r.command);
        EXPECT_EQ(r.command + "\r", fake_.written.back());
        EXPECT_EQ(r.src, link_.pending.src);
        // Acknowledgement and event arrive in one read. The "K\r" is answered first and frees
        // `pending`, yet the event still finds its receiver, so the requester has to be kept apart
        // from `pending`.
        input("K\r" + r.event);
        EXPECT_EQ(0u, link_.pending.src);
        ASSERT_EQ(2u, fake_.sent.size());
        EXPECT_EQ(MSG_REPLY, fake_.sent[0].id);
        EXPECT_EQ(r.src, fake_.sent[0].dst);
        EXPECT_EQ("K\r", fake_.sent[0].data);
        EXPECT_EQ(r.id, fake_.sent[1].id);
        EXPECT_EQ(r.src, fake_.sent[1].dst);
        EXPECT_EQ(uint32_t{QUEUE_PIC}, fake_.sent[1].src);
    }
    // Call progress stopped: "ZR" goes nowhere again.
    record(QUEUE_PHONE, MSG_PIC_COMMAND, bytes({0xAA, 0x00}));
    // This acknowledges the 0xAA 0x00 itself. Its reply is cleared from `sent` before "ZR\r"
    // arrives, so that only a wrongly delivered event could show up there.
    input("K\r");
    fake_.sent.clear();
    input("ZR\r");
    EXPECT_TRUE(fake_.sent.empty());
}

TEST_F(PicLink, ErrorFrameAndUnknownFrameAnswerThePendingCommand)
{
    application();
    // An empty command is legal: it is written as a bare CR and waits for an answer like the
    // others.
    record(QUEUE_CONSOLE, MSG_PIC_COMMAND, "");
    EXPECT_EQ("\r", fake_.written.back());
    input(bytes({'E', 0x01, '\r'}));
    ASSERT_EQ(1u, fake_.sent.size());
    EXPECT_EQ(MSG_PIC_ERROR, fake_.sent[0].id);
    EXPECT_EQ(uint32_t{QUEUE_CONSOLE}, fake_.sent[0].dst);
    EXPECT_EQ(bytes({'E', 0x01, 0}), fake_.sent[0].data);
    // With nothing pending an answer goes nowhere.
    input("?\r");
    EXPECT_EQ(1u, fake_.sent.size());
}

TEST_F(PicLink, ExceptionDropsTheRestAndReleasesThePendingCommand)
{
    application();
    record(QUEUE_PHONE, MSG_PIC_COMMAND, bytes({0xA4}));
    // The button frame behind the exception is whole and would normally be broadcast, but it is
    // thrown away with the rest of the buffer, so the lost mode is the only message. The phone's
    // command gets no reply; it is just released.
    input("EE12345\ro\x01\r");
    ASSERT_EQ(1u, fake_.sent.size());
    EXPECT_EQ(MSG_PIC_MODE_LOST, fake_.sent[0].id);
    EXPECT_EQ(uint32_t{QUEUE_BROADCAST}, fake_.sent[0].dst);
    EXPECT_EQ(0u, link_.rx_count);
    EXPECT_EQ(0u, link_.pending.src);
    EXPECT_EQ(PIC_MODE_UNKNOWN, link_.status.mode);
    ASSERT_EQ(0, pic_poll(&link_));
    EXPECT_EQ("S\r", fake_.written.back());
}

TEST_F(PicLink, RecordsFromOtherThreads)
{
    application();
    struct row {
        const char *name;
        uint32_t src, id;
        std::string data;
        std::string written;  // "" = nothing written
        bool pending;
        std::vector<std::pair<uint32_t, std::string>> sent; // (dst, data)
    } rows[] = {
        {"refused 9B", QUEUE_CONSOLE, MSG_PIC_COMMAND, bytes({0x9B}), "", false, {}},
        {"refused 57", QUEUE_CONSOLE, MSG_PIC_COMMAND, "W", "", false, {}},
        {"relay on", QUEUE_RELAY, MSG_PIC_COMMAND, bytes({0xA1, 0x01, 0x00}),
         bytes({0xA1, 0x01, 0x00, '\r'}), true, {}},
        {"brightness 300", QUEUE_CONFIG, MSG_CONFIG_VALUE, bytes({207}) + "300",
         bytes({0xC0, 0xFF, '\r'}), true, {}},
        {"brightness not a number", QUEUE_CONFIG, MSG_CONFIG_VALUE, bytes({207}) + "x",
         bytes({0xC0, 0x00, '\r'}), true, {}},
        {"other config key", QUEUE_CONFIG, MSG_CONFIG_VALUE, bytes({12}) + "1", "", false, {}},
        {"MZ relayed", QUEUE_CONSOLE, MSG_PIC_COMMAND, "MZ=123456", "MZ=123456\r", true,
         {{QUEUE_ARCNET, "MZ=123456\n"}}},
        {"short MZ relayed", QUEUE_CONSOLE, MSG_PIC_COMMAND, "MZ=1", "MZ=1\r", true,
         {{QUEUE_ARCNET, "MZ=1\r"}}},
        {"service answer dropped", QUEUE_ARCNET, MSG_ARCNET, "MZ[OK]", "", false, {}},
        {"notification answer dropped", QUEUE_NOTIFICATION, MSG_NOTIFICATION, "0", "", false, {}},
        {"reply dropped", QUEUE_ARCNET, MSG_REPLY, "NA[offline]", "", false, {}},
        {"error dropped", QUEUE_PIC, MSG_PIC_ERROR, bytes({'E', 1}), "", false, {}},
        {"firmware check without an image", QUEUE_CONFIG, MSG_PIC_CHECK_FIRMWARE, "", "", false,
         {}},
        // An image that cannot be opened leaves the controller in its application: no forced
        // retry, and the link goes on.
        {"download refused", QUEUE_PIC, MSG_PIC_FIRMWARE_UPGRADE, "", "", false, {}},
        {"forced download fails", QUEUE_CONSOLE, MSG_PIC_COMMAND, bytes({0xDF}), "S\r", true,
         {{QUEUE_CONSOLE, "Forced Firmware Download Failed"}}},
        {"download fails", QUEUE_CONSOLE, MSG_PIC_COMMAND, bytes({0xFD}) + "/tmp/x.xml", "S\r",
         true, {{QUEUE_CONSOLE, "Firmware Download Failed"}, {QUEUE_CONSOLE, "E"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_.sent.clear();
        fake_.written.clear();
        // No controller answers in this table, so a row that writes leaves its command pending.
        // Without this line a following row that expects nothing pending would see the previous
        // row's sender.
        link_.pending.src = 0;
        record(r.src, r.id, r.data);
        EXPECT_EQ(0, link_.error);
        if (r.written.empty()) {
            EXPECT_TRUE(fake_.written.empty());
        } else {
            EXPECT_EQ(std::vector<std::string>{r.written}, fake_.written);
        }
        EXPECT_EQ(r.pending ? r.src : 0u, link_.pending.src);
        ASSERT_EQ(r.sent.size(), fake_.sent.size());
        for (size_t i = 0; i < r.sent.size(); i++) {
            EXPECT_EQ(r.sent[i].first, fake_.sent[i].dst);
            EXPECT_EQ(r.sent[i].second, fake_.sent[i].data);
        }
    }
    // A record kind the link does not handle sets `link_.error`. This stands after the table
    // because each row there expects the error to be 0.
    record(QUEUE_CONSOLE, MSG_TIMER, "1");
    EXPECT_NE(0, link_.error);
}

TEST_F(PicLink, FirmwareCheckOrdersADownloadOnlyForAnotherKnownVersion)
{
    application();
    struct row {
        const char *name;
        const char *image_version;
        bool ordered;
    } rows[] = {
        {"other version", "1.2.4", true},
        {"same version", "1.2.3", false},
        {"no image", "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_.sent.clear();
        // The image version is set by hand in place of a loaded image. An empty one means that no
        // image is known, so nothing is ordered even though it differs from the running 1.2.3.
        std::strcpy(link_.image_version, r.image_version);
        record(QUEUE_CONFIG, MSG_PIC_CHECK_FIRMWARE, "");
        EXPECT_EQ(0, link_.error);
        // The check record has no data, just like an empty command, and must not be written as
        // one, which would be a bare CR.
        EXPECT_TRUE(fake_.written.empty() || fake_.written.back() != "\r");
        ASSERT_EQ(r.ordered ? 1u : 0u, fake_.sent.size());
        if (r.ordered) {
            EXPECT_EQ(uint32_t{MSG_PIC_FIRMWARE_UPGRADE}, fake_.sent[0].id);
            // The order goes to the link's own queue instead of starting the download in place;
            // the fake only records it, so no download runs here.
            EXPECT_EQ(uint32_t{QUEUE_PIC}, fake_.sent[0].dst);
        }
    }
}

TEST_F(PicLink, ResetCommandResetsTheControllerAndLeavesApplicationMode)
{
    application();
    record(QUEUE_CONSOLE, MSG_PIC_COMMAND, "i");
    EXPECT_EQ(1, fake_.resets);
    EXPECT_EQ(PIC_MODE_UNKNOWN, link_.status.mode);
    EXPECT_EQ(0u, link_.pending.src);
    // The command is written to the controller as well as carried out through the reset callback,
    // but unlike other written commands it leaves nothing pending.
    EXPECT_EQ("i\r", fake_.written.back());
}

// The two bytes before the CR are the press length, high byte first, in tenths of a second. 0x00
// 0x31 is 49 and resets the password and the controller; 0x00 0x32 is 50 and instead sends
// "MZ=1\n" to QUEUE_ARCNET, with neither reset.
TEST_F(PicLink, ResetButton)
{
    struct row {
        const char *name;
        int hi, lo;
        int password_resets, resets;
        bool factory_line;
    } rows[] = {
        {"short press (49)", 0x00, 0x31, 1, 1, false},
        {"value with CR (13)", 0x00, 0x0D, 1, 1, false},
        {"long press (50)", 0x00, 0x32, 0, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Assigned in place, so the `ctx` pointer the link holds stays valid.
        fake_ = {};
        application();
        // Five of the six bytes. In the row with value 13 the fifth byte is itself a CR, so a link
        // that looked for the terminator would act here, one byte early.
        input(bytes({'K', 0x07, 0x01, r.hi, r.lo}));
        EXPECT_EQ(0, fake_.password_resets) << "acted before the frame was whole";
        input("\r");
        EXPECT_EQ(r.password_resets, fake_.password_resets);
        EXPECT_EQ(r.resets, fake_.resets);
        bool line = false;
        for (const sent_t &s : fake_.sent)
            if (s.id == MSG_ARCNET && s.dst == QUEUE_ARCNET && s.data == "MZ=1\n")
                line = true;
        EXPECT_EQ(r.factory_line, line);
        EXPECT_EQ(0u, link_.rx_count);
    }
}

// Every frame of a read is classified on its own: the button frame behind another frame runs
// the button rule, and while a command is pending it is not that command's answer.
TEST_F(PicLink, ResetButtonFrameAmongOtherFrames)
{
    // The second byte is 0x00 here and 0x07 in the test above; both are taken as a reset button
    // frame.
    const std::string button = bytes({'K', 0x00, 0x01, 0x00, 0x31, '\r'});
    application();
    input("o\x01\r" + button + bytes({'o', 0x00, '\r'}));
    EXPECT_EQ(1, fake_.password_resets);
    ASSERT_EQ(2u, fake_.sent.size());
    EXPECT_EQ(MSG_CALL_BUTTON_PRESSED, fake_.sent[0].id);
    // The frame behind the short press is still read in application mode: the press resets the
    // controller but, unlike the "i" command, does not put the link into unknown mode at once.
    EXPECT_EQ(MSG_CALL_BUTTON_RELEASED, fake_.sent[1].id);

    fake_ = {};
    record(QUEUE_RELAY, MSG_PIC_COMMAND, bytes({0xA1, 0x01, 0x00}));
    // The frame starts with 'K' like an acknowledgement. Taken as one, it would free `pending`,
    // and the real "K\r" that follows would find nobody waiting for it.
    input(button);
    EXPECT_EQ(1, fake_.password_resets);
    EXPECT_TRUE(fake_.sent.empty()) << "the button frame answered the relay's command";
    EXPECT_EQ(uint32_t{QUEUE_RELAY}, link_.pending.src);
    input("K\r");
    ASSERT_EQ(1u, fake_.sent.size());
    EXPECT_EQ(uint32_t{QUEUE_RELAY}, fake_.sent[0].dst);
    EXPECT_EQ("K\r", fake_.sent[0].data);
    EXPECT_EQ(0u, link_.pending.src);

    // In unknown mode too, and split across reads.
    fake_ = {};
    // Copied out first because `pic_init` sets up the very structure it comes from.
    pic_io_t io = link_.io;
    pic_init(&link_, io);
    input(bytes({'K', 0x00, 0x01}));
    // Completes the held three bytes to a press of 50 and brings the version frame in the same
    // read, so both have to be handled, the button while the mode is still unknown.
    input(bytes({0x00, 0x32, '\r'}) + "KAP1.2.3,BL1.0.0\r");
    EXPECT_EQ(PIC_MODE_APPLICATION, link_.status.mode);
    bool line = false;
    for (const sent_t &s : fake_.sent)
        line = line || (s.dst == QUEUE_ARCNET && s.data == "MZ=1\n");
    EXPECT_TRUE(line);
}

// Records kept while the controller was away: a command older than the bound is dropped and
// logged when the link serves again, other records and younger commands are served in order.
TEST_F(PicLink, HeldCommandsAgeOut)
{
    auto make = [](uint32_t src, uint32_t id, const std::string &data) {
        message_t r = {};
        r.src = src;
        r.dst = QUEUE_PIC;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        return r;
    };
    size_t mark = harness_log_mark();
    message_t door = make(QUEUE_RELAY, MSG_PIC_COMMAND, bytes({0xA1, 0x01, 0x00}));
    message_t check = make(QUEUE_CONFIG, MSG_PIC_CHECK_FIRMWARE, "");
    message_t tone = make(QUEUE_PHONE, MSG_PIC_COMMAND, bytes({0xA4}));
    // The time is passed in as milliseconds, so ageing is tested without sleeping.
    pic_hold(&door, 1000);
    pic_hold(&check, 1000);
    pic_hold(&tone, 1000 + PIC_COMMAND_MAX_AGE_MS);
    message_t got;
    // The door command is now one millisecond past the bound and is skipped, while the tone
    // command's age is 1 ms. The firmware check is as old as the door command but is handed out,
    // since the bound applies to commands only.
    ASSERT_TRUE(pic_take_held(&got, 1001 + PIC_COMMAND_MAX_AGE_MS));
    EXPECT_EQ(MSG_PIC_CHECK_FIRMWARE, got.id);  // never aged out
    ASSERT_TRUE(pic_take_held(&got, 1001 + PIC_COMMAND_MAX_AGE_MS));
    EXPECT_EQ(uint32_t{QUEUE_PHONE}, got.src);
    EXPECT_FALSE(pic_take_held(&got, 1001 + PIC_COMMAND_MAX_AGE_MS));
    EXPECT_EQ(0u, pic_held_count());
    // The 3001 is PIC_COMMAND_MAX_AGE_MS + 1 and the 9 is QUEUE_RELAY, both written out, so this
    // pattern has to follow a change of either value.
    EXPECT_TRUE(harness_wait_log("dropping command a1 from queue 9: it waited too long for the "
                                 "controller \\(3001 ms\\)$", 5, mark));
    // A full store gives up its oldest.
    for (uint32_t i = 0; i <= PIC_HELD_MAX; i++) {
        // The loop stores one record more than fit, each carrying its index. Record 0 is pushed
        // out, which is why the first one taken below holds 1.
        message_t r = make(QUEUE_CONSOLE, MSG_PIC_COMMAND, std::string(1, static_cast<char>(i)));
        pic_hold(&r, 5000);
    }
    EXPECT_EQ(uint32_t{PIC_HELD_MAX}, pic_held_count());
    ASSERT_TRUE(pic_take_held(&got, 5000));
    EXPECT_EQ(1, got.data[0]);
    // Empties the store, which lives outside `link_` and would otherwise pass its records on to
    // later tests.
    while (pic_take_held(&got, 5000)) {
    }
}

TEST_F(PicLink, BackoffDoublesToItsLimitAndClearsInApplicationMode)
{
    EXPECT_EQ(1000u, pic_backoff_ms());
    for (int i = 0; i < 10; i++)
        pic_backoff_grow();
    // Ten doublings of 1000 ms would come to 1024000 ms, so 60000 is the ceiling and further
    // failures do not raise it.
    EXPECT_EQ(60000u, pic_backoff_ms());
    pic_set_failure_notified(true);
    input("KAP1.2.3,BL1.0.0\r");
    EXPECT_EQ(1000u, pic_backoff_ms());
    EXPECT_FALSE(pic_failure_notified());
}
