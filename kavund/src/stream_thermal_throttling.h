// Thermal level of the engine (0 to 5), held in memory; it caps the size and bit rate of every
// encoder built while it holds (see stream_params.h).
#pragma once

#include <cstdint>

int stream_thermal_throttling_set_level(uint32_t level);
uint32_t stream_thermal_throttling_get_level();
