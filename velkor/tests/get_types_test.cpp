// Text rules of the converters from reply values to typed fields.
#include "get_types.h"

#include <gtest/gtest.h>

namespace {

// A row pairs a text with the rule that reads it. The rules take only the text, so they can be
// checked without a SOAP context.
struct number_case {
    const char *name;
    int (*rule)(const char *);
    const char *text;
    int expected;
};

TEST(GetTypes, TextRules)
{
    // The rules differ on the same text. "010" is octal 8 as an int but decimal 10 as a relay
    // mode, and "1" is true as a boolean but 0 as a toggle. Booleans accept "1xyz" yet reject
    // "truex". The network mode is 0 for "0" and 1 for the text "dhcp"; the fallback keeps 2 but
    // turns 0 into 1.
    const number_case cases[] = {
        {"int decimal", get_types_int_of, "42", 42},
        {"int octal", get_types_int_of, "010", 8},
        {"int hex", get_types_int_of, "0x1f", 31},
        {"int trailing text", get_types_int_of, "12abc", 12},
        {"int no digits", get_types_int_of, "abc", 0},
        {"int negative", get_types_int_of, "-3", -3},
        {"int timeout", get_types_int_of, "timeout", 0},
        {"bool 1", get_types_boolean_of, "1", 1},
        {"bool 1xyz", get_types_boolean_of, "1xyz", 1},
        {"bool true", get_types_boolean_of, "true", 1},
        {"bool TRUE", get_types_boolean_of, "TRUE", 1},
        {"bool trueish", get_types_boolean_of, "truex", 0},
        {"bool false", get_types_boolean_of, "false", 0},
        {"bool 0", get_types_boolean_of, "0", 0},
        {"bool timeout", get_types_boolean_of, "timeout", 0},
        {"toggle Enabled", get_types_toggle_of, "Enabled", 1},
        {"toggle ENABLED", get_types_toggle_of, "ENABLED", 1},
        {"toggle Disabled", get_types_toggle_of, "Disabled", 0},
        {"toggle 1", get_types_toggle_of, "1", 0},
        {"relay 7", get_types_relay_mode_of, "7", 7},
        {"relay 010 is decimal", get_types_relay_mode_of, "010", 10},
        {"network 0", get_types_network_mode_of, "0", 0},
        {"network 1", get_types_network_mode_of, "1", 1},
        {"network text", get_types_network_mode_of, "dhcp", 1},
        {"fallback 2", get_types_dhcp_fallback_of, "2", 2},
        {"fallback 1", get_types_dhcp_fallback_of, "1", 1},
        {"fallback 0", get_types_dhcp_fallback_of, "0", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rule(c.text), c.expected);
    }
    EXPECT_FLOAT_EQ(get_types_float_of("2.5"), 2.5f);
    // Text without a number gives zero, as it does for the int rule.
    EXPECT_FLOAT_EQ(get_types_float_of("x"), 0.0f);
}

TEST(GetTypes, Lists)
{
    using list = std::vector<std::string>;
    // Empty items vanish wherever they stand: in the middle, in front or at the end. The outer
    // parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ(get_types_list_of("a,,b"), (list{"a", "b"}));
    EXPECT_EQ(get_types_list_of(""), list{});
    EXPECT_EQ(get_types_list_of(",a"), list{"a"});
    EXPECT_EQ(get_types_list_of("a,"), list{"a"});
    EXPECT_EQ(get_types_list_of("1001,1002,1003"), (list{"1001", "1002", "1003"}));
    // Only separators give the same result as an empty text: no items at all.
    EXPECT_EQ(get_types_list_of(",,"), list{});
}

TEST(GetTypes, TimeZone)
{
    struct tm t = {};
    // tm_zone is null after the zero initialisation, so the default is used; once it is set below,
    // its text is returned unchanged.
    EXPECT_EQ(get_types_timezone_of(&t), "UTC0UTC");
    char zone[] = "CET";
    t.tm_zone = zone;
    EXPECT_EQ(get_types_timezone_of(&t), "CET");
}

TEST(GetTypes, MissingArgumentsGive99)
{
    int out = 0;
    // A null context is refused even when the text and the result pointer are both valid.
    EXPECT_EQ(check_params(nullptr, "x", &out), 99);
    EXPECT_EQ(get_boolean_value(nullptr, "1", &out), 99);
    EXPECT_EQ(get_boolean_value(nullptr, nullptr, &out), 99);
    EXPECT_EQ(get_ntp(nullptr, "x", &out), 99);
    int *field = nullptr;
    EXPECT_EQ(get_int(nullptr, "1", &field), 99);
    // The refusal comes before anything is stored, so the pointer stays null.
    EXPECT_EQ(field, nullptr);
}

} // namespace
