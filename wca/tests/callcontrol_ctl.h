// Test helper: runs the call-control stand-in's control client (CALLCONTROL_BIN --ctl PATH
// COMMAND ARGS...) without a shell and returns what it printed.
#pragma once

#include "sim_ctl.h"

inline std::string callcontrol_ctl(const std::string &control, const std::vector<std::string> &args)
{
    return sim_ctl(CALLCONTROL_BIN, control, args);
}

// True when the control command's final line is "OK ...".
inline bool callcontrol_ok(const std::string &answer) { return sim_ctl_ok(answer); }
