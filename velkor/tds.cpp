// ONVIF device service (tds): device information, date and time, reboot, scopes, discovery
// mode, endpoint reference, users, WSDL location, relay outputs, system URIs, and the
// operations the device refuses. Every operation removes the request's security header before
// it answers (the access check does so when it refuses), so no answer carries one.
#include "tds.h"

#include "configuration.h"
#include "get_types.h"
#include "logging.h"
#include "onvif/onvif_error.h"
#include "onvif/onvif_scope.h"
#include "queue.h"
#include "security.h"
#include "soap.h"
#include "wsdd.h"

#include "wsseapi.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#define TDS_SRC "tds"

namespace {

constexpr char TDS_NO_MEMORY[] = "Device does not have enough memory to complete this action.";
constexpr char TDS_INITIAL_TZ[] = "T8PDT,M3.2.0,M11.1.0";

// The remembered date-and-time settings, replaced by every accepted SetSystemDateAndTime.
struct tds_date_time {
    enum tt__SetDateTimeType type = tt__SetDateTimeType__Manual;
    enum xsd__boolean daylight = xsd__boolean__false_;
    char tz[64] = "";
};
std::mutex tds_date_time_lock;
tds_date_time tds_remembered = [] {
    tds_date_time initial;
    snprintf(initial.tz, sizeof initial.tz, "%s", TDS_INITIAL_TZ);
    return initial;
}();

// The refusals: name and reason text (null: "<name> is not supported").
struct tds_refusal {
    const char *name;
    const char *reason;
};
const tds_refusal tds_refusals[] = {
    {"UpgradeSystemFirmware", "Firmware upgrade via onvif is not supported, please use WebUI for updates"},
    {"RestoreSystem", "Restore System is not supported"},
    {"GetSystemBackup", "Get System Backup is not supported"},
    {"GetSystemLog", "Get System Log is not yet supported"},
    {"GetSystemSupportInformation", "Get System Support Information is not supported"},
    {"GetRemoteDiscoveryMode", "Get Remote Discovery Mode is not supported"},
    {"SetRemoteDiscoveryMode", "Set Remove Discovery Mode is not supported"},
    {"GetDPAddresses", "GET DP Addresses is not supported"},
    {"SetDPAddresses", "Set DP Addresses is not supported"},
    {"GetDynamicDNS", "Dynamic DNS is not supported"},
    {"SetDynamicDNS", "Dynamic DNS is not supported"},
    {"SetZeroConfiguration", "Set Zero Configuration is not supported"},
    {"GetIPAddressFilter", nullptr},
    {"SetIPAddressFilter", nullptr},
    {"AddIPAddressFilter", nullptr},
    {"RemoveIPAddressFilter", nullptr},
    {"GetAccessPolicy", nullptr},
    {"SetAccessPolicy", nullptr},
    {"CreateCertificate", nullptr},
    {"GetCertificates", nullptr},
    {"GetCertificatesStatus", "GetCretificatesStatus is not supported"},
    {"SetCertificatesStatus", nullptr},
    {"DeleteCertificates", nullptr},
    {"GetPkcs10Request", nullptr},
    {"LoadCertificates", nullptr},
    {"GetClientCertificateMode", nullptr},
    {"SetClientCertificateMode", nullptr},
    {"SetRelayOutputSettings", nullptr},
    {"SetRelayOutputState", nullptr},
    {"SendAuxiliaryCommand", nullptr},
    {"GetCACertificates", "AGetCACertificates is not supported"},
    {"LoadCertificateWithPrivateKey", nullptr},
    {"GetCertificateInformation", nullptr},
    {"LoadCACertificates", nullptr},
    {"CreateDot1XConfiguration", nullptr},
    {"SetDot1XConfiguration", nullptr},
    {"GetDot1XConfiguration", nullptr},
    {"GetDot1XConfigurations", nullptr},
    {"DeleteDot1XConfiguration", nullptr},
    {"GetDot11Capabilities", nullptr},
    {"GetDot11Status", nullptr},
    {"ScanAvailableDot11Networks", nullptr},
    {"StartFirmwareUpgrade", "StartFirmwareUpgrade is not supported, please use WebUI for firmware upgrades"},
    {"StartSystemRestore", "StartSystemRestore is not supported, please use WebUI for restoring system"},
    {"GetStorageConfigurations", nullptr},
    {"CreateStorageConfiguration", nullptr},
    {"GetStorageConfiguration", nullptr},
    {"SetStorageConfiguration", nullptr},
    {"DeleteStorageConfiguration", nullptr},
    {"GetGeoLocation", nullptr},
    {"SetGeoLocation", "SetGeoLocation is not yet supported"},
    {"DeleteGeoLocation", "DeleteGeoLocation is not yet supported"},
};

} // namespace

int tds_access(struct soap *soap, int cls)
{
    int error = cls < 0 ? 0 : security_check_access(soap, cls);
    soap_wsse_delete_Security(soap);
    return error;
}

void tds_remembered_date_time(int *type, int *daylight, char *tz, size_t size)
{
    std::lock_guard<std::mutex> hold(tds_date_time_lock);
    *type = tds_remembered.type;
    *daylight = tds_remembered.daylight;
    snprintf(tz, size, "%s", tds_remembered.tz);
}

int tds_refuse(struct soap *soap, const char *operation)
{
    soap_wsse_delete_Security(soap);
    for (const tds_refusal &r : tds_refusals) {
        if (strcmp(r.name, operation) == 0) {
            std::string reason = r.reason ? r.reason : std::string(r.name) + " is not supported";
            return onvif_error_set_sender_fault(soap, reason.c_str(), 1, "ter:ActionNotSupported");
        }
    }
    return onvif_error_set_sender_fault(soap, (std::string(operation) + " is not supported").c_str(), 1,
                                        "ter:ActionNotSupported");
}

size_t tds_refusal_count()
{
    return std::size(tds_refusals);
}

extern "C" {

int __tds__GetDeviceInformation(struct soap *soap, struct _tds__GetDeviceInformation *,
                                struct _tds__GetDeviceInformationResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    struct {
        const char *group, *key;
        char **field;
    } reads[] = {
        {"device", "manufacturer", &response->Manufacturer},
        {"device", "model", &response->Model},
        {"device", "firmware", &response->FirmwareVersion},
        {"arcnet", "MS", &response->SerialNumber},
        {"device", "hardware", &response->HardwareId},
    };
    for (auto &r : reads) {
        char value[QUEUE_VALUE_SIZE] = "";
        if (int error = configuration_get_value_s(r.group, r.key, value))
            return velkor_log(3, error, __func__, TDS_SRC, __LINE__, "Error while fetching device info from configuration");
        if (!(*r.field = soap_strdup(soap, value)))
            return onvif_error_set_receiver_fault(soap, TDS_NO_MEMORY, 2, "ter:OutofMemory", "ter:CriticalError");
    }
    return 0;
}

int __tds__SetSystemDateAndTime(struct soap *soap, struct _tds__SetSystemDateAndTime *request,
                                struct _tds__SetSystemDateAndTimeResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    const char *tz = request->TimeZone && request->TimeZone->TZ && *request->TimeZone->TZ ? request->TimeZone->TZ : nullptr;
    if (tz && !strstr(tz, "PDT"))
        return onvif_error_set_sender_fault(soap, "Invalid timezone", 2, "ter:InvalidArgVal", "ter:InvalidTimeZone");
    if (const struct tt__DateTime *utc = request->UTCDateTime) {
        if (utc->Date && (utc->Date->Day > 31 || utc->Date->Month > 12))
            return onvif_error_set_sender_fault(soap, "Invalid datetime date", 2, "ter:InvalidArgVal", "ter:InvalidDateTime");
        if (utc->Time && (utc->Time->Hour > 24 || utc->Time->Minute > 60 || utc->Time->Second > 60))
            return onvif_error_set_sender_fault(soap, "Invalid datetime time", 2, "ter:InvalidArgVal", "ter:InvalidDateTime");
    }
    std::lock_guard<std::mutex> hold(tds_date_time_lock);
    tds_remembered.type = request->DateTimeType;
    tds_remembered.daylight = request->DaylightSavings;
    if (tz)
        snprintf(tds_remembered.tz, sizeof tds_remembered.tz, "%s", tz);
    return 0;
}

int __tds__GetSystemDateAndTime(struct soap *soap, struct _tds__GetSystemDateAndTime *,
                                struct _tds__GetSystemDateAndTimeResponse *response)
{
    tds_access(soap, -1);
    auto *answer = static_cast<struct tt__SystemDateTime *>(soap_malloc(soap, sizeof(struct tt__SystemDateTime)));
    auto *zone = static_cast<struct tt__TimeZone *>(soap_malloc(soap, sizeof(struct tt__TimeZone)));
    if (!answer || !zone) {
        velkor_log(3, 12, __func__, TDS_SRC, __LINE__, "failed ot allocate SystemDateAndTime");
        return 99;
    }
    soap_default_tt__SystemDateTime(soap, answer);
    time_t now = time(nullptr);
    struct tm utc;
    if (!gmtime_r(&now, &utc)) {
        velkor_log(3, 14, __func__, TDS_SRC, __LINE__, "Failed to get UTC time");
        return 99;
    }
    int type, daylight;
    char tz[64];
    tds_remembered_date_time(&type, &daylight, tz, sizeof tz);
    answer->DateTimeType = static_cast<enum tt__SetDateTimeType>(type);
    answer->DaylightSavings = static_cast<enum xsd__boolean>(daylight);
    zone->TZ = soap_strdup(soap, tz);
    answer->TimeZone = zone;
    if (get_date_time(soap, &utc, &answer->UTCDateTime))
        return 99;
    response->SystemDateAndTime = answer;
    return 0;
}

int __tds__SetSystemFactoryDefault(struct soap *soap, struct _tds__SetSystemFactoryDefault *,
                                   struct _tds__SetSystemFactoryDefaultResponse *)
{
    tds_access(soap, -1);
    return 0;
}

int __tds__SystemReboot(struct soap *soap, struct _tds__SystemReboot *, struct _tds__SystemRebootResponse *response)
{
    if (int error = tds_access(soap, 3))
        return error;
    response->Message = soap_strdup(soap, "Rebooting in 60 seconds");
    velkor_log(4, 0, __func__, TDS_SRC, __LINE__, "Rebooting system from Velkor...");
    soap_shutdown_after_answer();
    return 0;
}

int __tds__GetScopes(struct soap *soap, struct _tds__GetScopes *, struct _tds__GetScopesResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    char fixed[QUEUE_VALUE_SIZE] = "", dynamic[QUEUE_VALUE_SIZE] = "";
    if (int error = onvif_scope_get_fixed(fixed, sizeof fixed))
        return error;
    if (int error = onvif_scope_get_dynamic(dynamic, sizeof dynamic))
        return error;
    std::vector<std::pair<std::string, enum tt__ScopeDefinition>> scopes;
    for (auto [text, def] : {std::pair{fixed, tt__ScopeDefinition__Fixed}, std::pair{dynamic, tt__ScopeDefinition__Configurable}}) {
        for (char *save = nullptr, *item = strtok_r(text, " ", &save); item; item = strtok_r(nullptr, " ", &save))
            scopes.emplace_back(item, def);
    }
    auto *list = static_cast<struct tt__Scope *>(soap_malloc(soap, sizeof(struct tt__Scope) * (scopes.size() + 1)));
    if (!list)
        return onvif_error_set_receiver_fault(soap, TDS_NO_MEMORY, 2, "ter:OutofMemory", "ter:CriticalError");
    for (size_t i = 0; i < scopes.size(); i++) {
        list[i].ScopeDef = scopes[i].second;
        if (!(list[i].ScopeItem = soap_strdup(soap, scopes[i].first.c_str())))
            return onvif_error_set_receiver_fault(soap, TDS_NO_MEMORY, 2, "ter:OutofMemory", "ter:CriticalError");
    }
    response->Scopes = list;
    response->__sizeScopes = static_cast<int>(scopes.size());
    return 0;
}

int __tds__SetScopes(struct soap *soap, struct _tds__SetScopes *request, struct _tds__SetScopesResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (request->__sizeScopes < 1 || !request->Scopes)
        return onvif_error_set_sender_fault(soap, "No scope to set", 1, "ter:InvalidArgVal");
    int result = onvif_scope_set(request->Scopes, request->__sizeScopes);
    if (result == 4)
        return onvif_error_set_sender_fault(soap, "Scopes won't fit", 1, "ter:TooManyScopes");
    if (result == 1)
        return onvif_error_set_sender_fault(soap, "Invalid scope format", 1, "ter:InvalidArgVal");
    if (result)
        return onvif_error_set_receiver_fault(soap, "Error while setting scopes", 1, "ter:InvalidArgVal");
    wsdd_increment_metadata_version();
    wsdd_request_hello();
    return 0;
}

int __tds__AddScopes(struct soap *soap, struct _tds__AddScopes *request, struct _tds__AddScopesResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (request->__sizeScopeItem < 1 || !request->ScopeItem)
        return onvif_error_set_sender_fault(soap, "No scopes included in add request", 1, "ter:OperationProhibited");
    for (int i = 0; i < request->__sizeScopeItem; i++) {
        const char *scope = request->ScopeItem[i];
        if (!scope || !*scope)
            continue;
        if (int result = onvif_scope_add(scope)) {
            velkor_log(3, result, __func__, TDS_SRC, __LINE__, "Error while adding scope");
            if (result == 4)
                return onvif_error_set_receiver_fault(soap, "Too many scopes", 1, "ter:TooManyScopes");
            return onvif_error_set_sender_fault(soap, "Error while adding scope", 1, "ter:InvalidArgVal");
        }
    }
    wsdd_increment_metadata_version();
    wsdd_request_hello();
    return 0;
}

int __tds__RemoveScopes(struct soap *soap, struct _tds__RemoveScopes *request, struct _tds__RemoveScopesResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    for (int i = 0; i < request->__sizeScopeItem && request->ScopeItem; i++) {
        const char *scope = request->ScopeItem[i];
        if (!scope || !*scope)
            return onvif_error_set_sender_fault(soap, "Null scope set to be removed", 1, "ter:ActionNotSupported");
        if (int result = onvif_scope_remove(scope))
            return velkor_log(3, result, __func__, TDS_SRC, __LINE__, "Error while removing scope:");
    }
    wsdd_increment_metadata_version();
    wsdd_request_hello();
    return 0;
}

int __tds__GetDiscoveryMode(struct soap *soap, struct _tds__GetDiscoveryMode *, struct _tds__GetDiscoveryModeResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    uint8_t discoverable = 0;
    if (int error = configuration_get_boolean_s("ws_discovery", "discoverable", &discoverable)) {
        velkor_log(3, error, __func__, TDS_SRC, __LINE__, "Error while fetching discovery mode from configuration");
        return onvif_error_set_receiver_fault(soap, "Configuration fetch error", 1, "ter:OutofMemory");
    }
    response->DiscoveryMode = discoverable ? tt__DiscoveryMode__Discoverable : tt__DiscoveryMode__NonDiscoverable;
    return 0;
}

int __tds__SetDiscoveryMode(struct soap *soap, struct _tds__SetDiscoveryMode *request, struct _tds__SetDiscoveryModeResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    const char *value = request->DiscoveryMode == tt__DiscoveryMode__Discoverable ? "true" : "false";
    if (int error = configuration_set_value("ws_discovery", "discoverable", value)) {
        velkor_log(3, error, __func__, TDS_SRC, __LINE__, "Error while setting discovery mode configuration");
        return onvif_error_set_receiver_fault(soap, "Configuration fetch error", 1, "ter:OutofMemory");
    }
    wsdd_discovery_mode_updated();
    return 0;
}

int __tds__GetEndpointReference(struct soap *soap, struct _tds__GetEndpointReference *,
                                struct _tds__GetEndpointReferenceResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    char value[QUEUE_VALUE_SIZE] = "";
    if (configuration_get_value_s("ws_discovery", "uuid", value))
        return onvif_error_set_receiver_fault(soap, "Failed to get uuid", 1, "ter:Action");
    if (!(response->GUID = soap_strdup(soap, value)))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 1, "ter:OutofMemory");
    return 0;
}

int __tds__SetRemoteUser(struct soap *soap, struct _tds__SetRemoteUser *, struct _tds__SetRemoteUserResponse *)
{
    tds_access(soap, -1);
    return onvif_error_set_no_such_service_fault(soap);
}

int __tds__GetRemoteUser(struct soap *soap, struct _tds__GetRemoteUser *, struct _tds__GetRemoteUserResponse *)
{
    tds_access(soap, -1);
    return onvif_error_set_no_such_service_fault(soap);
}

int __tds__GetUsers(struct soap *soap, struct _tds__GetUsers *, struct _tds__GetUsersResponse *response)
{
    if (int error = tds_access(soap, 3))
        return error;
    struct tt__User *users = nullptr;
    int count = 0;
    if (int error = security_get_users(soap, &users, &count))
        return error;
    for (int i = 0; i < count; i++)
        users[i].Password = nullptr;
    response->User = users;
    response->__sizeUser = count;
    return 0;
}

int __tds__CreateUsers(struct soap *soap, struct _tds__CreateUsers *request, struct _tds__CreateUsersResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (request->__sizeUser < 1 || !request->User || !request->User[0].Username || !request->User[0].Password)
        return 99;
    return security_add_users(soap, request->User, request->__sizeUser);
}

int __tds__DeleteUsers(struct soap *soap, struct _tds__DeleteUsers *request, struct _tds__DeleteUsersResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (!request->Username)
        return 99;
    return security_remove_users(soap, request->Username, request->__sizeUsername);
}

int __tds__SetUser(struct soap *soap, struct _tds__SetUser *request, struct _tds__SetUserResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (!request->User)
        return 99;
    return security_set_users(soap, request->User, request->__sizeUser);
}

int __tds__GetWsdlUrl(struct soap *soap, struct _tds__GetWsdlUrl *, struct _tds__GetWsdlUrlResponse *response)
{
    tds_access(soap, -1);
    char address[512] = "";
    if (configuration_get_value_s("arcnet", "WI", address))
        return onvif_error_set_receiver_fault(soap, "Failed to get ip address", 1, "ter:Action");
    char url[600];
    snprintf(url, sizeof url, "%s://%s:%d/%s", "http", address, SOAP_PORT, "?wsdl");
    if (!(response->WsdlUrl = soap_strdup(soap, url)))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for wsdl url", 2, "ter:Action",
                                              "ter:OutofMemory");
    return 0;
}

int __tds__GetRelayOutputs(struct soap *soap, struct _tds__GetRelayOutputs *, struct _tds__GetRelayOutputsResponse *response)
{
    tds_access(soap, -1);
    response->__sizeRelayOutputs = 0;
    response->RelayOutputs = nullptr;
    return 0;
}

int __tds__GetSystemUris(struct soap *soap, struct _tds__GetSystemUris *, struct _tds__GetSystemUrisResponse *)
{
    tds_access(soap, -1);
    return 0;
}

#define TDS_REFUSED(name)                                                                              \
    int __tds__##name(struct soap *soap, struct _tds__##name *, struct _tds__##name##Response *)       \
    {                                                                                                  \
        return tds_refuse(soap, #name);                                                                \
    }
TDS_REFUSED(UpgradeSystemFirmware)
TDS_REFUSED(RestoreSystem)
TDS_REFUSED(GetSystemBackup)
TDS_REFUSED(GetSystemLog)
TDS_REFUSED(GetSystemSupportInformation)
TDS_REFUSED(GetRemoteDiscoveryMode)
TDS_REFUSED(SetRemoteDiscoveryMode)
TDS_REFUSED(GetDPAddresses)
TDS_REFUSED(SetDPAddresses)
TDS_REFUSED(GetDynamicDNS)
TDS_REFUSED(SetDynamicDNS)
TDS_REFUSED(SetZeroConfiguration)
TDS_REFUSED(GetIPAddressFilter)
TDS_REFUSED(SetIPAddressFilter)
TDS_REFUSED(AddIPAddressFilter)
TDS_REFUSED(RemoveIPAddressFilter)
TDS_REFUSED(GetAccessPolicy)
TDS_REFUSED(SetAccessPolicy)
TDS_REFUSED(CreateCertificate)
TDS_REFUSED(GetCertificates)
TDS_REFUSED(GetCertificatesStatus)
TDS_REFUSED(SetCertificatesStatus)
TDS_REFUSED(DeleteCertificates)
TDS_REFUSED(GetPkcs10Request)
TDS_REFUSED(LoadCertificates)
TDS_REFUSED(GetClientCertificateMode)
TDS_REFUSED(SetClientCertificateMode)
TDS_REFUSED(SetRelayOutputSettings)
TDS_REFUSED(SetRelayOutputState)
TDS_REFUSED(SendAuxiliaryCommand)
TDS_REFUSED(GetCACertificates)
TDS_REFUSED(LoadCertificateWithPrivateKey)
TDS_REFUSED(GetCertificateInformation)
TDS_REFUSED(LoadCACertificates)
TDS_REFUSED(CreateDot1XConfiguration)
TDS_REFUSED(SetDot1XConfiguration)
TDS_REFUSED(GetDot1XConfiguration)
TDS_REFUSED(GetDot1XConfigurations)
TDS_REFUSED(DeleteDot1XConfiguration)
TDS_REFUSED(GetDot11Capabilities)
TDS_REFUSED(GetDot11Status)
TDS_REFUSED(ScanAvailableDot11Networks)
TDS_REFUSED(StartFirmwareUpgrade)
TDS_REFUSED(StartSystemRestore)
TDS_REFUSED(GetStorageConfigurations)
TDS_REFUSED(CreateStorageConfiguration)
TDS_REFUSED(GetStorageConfiguration)
TDS_REFUSED(SetStorageConfiguration)
TDS_REFUSED(DeleteStorageConfiguration)
TDS_REFUSED(GetGeoLocation)
TDS_REFUSED(SetGeoLocation)
TDS_REFUSED(DeleteGeoLocation)

} // extern "C"
