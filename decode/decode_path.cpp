// Path layer of decode: DEVICE_ROOT (default "/") is read on every call, so a test may change it.
#include "decode_path.h"

#include <cstdlib>

std::string decode_path(std::string_view device_path)
{
  const char *env = std::getenv("DEVICE_ROOT");
  std::string root = env ? env : "";
  while (!root.empty() && root.back() == '/')
    root.pop_back();
  std::string path = root;
  if (!device_path.empty() && device_path.front() != '/')
    path += '/';
  path += device_path;
  return path;
}
