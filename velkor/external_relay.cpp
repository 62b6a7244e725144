// Networked relay controller of the device-settings service (GetExternalRelay,
// SetExternalRelay; group network_relay). The list of controllers is the relay thread's
// discovery answer as it comes, asked on a pair of its own; the password is write-only.
// After a Set the relay thread is told to reload its settings; its answer is not looked at.
#include "configuration.h"
#include "get_types.h"
#include "logging.h"
#include "queue.h"
#include "set_types.h"
#include "soap.h"
#include "wdr.h"

#include <iterator>

namespace {

#define EXTERNAL_RELAY_FIELD(member) \
    WDR_FIELD(struct wdr__ExternalRelayParameters, struct wdr__ExternalRelayParameterValues, member)

const wdr_field external_relay_fields[] = {
    {EXTERNAL_RELAY_FIELD(Enabled), "network_relay", "enabled", WDR_BOOLEAN, nullptr, nullptr, 0},
    {EXTERNAL_RELAY_FIELD(MACAddress), "network_relay", "mac_address", WDR_TEXT, nullptr, nullptr, 0},
    {EXTERNAL_RELAY_FIELD(IPAddress), "network_relay", "ip_address", WDR_TEXT, nullptr, nullptr, 0},
    {EXTERNAL_RELAY_FIELD(Username), "network_relay", "username", WDR_TEXT, nullptr, nullptr, 0},
    {EXTERNAL_RELAY_FIELD(Password), "network_relay", "password", WDR_TEXT, nullptr, nullptr, WDR_WRITE_ONLY},
    {EXTERNAL_RELAY_FIELD(MirrorIndex), "network_relay", "mirror_index", WDR_TEXT, nullptr, nullptr, 0},
};

int external_relay_update_settings(struct soap *, wdr_pair &, const void *, void *)
{
    char ignored[QUEUE_VALUE_SIZE];
    configuration_get_value("network_relay_thread", "update_settings", ignored);
    return 0;
}

const wdr_topic external_relay_topic = {"ExternalRelay", external_relay_fields, std::size(external_relay_fields),
                                        external_relay_update_settings};

// The discovery on a pair of its own: 0 and the list in the answer, or the call's code.
int external_relay_discover(struct soap *soap, struct wdr__ExternalRelayParameterValues *response)
{
    wdr_pair pair;
    int error = get_queues(&pair.reply, pair.reply_name, &pair.request);
    char value[QUEUE_VALUE_SIZE] = "";
    if (!error)
        error = get_value(pair.request, pair.reply, pair.reply_name, "network_relay_thread", "discover", value);
    close_queues(pair.reply, pair.reply_name, pair.request);
    if (error)
        return velkor_log(3, error, __func__, "external_relay", __LINE__, "relay discovery failed");
    velkor_log(4, 0, __func__, "external_relay", __LINE__, "Discovery message => %s", value);
    return get_string(soap, value, &response->ExternalRelayList);
}

} // namespace

extern "C" int __wdr__GetExternalRelay(struct soap *soap, struct wdr__ExternalRelayParameters *request,
                                       struct wdr__ExternalRelayParameterValues *response)
{
    if (soap_validate_localhost_endpoint(soap) != 0 || !request)
        return 99;
    const bool list = request->ExternalRelayList;
    const bool others = request->Enabled || request->MACAddress || request->IPAddress || request->Username ||
                        request->Password || request->MirrorIndex;
    if (list || !others)
        if (int error = external_relay_discover(soap, response))
            return error;
    if (list && !others)
        return 0;
    return wdr_get(soap, external_relay_topic, request, response);
}

extern "C" int __wdr__SetExternalRelay(struct soap *soap, struct wdr__ExternalRelayParameterValues *request,
                                       struct wdr__ExternalRelayParameterValues *response)
{
    return wdr_set(soap, external_relay_topic, request, response);
}
