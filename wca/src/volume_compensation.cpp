// Speaker volume correction by voice-activation sensitivity.
#include "volume_compensation.h"

#include "utilities.h"

int volume_compensation_calculate_vox_sensitivity(int v)
{
    return linear_map_int(v, 0, 10, 74, 100);
}

int volume_compensation_calculate_adjusted_pic_speaker_volume(int s, int v)
{
    // Both factors in double: (v - 5) * 2 cannot overflow for any int v.
    double t = ((static_cast<double>(v) - 5.0) * 2.0) * (s / 63.0);
    double r = static_cast<double>(s) - static_cast<double>(static_cast<long long>(t));
    if (r < 1.0)
        return 1;
    if (r > 63.0)
        return 63;
    return static_cast<int>(r);
}
