// SOAP utilities: the xsd:duration converter and the zeroed allocations in a request's memory.
#include "soap_utils.h"

#include <gtest/gtest.h>

namespace {

TEST(SoapUtils, DurationToSeconds)
{
    // Seconds with a fraction are rounded: 60 + 30.6 gives 91 and 0.4 gives 0. A year counts as
    // 365.25 days and a month as a twelfth of that, 31557600 / 12 = 2629800. Units out of order
    // give -33, but a repeated unit adds up, and a stray character ends the parsing with what was
    // read so far: P1DxT5S keeps the day.
    struct row {
        const char *text;
        int seconds;
    } rows[] = {
        {"PT5S", 5},          {"PT1H", 3600},       {"P1DT2H", 93600},   {"PT1M30.6S", 91},
        {"PT0.4S", 0},        {"P1M", 2629800},     {"P1Y", 31557600},   {"P2W", 1209600},
        {"P1D1Y", -33},       {"PT1S2M", -33},      {"P1DT1H1H", 86400 + 7200},
        {"1D", -9},           {"", -9},             {"PTS", 0},          {"P1DxT5S", 86400},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.seconds, soap_utils_get_seconds_from_xsd_duration(r.text));
    }
    EXPECT_EQ(-22, soap_utils_get_seconds_from_xsd_duration(nullptr));
}

TEST(SoapUtils, ZeroedAllocations)
{
    struct soap *soap = soap_new();
    ASSERT_NE(nullptr, soap);
    EXPECT_EQ(nullptr, soap_utils_zmalloc(nullptr, 8));
    EXPECT_EQ(nullptr, soap_utils_zmalloc(soap, 0));
    unsigned char *block = static_cast<unsigned char *>(soap_utils_zmalloc(soap, 64));
    ASSERT_NE(nullptr, block);
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(0, block[i]);

    struct tt__IntRange *ranges = nullptr;
    EXPECT_EQ(22, soap_utils_get_tt__IntRange(nullptr, &ranges, 2));
    EXPECT_EQ(22, soap_utils_get_tt__IntRange(soap, nullptr, 2));
    EXPECT_EQ(22, soap_utils_get_tt__IntRange(soap, &ranges, 0));
    EXPECT_EQ(nullptr, ranges);
    // The refused calls above leave ranges null, so a non-null pointer here can come from this
    // call alone.
    ASSERT_EQ(0, soap_utils_get_tt__IntRange(soap, &ranges, 3));
    ASSERT_NE(nullptr, ranges);
    EXPECT_EQ(0, ranges[2].Min);
    EXPECT_EQ(0, ranges[2].Max);
    // Memory managed by the context goes here, so block and ranges must not be read afterwards.
    soap_end(soap);
    soap_free(soap);
}

} // namespace
