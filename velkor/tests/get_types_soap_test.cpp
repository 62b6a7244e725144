// Converters into the generated answer fields, allocated in a SOAP context.
#include "get_types.h"

#include <stdsoap2.h>
extern "C" {
#include "soapH.h"
}

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Gives each test a fresh context. The converters allocate their results in it, so tests free
// nothing themselves, and no converted pointer may be used after TearDown.
class SoapFields : public ::testing::Test {
protected:
    struct soap *soap = nullptr;
    void SetUp() override
    {
        soap = soap_new();
        // Binds prefixes such as wdr to their namespaces for the serializer, which StringLists
        // uses.
        soap_set_namespaces(soap, namespaces);
    }
    void TearDown() override
    {
        // The order matters: the first two calls release what the context manages, and soap_free
        // then releases the context itself.
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

TEST_F(SoapFields, Booleans)
{
    // Unrecognised text is not an error. "timeout" and the empty text convert to false with result
    // 0, and a field is still allocated for them.
    struct {
        const char *text;
        enum xsd__boolean expected;
    } const cases[] = {{"1", xsd__boolean__true_},     {"true", xsd__boolean__true_},
                       {"TRUE", xsd__boolean__true_},  {"1xyz", xsd__boolean__true_},
                       {"0", xsd__boolean__false_},    {"false", xsd__boolean__false_},
                       {"timeout", xsd__boolean__false_}, {"", xsd__boolean__false_}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        enum xsd__boolean *field = nullptr;
        ASSERT_EQ(get_boolean(soap, c.text, &field), 0);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(*field, c.expected);
    }
    // Starts at 5 so that the 1 can only come from the call. This variant writes into the caller's
    // int instead of allocating a field.
    int plain = 5;
    EXPECT_EQ(get_boolean_value(soap, "true", &plain), 0);
    EXPECT_EQ(plain, 1);
}

TEST_F(SoapFields, NumbersTextsAndEnumerations)
{
    int *number = nullptr;
    ASSERT_EQ(get_int(soap, "0x1f", &number), 0);
    EXPECT_EQ(*number, 31);
    char *text = nullptr;
    // For a string "timeout" is ordinary text and passes through, whereas get_boolean reads the
    // same reply as false.
    ASSERT_EQ(get_string(soap, "timeout", &text), 0);
    EXPECT_STREQ(text, "timeout");
    enum wdr__toggle *toggle = nullptr;
    ASSERT_EQ(get_toggle(soap, "enabled", &toggle), 0);
    EXPECT_EQ(*toggle, wdr__toggle__Enabled);
    // Any failure to recognise the word shows up as Disabled, not as an error: "on" is not a
    // synonym of "enabled".
    ASSERT_EQ(get_toggle(soap, "on", &toggle), 0);
    EXPECT_EQ(*toggle, wdr__toggle__Disabled);
    enum wdr__relayMode *mode = nullptr;
    ASSERT_EQ(get_relay_mode(soap, "7", &mode), 0);
    EXPECT_EQ(*mode, wdr__relayMode__RingFlash);
    enum wdr__networkMode *network = nullptr;
    ASSERT_EQ(get_network_mode(soap, "0", &network), 0);
    EXPECT_EQ(*network, wdr__networkMode__Static);
    enum wdr__dhcpFallback *fallback = nullptr;
    ASSERT_EQ(get_dhcp_fallback(soap, "2", &fallback), 0);
    EXPECT_EQ(*fallback, wdr__dhcpFallback__LastKnownGood);
    float *real = nullptr;
    ASSERT_EQ(get_float(soap, "1.5", &real), 0);
    EXPECT_FLOAT_EQ(*real, 1.5f);
    // The 7 shows that an empty text really stores 0 and does not leave the old value in place.
    int ntp = 7;
    ASSERT_EQ(get_ntp(soap, "", &ntp), 0);
    EXPECT_EQ(ntp, 0);
}

TEST_F(SoapFields, StringLists)
{
    struct {
        // Empty items are dropped, so "a,,b" gives two entries. An empty text still yields a list
        // object, with a count of 0.
        const char *text;
        std::vector<std::string> items;
    } const cases[] = {{"a,,b", {"a", "b"}}, {"", {}}, {",a", {"a"}}, {"1001", {"1001"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        struct wdr__stringList *list = nullptr;
        ASSERT_EQ(get_stringList(soap, c.text, &list), 0);
        ASSERT_NE(list, nullptr);
        // The array is not terminated by a marker; __sizeValue alone gives its end. With a count
        // of 0 the range is empty and Value is not read.
        std::vector<std::string> got(list->Value, list->Value + list->__sizeValue);
        EXPECT_EQ(got, c.items);
    }
    // The converted list is what the generated serializer writes.
    struct wdr__stringList *list = nullptr;
    ASSERT_EQ(get_stringList(soap, "1001,1002", &list), 0);
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The context writes to this descriptor directly. The stream shares its file offset, so the
    // rewind below is needed before reading from the start.
    soap->sendfd = fileno(out);
    ASSERT_EQ(soap_write_wdr__stringList(soap, list), SOAP_OK);
    std::rewind(out);
    std::string text;
    for (int ch; (ch = std::fgetc(out)) != EOF;)
        text += static_cast<char>(ch);
    std::fclose(out);
    // Matching from the ">" onwards keeps the check independent of attributes in the opening tag.
    EXPECT_NE(text.find(">1001</wdr:Value>"), std::string::npos) << text;
    EXPECT_NE(text.find(">1002</wdr:Value>"), std::string::npos) << text;
}

// The ONVIF date, time and time zone types, shaped as the generated ones.
struct test_date {
    // The converters accept these local types, so they depend on the member names alone. Renaming
    // a member here breaks the build of DateTimeAndZone.
    int Year, Month, Day;
};
struct test_time {
    int Hour, Minute, Second;
};
// Both parts are pointers, so the converter has to allocate them as well as the outer object.
struct test_date_time {
    test_time *Time;
    test_date *Date;
};
struct test_time_zone {
    char *TZ;
};

TEST_F(SoapFields, DateTimeAndZone)
{
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so 126 and 11 must come out as 2026 and
    // 12.
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 27;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    test_date_time *dt = nullptr;
    ASSERT_EQ(get_date_time(soap, &t, &dt), 0);
    EXPECT_EQ(dt->Date->Year, 2026);
    EXPECT_EQ(dt->Date->Month, 12);
    EXPECT_EQ(dt->Date->Day, 27);
    // Packs the time into one number: 3 * 10000 + 4 * 100 + 5 = 30405.
    EXPECT_EQ(dt->Time->Hour * 10000 + dt->Time->Minute * 100 + dt->Time->Second, 30405);
    test_time_zone *zone = nullptr;
    ASSERT_EQ(get_timezone(soap, &t, &zone), 0);
    // The zeroed tm has no zone name, which selects this fallback text.
    EXPECT_STREQ(zone->TZ, "UTC0UTC");
}

TEST_F(SoapFields, MissingArguments)
{
    int *number = nullptr;
    // Context, text and result pointer are each left out in turn, and each gives 99.
    EXPECT_EQ(get_int(nullptr, "1", &number), 99);
    EXPECT_EQ(get_int(soap, nullptr, &number), 99);
    EXPECT_EQ(get_int(soap, "1", nullptr), 99);
    enum xsd__boolean *flag = nullptr;
    EXPECT_EQ(get_boolean(soap, nullptr, &flag), 99);
    struct wdr__stringList *list = nullptr;
    EXPECT_EQ(get_stringList(soap, nullptr, &list), 99);
    test_date_time *dt = nullptr;
    EXPECT_EQ(get_date_time(soap, static_cast<const struct tm *>(nullptr), &dt), 99);
    // A refused call leaves the caller's pointer as it was, here null.
    EXPECT_EQ(number, nullptr);
    EXPECT_EQ(flag, nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(dt, nullptr);
}

} // namespace
