// Path layer of velkor: DEVICE_ROOT-prefixed device paths and the stand-ins of the host calls.
#include "device_path.h"

#include "logging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/reboot.h>
#include <unistd.h>

namespace {

// Appends one whole line to the record file (a single write on an O_APPEND descriptor, so
// lines of concurrent callers never interleave).
int device_record_call(const std::string &line)
{
    std::string path = device_host_call_record();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return velkor_log(3, errno, __func__, "device_path", __LINE__,
                       "cannot open host call record %s", path.c_str());
    std::string text = line + "\n";
    int error = 0;
    // A short write counts as a failure too. It need not set errno, so EIO stands in when errno is
    // 0 and the error cannot pass for success.
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        error = velkor_log(3, errno ? errno : EIO, __func__, "device_path", __LINE__,
                        "cannot write host call record %s", path.c_str());
    close(fd);
    return error;
}

} // namespace

std::string device_root()
{
    const char *env = std::getenv("DEVICE_ROOT");
    std::string root = env ? env : "";
    // Stripping every trailing slash turns "/tmp/box//" into "/tmp/box" and "/" into "", so
    // device_path can join the root to an absolute path without doubling the slash.
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return root;
}

bool device_root_is_host()
{
    return device_root().empty();
}

std::string device_path(const char *abs_path)
{
    std::string path = abs_path ? abs_path : "";
    if (path.empty() || path[0] != '/')
        return path;
    // The slash in "/proc/" limits the exception to that tree: "/proc/net" stays as it is, while
    // "/process" is moved under the root.
    if (path == "/proc" || path.rfind("/proc/", 0) == 0)
        return path;
    return device_root() + path;
}

std::string device_host_call_record()
{
    // The callers here reach this only with a non-empty root, because on the real host they make
    // the actual call instead of recording it.
    return device_root() + "/host_calls";
}

int device_reboot()
{
    if (device_root_is_host()) {
        // reboot() does not flush file systems itself, so unsynced data would be lost without
        // this.
        sync();
        if (reboot(RB_AUTOBOOT) != 0)
            return velkor_log(3, errno, __func__, "device_path", __LINE__, "reboot failed");
        return 0;
    }
    velkor_log(4, 0, __func__, "device_path", __LINE__,
            "reboot requested under DEVICE_ROOT %s: recorded, not done", device_root().c_str());
    return device_record_call("reboot");
}

int device_sethostname(const char *name, size_t len)
{
    if (!name)
        return velkor_log(3, EINVAL, __func__, "device_path", __LINE__, "Invalid parameters");
    for (size_t i = 0; i < len; i++) {
        // The cast keeps bytes from 0x80 up out of the control range; as signed chars they would
        // be negative and fall below 0x20.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return velkor_log(3, EINVAL, __func__, "device_path", __LINE__,
                           "host name holds a control character");
    }
    // Copies exactly len bytes, so name needs no terminator, and gives the log call below a
    // terminated string.
    std::string host(name, len);
    if (device_root_is_host()) {
        if (sethostname(host.data(), host.size()) != 0)
            return velkor_log(3, errno, __func__, "device_path", __LINE__,
                           "sethostname failed");
        return 0;
    }
    velkor_log(4, 0, __func__, "device_path", __LINE__,
            "sethostname %s requested under DEVICE_ROOT %s: recorded, not done", host.c_str(),
            device_root().c_str());
    return device_record_call("sethostname " + host);
}
