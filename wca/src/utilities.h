// String and arithmetic helpers of wca shared by several threads; no state.
#pragma once

#include <cstddef>

// Removes every trailing white-space character (blank, tab, CR, LF, vertical tab, form feed)
// among the first maxlen characters of str (up to its NUL) by writing a NUL after the last one
// kept; an all-white string becomes empty. The NUL must lie within maxlen bytes.
void utilities_remove_trailing_whitespace(char *str, size_t maxlen);

// (x - in_min) * (out_max - out_min) / (in_max - in_min) + out_min in 32-bit signed integers,
// the division truncating toward zero. in_max must differ from in_min (0 is returned if not).
int linear_map_int(int x, int in_min, int in_max, int out_min, int out_max);

// The same formula in double precision.
double linear_map_float(double x, double in_min, double in_max, double out_min, double out_max);

// 0 when str holds at least one decimal digit and only digits up to its NUL or to maxlen
// characters (15 when maxlen is 0; later characters are not looked at); 74 when another
// character comes first; 2 for an empty string; 22 for null.
int isInteger(const char *str, size_t maxlen);
