// Helpers of the benchmarks on the whole board: the monotonic clock the stand-ins' logs share,
// the times of the call-control stand-in's logged commands, and p50/p99 of a set of times.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline double monotonic_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Monotonic times (ms) of the stand-in's log entries whose bytes begin with `command`.
inline std::vector<double> command_times(const std::filesystem::path &log, const std::string &command)
{
    std::vector<double> times;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string stamp, client, bytes;
        fields >> stamp >> client;
        std::getline(fields, bytes);
        if (!bytes.empty() && bytes[0] == ' ')
            bytes.erase(0, 1);
        if (bytes.rfind(command, 0) == 0)
            times.push_back(std::strtod(stamp.c_str(), nullptr) * 1e3);
    }
    return times;
}

struct figures_t {
    double p50, p99;
};

inline figures_t figures(std::vector<double> ms)
{
    if (ms.empty())
        return {0, 0};
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    return {at(0.50), at(0.99)};
}
