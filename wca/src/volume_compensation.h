// Speaker volume correction by voice-activation sensitivity: the call-control service gets the
// sensitivity as a level 74..100, and the controller's speaker volume is lowered as the
// sensitivity rises above its middle value 5 (raised below it), so that the loudspeaker does
// not keep the voice detection open.
#pragma once

// The service's level for sensitivity v: v * 26 / 10 + 74 in integer arithmetic (division
// toward zero), not clamped: 0 gives 74, 5 gives 87, 10 gives 100.
int volume_compensation_calculate_vox_sensitivity(int v);

// The controller's speaker volume for volume s at sensitivity v: s - t, t being
// ((v - 5) * 2) * (s / 63.0) in double precision truncated toward zero; clamped to 1..63.
int volume_compensation_calculate_adjusted_pic_speaker_volume(int s, int v);
