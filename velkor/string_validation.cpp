// String checks of velkor through POSIX extended regular expressions.
#include "string_validation.h"

#include "logging.h"

#include <cstring>
#include <regex.h>

namespace {

// "-" stands last in each bracket: inside a bracket "\-" would be a backslash and a dash.
constexpr char HOSTNAME_PATTERN[] =
    "^(([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])\\.)*"
    "([A-Za-z0-9]|[A-Za-z0-9][A-Za-z0-9-]*[A-Za-z0-9])$";
constexpr char DNS_PATTERN[] =
    "^(http(s)?://)?(www\\.)?[-a-zA-Z0-9@:%._\\+~#=]{1,256}\\.[a-zA-Z0-9()]{1,6}\\b"
    "([-a-zA-Z0-9()!@:%_\\+.~#?&\\/\\/=]*)";
// The three alternatives of each number cover 250 to 255, 200 to 249 and 0 to 199, the last with
// leading zeros allowed. The word boundary \b is an extension of the regex library, not part of
// POSIX syntax.
constexpr char IPV4_PATTERN[] =
    "(\\b25[0-5]|\\b2[0-4][0-9]|\\b[01]?[0-9][0-9]?)(\\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3}";

int validate_printable(const char *text, const char *pattern)
{
    // The IPv4 pattern has no anchors, so a match anywhere in the text is enough; without this
    // test an address followed by a line end would pass. Null goes on to string_validate, which
    // answers 1.
    if (text && string_validation_has_control(text))
        return 1;
    return string_validate(text, pattern);
}

} // namespace

int string_validate(const char *text, const char *pattern)
{
    if (!pattern)
        return velkor_log(3, 2, __func__, "string_validation", __LINE__,
                          "Error while compiling regex expression, expression is NULL");
    regex_t re;
    int error = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
    if (error != 0) {
        velkor_log(3, error, __func__, "string_validation", __LINE__,
                   "Error while compiling regex expression: %s", pattern);
        // A failed regcomp leaves nothing for regfree to release, so returning directly is right.
        return 2;
    }
    // Null text counts as no match, but only after the pattern has compiled, so a bad pattern
    // gives 2 whatever the text.
    int result = text && regexec(&re, text, 0, nullptr, 0) == 0 ? 0 : 1;
    regfree(&re);
    return result;
}

int string_validation_hostname(const char *text)
{
    return validate_printable(text, HOSTNAME_PATTERN);
}

int string_validation_dns(const char *text)
{
    return validate_printable(text, DNS_PATTERN);
}

int string_validation_ipv4(const char *text)
{
    return validate_printable(text, IPV4_PATTERN);
}

int string_validation_has_control(const char *text)
{
    if (!text)
        return 0;
    // The bytes are read as unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative
    // and count as below 0x20.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
        if (*p < 0x20 || *p == 0x7F)
            return 1;
    return 0;
}

int string_validation_is_whitespace(unsigned char byte)
{
    // Every byte from 128 up counts as whitespace, so non-ASCII UTF-8 characters at either end are
    // stripped too. NUL and 127 do not count.
    return (byte >= 1 && byte <= 32) || byte >= 128 ? 1 : 0;
}

size_t string_validation_strip_leading_whitespace(char *text, size_t maxlen)
{
    if (!text)
        return 0;
    size_t len = strnlen(text, maxlen);
    size_t count = 0;
    while (count < len && string_validation_is_whitespace(static_cast<unsigned char>(text[count])))
        count++;
    if (count == 0)
        return 0;
    // The rest of the string, up to its NUL (which may lie beyond maxlen), moves to the front.
    size_t rest = std::strlen(text + count);
    // The ranges may overlap, hence memmove. It leaves the NUL behind, and the zeros after it end
    // the text: two spaces and "ab" become "ab" and two zero bytes.
    std::memmove(text, text + count, rest);
    std::memset(text + rest, 0, count);
    return count;
}

size_t string_validation_strip_trailing_whitespace(char *text, size_t maxlen)
{
    if (!text)
        return 0;
    size_t len = strnlen(text, maxlen);
    size_t count = 0;
    while (len > 0 && string_validation_is_whitespace(static_cast<unsigned char>(text[len - 1]))) {
        text[--len] = '\0';
        count++;
    }
    return count;
}

size_t string_validation_strip_whitespace(char *text, size_t maxlen)
{
    size_t leading = string_validation_strip_leading_whitespace(text, maxlen);
    // The text has moved forward by the leading count, so the limit shrinks by as much and still
    // ends at the same original byte. The count never exceeds maxlen, so the subtraction cannot
    // wrap.
    return leading + string_validation_strip_trailing_whitespace(text, maxlen - leading);
}
