// SIP account of the device-settings service (GetSip, SetSip): call-control keys asked as
// arcnet commands. The password is write-only; the local port and the registration expiry are
// hexadecimal on the service. After a Set that wrote all its fields the service saves them.
#include "wdr.h"

#include <iterator>

namespace {

#define SIP_FIELD(member) WDR_FIELD(struct wdr__sipParameters, struct wdr__sipParameterValues, member)

const wdr_field sip_fields[] = {
    {SIP_FIELD(UserID), "arcnet", "UU", WDR_TEXT, nullptr, nullptr, 0},
    {SIP_FIELD(AuthenticationID), "arcnet", "UD", WDR_TEXT, nullptr, nullptr, 0},
    {SIP_FIELD(CallerID), "arcnet", "UC", WDR_TEXT, nullptr, nullptr, 0},
    {SIP_FIELD(Password), "arcnet", "UP", WDR_TEXT, nullptr, nullptr, WDR_WRITE_ONLY},
    {SIP_FIELD(OutboundProxy), "arcnet", "UX", WDR_TEXT, nullptr, nullptr, 0},
    {SIP_FIELD(Server), "arcnet", "UR", WDR_TEXT, nullptr, nullptr, 0},
    {SIP_FIELD(FailoverServer), "arcnet", "US", WDR_TEXT, nullptr, nullptr, 0},
    {SIP_FIELD(LocalPort), "arcnet", "UL", WDR_HEX, nullptr, nullptr, 0},
    {SIP_FIELD(RegistrationExpiry), "arcnet", "UT", WDR_HEX, nullptr, nullptr, 0},
};

int sip_save(struct soap *, wdr_pair &pair, const void *request, void *);

const wdr_topic sip_topic = {"Sip", sip_fields, std::size(sip_fields), sip_save};

int sip_save(struct soap *, wdr_pair &pair, const void *request, void *)
{
    return wdr_set_holds_fields(sip_topic, request) ? wdr_save_call_control(pair) : 0;
}

} // namespace

extern "C" int __wdr__GetSip(struct soap *soap, struct wdr__sipParameters *request,
                             struct wdr__sipParameterValues *response)
{
    return wdr_get(soap, sip_topic, request, response);
}

extern "C" int __wdr__SetSip(struct soap *soap, struct wdr__sipParameterValues *request,
                             struct wdr__sipParameterValues *response)
{
    return wdr_set(soap, sip_topic, request, response);
}
