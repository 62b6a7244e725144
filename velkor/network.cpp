// Network and VLAN settings of the device-settings service (GetNetwork, SetNetwork):
// call-control keys asked as arcnet commands. The two VLAN switches travel as "1"/"0"; the VLAN
// id is hexadecimal, at most 4095, and a negative one is refused. After a Set that wrote all
// its fields the service saves them.
#include "wdr.h"

#include <algorithm>
#include <iterator>

namespace {

#define NETWORK_FIELD(member) WDR_FIELD(struct wdr__networkParameters, struct wdr__networkParameterValues, member)

int network_vlan_id(int id)
{
    return std::min(id, 4095);
}

const wdr_field network_fields[] = {
    {NETWORK_FIELD(MACAddress), "arcnet", "WM0", WDR_TEXT, nullptr, nullptr, 0},
    {NETWORK_FIELD(VLANInterface), "arcnet", "VA", WDR_FLAG, nullptr, nullptr, 0},
    {NETWORK_FIELD(IDForAllPackets), "arcnet", "VB", WDR_HEX, nullptr, network_vlan_id, WDR_NOT_NEGATIVE},
    {NETWORK_FIELD(PCPForAllPackets), "arcnet", "VC", WDR_INTEGER, nullptr, nullptr, 0},
    {NETWORK_FIELD(PCPForSIPPackets), "arcnet", "VF", WDR_INTEGER, nullptr, nullptr, 0},
    {NETWORK_FIELD(PCPForRTPPackets), "arcnet", "VG", WDR_INTEGER, nullptr, nullptr, 0},
    {NETWORK_FIELD(VLANDHCPMode), "arcnet", "WH1", WDR_FLAG, nullptr, nullptr, 0},
    {NETWORK_FIELD(VLANStaticIPAddress), "arcnet", "WI1", WDR_TEXT, nullptr, nullptr, 0},
    {NETWORK_FIELD(VLANStaticNetmask), "arcnet", "WK1", WDR_TEXT, nullptr, nullptr, 0},
    {NETWORK_FIELD(VLANStaticGateway), "arcnet", "WG1", WDR_TEXT, nullptr, nullptr, 0},
    {NETWORK_FIELD(DNS), "arcnet", "WD0", WDR_STRING_LIST, nullptr, nullptr, 0},
};

int network_save(struct soap *, wdr_pair &pair, const void *request, void *);

const wdr_topic network_topic = {"Network", network_fields, std::size(network_fields), network_save};

int network_save(struct soap *, wdr_pair &pair, const void *request, void *)
{
    return wdr_set_holds_fields(network_topic, request) ? wdr_save_call_control(pair) : 0;
}

} // namespace

extern "C" int __wdr__GetNetwork(struct soap *soap, struct wdr__networkParameters *request,
                                 struct wdr__networkParameterValues *response)
{
    return wdr_get(soap, network_topic, request, response);
}

extern "C" int __wdr__SetNetwork(struct soap *soap, struct wdr__networkParameterValues *request,
                                 struct wdr__networkParameterValues *response)
{
    return wdr_set(soap, network_topic, request, response);
}
