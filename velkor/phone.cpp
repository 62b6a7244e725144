// Phone topic of the device-settings service (GetPhone, SetPhone; settings of the group phone).
// The volumes are shown as display steps 0..9 by Get and written from steps by Set, whose
// answer carries them as stored (0..63). After a Set the phone thread is told to reload its
// settings, also when the request held no field; its answer is not looked at.
#include "configuration.h"
#include "display_scaling.h"
#include "queue.h"
#include "wdr.h"

#include <iterator>

namespace {

#define PHONE_FIELD(member) WDR_FIELD(struct wdr__phoneParameters, struct wdr__phoneParameterValues, member)

// The topic's order, which differs from the element's.
const wdr_field phone_fields[] = {
    {PHONE_FIELD(SpeedDialNumbers), "phone", "speed_dial_numbers", WDR_STRING_LIST, nullptr, nullptr, 0},
    {PHONE_FIELD(AccessCode), "phone", "access_code", WDR_TEXT, nullptr, nullptr, 0},
    {PHONE_FIELD(AutoAnswer), "phone", "auto_answer", WDR_BOOLEAN, nullptr, nullptr, 0},
    {PHONE_FIELD(SecureMode), "phone", "secure_mode", WDR_BOOLEAN, nullptr, nullptr, 0},
    {PHONE_FIELD(CallTime), "phone", "call_time", WDR_INTEGER, nullptr, nullptr, 0},
    {PHONE_FIELD(InfoButtonMode), "phone", "info_button_mode", WDR_TEXT, nullptr, nullptr, 0},
    {PHONE_FIELD(LoudRing), "phone", "loud_ring", WDR_BOOLEAN, nullptr, nullptr, 0},
    {PHONE_FIELD(MicVolume), "phone", "mic_volume", WDR_INTEGER,
     display_scaling_reverse_microphone_scaling, display_scaling_apply_microphone_scaling, 0},
    {PHONE_FIELD(RingVolume), "phone", "loud_ring_volume", WDR_INTEGER,
     display_scaling_reverse_speaker_scaling, display_scaling_apply_speaker_scaling, 0},
    {PHONE_FIELD(InboundCallTime), "phone", "inbound_call_time", WDR_INTEGER, nullptr, nullptr, 0},
    {PHONE_FIELD(SpeakerVolume), "phone", "spk_volume", WDR_INTEGER,
     display_scaling_reverse_speaker_scaling, display_scaling_apply_speaker_scaling, 0},
    {PHONE_FIELD(UseCallProgress), "phone", "use_call_progress", WDR_BOOLEAN, nullptr, nullptr, 0},
    {PHONE_FIELD(LapCounter), "phone", "lap_count", WDR_INTEGER, nullptr, nullptr, 0},
    {PHONE_FIELD(RedialonBusy), "phone", "redial_on_busy", WDR_BOOLEAN, nullptr, nullptr, 0},
    {PHONE_FIELD(LEDMode), "phone", "led_mode", WDR_TEXT, nullptr, nullptr, 0},
    {PHONE_FIELD(RingTimeout), "phone", "ring_timeout", WDR_INTEGER, nullptr, nullptr, 0},
    {PHONE_FIELD(AlarmMute), "phone", "alarm_mute", WDR_BOOLEAN, nullptr, nullptr, 0},
};

int phone_update_settings(struct soap *, wdr_pair &, const void *, void *)
{
    char ignored[QUEUE_VALUE_SIZE];
    configuration_get_value("phone_thread", "update_settings", ignored);
    return 0;
}

const wdr_topic phone_topic = {"Phone", phone_fields, std::size(phone_fields), phone_update_settings};

} // namespace

extern "C" int __wdr__GetPhone(struct soap *soap, struct wdr__phoneParameters *request,
                               struct wdr__phoneParameterValues *response)
{
    return wdr_get(soap, phone_topic, request, response);
}

extern "C" int __wdr__SetPhone(struct soap *soap, struct wdr__phoneParameterValues *request,
                               struct wdr__phoneParameterValues *response)
{
    return wdr_set(soap, phone_topic, request, response);
}
