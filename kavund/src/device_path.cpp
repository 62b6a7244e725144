// DEVICE_ROOT path layer of the engine.
#include "device_path.h"

#include <cstdlib>

// Rereads DEVICE_ROOT on every call: "/mnt/a/" turns "/x" into "/mnt/a/x", while an unset or empty
// variable leaves "/x" as it is.
std::string device_path_root()
{
    const char *env = getenv("DEVICE_ROOT");
    std::string root = (env && *env) ? env : "/";
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

std::string device_path(const std::string &absolute)
{
    if (absolute.empty() || absolute[0] != '/')
        return absolute;
    return device_path_root() + absolute;
}
