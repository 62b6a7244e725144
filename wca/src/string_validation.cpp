// String checks of wca through POSIX extended regular expressions.
#include "string_validation.h"

#include <cstdio>
#include <regex.h>

// Compiles the pattern afresh on each call and frees it after matching; an unanchored pattern may
// match anywhere, so "b" accepts "abc". A separate check treats null and empty text alike.
int string_validate_expression(const char *pattern, const char *str)
{
    if (!pattern || !str)
        return -1;
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        std::printf("Error compiling regex\n");
        std::fflush(stdout);
        return -2;
    }
    int r = regexec(&re, str, 0, nullptr, 0);
    regfree(&re);
    if (r == 0)
        return 0;
    return r == REG_NOMATCH ? 1 : -1;
}

int string_validate_is_empty(const char *str)
{
    return (!str || str[0] == '\0') ? 1 : 0;
}
