// Thermal level store; the range check is the command handler's.
#include "stream_thermal_throttling.h"

namespace {
uint32_t g_thermal_level = 0;
}

int stream_thermal_throttling_set_level(uint32_t level)
{
    g_thermal_level = level;
    return 0;
}

uint32_t stream_thermal_throttling_get_level()
{
    return g_thermal_level;
}
