// Advanced phone settings of the device-settings service (GetAdvPhone, SetAdvPhone; group
// advanced_phone). Get reads in the element's order; Set writes the speed-dial list of the
// info button before the switch, LED and voice-detection settings.
#include "wdr.h"

#include <iterator>

namespace {

// Ties each member of the advanced-phone structures to a setting name and a value kind, and hands
// the resulting topic to the shared wdr_get and wdr_set. Both service calls use the same topic, so
// a row added to the field table takes part in reading and writing alike. The table's positions
// matter, because the write order refers to rows by index.
#define ADV_PHONE_FIELD(member) \
    WDR_FIELD(struct wdr__advPhoneParameters, struct wdr__advPhoneParameterValues, member)

const wdr_field adv_phone_fields[] = {
    {ADV_PHONE_FIELD(SpeakerMode), "advanced_phone", "spk_mode", WDR_TEXT, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(IdNumber), "advanced_phone", "id_number", WDR_TEXT, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(DailyTestCall), "advanced_phone", "daily_test_call", WDR_BOOLEAN, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(TestCallStartTime), "advanced_phone", "test_call_time", WDR_TEXT, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(TestCallNumber), "advanced_phone", "test_call_number", WDR_TEXT, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(AlternatingSwitchAction), "advanced_phone", "alternating_switch_action", WDR_BOOLEAN,
     nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(CallLEDControl), "advanced_phone", "call_led_control_automatic_enabled", WDR_BOOLEAN,
     nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(VoxSensitivity), "advanced_phone", "vox_sensitivity", WDR_INTEGER, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(VoxDelay), "advanced_phone", "vox_delay", WDR_INTEGER, nullptr, nullptr, 0},
    {ADV_PHONE_FIELD(InfoDialNumbers), "advanced_phone", "info_dial_numbers", WDR_STRING_LIST, nullptr, nullptr,
     0},
};

// Indexes into adv_phone_fields: rows 0 to 4 go first, then row 9 (InfoDialNumbers), then rows 5
// to 8. Inserting or moving a row shifts these numbers, so both arrays must change together.
const size_t adv_phone_set_order[] = {0, 1, 2, 3, 4, 9, 5, 6, 7, 8};
// Checks the lengths only; that each index appears exactly once has to be kept by hand.
static_assert(std::size(adv_phone_set_order) == std::size(adv_phone_fields));

const wdr_topic adv_phone_topic = {"AdvPhone", adv_phone_fields, std::size(adv_phone_fields), nullptr,
                                   adv_phone_set_order};

} // namespace

extern "C" int __wdr__GetAdvPhone(struct soap *soap, struct wdr__advPhoneParameters *request,
                                  struct wdr__advPhoneParameterValues *response)
{
    return wdr_get(soap, adv_phone_topic, request, response);
}

// Request and response share the values type here, unlike Get, whose request has the parameters
// type.
extern "C" int __wdr__SetAdvPhone(struct soap *soap, struct wdr__advPhoneParameterValues *request,
                                  struct wdr__advPhoneParameterValues *response)
{
    return wdr_set(soap, adv_phone_topic, request, response);
}
