// Microphone, speaker and relay self-tests of the device-settings service (GetMicSpeaker,
// SetMicSpeaker, GetRelayDiag, SetRelayDiag): the test levels and the diagnostics thread's
// last results, and the commands that start the tests. The diagnostics thread acknowledges a
// started test with "k" (the bridge's "timeout" when it takes longer), both read as 0.
#include "get_types.h"
#include "queue.h"
#include "set_types.h"
#include "wdr.h"

#include <iterator>

namespace {

#define MIC_SPEAKER_FIELD(member) \
    WDR_FIELD(struct wdr__micSpeakerParameters, struct wdr__micSpeakerParameterValues, member)
#define RELAY_DIAG_FIELD(member) \
    WDR_FIELD(struct wdr__relayDiagParameters, struct wdr__relayDiagParameterValues, member)

const wdr_field mic_speaker_fields[] = {
    {MIC_SPEAKER_FIELD(MicLevel), "diagnostic", "test_mic_level", WDR_INTEGER, nullptr, nullptr, 0},
    {MIC_SPEAKER_FIELD(SpeakerLevel), "diagnostic", "test_speaker_level", WDR_INTEGER, nullptr, nullptr, 0},
    {MIC_SPEAKER_FIELD(PicApplication), "diagnostic", "app_ver", WDR_TEXT, nullptr, nullptr, WDR_READ_ONLY},
    {MIC_SPEAKER_FIELD(PicBootloader), "diagnostic", "bl_ver", WDR_TEXT, nullptr, nullptr, WDR_READ_ONLY},
    {MIC_SPEAKER_FIELD(LastPassFail), "diagnostic", "pass_fail", WDR_TEXT, nullptr, nullptr, WDR_READ_ONLY},
    {MIC_SPEAKER_FIELD(LastBaselineADC), "diagnostic", "baseline_adc", WDR_TEXT, nullptr, nullptr, WDR_READ_ONLY},
    {MIC_SPEAKER_FIELD(LastMicSpeakerActive), "diagnostic", "mic_spk_active", WDR_TEXT, nullptr, nullptr,
     WDR_READ_ONLY},
    {MIC_SPEAKER_FIELD(LastMutedMicActive), "diagnostic", "muted_mic_active", WDR_TEXT, nullptr, nullptr,
     WDR_READ_ONLY},
};

const wdr_field relay_diag_fields[] = {
    {RELAY_DIAG_FIELD(ActivationTime), "phone", "activation_time", WDR_INTEGER, nullptr, nullptr, 0},
};

// With MicLevel written, the microphone and speaker test starts; its acknowledgement is
// answered as MicLevel.
int mic_speaker_start_test(struct soap *soap, wdr_pair &pair, const void *request, void *response)
{
    auto in = static_cast<const struct wdr__micSpeakerParameterValues *>(request);
    auto out = static_cast<struct wdr__micSpeakerParameterValues *>(response);
    if (!in->MicLevel)
        return 0;
    char value[QUEUE_VALUE_SIZE] = "";
    if (get_value(pair.request, pair.reply, pair.reply_name, "diag_thread", "D1", value) ||
        get_int(soap, value, &out->MicLevel))
        return 1;
    return 0;
}

// With ActivationTime written, the relay is activated for that time; the acknowledgement is
// answered as ActivationTime.
int relay_diag_start_test(struct soap *soap, wdr_pair &pair, const void *request, void *response)
{
    auto in = static_cast<const struct wdr__relayDiagParameterValues *>(request);
    auto out = static_cast<struct wdr__relayDiagParameterValues *>(response);
    if (!in->ActivationTime)
        return 0;
    char value[QUEUE_VALUE_SIZE] = "";
    if (set_int(pair.request, pair.reply, pair.reply_name, "diag_thread", "activation_time",
                *in->ActivationTime, value) ||
        get_int(soap, value, &out->ActivationTime))
        return 1;
    return 0;
}

const wdr_topic mic_speaker_topic = {"MicSpeaker", mic_speaker_fields, std::size(mic_speaker_fields),
                                     mic_speaker_start_test};
const wdr_topic relay_diag_topic = {"RelayDiag", relay_diag_fields, std::size(relay_diag_fields),
                                    relay_diag_start_test};

} // namespace

extern "C" int __wdr__GetMicSpeaker(struct soap *soap, struct wdr__micSpeakerParameters *request,
                                    struct wdr__micSpeakerParameterValues *response)
{
    return wdr_get(soap, mic_speaker_topic, request, response);
}

extern "C" int __wdr__SetMicSpeaker(struct soap *soap, struct wdr__micSpeakerParameterValues *request,
                                    struct wdr__micSpeakerParameterValues *response)
{
    return wdr_set(soap, mic_speaker_topic, request, response);
}

extern "C" int __wdr__GetRelayDiag(struct soap *soap, struct wdr__relayDiagParameters *request,
                                   struct wdr__relayDiagParameterValues *response)
{
    return wdr_get(soap, relay_diag_topic, request, response);
}

extern "C" int __wdr__SetRelayDiag(struct soap *soap, struct wdr__relayDiagParameterValues *request,
                                   struct wdr__relayDiagParameterValues *response)
{
    return wdr_set(soap, relay_diag_topic, request, response);
}
