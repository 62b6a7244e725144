// Door relays of the device-settings service (GetRelay, SetRelay): the request's id names the
// relay's group (1 relay_one, 2 relay_two; any other id is refused with 99) and comes back in
// the answer. After a Set the relay thread is told to reload its settings; its answer is not
// looked at.
#include "configuration.h"
#include "queue.h"
#include "soap.h"
#include "wdr.h"

#include <iterator>

namespace {

#define RELAY_FIELD(member) WDR_FIELD(struct wdr__relayParameters, struct wdr__relayParameterValues, member)
#define RELAY_FIELDS(group)                                                                        \
    {RELAY_FIELD(RelayMode), group, "relay_mode", WDR_RELAY_MODE, nullptr, nullptr, 0},           \
        {RELAY_FIELD(DoorStrikeBuzz), group, "door_strike_buzz", WDR_TOGGLE, nullptr, nullptr, 0}, \
        {RELAY_FIELD(DoorStrikeCode), group, "door_strike_code", WDR_TEXT, nullptr, nullptr, 0},   \
        {RELAY_FIELD(DoorStrikeTime), group, "door_strike_time", WDR_INTEGER, nullptr, nullptr, 0}, \
        {RELAY_FIELD(UnlatchCode), group, "off_code", WDR_TEXT, nullptr, nullptr, 0},              \
        {RELAY_FIELD(LatchCode), group, "on_code", WDR_TEXT, nullptr, nullptr, 0},                 \
        {RELAY_FIELD(RelayBuzzVolume), group, "relay_buzz_volume", WDR_INTEGER, nullptr, nullptr, 0}

const wdr_field relay_one_fields[] = {RELAY_FIELDS("relay_one")};
const wdr_field relay_two_fields[] = {RELAY_FIELDS("relay_two")};

int relay_update_settings(struct soap *, wdr_pair &, const void *, void *)
{
    char ignored[QUEUE_VALUE_SIZE];
    configuration_get_value("network_relay_thread", "update_settings", ignored);
    return 0;
}

const wdr_topic relay_topics[] = {
    {"Relay", relay_one_fields, std::size(relay_one_fields), relay_update_settings},
    {"Relay", relay_two_fields, std::size(relay_two_fields), relay_update_settings},
};

// The topic of relay id after the local-only rule, its id set in the answer; null when the
// request is refused (99).
template <class In, class Out>
const wdr_topic *relay_topic(struct soap *soap, const In *request, Out *response)
{
    if (soap_validate_localhost_endpoint(soap) != 0 || !request || !response)
        return nullptr;
    if (request->id != 1 && request->id != 2)
        return nullptr;
    response->id = request->id;
    return &relay_topics[request->id - 1];
}

} // namespace

extern "C" int __wdr__GetRelay(struct soap *soap, struct wdr__relayParameters *request,
                               struct wdr__relayParameterValues *response)
{
    const wdr_topic *topic = relay_topic(soap, request, response);
    return topic ? wdr_get(soap, *topic, request, response) : 99;
}

extern "C" int __wdr__SetRelay(struct soap *soap, struct wdr__relayParameterValues *request,
                               struct wdr__relayParameterValues *response)
{
    const wdr_topic *topic = relay_topic(soap, request, response);
    return topic ? wdr_set(soap, *topic, request, response) : 99;
}
