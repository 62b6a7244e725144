// The engine's one path layer: every device path (plug-in directory, snapshot directory) is
// built under the root named by DEVICE_ROOT (default "/", so on the device nothing moves).
#pragma once

#include <string>

// The root without a trailing "/" ("" for "/").
std::string device_path_root();
// Maps an absolute device path under the root; a relative path is returned unchanged.
std::string device_path(const std::string &absolute);
