// Capability records of the ONVIF services, built afresh in every request's context; the module
// keeps no state. Values are written as texts and converted like any value read from wca.
#include "onvif/capabilities.h"

#include "get_types.h"
#include "logging.h"
#include "onvif/onvif.h"
#include "onvif/onvif_network.h"

#include <cstring>
#include <initializer_list>
#include <utility>

// Builds the fixed capability answers as trees of gSOAP records. A builder gets a zeroed record
// from capabilities_new, fills its scalars through capabilities_set and hands the address of a
// member pointer to the builder of the nested record. A parent is stored at its caller's place
// before its children are built, so after a failure that place can hold a partly filled tree; the
// return code tells whether the answer is complete. The memory belongs to the soap context and is
// released with it, so the builders free nothing themselves.
#define CAPABILITIES_SRC "capabilities"

namespace {

using capabilities_flag = std::pair<enum xsd__boolean **, const char *>;
using capabilities_number = std::pair<int **, const char *>;

// A zeroed record at *caps; 99 (logged) for a missing context or place or a failed allocation.
template <class T>
int capabilities_new(struct soap *soap, T **caps, const char *failure)
{
    // The comma operator drops the logger's result, so the caller gets 99 while the log line
    // carries 22 for a bad argument or 12 for lack of memory.
    if (!soap)
        return velkor_log(3, 22, __func__, CAPABILITIES_SRC, __LINE__, "soap is NULL"), 99;
    if (!caps)
        return velkor_log(3, 22, __func__, CAPABILITIES_SRC, __LINE__, "caps is NULL"), 99;
    // T has to be a plain struct, because the memory comes back raw and no constructor runs on it.
    auto *record = static_cast<T *>(soap_malloc(soap, sizeof(T)));
    if (!record)
        return velkor_log(3, 12, __func__, CAPABILITIES_SRC, __LINE__, "%s", failure), 99;
    // soap_malloc does not clear what it returns. The zeroes make every member pointer null until
    // a builder sets it, and gSOAP leaves out an optional element or attribute whose pointer is
    // null. The caller's place is written only after this, so a failed allocation leaves it
    // unchanged.
    memset(record, 0, sizeof(T));
    *caps = record;
    return 0;
}

// The attributes in the order given, each from its text; 99 at the first that fails.
int capabilities_set(struct soap *soap, std::initializer_list<capabilities_flag> flags,
                     std::initializer_list<capabilities_number> numbers = {})
{
    // Each field is the address of a member pointer, which lets the converter set the member
    // itself. If the third of six entries fails, the first two stay set and the rest stay null;
    // nothing is rolled back.
    for (const auto &[field, text] : flags)
        if (get_boolean(soap, text, field))
            return 99;
    // Numbers come after the flags, so a failed flag leaves them all null. Callers without numbers
    // get the empty default list and this loop does nothing.
    for (const auto &[field, text] : numbers)
        if (get_int(soap, text, field))
            return 99;
    return 0;
}

// The service address into a zeroed buffer of 100 bytes, copied into the context.
int capabilities_xaddr(struct soap *soap, char **xaddr)
{
    char address[100] = {};
    // The code of the address read goes back as it is instead of becoming 99. Callers therefore
    // keep it in a variable and pass it on, unlike the results of the other helpers.
    if (int error = network_get_onvif_service_addr(address, sizeof address))
        return error;
    // The buffer ends with this function, so the record needs a text of its own in the context. A
    // failed copy is folded to 99, which means that any other non-zero code comes from the address
    // read.
    return get_string(soap, address, xaddr) ? 99 : 0;
}

// The streaming part of the media service's record and of GetCapabilities' media element: the
// same three flags, no multicast, no RTP over TCP.
template <class T>
int capabilities_streaming(struct soap *soap, T **caps)
{
    // The trt and tt records are unrelated generated types that share these member names, hence
    // the template. *caps may be read only after this has succeeded.
    if (capabilities_new(soap, caps, "Failed to create RT Streaming Caps"))
        return 99;
    auto *c = *caps;
    // gSOAP writes an underscore of an XML name as _USCORE, so these members stand for RTP_TCP and
    // RTP_RTSP_TCP.
    return capabilities_set(soap, {{&c->RTPMulticast, "false"},
                                   {&c->RTP_USCORETCP, "false"},
                                   {&c->RTP_USCORERTSP_USCORETCP, "false"}});
}

} // namespace

int get_tds_network_capabilities(struct soap *soap, struct tds__NetworkCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Network Caps"))
        return 99;
    auto *c = *caps;
    // NTP is an int member and so goes into the second list. GetCapabilities states the first four
    // flags again in get_tt_network_capabilities; change both together, or the two answers
    // contradict each other.
    return capabilities_set(soap,
                            {{&c->IPFilter, "false"},
                             {&c->ZeroConfiguration, "false"},
                             {&c->IPVersion6, "false"},
                             {&c->DynDNS, "false"},
                             {&c->Dot11Configuration, "false"},
                             {&c->DHCPv6, "false"}},
                            {{&c->NTP, "1"}});
}

int get_tds_security_capabilities(struct soap *soap, struct tds__SecurityCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Security Caps"))
        return 99;
    auto *c = *caps;
    // In gSOAP names _x002e stands for a dot: TLS1_x002e2 is TLS1.2 and X_x002e509Token is
    // X.509Token. The three limits are literals, not read from a setting, so a limit changed
    // elsewhere has to be changed here too. The flags shared with the tt security records carry
    // the same values there.
    return capabilities_set(soap,
                            {{&c->TLS1_x002e0, "false"},
                             {&c->TLS1_x002e1, "false"},
                             {&c->TLS1_x002e2, "false"},
                             {&c->OnboardKeyGeneration, "false"},
                             {&c->AccessPolicyConfig, "false"},
                             {&c->RemoteUserHandling, "false"},
                             {&c->X_x002e509Token, "false"},
                             {&c->SAMLToken, "false"},
                             {&c->KerberosToken, "false"},
                             {&c->HttpDigest, "false"},
                             {&c->RELToken, "false"},
                             {&c->DefaultAccessPolicy, "true"},
                             {&c->UsernameToken, "true"}},
                            {{&c->MaxUsers, "5"}, {&c->MaxUserNameLength, "64"}, {&c->MaxPasswordLength, "256"}});
}

int get_tds_system_capabilities(struct soap *soap, struct tds__SystemCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create System Caps"))
        return 99;
    auto *c = *caps;
    // DiscoveryBye is the one feature declared present. get_tt_system_capabilities repeats six of
    // these flags for GetCapabilities, so the values have to be kept in step.
    return capabilities_set(soap, {{&c->DiscoveryResolve, "false"},
                                   {&c->RemoteDiscovery, "false"},
                                   {&c->SystemBackup, "false"},
                                   {&c->SystemLogging, "false"},
                                   {&c->FirmwareUpgrade, "false"},
                                   {&c->HttpFirmwareUpgrade, "false"},
                                   {&c->HttpSystemBackup, "false"},
                                   {&c->HttpSystemLogging, "false"},
                                   {&c->HttpSupportInformation, "false"},
                                   {&c->DiscoveryBye, "true"}});
}

int get_tds_misc_capabilities(struct soap *soap, struct tds__MiscCapabilities **caps)
{
    // The record stays zeroed on purpose of the answer: the element exists, but none of its
    // optional attributes is stated.
    return capabilities_new(soap, caps, "Failed to create Misc Caps");
}

int get_tds_device_service_capabilities(struct soap *soap, struct tds__DeviceServiceCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Device Service Caps"))
        return 99;
    auto *c = *caps;
    // The || chain stops at the first part that fails and leaves the later member pointers null.
    // With a failure in Security, for example, Network is complete while System and Misc are never
    // started. Whatever code a part gives, the result is 99.
    if (get_tds_network_capabilities(soap, &c->Network) || get_tds_security_capabilities(soap, &c->Security) ||
        get_tds_system_capabilities(soap, &c->System) || get_tds_misc_capabilities(soap, &c->Misc))
        return 99;
    return 0;
}

int get_tev_capabilities(struct soap *soap, struct tev__Capabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Event Caps"))
        return 99;
    auto *c = *caps;
    // The first three flags appear again in get_tt_event_capabilities with the same values; the
    // storage flag and the two limits are stated only here.
    return capabilities_set(soap,
                            {{&c->WSSubscriptionPolicySupport, "true"},
                             {&c->WSPullPointSupport, "true"},
                             {&c->WSPausableSubscriptionManagerInterfaceSupport, "false"},
                             {&c->PersistentNotificationStorage, "false"}},
                            {{&c->MaxNotificationProducers, "1"}, {&c->MaxPullPoints, "1"}});
}

int get_trt_profile_capabilities(struct soap *soap, struct trt__ProfileCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Media Profile Caps"))
        return 99;
    // The empty braces fill the flags parameter, since numbers can only be given as the second
    // list.
    return capabilities_set(soap, {}, {{&(*caps)->MaximumNumberOfProfiles, "4"}});
}

int get_trt_streaming_capabilities(struct soap *soap, struct trt__StreamingCapabilities **caps)
{
    return capabilities_streaming(soap, caps);
}

int get_trt_capabilities(struct soap *soap, struct trt__Capabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Media Caps"))
        return 99;
    auto *c = *caps;
    // The nested records come before the record's own flags, so a failure in either part leaves
    // all six flags below unset.
    if (get_trt_profile_capabilities(soap, &c->ProfileCapabilities) ||
        get_trt_streaming_capabilities(soap, &c->StreamingCapabilities))
        return 99;
    return capabilities_set(soap, {{&c->SnapshotUri, "false"},
                                   {&c->Rotation, "false"},
                                   {&c->VideoSourceMode, "false"},
                                   {&c->OSD, "false"},
                                   {&c->TemporaryOSDText, "false"},
                                   {&c->EXICompression, "false"}});
}

int get_tt_network_capabilities(struct soap *soap, struct tt__NetworkCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Network Caps"))
        return 99;
    auto *c = *caps;
    // This older shape of the record has no place for Dot11Configuration among its own members;
    // that flag sits in the separate extension record built by the next function.
    return capabilities_set(soap, {{&c->IPFilter, "false"},
                                   {&c->ZeroConfiguration, "false"},
                                   {&c->IPVersion6, "false"},
                                   {&c->DynDNS, "false"}});
}

int get_tt_network_caps_extension(struct soap *soap, struct tt__NetworkCapabilitiesExtension **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Network Caps Ext"))
        return 99;
    return capabilities_set(soap, {{&(*caps)->Dot11Configuration, "false"}});
}

int get_tt_system_capabilities(struct soap *soap, struct tt__SystemCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create System Caps"))
        return 99;
    auto *c = *caps;
    if (capabilities_set(soap, {{&c->DiscoveryResolve, "false"},
                                {&c->DiscoveryBye, "true"},
                                {&c->RemoteDiscovery, "false"},
                                {&c->SystemBackup, "false"},
                                {&c->SystemLogging, "false"},
                                {&c->FirmwareUpgrade, "false"}}))
        return 99;
    // gSOAP needs both members for an array: the pointer and its __size companion, which
    // get_tt_onvif_version sets to 1 for the single version record. Its codes 22 and 12 are folded
    // to 99 here.
    return get_tt_onvif_version(soap, &c->__sizeSupportedVersions, &c->SupportedVersions) ? 99 : 0;
}

int get_tt_system_caps_extension(struct soap *soap, struct tt__SystemCapabilitiesExtension **caps)
{
    if (capabilities_new(soap, caps, "Failed to create System Caps"))
        return 0;
    auto *c = *caps;
    capabilities_set(soap, {{&c->HttpFirmwareUpgrade, "false"},
                            {&c->HttpSystemBackup, "false"},
                            {&c->HttpSystemLogging, "false"},
                            {&c->HttpSupportInformation, "false"}});
    return 0;
}

int get_tt_io_capabilities(struct soap *soap, struct tt__IOCapabilities **caps)
{
    // Like the misc record, this one is present but empty, so no input or output count is stated.
    return capabilities_new(soap, caps, "Failed to create IO Caps");
}

int get_tt_security_caps_ext2(struct soap *soap, struct tt__SecurityCapabilitiesExtension2 **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Security Caps Ext"))
        return 99;
    auto *c = *caps;
    // Last link of the security chain: SecurityCapabilities points to its Extension, and that one
    // points to this record through its own Extension member.
    return capabilities_set(soap, {{&c->Dot1X, "false"}, {&c->RemoteUserHandling, "false"}});
}

int get_tt_security_caps_ext(struct soap *soap, struct tt__SecurityCapabilitiesExtension **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Security Caps Ext"))
        return 99;
    auto *c = *caps;
    // TLS 1.0 is stated at this level, while TLS 1.1 and 1.2 belong to the parent record. The flag
    // is set before the next level is built, so a failure there still leaves it in place.
    if (capabilities_set(soap, {{&c->TLS1_x002e0, "false"}}))
        return 99;
    return get_tt_security_caps_ext2(soap, &c->Extension);
}

int get_tt_security_capabilities(struct soap *soap, struct tt__SecurityCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Security Caps"))
        return 99;
    auto *c = *caps;
    if (capabilities_set(soap, {{&c->TLS1_x002e1, "false"},
                                {&c->TLS1_x002e2, "false"},
                                {&c->OnboardKeyGeneration, "false"},
                                {&c->AccessPolicyConfig, "false"},
                                {&c->X_x002e509Token, "false"},
                                {&c->SAMLToken, "false"},
                                {&c->KerberosToken, "false"},
                                {&c->RELToken, "false"}}))
        return 99;
    // The extension is built last and brings the second extension with it, so this one call
    // completes both remaining levels.
    return get_tt_security_caps_ext(soap, &c->Extension);
}

int get_tt_device_capabilities(struct soap *soap, struct tt__DeviceCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Device Caps"))
        return 99;
    auto *c = *caps;
    // The address is read before any nested record is built, so without it the four parts stay
    // null. Its own code is returned: a read failing with 12 gives 12, while a failing part below
    // gives 99.
    if (int error = capabilities_xaddr(soap, &c->XAddr))
        return error;
    if (get_tt_network_capabilities(soap, &c->Network) || get_tt_system_capabilities(soap, &c->System) ||
        get_tt_io_capabilities(soap, &c->IO) || get_tt_security_capabilities(soap, &c->Security))
        return 99;
    return 0;
}

int get_tt_event_capabilities(struct soap *soap, struct tt__EventCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Event Caps"))
        return 99;
    auto *c = *caps;
    // Same order as for the device element: without an address the flags are not set, and the code
    // of the read reaches the caller.
    if (int error = capabilities_xaddr(soap, &c->XAddr))
        return error;
    return capabilities_set(soap, {{&c->WSSubscriptionPolicySupport, "true"},
                                   {&c->WSPullPointSupport, "true"},
                                   {&c->WSPausableSubscriptionManagerInterfaceSupport, "false"}});
}

int get_tt_realtime_streaming_capabilities(struct soap *soap, struct tt__RealTimeStreamingCapabilities **caps)
{
    return capabilities_streaming(soap, caps);
}

int get_tt_media_capabilities(struct soap *soap, struct tt__MediaCapabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create Media Caps"))
        return 99;
    auto *c = *caps;
    if (int error = capabilities_xaddr(soap, &c->XAddr))
        return error;
    // Streaming is the one nested part of the media element; its result is 0 or 99, so it needs no
    // folding.
    return get_tt_realtime_streaming_capabilities(soap, &c->StreamingCapabilities);
}

int get_tt_capabilities(struct soap *soap, enum tt__CapabilityCategory category, struct tt__Capabilities **caps)
{
    if (capabilities_new(soap, caps, "Failed to create ONVIF Caps"))
        return 99;
    auto *c = *caps;
    switch (category) {
    case tt__CapabilityCategory__All:
        // The single | makes all three builders run even when one fails, unlike the || chains
        // above, so the other elements are still filled. The result is only good for a test
        // against zero: 99 from one builder and 12 from another combine to 111.
        return get_tt_device_capabilities(soap, &c->Device) | get_tt_event_capabilities(soap, &c->Events) |
               get_tt_media_capabilities(soap, &c->Media);
    case tt__CapabilityCategory__Device:
        return get_tt_device_capabilities(soap, &c->Device);
    case tt__CapabilityCategory__Events:
        return get_tt_event_capabilities(soap, &c->Events);
    case tt__CapabilityCategory__Media:
        return get_tt_media_capabilities(soap, &c->Media);
    // The record from capabilities_new is already in place with null members, so such a category
    // yields an empty answer and success.
    default:
        return 0;
    }
}

// This function and the four after it ignore both arguments and leave the caller's place as it
// was. A caller has to set that place to null beforehand if it wants to read it afterwards.
int get_tt_analytics_capabilities(struct soap *, void **)
{
    return 0;
}

int get_tt_device_caps_extension(struct soap *, void **)
{
    return 0;
}

int get_tt_imaging_capabilities(struct soap *, void **)
{
    return 0;
}

int get_tt_ptz_capabilities(struct soap *, void **)
{
    return 0;
}

int get_tt_capabilities_extension(struct soap *, void **)
{
    return 0;
}
