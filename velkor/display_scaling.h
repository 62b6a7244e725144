// Volume scaling of the device-settings service: stored levels 0..63 against the display
// steps 0..9 that the service shows.
#pragma once

// Step clamped to 0..9, then the table's level.
int display_scaling_apply_microphone_scaling(int step);
int display_scaling_apply_speaker_scaling(int step);

// A level of 0 or less, or above 63, gives step 0; else the smallest step from 1 to 9 whose
// table level is at least the level.
int display_scaling_reverse_microphone_scaling(int level);
int display_scaling_reverse_speaker_scaling(int level);
