// Small helpers shared by the fuzz targets.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

// The input as a file the parser opens by path: a memory file reached through /proc, rewritten
// for each input (no disk writes).
inline std::string fuzz_as_file(const uint8_t *data, size_t size)
{
    static int fd = memfd_create("fuzz-input", 0);
    ftruncate(fd, 0);
    pwrite(fd, data, size, 0);
    return "/proc/self/fd/" + std::to_string(fd);
}
