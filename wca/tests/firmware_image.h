// Writes controller firmware images for tests: the XML header and blocks whose Checksum values
// are the stand-in controller's checksum of the zero-padded 2052-byte block.
#pragma once

#include "../../sim/controller/block_checksum.h"

#include <cstdio>
#include <string>
#include <vector>

// The defaults describe an image that passes firmware_check against an unchanged
// fake_controller_t, so a test sets just the field it is about.
struct test_image_t {
    std::string product = "DS-CTRL";
    std::string version = "1.2.4";
    std::string chip_id = "5A3C7E1F";
    std::string min_app = "1.0.0", max_app = "1.*.*";
    std::string min_bl = "1.0.0", max_bl = "1.*.*";
    std::vector<std::vector<uint8_t>> blocks = {{0x01, 0x02, 0x03}, {0x10, 0x20}};
    // The default -1 equals no block index, so every checksum comes out right.
    int bad_checksum_block = -1; // this block's Checksum is off by one in its first byte
};

inline std::string test_hex(const uint8_t *bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; i++) {
        // Two digits and the terminator fill pair exactly. Upper case matters because
        // firmware_hex_decode does not let a lower-case letter begin a pair.
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        text += pair;
    }
    return text;
}

inline std::string test_image_xml(const test_image_t &image)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<XML>\n <Header>\n";
    xml += "  <Product>" + image.product + "</Product>\n";
    xml += "  <Version>" + image.version + "</Version>\n";
    xml += "  <ChipID>" + image.chip_id + "</ChipID>\n";
    xml += "  <MinApplicationVersion>" + image.min_app + "</MinApplicationVersion>\n";
    xml += "  <MaxApplicationVersion>" + image.max_app + "</MaxApplicationVersion>\n";
    xml += "  <MinBootloaderVersion>" + image.min_bl + "</MinBootloaderVersion>\n";
    xml += "  <MaxBootloaderVersion>" + image.max_bl + "</MaxBootloaderVersion>\n";
    xml += " </Header>\n <Firmware>\n";
    for (size_t b = 0; b < image.blocks.size(); b++) {
        std::vector<uint8_t> padded = image.blocks[b];
        // The checksum covers the full 2052 bytes the controller receives, while Data below
        // carries the unpadded bytes, leaving the padding to the reader. A 2053-byte block is cut
        // here for the sum but still written whole, which the "block too long" row relies on.
        padded.resize(2052, 0);
        auto sum = controller_block_checksum(padded.data(), padded.size());
        if (static_cast<int>(b) == image.bad_checksum_block)
            sum[0]++;
        xml += "  <Block><Data>" + test_hex(image.blocks[b].data(), image.blocks[b].size()) +
               "</Data><Checksum>" + test_hex(sum.data(), sum.size()) + "</Checksum></Block>\n";
    }
    xml += " </Firmware>\n</XML>\n";
    return xml;
}
