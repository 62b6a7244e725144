// Path layer of decode: every absolute device path (the ffmpeg binary, /var, /opt/audio) is taken
// below the directory named by DEVICE_ROOT, so the program runs unchanged off the device.
#pragma once

#include <string>
#include <string_view>

// The device path placed below DEVICE_ROOT; unset, empty or "/" leaves it as it is.
std::string decode_path(std::string_view device_path);
