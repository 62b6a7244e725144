// String checks of wca through POSIX extended regular expressions.
#pragma once

// Matches str against the extended regular expression pattern: 0 on a match, 1 on no match,
// -1 on any other matching error (also a null argument), -2 when the pattern does not compile
// ("Error compiling regex" is then printed on standard output).
int string_validate_expression(const char *pattern, const char *str);

// 1 when str is null or empty, else 0.
int string_validate_is_empty(const char *str);
