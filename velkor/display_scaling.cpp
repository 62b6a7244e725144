// Volume scaling of the device-settings service (see display_scaling.h).
#include "display_scaling.h"

#include <algorithm>
#include <array>

namespace {

using volume_table = std::array<int, 10>;
// The index is the display step, the entry its stored level. Levels must rise with the step,
// because reverse takes the first entry that is high enough.
constexpr volume_table microphone_lookup_table = {0, 1, 3, 5, 8, 12, 18, 27, 41, 63};
constexpr volume_table speaker_lookup_table = {0, 3, 5, 8, 11, 16, 22, 32, 44, 63};

int apply(const volume_table &table, int step)
{
    return table[static_cast<size_t>(std::clamp(step, 0, 9))];
}

// Rounds up to the next step: microphone level 10 lies between 8 and 12 and gives step 5, while
// speaker level 10 gives step 4 (11).
int reverse(const volume_table &table, int level)
{
    if (level <= 0)
        return 0;
    for (int step = 1; step <= 9; step++)
        if (table[static_cast<size_t>(step)] >= level)
            return step;
    // Reached only for levels above the last entry, 63.
    return 0;
}

} // namespace

int display_scaling_apply_microphone_scaling(int step)
{
    return apply(microphone_lookup_table, step);
}

int display_scaling_apply_speaker_scaling(int step)
{
    return apply(speaker_lookup_table, step);
}

int display_scaling_reverse_microphone_scaling(int level)
{
    return reverse(microphone_lookup_table, level);
}

int display_scaling_reverse_speaker_scaling(int level)
{
    return reverse(speaker_lookup_table, level);
}
