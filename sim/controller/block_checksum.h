// The stand-in controller's checksum of one firmware block: byte i of the 8 is the sum (mod 256)
// of every block byte at an offset congruent to i modulo 8, plus i. Test images are generated
// with the same function so that their Checksum values match what the stand-in reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline std::array<uint8_t, 8> controller_block_checksum(const uint8_t *block, size_t length)
{
    std::array<uint8_t, 8> sum{};
    for (size_t i = 0; i < sum.size(); i++)
        sum[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < length; i++)
        sum[i % 8] = static_cast<uint8_t>(sum[i % 8] + block[i]);
    return sum;
}
