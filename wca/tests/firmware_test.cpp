// Firmware image reading, its number and hex rules, and the checks and download against a small
// scripted controller on the other end of a socket pair.
#include "firmware.h"
#include "firmware_image.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each of the first three parts is shifted into place by 65536, 256 or 1 and added, and star
// stands in for a "*" part. With star 99, "1.*.*" gives 65536 + 25344 + 99 = 90979. A part that is
// missing or not a number counts as 0.
TEST(FirmwareNumbers, VersionNumbers)
{
    struct row { const char *text; uint32_t star; uint32_t number; } rows[] = {
        {"1.2.3", 0, 0x010203},
        {"1.*.*", 0, 0x010000},
        {"1.*.*", 99, 0x010000 + 99 * 256 + 99},
        {"*", 99, 99u << 16},
        {"0.300.1", 0, 300 * 256 + 1},       // a part above 255 spills into the next byte
        {"1.2.3.4", 0, 0x010203},            // parts after the third are ignored
        {"2.0", 0, 0x020000},
        {"1.2.3,", 0, 0x010203},
        {"", 0, 0},
        {"x.1.1", 0, 0x000101},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(firmware_version_number(r.text, r.star), r.number);
    }
}

// The decoder is lenient: characters that cannot begin a pair are skipped, and so is a bad second
// character, after which the next digit completes or begins a pair.
TEST(FirmwareNumbers, HexPairs)
{
    struct row { const char *text; std::vector<uint8_t> bytes; } rows[] = {
        {"0A1B2C", {0x0A, 0x1B, 0x2C}},
        {"0A 1B\n 2C\r\n", {0x0A, 0x1B, 0x2C}},  // spaces and line breaks between pairs
        {"Ab", {0xAB}},                          // either case for the second digit
        {"ab0C", {0x0C}},                        // a lower-case letter never begins a pair
        {"F", {0x0F}},                           // one digit at the end
        {"Fx12", {0x0F, 0x12}},                  // "x" is skipped as the pair's second character
        {"x1-2", {0x01, 0x02}},
        {"", {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        uint8_t out[8] = {};
        // No row expects 99 bytes, so the empty text passes only if the decoder stores a count of
        // 0.
        size_t count = 99;
        firmware_hex_decode(r.text, out, sizeof out, &count);
        EXPECT_EQ(std::vector<uint8_t>(out, out + count), r.bytes);
    }
    uint8_t small[2] = {};
    size_t count = 0;
    // The count runs on past the buffer's size while storing stops at it, so a caller can tell
    // from count > size that the text did not fit.
    firmware_hex_decode("010203", small, sizeof small, &count);
    EXPECT_EQ(count, 3u);                        // counted, but only two stored
    EXPECT_EQ(small[1], 0x02);
}

// Bits 4 to 7 are cleared before chip IDs are compared. IDs ending in 1F and 0F differ only in bit
// 4 and so match, while 1F and 1E differ in bit 0, which is kept.
TEST(FirmwareNumbers, ChipMask)
{
    EXPECT_EQ(firmware_chip_mask(0x5A3C7E1F), firmware_chip_mask(0x5A3C7E0F));
    EXPECT_NE(firmware_chip_mask(0x5A3C7E1F), firmware_chip_mask(0x5A3C7E1E));
    EXPECT_EQ(firmware_chip_mask(0xFFFFFFFF), 0xFFFFFF0Fu);
}

// Gives each test its own temporary directory, removed with its contents afterwards. FirmwareLine
// builds on it for the tests that need a controller as well.
struct FirmwareFiles : ::testing::Test {
    fs::path dir;
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char name[] = "/tmp/firmware_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Returns the path as a temporary string. In firmware_open(write(...).c_str(), ...) it lives
    // until the end of the full expression, so the pointer is good during the call but must not be
    // kept.
    std::string write(const std::string &text, const char *name = "image.xml")
    {
        test_write_file(dir / name, text);
        return (dir / name).string();
    }
};

TEST_F(FirmwareFiles, OpenReadsHeader)
{
    pic_firmware_t image{};
    ASSERT_EQ(firmware_open(write(test_image_xml({})).c_str(), &image), 0);
    EXPECT_STREQ(image.product, "DS-CTRL");
    EXPECT_STREQ(image.version, "1.2.4");
    EXPECT_STREQ(image.chip_id, "5A3C7E1F");
    EXPECT_EQ(image.min_app, 0x010000u);
    // The upper bounds are read with star 99, so "1.*.*" ends at 1.99.99, and 1.100.0 would
    // already lie above it.
    EXPECT_EQ(image.max_app, 0x010000u + 99 * 256 + 99);
    EXPECT_EQ(image.min_bl, 0x010000u);
    EXPECT_EQ(image.max_bl, 0x010000u + 99 * 256 + 99);
    // An independent reader of the same file agrees on the header.
    for (const char *field : {"Product", "Version", "ChipID"}) {
        SCOPED_TRACE(field);
        // xmllint has to be installed: without it the shell exits with an error and the pclose
        // check below fails. The single quotes keep the shell from touching the XPath brackets.
        std::string command = "xmllint --nonet --xpath 'string(/XML/Header/" +
                              std::string(field) + ")' '" + std::string(image.path) + "'";
        FILE *peer = popen(command.c_str(), "r");
        ASSERT_NE(peer, nullptr);
        char text[128] = {};
        size_t got = fread(text, 1, sizeof text - 1, peer);
        EXPECT_EQ(pclose(peer), 0);
        std::string value(text, got);
        // xmllint ends its output with a line break that is not part of the field.
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        const char *ours = std::strcmp(field, "Product") == 0   ? image.product
                           : std::strcmp(field, "Version") == 0 ? image.version
                                                                : image.chip_id;
        EXPECT_EQ(value, ours);
    }
    EXPECT_EQ(firmware_close(&image), 0);
    EXPECT_EQ(image.doc, nullptr);
    EXPECT_EQ(firmware_close(nullptr), 0);
    EXPECT_EQ(firmware_open("x", nullptr), 22);
}

TEST_F(FirmwareFiles, DefaultImageUnderDeviceRoot)
{
    test_write_file(dir / "WendroCA/etc/pic_fw.bin", test_image_xml({}));
    // A null path makes firmware_open look below DEVICE_ROOT. The variable belongs to the whole
    // process, so it is unset again at the end; the checks between are EXPECT, which do not leave
    // the test early.
    setenv("DEVICE_ROOT", dir.c_str(), 1);
    pic_firmware_t image{};
    EXPECT_EQ(firmware_open(nullptr, &image), 0);
    EXPECT_EQ(std::string(image.path), (dir / "WendroCA/etc/pic_fw.bin").string());
    firmware_close(&image);
    unsetenv("DEVICE_ROOT");
}

TEST_F(FirmwareFiles, BrokenImagesFail)
{
    // Every row but the empty one is made from this one good image, so the single change is what
    // makes it fail.
    std::string good = test_image_xml({});
    std::string no_version = good;
    // 24 is the length of the whole element: 9 for the opening tag, 5 for the version and 10 for
    // the closing tag.
    no_version.replace(no_version.find("<Version>1.2.4</Version>"), 24, "<Version></Version>");
    std::string nested = good;
    nested.replace(nested.find("<Product>DS-CTRL</Product>"), 26,
                   "<Product><b>DS-CTRL</b></Product>");
    struct row { const char *name; std::string text; } rows[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"bad root", "<?xml version=\"1.0\"?><Image>" + good.substr(good.find("<Header>"),
                     good.find("</XML>") - good.find("<Header>")) + "</Image>"},
        {"empty file", ""},
        {"empty element", no_version},
        {"first child not text", nested},
        // An internal entity is left as a reference, so the Product has no text of its own.
        {"internal entity", "<?xml version=\"1.0\"?><!DOCTYPE XML [<!ENTITY p \"DS-CTRL\">]>" +
                                [&] { std::string t = good.substr(good.find("<XML>"));
                                      t.replace(t.find("DS-CTRL"), 7, "&p;"); return t; }()},
        // An external entity is neither loaded nor substituted.
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE XML [<!ENTITY p SYSTEM \"" +
                                (dir / "secret").string() + "\">]>" +
                                [&] { std::string t = good.substr(good.find("<XML>"));
                                      t.replace(t.find("DS-CTRL"), 7, "&p;"); return t; }()},
    };
    // The file holds the right product name. If the parser did load the external entity, the image
    // would look good and open, and the row would fail.
    test_write_file(dir / "secret", "DS-CTRL");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        pic_firmware_t image{};
        EXPECT_EQ(firmware_open(write(r.text).c_str(), &image), 14);
        // Closing is allowed after a failed open and still returns 0.
        EXPECT_EQ(firmware_close(&image), 0);
    }
    pic_firmware_t image{};
    EXPECT_EQ(firmware_open((dir / "missing.xml").c_str(), &image), 14);
    firmware_close(&image);
    // An overlong path is refused as a bad argument with 22, like a null image, whereas a missing
    // file gives 14 like unreadable content.
    EXPECT_EQ(firmware_open(std::string(1100, 'a').c_str(), &image), 22);
    firmware_close(&image);
}

// The controller's side of a socket pair: answers as scripted and records every command.
struct fake_controller_t {
    // The leading K marks a good answer and the carriage return ends it; the "model not K" row
    // shows that another first letter is an error.
    std::string model = "KDS-CTRL rev B\r";
    // The chip ID comes as four raw bytes, high byte first. 5A3C7E0F differs from the image's
    // 5A3C7E1F only in bits that firmware_chip_mask clears, so the two match.
    std::string chip = std::string("K\x5A\x3C\x7E\x0F\r", 6);
    std::string version = "KAP1.2.3,BL1.0.0\r";
    std::string after_w = "AP\r";
    std::vector<std::string> commands;      // commands in order; blocks as "block"
    std::vector<std::vector<uint8_t>> blocks;
    bool bootloader = false;
};

// A stream socket may hand over a block in several pieces, so reading goes on until length bytes
// are there. False means the other end has closed or the read failed.
bool fake_read(int fd, uint8_t *buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = read(fd, buffer + got, length - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Runs on the peer thread until the socket ends. It changes *c without a lock, so a test sets the
// controller up before run() and looks at it only after run() has joined the thread.
void fake_run(int fd, fake_controller_t *c)
{
    for (;;) {
        uint8_t head[2];
        if (!fake_read(fd, head, 2))
            return;
        std::string answer;
        // In bootloader mode two bytes are either the start command or the beginning of a block. A
        // test block must therefore not begin with 57 0D, which would be taken as "W" CR.
        if (c->bootloader && !(head[0] == 'W' && head[1] == '\r')) {
            std::vector<uint8_t> block(2052);
            block[0] = head[0];
            block[1] = head[1];
            // Two bytes of the 2052 are already in head, which leaves 2050.
            if (!fake_read(fd, block.data() + 2, 2050))
                return;
            c->commands.push_back("block");
            c->blocks.push_back(block);
            // The sum is taken from the bytes that arrived, not from the image, so a wrong
            // Checksum in the file shows up as a mismatch in firmware_write.
            auto sum = controller_block_checksum(block.data(), block.size());
            answer = "K" + std::string(sum.begin(), sum.end()) + "\r";
        } else if (head[0] == 0x9A) {
            c->commands.push_back("model");
            answer = c->model;
        } else if (head[0] == 'T') {
            c->commands.push_back("chip");
            answer = c->chip;
        } else if (head[0] == 'S') {
            c->commands.push_back("version");
            answer = c->version;
        } else if (head[0] == 0x9B) {
            c->commands.push_back("bootloader");
            // From here on incoming bytes are read as blocks until the start command clears the
            // flag.
            c->bootloader = true;
            answer = "\x01KX\rBL\r";        // some other frame first, then "BL" CR
        } else if (head[0] == 'W') {
            c->commands.push_back("start");
            c->bootloader = false;
            answer = c->after_w;
        }
        if (write(fd, answer.data(), answer.size()) < 0)
            return;
    }
}

struct FirmwareLine : FirmwareFiles {
    fake_controller_t controller;
    int fds[2] = {-1, -1};
    std::thread peer;
    void start()
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // fds[1] is the controller's end and fds[0] the one handed to the firmware calls. The
        // thread works on the fixture's own controller, so its script must be in place by now.
        peer = std::thread(fake_run, fds[1], &controller);
    }
    // Opens, checks and writes in that order, stopping at the first error and returning it. The
    // image is closed and the thread joined on either outcome.
    int run(const test_image_t &spec, int force, int *in_bootloader = nullptr)
    {
        start();
        pic_firmware_t image{};
        int error = firmware_open(write(test_image_xml(spec)).c_str(), &image);
        image.force = static_cast<uint8_t>(force);
        if (error == 0)
            error = firmware_check(fds[0], &image);
        if (error == 0)
            error = firmware_write(fds[0], &image, in_bootloader);
        firmware_close(&image);
        // Shutting down the line makes the peer's read return 0, which ends fake_run. Without it,
        // join would wait forever. The descriptors are closed only after the join, when the thread
        // no longer uses them.
        shutdown(fds[0], SHUT_RDWR);
        peer.join();
        close(fds[0]);
        close(fds[1]);
        return error;
    }
};

TEST_F(FirmwareLine, GoodDownload)
{
    test_image_t spec;
    std::vector<uint8_t> hundred(100);
    // The data runs from 1 to 100 and holds no zero, so it cannot be confused with the padding.
    for (size_t i = 0; i < hundred.size(); i++)
        hundred[i] = static_cast<uint8_t>(i + 1);
    spec.blocks = {hundred, {0xAA}};
    int in_bootloader = -1;
    EXPECT_EQ(run(spec, 0, &in_bootloader), 0);
    EXPECT_EQ(in_bootloader, 1);
    EXPECT_EQ(controller.commands, (std::vector<std::string>{"model", "chip", "version",
                                    "bootloader", "block", "block", "start"}));
    // ASSERT, because the lines below index into blocks.
    ASSERT_EQ(controller.blocks.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(controller.blocks[0].begin(), controller.blocks[0].begin() + 100),
              hundred);
    // The rest of the block, 2052 - 100 = 1952 bytes, must arrive as zeros.
    EXPECT_EQ(std::vector<uint8_t>(controller.blocks[0].begin() + 100, controller.blocks[0].end()),
              std::vector<uint8_t>(1952, 0));
}

TEST_F(FirmwareLine, ForceSkipsChecksAndBootloaderSwitch)
{
    // With force no switch command is sent, so the controller must already be in its bootloader;
    // otherwise the fake would read the blocks as commands.
    controller.bootloader = true;
    int in_bootloader = -1;
    EXPECT_EQ(run({}, 1, &in_bootloader), 0);
    EXPECT_EQ(in_bootloader, 1);
    EXPECT_EQ(controller.commands, (std::vector<std::string>{"block", "block", "start"}));
}

// Each row changes one thing, and the recorded commands show how far the download got. A different
// model or chip gives 19, the other failures 14. After a bad checksum no "start" follows, and the
// controller is left in its bootloader.
TEST_F(FirmwareLine, RefusalsAndFailures)
{
    struct row {
        const char *name;
        void (*set)(fake_controller_t &, test_image_t &);
        int error;
        std::vector<std::string> commands;
        int in_bootloader;
    } rows[] = {
        {"other model", [](fake_controller_t &c, test_image_t &) { c.model = "KXY-CTRL\r"; }, 19,
         {"model"}, 0},
        {"model not K", [](fake_controller_t &c, test_image_t &) { c.model = "E\x01\r"; }, 14,
         {"model"}, 0},
        {"other chip",
         [](fake_controller_t &c, test_image_t &) { c.chip = std::string("K\x5A\x3C\x7F\x0F\r", 6); },
         19, {"model", "chip"}, 0},
        {"application too new",
         [](fake_controller_t &c, test_image_t &i) { c.version = "KAP2.0.0,BL1.0.0\r";
                                                      // The limit is 65536 + 65280 + 255 = 131071 and
                                                      // 2.0.0 is 131072, so the application is too new by
                                                      // exactly one.
                                                      i.max_app = "1.255.255"; },
         14, {"model", "chip", "version"}, 0},
        {"application too old",
         [](fake_controller_t &, test_image_t &i) { i.min_app = "1.3.0"; }, 14,
         {"model", "chip", "version"}, 0},
        {"bootloader too new",
         [](fake_controller_t &c, test_image_t &) { c.version = "KAP1.2.3,BL2.0.0\r"; }, 14,
         {"model", "chip", "version"}, 0},
        {"no AP version",
         [](fake_controller_t &c, test_image_t &) { c.version = "KBL1.0.0\r"; }, 14,
         {"model", "chip", "version"}, 0},
        {"bad checksum", [](fake_controller_t &, test_image_t &i) { i.bad_checksum_block = 1; }, 14,
         {"model", "chip", "version", "bootloader", "block", "block"}, 1},
        {"image failed in the controller",
         [](fake_controller_t &c, test_image_t &) { c.after_w = "EM\r"; }, 14,
         {"model", "chip", "version", "bootloader", "block", "block", "start"}, 1},
        // Every block is decoded before the switch: the controller stays in its application.
        {"block too long",
         [](fake_controller_t &, test_image_t &i) { i.blocks[1].resize(2053, 0x11); }, 14,
         {"model", "chip", "version"}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh controller drops the commands, blocks and bootloader flag left by the row
        // before.
        controller = fake_controller_t{};
        test_image_t spec;
        r.set(controller, spec);
        int in_bootloader = -1;
        EXPECT_EQ(run(spec, 0, &in_bootloader), r.error);
        EXPECT_EQ(controller.commands, r.commands);
        // When the checks fail, firmware_write is not called and the value stays -1, so these rows
        // ask only that it is not 1.
        if (r.in_bootloader == 0) {
            EXPECT_NE(in_bootloader, 1);
        } else {
            EXPECT_EQ(in_bootloader, 1);
        }
    }
}

} // namespace
