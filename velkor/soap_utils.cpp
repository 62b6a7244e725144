// SOAP utilities of velkor (see soap_utils.h).
#include "soap_utils.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

void *soap_utils_zmalloc(struct soap *soap, size_t size)
{
    if (!soap || size == 0)
        return nullptr;
    void *block = soap_malloc(soap, size);
    if (block)
        memset(block, 0, size);
    return block;
}

int soap_utils_get_tt__IntRange(struct soap *soap, struct tt__IntRange **out, size_t count)
{
    if (!soap || !out || count == 0)
        return 22;
    // *out is written only after the allocation has succeeded; on 22 or 12 the caller's pointer
    // keeps its old value.
    void *block = soap_utils_zmalloc(soap, count * sizeof(struct tt__IntRange));
    if (!block)
        return 12;
    *out = static_cast<struct tt__IntRange *>(block);
    return 0;
}

int soap_utils_get_seconds_from_xsd_duration(const char *text)
{
    if (!text)
        return -22;
    // The zero fill supplies the NUL that strncpy leaves out when the text has 63 characters or
    // more; what lies beyond 63 is not parsed.
    char buf[64] = {};
    strncpy(buf, text, sizeof buf - 1);
    if (buf[0] != 'P')
        return -9;

    // Designators in their order; the rank of the last one seen may not fall.
    enum { YEAR, MONTH, WEEK, DAY, HOUR, MINUTE, SECOND };
    int last_rank = YEAR;
    bool in_time = false;
    double total = 0;
    char number[64] = {};
    size_t digits = 0;
    for (const char *p = buf + 1; *p; p++) {
        if ((*p >= '0' && *p <= '9') || *p == '.') {
            if (digits < sizeof number - 1)
                number[digits++] = *p;
            continue;
        }
        int rank;
        double unit;
        switch (*p) {
        // T has no rank and only switches the meaning of M: "P1M" gives 2629800, "PT1M" gives 60.
        case 'T': in_time = true; continue;
        case 'Y': rank = YEAR; unit = 31557600; break;
        case 'M': rank = in_time ? MINUTE : MONTH; unit = in_time ? 60 : 2629800; break;
        case 'W': rank = WEEK; unit = 604800; break;
        case 'D': rank = DAY; unit = 86400; break;
        case 'H': rank = HOUR; unit = 3600; break;
        case 'S': rank = SECOND; unit = 1; break;
        // An unknown character ends the parse with the sum so far: "P1DX" gives 86400.
        default: return static_cast<int>(total);
        }
        // Equal ranks pass and add up, so "PT1M2M" gives 180.
        if (rank < last_rank)
            return -33;
        last_rank = rank;
        number[digits] = '\0';
        if (digits) {
            double value = strtod(number, nullptr);
            // Only seconds keep their fraction until rounding; strtol stops at the point for other
            // units. "PT1.5S" gives 2, "PT1.5H" gives 3600.
            total += rank == SECOND ? std::round(value) : static_cast<double>(strtol(number, nullptr, 10)) * unit;
        }
        digits = 0;
    }
    return static_cast<int>(total);
}
