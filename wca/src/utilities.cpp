// String and arithmetic helpers of wca.
#include "utilities.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

void utilities_remove_trailing_whitespace(char *str, size_t maxlen)
{
    if (!str || maxlen == 0)
        return;
    size_t n = strnlen(str, maxlen);
    while (n > 0) {
        char c = str[n - 1];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f')
            break;
        n--;
    }
    if (n < maxlen)
        str[n] = '\0';
}

int linear_map_int(int x, int in_min, int in_max, int out_min, int out_max)
{
    if (in_max == in_min)
        return 0;
    // Computed in 64 bits so that neither the differences nor the product can overflow; the
    // result is the 32-bit one for every input whose product fits.
    int64_t r = (int64_t{x} - in_min) * (int64_t{out_max} - out_min) / (int64_t{in_max} - in_min) +
                out_min;
    return static_cast<int>(r);
}

double linear_map_float(double x, double in_min, double in_max, double out_min, double out_max)
{
    return (x - in_min) * (out_max - out_min) / (in_max - in_min) + out_min;
}

int isInteger(const char *str, size_t maxlen)
{
    if (!str)
        return EINVAL;
    if (maxlen == 0)
        maxlen = 15;
    if (str[0] == '\0')
        return ENOENT;
    for (size_t i = 0; i < maxlen && str[i] != '\0'; i++) {
        if (str[i] < '0' || str[i] > '9')
            return EBADMSG;
    }
    return 0;
}
