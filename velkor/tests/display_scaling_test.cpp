// Volume scaling between stored levels 0..63 and display steps 0..9.
#include "display_scaling.h"

#include <gtest/gtest.h>

namespace {

// One row of the table below. The function pointer lets both directions of both volumes share one
// loop, and the name identifies the row when it fails.
struct scaling_case {
    const char *name;
    int (*scale)(int);
    int in;
    int out;
};

TEST(DisplayScaling, Tables)
{
    // The two directions treat bad input differently. A stored level outside 0..63 reads as step
    // 0, so 64 gives 0 and not 9, while a step outside 0..9 is clamped to the nearer end: 10 gives
    // 63 and -1 gives 0. Several levels can share a step: microphone levels 4 and 5 both read as
    // 3, and speaker level 16 is still 5 where 17 is already 6.
    const scaling_case cases[] = {
        {"mic reverse 0", display_scaling_reverse_microphone_scaling, 0, 0},
        {"mic reverse 1", display_scaling_reverse_microphone_scaling, 1, 1},
        {"mic reverse 2", display_scaling_reverse_microphone_scaling, 2, 2},
        {"mic reverse 4", display_scaling_reverse_microphone_scaling, 4, 3},
        {"mic reverse default 5", display_scaling_reverse_microphone_scaling, 5, 3},
        {"mic reverse 63", display_scaling_reverse_microphone_scaling, 63, 9},
        {"mic reverse 64", display_scaling_reverse_microphone_scaling, 64, 0},
        {"mic reverse -5", display_scaling_reverse_microphone_scaling, -5, 0},
        {"spk reverse 16", display_scaling_reverse_speaker_scaling, 16, 5},
        {"spk reverse 17", display_scaling_reverse_speaker_scaling, 17, 6},
        {"spk reverse 1", display_scaling_reverse_speaker_scaling, 1, 1},
        {"spk reverse 64", display_scaling_reverse_speaker_scaling, 64, 0},
        {"spk apply -1", display_scaling_apply_speaker_scaling, -1, 0},
        {"spk apply 5", display_scaling_apply_speaker_scaling, 5, 16},
        {"spk apply 10", display_scaling_apply_speaker_scaling, 10, 63},
        {"mic apply 9", display_scaling_apply_microphone_scaling, 9, 63},
        {"mic apply 12", display_scaling_apply_microphone_scaling, 12, 63},
        {"mic apply -1", display_scaling_apply_microphone_scaling, -1, 0},
        {"mic apply 3", display_scaling_apply_microphone_scaling, 3, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.scale(c.in), c.out);
    }
}

// Every step survives the way out and back.
TEST(DisplayScaling, RoundTrip)
{
    // Only this direction can be exact. Microphone step 3 goes out as 5 and returns as 3, but
    // level 4 would come back as 5.
    for (int step = 0; step <= 9; step++) {
        EXPECT_EQ(display_scaling_reverse_microphone_scaling(
                      display_scaling_apply_microphone_scaling(step)), step);
        EXPECT_EQ(display_scaling_reverse_speaker_scaling(
                      display_scaling_apply_speaker_scaling(step)), step);
    }
}

} // namespace
