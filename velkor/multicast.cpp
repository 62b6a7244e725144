// Multicast paging of the device-settings service (GetMulticast, SetMulticast): two settings
// of wca and two call-control keys. Writing Enabled also sets the call-control key PK: "0"
// when wca echoed exactly "true", else "*". No save of the call-control settings follows.
#include "queue.h"
#include "set_types.h"
#include "wdr.h"

#include <cstring>
#include <iterator>

namespace {

#define MULTICAST_FIELD(member) \
    WDR_FIELD(struct wdr__multicastParameters, struct wdr__multicastParameterValues, member)

// A failed PK write ends the Set with that request's code.
int multicast_set_paging_key(wdr_pair &pair, const char *enabled)
{
    char value[QUEUE_VALUE_SIZE] = "";
    return set_string(pair.request, pair.reply, pair.reply_name, "arcnet", "PK",
                      std::strcmp(enabled, "true") == 0 ? "0" : "*", value);
}

const wdr_field multicast_fields[] = {
    {MULTICAST_FIELD(Enabled), "multicast", "enabled", WDR_BOOLEAN, nullptr, nullptr, 0, nullptr,
     multicast_set_paging_key},
    {MULTICAST_FIELD(AddressPort), "arcnet", "UG0", WDR_TEXT, nullptr, nullptr, 0},
    {MULTICAST_FIELD(Priority), "multicast", "priority", WDR_TEXT, nullptr, nullptr, 0},
    {MULTICAST_FIELD(Type), "arcnet", "VH", WDR_TEXT, nullptr, nullptr, 0},
};

const wdr_topic multicast_topic = {"Multicast", multicast_fields, std::size(multicast_fields), nullptr};

} // namespace

extern "C" int __wdr__GetMulticast(struct soap *soap, struct wdr__multicastParameters *request,
                                   struct wdr__multicastParameterValues *response)
{
    return wdr_get(soap, multicast_topic, request, response);
}

extern "C" int __wdr__SetMulticast(struct soap *soap, struct wdr__multicastParameterValues *request,
                                   struct wdr__multicastParameterValues *response)
{
    return wdr_set(soap, multicast_topic, request, response);
}
