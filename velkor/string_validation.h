// String checks of velkor: POSIX extended regular expressions for host names, domain names
// and IPv4 addresses, the one control-character test, and white-space stripping.
#pragma once

#include <cstddef>

// Matches text against pattern (extended syntax, case-sensitive, only whether it matches):
// 0 on a match, 1 on no match (also for a null text), 2 when the pattern is null or does not
// compile.
int string_validate(const char *text, const char *pattern);

// The three checks give 0, 1 or 2 as string_validate. A text holding a byte below 0x20 or
// 0x7F never passes (1): the IPv4 and domain patterns are not anchored at the end, and these
// texts go on into command lines and key files.
int string_validation_hostname(const char *text);
int string_validation_dns(const char *text);
int string_validation_ipv4(const char *text);

// 1 when text holds a byte below 0x20 or the byte 0x7F, else 0 (also for null).
int string_validation_has_control(const char *text);

// 1 for the byte values 1 to 32 and 128 to 255, else 0.
int string_validation_is_whitespace(unsigned char byte);

// Strip white space in place, looking at no more than maxlen bytes; each returns the number of
// bytes removed.
size_t string_validation_strip_leading_whitespace(char *text, size_t maxlen);
size_t string_validation_strip_trailing_whitespace(char *text, size_t maxlen);
size_t string_validation_strip_whitespace(char *text, size_t maxlen);
