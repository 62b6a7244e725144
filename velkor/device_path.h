// Path layer of velkor: every absolute path of the device is built here from the environment
// variable DEVICE_ROOT (default "/"), and the calls that change the host itself (reboot,
// sethostname) pass through here too. On the device DEVICE_ROOT is "/" and nothing changes;
// on a development machine or in a test the whole device tree lives under a sandbox root and
// the host-changing calls are only logged and recorded in DEVICE_ROOT/host_calls.
#pragma once

#include <cstddef>
#include <string>

// The root as set in DEVICE_ROOT, without trailing slashes; "" when the root is "/" (unset,
// empty or only slashes). Read on every call, so a test may set the variable before using it.
std::string device_root();

// True when DEVICE_ROOT names the real root "/" (paths are used unchanged, host calls are real).
bool device_root_is_host();

// The device path abs_path under the root: "/WendroCA/bin/velkor" becomes
// "$DEVICE_ROOT/WendroCA/bin/velkor". "/proc" and everything below it is never moved, and a
// relative path (or null, read as "") is returned unchanged.
std::string device_path(const char *abs_path);

// File under the root in which the stand-ins of the host calls record what they were asked:
// one line per call, "reboot" or "sethostname <name>".
std::string device_host_call_record();

// Restarts the machine. With DEVICE_ROOT "/" this syncs and reboots for real; otherwise the
// call is logged and the line "reboot" appended to the record file. 0 or an errno value.
int device_reboot();

// Sets the host name to the first len bytes of name. A name holding a control character or a
// NUL is refused with 22 (it could not be recorded as one line). With DEVICE_ROOT "/" this is
// sethostname(); otherwise the call is logged and "sethostname <name>" appended to the record.
// 0 or an errno value.
int device_sethostname(const char *name, size_t len);
