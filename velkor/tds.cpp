// ONVIF device service (tds): device information, date and time, reboot, scopes, discovery
// mode, endpoint reference, users, WSDL location, relay outputs, system URIs, and the
// operations the device refuses. Every operation removes the request's security header before
// it answers (the access check does so when it refuses), so no answer carries one.
#include "tds.h"

#include "configuration.h"
#include "get_types.h"
#include "logging.h"
#include "onvif/capabilities.h"
#include "onvif/onvif.h"
#include "onvif/onvif_error.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_scope.h"
#include "queue.h"
#include "security.h"
#include "soap.h"
#include "string_validation.h"
#include "wsdd.h"

#include "wsseapi.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Answers the ONVIF device operations as gSOAP handlers: each takes the parsed request, fills the
// response and returns 0, a fault or another error code. A handler first goes through tds_access
// or tds_refuse, then checks its input, and then reads or stores values through the configuration,
// network, scope or security helpers. Response data is taken from the soap context, because it is
// written out after the handler has returned. The only state kept here is the remembered
// date-and-time settings, guarded by one mutex. Operations the device does not offer are generated
// by a macro and find their fault text in a table.
#define TDS_SRC "tds"

namespace {

constexpr char TDS_NO_MEMORY[] = "Device does not have enough memory to complete this action.";
// Holds "PDT", the text that SetSystemDateAndTime demands of every new zone, so the initial value
// would pass the same test.
constexpr char TDS_INITIAL_TZ[] = "T8PDT,M3.2.0,M11.1.0";

// The remembered date-and-time settings, replaced by every accepted SetSystemDateAndTime.
struct tds_date_time {
    // The type and the daylight flag are kept only to be given back by GetSystemDateAndTime;
    // nothing here acts on them.
    enum tt__SetDateTimeType type = tt__SetDateTimeType__Manual;
    enum xsd__boolean daylight = xsd__boolean__false_;
    // Room for 63 characters and the terminator; snprintf cuts a longer zone instead of running
    // over the array.
    char tz[64] = "";
};
// Guards every read and write of tds_remembered once the program runs, so a reader gets the type,
// flag and zone of one request and never a mix of two.
std::mutex tds_date_time_lock;
// A lambda builds the start value because a char array member cannot be initialised from another
// array; the type and the flag keep their defaults, manual and false.
tds_date_time tds_remembered = [] {
    tds_date_time initial;
    snprintf(initial.tz, sizeof initial.tz, "%s", TDS_INITIAL_TZ);
    return initial;
}();

// The refusals: name and reason text (null: "<name> is not supported").
struct tds_refusal {
    // Must equal the operation name given to TDS_REFUSED, letter for letter, since tds_refuse
    // compares with strcmp and a row that does not match is never used.
    const char *name;
    // Sent to the client as it stands, so changing a text here changes the answer on the wire.
    const char *reason;
};
// Searched from the top with the first match winning, so each operation has one row. The rows
// follow the order of the TDS_REFUSED list further down, which makes the two easy to compare when
// one is added or removed.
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

// A negative cls skips the check and gives 0, which is why callers that pass -1 ignore the result.
// The others pass 1 or 3 and must return at once on a non-zero value, before they touch the
// request or any setting.
int tds_access(struct soap *soap, int cls)
{
    // The check has to come before the header is deleted, while the security data sent with the
    // request is still in the soap context.
    int error = cls < 0 ? 0 : security_check_access(soap, cls);
    soap_wsse_delete_Security(soap);
    return error;
}

// Copies all three values out under the lock, so the caller can go on without holding it. The
// enums travel as plain ints, and a zone longer than size - 1 characters is cut.
void tds_remembered_date_time(int *type, int *daylight, char *tz, size_t size)
{
    std::lock_guard<std::mutex> hold(tds_date_time_lock);
    *type = tds_remembered.type;
    *daylight = tds_remembered.daylight;
    snprintf(tz, size, "%s", tds_remembered.tz);
}

// Ends an operation with the ActionNotSupported sender fault. No access check is made, so every
// caller gets the same refusal. For example, "GetSystemLog" gives its own text from the table,
// while "GetCertificates" has a null reason and gives "GetCertificates is not supported".
int tds_refuse(struct soap *soap, const char *operation)
{
    soap_wsse_delete_Security(soap);
    for (const tds_refusal &r : tds_refusals) {
        if (strcmp(r.name, operation) == 0) {
            std::string reason = r.reason ? r.reason : std::string(r.name) + " is not supported";
            return onvif_error_set_sender_fault(soap, reason.c_str(), 1, "ter:ActionNotSupported");
        }
    }
    // Reached only by a name without a row; it builds the same wording as a row with a null
    // reason, so a forgotten row still gives a proper fault.
    return onvif_error_set_sender_fault(soap, (std::string(operation) + " is not supported").c_str(), 1,
                                        "ter:ActionNotSupported");
}

// Taken from the array at compile time, so it follows the table without a number to keep up to
// date.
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
    // Pairs each configuration key with the response field it fills, so a new field needs only one
    // more row. The pointers lead into the response itself, and the loop below writes through
    // them.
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
        // Declared inside the loop so that each key starts with an empty buffer and nothing of the
        // previous value can show through.
        char value[QUEUE_VALUE_SIZE] = "";
        if (int error = configuration_get_value_s(r.group, r.key, value))
            return velkor_log(3, error, __func__, TDS_SRC, __LINE__, "Error while fetching device info from configuration");
        // The copy is needed because value ends with this round of the loop, while the response is
        // written later. In the fault calls of this code the number after the text tells how many
        // subcodes follow, here two.
        if (!(*r.field = soap_strdup(soap, value)))
            return onvif_error_set_receiver_fault(soap, TDS_NO_MEMORY, 2, "ter:OutofMemory", "ter:CriticalError");
    }
    return 0;
}

// Checks everything before it takes the lock, so a refused request leaves the remembered settings
// as they were. The system clock is not set here: the given UTC date and time are only range
// checked, and just the type, the daylight flag and the zone are kept.
int __tds__SetSystemDateAndTime(struct soap *soap, struct _tds__SetSystemDateAndTime *request,
                                struct _tds__SetSystemDateAndTimeResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    // A missing TimeZone, a missing TZ and an empty TZ all become null, which means that no zone
    // was given and the remembered one stays.
    const char *tz = request->TimeZone && request->TimeZone->TZ && *request->TimeZone->TZ ? request->TimeZone->TZ : nullptr;
    // A zone is accepted only if "PDT" occurs somewhere in it: "T8PDT,M3.2.0,M11.1.0" passes,
    // "CET-1" is refused.
    if (tz && !strstr(tz, "PDT"))
        return onvif_error_set_sender_fault(soap, "Invalid timezone", 2, "ter:InvalidArgVal", "ter:InvalidTimeZone");
    if (const struct tt__DateTime *utc = request->UTCDateTime) {
        // Date and Time are separate optional pointers, so each is tested for null before its
        // numbers are read.
        if (utc->Date && (utc->Date->Day > 31 || utc->Date->Month > 12))
            return onvif_error_set_sender_fault(soap, "Invalid datetime date", 2, "ter:InvalidArgVal", "ter:InvalidDateTime");
        if (utc->Time && (utc->Time->Hour > 24 || utc->Time->Minute > 60 || utc->Time->Second > 60))
            return onvif_error_set_sender_fault(soap, "Invalid datetime time", 2, "ter:InvalidArgVal", "ter:InvalidDateTime");
    }
    // Held until the return, so that the two fields and the zone change as one step for
    // tds_remembered_date_time.
    std::lock_guard<std::mutex> hold(tds_date_time_lock);
    tds_remembered.type = request->DateTimeType;
    tds_remembered.daylight = request->DaylightSavings;
    if (tz)
        snprintf(tds_remembered.tz, sizeof tds_remembered.tz, "%s", tz);
    return 0;
}

// Runs without an access check, since a client has to learn the device's clock before it can build
// a security header with a matching time stamp. The time comes from the system clock, while the
// type, flag and zone come from the last accepted SetSystemDateAndTime or the initial values.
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
    // Memory from soap_malloc is not cleared; without the defaults the fields not set below would
    // hold stray pointers that the serializer follows.
    soap_default_tt__SystemDateTime(soap, answer);
    time_t now = time(nullptr);
    struct tm utc;
    // The _r form writes into the local struct, so requests handled at the same time do not share
    // a static buffer.
    if (!gmtime_r(&now, &utc)) {
        velkor_log(3, 14, __func__, TDS_SRC, __LINE__, "Failed to get UTC time");
        return 99;
    }
    int type, daylight;
    // Same size as the remembered zone, so the copy is never cut here.
    char tz[64];
    tds_remembered_date_time(&type, &daylight, tz, sizeof tz);
    answer->DateTimeType = static_cast<enum tt__SetDateTimeType>(type);
    answer->DaylightSavings = static_cast<enum xsd__boolean>(daylight);
    zone->TZ = soap_strdup(soap, tz);
    answer->TimeZone = zone;
    if (get_date_time(soap, &utc, &answer->UTCDateTime))
        return 99;
    // Set only once everything has been filled, so the error returns above leave no half-built
    // answer behind.
    response->SystemDateAndTime = answer;
    return 0;
}

int __tds__SetSystemFactoryDefault(struct soap *soap, struct _tds__SetSystemFactoryDefault *,
                                   struct _tds__SetSystemFactoryDefaultResponse *)
{
    tds_access(soap, -1);
    return 0;
}

// The text is put in the answer and the shutdown is asked for before the normal return of 0, so
// the client is answered like any other. The 60 seconds are part of the message only; no delay is
// timed here.
int __tds__SystemReboot(struct soap *soap, struct _tds__SystemReboot *, struct _tds__SystemRebootResponse *response)
{
    if (int error = tds_access(soap, 3))
        return error;
    response->Message = soap_strdup(soap, "Rebooting in 60 seconds");
    velkor_log(4, 0, __func__, TDS_SRC, __LINE__, "Rebooting system from Velkor...");
    soap_shutdown_after_answer();
    return 0;
}

// Joins two space-separated lists, the fixed scopes first and the configurable ones after them,
// into one array. With "a b" as fixed and "c" as dynamic the answer holds three entries: a and b
// marked Fixed, c marked Configurable.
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
        // strtok_r writes terminators into the two local buffers and treats a run of spaces as one
        // separator, so no empty scope arises and an empty list adds nothing.
        for (char *save = nullptr, *item = strtok_r(text, " ", &save); item; item = strtok_r(nullptr, " ", &save))
            scopes.emplace_back(item, def);
    }
    // One element more than needed is asked for, so the size is never zero and a null result can
    // only mean that memory ran out; two scopes ask for three elements. The extra one is never
    // filled or counted.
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

// Hands the whole list to onvif_scope_set in one call and turns its result codes into faults: 4
// for a list that does not fit, 1 for a bad format, any other non-zero value for a general
// failure.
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
    // In WS-Discovery a raised metadata version in a Hello tells clients that their stored copy is
    // out of date. The version is raised first, so that the Hello asked for next can carry the new
    // number. Neither step is reached after a failure.
    wsdd_increment_metadata_version();
    wsdd_request_hello();
    return 0;
}

// Adds the scopes one at a time in request order. The first failure ends the request, so the new
// metadata version and the Hello come only when every non-empty scope was accepted.
int __tds__AddScopes(struct soap *soap, struct _tds__AddScopes *request, struct _tds__AddScopesResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (request->__sizeScopeItem < 1 || !request->ScopeItem)
        return onvif_error_set_sender_fault(soap, "No scopes included in add request", 1, "ter:OperationProhibited");
    for (int i = 0; i < request->__sizeScopeItem; i++) {
        const char *scope = request->ScopeItem[i];
        // Null and empty items are passed over here, whereas RemoveScopes refuses the request when
        // it meets one.
        if (!scope || !*scope)
            continue;
        if (int result = onvif_scope_add(scope)) {
            velkor_log(3, result, __func__, TDS_SRC, __LINE__, "Error while adding scope");
            // Code 4 becomes the TooManyScopes fault, as it does in SetScopes; every other failure
            // is reported as a bad argument.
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
    // The array pointer is part of the loop condition, so a count without an array is treated like
    // an empty list: nothing is removed and the request succeeds.
    for (int i = 0; i < request->__sizeScopeItem && request->ScopeItem; i++) {
        const char *scope = request->ScopeItem[i];
        if (!scope || !*scope)
            return onvif_error_set_sender_fault(soap, "Null scope set to be removed", 1, "ter:ActionNotSupported");
        // The value that velkor_log returns becomes the result of the operation, so no fault text
        // is set in this handler.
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

// Stores the mode as the text "true" or "false" under the same key that GetDiscoveryMode reads as
// a boolean.
int __tds__SetDiscoveryMode(struct soap *soap, struct _tds__SetDiscoveryMode *request, struct _tds__SetDiscoveryModeResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    // Anything other than Discoverable is stored as "false".
    const char *value = request->DiscoveryMode == tt__DiscoveryMode__Discoverable ? "true" : "false";
    if (int error = configuration_set_value("ws_discovery", "discoverable", value)) {
        velkor_log(3, error, __func__, TDS_SRC, __LINE__, "Error while setting discovery mode configuration");
        return onvif_error_set_receiver_fault(soap, "Configuration fetch error", 1, "ter:OutofMemory");
    }
    // Called only after the value has been stored, so a failed write does not report a change of
    // mode.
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

// Asks for class 3 although it only reads, unlike the other checked read operations here, which
// ask for class 1.
int __tds__GetUsers(struct soap *soap, struct _tds__GetUsers *, struct _tds__GetUsersResponse *response)
{
    if (int error = tds_access(soap, 3))
        return error;
    struct tt__User *users = nullptr;
    int count = 0;
    if (int error = security_get_users(soap, &users, &count))
        return error;
    // Every password pointer is cleared before the list becomes part of the response, so the
    // answer names the users without their passwords. This loop has to stay ahead of the
    // assignment's use by the serializer.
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
    // The order of the tests matters: User[0] may be read only after the count and the array
    // pointer have been tested.
    if (request->__sizeUser < 1 || !request->User || !request->User[0].Username || !request->User[0].Password)
        return 99;
    return security_add_users(soap, request->User, request->__sizeUser);
}

// Only the array pointer is tested here; the count goes on unchanged, and the result of
// security_remove_users is the result of the operation.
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
    // Large enough for any stored address: at most 511 characters, plus 19 for the scheme,
    // separators, a port of five digits and "/?wsdl", make 530 and the terminator.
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
    // A count of zero with a null array is how gSOAP expresses an empty list, so the client gets a
    // valid answer without outputs and not a fault.
    response->__sizeRelayOutputs = 0;
    response->RelayOutputs = nullptr;
    return 0;
}

int __tds__GetSystemUris(struct soap *soap, struct _tds__GetSystemUris *, struct _tds__GetSystemUrisResponse *)
{
    tds_access(soap, -1);
    return 0;
}

// Defines one complete handler per use: ## pastes the name into the function and its two struct
// types, and # turns it into the string that tds_refuse looks up. The expansion ends with the
// function body, so the uses below take no semicolon.
#define TDS_REFUSED(name)                                                                              \
    int __tds__##name(struct soap *soap, struct _tds__##name *, struct _tds__##name##Response *)       \
    {                                                                                                  \
        return tds_refuse(soap, #name);                                                                \
    }
// Each name here must be an operation of the generated gSOAP interface, and its text belongs in
// tds_refusals.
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

// ===== Capabilities, services and network operations ======================================

int __tds__GetServices(struct soap *soap, struct _tds__GetServices *request, struct _tds__GetServicesResponse *response)
{
    tds_access(soap, -1);
    char address[100] = {};
    if (int error = network_get_onvif_service_addr(address, sizeof address))
        return error;
    constexpr int count = 3;
    auto *services = static_cast<struct tds__Service *>(soap_malloc(soap, sizeof(struct tds__Service) * count));
    if (!services) {
        velkor_log(3, 12, __func__, TDS_SRC, __LINE__, "Failed to allocate Service memory");
        return 99;
    }
    // Clears the fields that may stay unset, above all Capabilities, which must be null when the
    // client did not ask for it.
    memset(services, 0, sizeof(struct tds__Service) * count);
    // The index ties this list to the choice of capability function in the loop: 0 is device, 1
    // events, 2 media. Reordering one without the other would put capabilities under the wrong
    // namespace.
    const char *namespaces[count] = {"http://www.onvif.org/ver10/device/wsdl", "http://www.onvif.org/ver10/events/wsdl",
                                     "http://www.onvif.org/ver10/media/wsdl"};
    bool include = request && request->IncludeCapability == xsd__boolean__true_;
    for (int i = 0; i < count; i++) {
        struct tds__Service &service = services[i];
        // The wrapper has one pointer per kind of service. It is cleared and only the one for this
        // entry is filled, so the others stay null and are not written.
        auto *wrapper = static_cast<struct _tds__Service_Capabilities *>(soap_malloc(soap, sizeof(struct _tds__Service_Capabilities)));
        if (!wrapper)
            return 99;
        memset(wrapper, 0, sizeof *wrapper);
        // Runs even when the client did not ask for capabilities, so a failure here ends the
        // request in both cases; include only decides whether the wrapper is attached.
        int error = i == 0   ? get_tds_device_service_capabilities(soap, &wrapper->tds__Capabilities)
                    : i == 1 ? get_tev_capabilities(soap, &wrapper->tev__Capabilities)
                             : get_trt_capabilities(soap, &wrapper->trt__Capabilities);
        if (error)
            return 99;
        if (!(service.Namespace = soap_strdup(soap, namespaces[i])) || !(service.XAddr = soap_strdup(soap, address)))
            return 99;
        if (include)
            service.Capabilities = wrapper;
        // Takes the number of versions because the call needs somewhere to put it; only the
        // version itself goes into the answer.
        int versions = 0;
        if (get_tt_onvif_version(soap, &versions, &service.Version))
            return 99;
    }
    response->Service = services;
    response->__sizeService = count;
    return 0;
}

int __tds__GetServiceCapabilities(struct soap *soap, struct _tds__GetServiceCapabilities *,
                                  struct _tds__GetServiceCapabilitiesResponse *response)
{
    tds_access(soap, -1);
    return get_tds_device_service_capabilities(soap, &response->Capabilities);
}

// Picks one category or all of them. A list of exactly one selects that category; an empty list or
// a longer one counts as All. So a list with only Media gives Media, while Media and Events
// together give everything.
int __tds__GetCapabilities(struct soap *soap, struct _tds__GetCapabilities *request, struct _tds__GetCapabilitiesResponse *response)
{
    tds_access(soap, -1);
    enum tt__CapabilityCategory category = tt__CapabilityCategory__All;
    if (request && request->__sizeCategory == 1 && request->Category)
        category = request->Category[0];
    // Tested only against the category chosen above, so these three are refused when asked for
    // alone; within a longer list they have already become All.
    if (category == tt__CapabilityCategory__Analytics || category == tt__CapabilityCategory__Imaging ||
        category == tt__CapabilityCategory__PTZ)
        return onvif_error_set_no_such_service_fault(soap);
    return get_tt_capabilities(soap, category, &response->Capabilities);
}

// Needs no access class, and FromDHCP is a constant false that must agree with what
// SetHostnameFromDHCP accepts.
int __tds__GetHostname(struct soap *soap, struct _tds__GetHostname *, struct _tds__GetHostnameResponse *response)
{
    tds_access(soap, -1);
    char name[QUEUE_VALUE_SIZE] = "";
    if (int error = configuration_get_value_s("arcnet", "MN", name))
        return error;
    auto *info = static_cast<struct tt__HostnameInformation *>(soap_malloc(soap, sizeof(struct tt__HostnameInformation)));
    if (!info) {
        velkor_log(3, 12, __func__, TDS_SRC, __LINE__, "failed to create HostnameInformation");
        return 99;
    }
    info->FromDHCP = xsd__boolean__false_;
    if (!(info->Name = soap_strdup(soap, name)))
        return onvif_error_set_receiver_fault(soap, TDS_NO_MEMORY, 2, "ter:OutofMemory", "ter:CriticalError");
    response->HostnameInformation = info;
    return 0;
}

int __tds__SetHostname(struct soap *soap, struct _tds__SetHostname *request, struct _tds__SetHostnameResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (!request || !request->Name)
        return onvif_error_set_sender_fault(soap, "Null hostname", 1, "ter:InvalidArgVal");
    return set_tt_hostname(soap, request->Name);
}

int __tds__SetHostnameFromDHCP(struct soap *soap, struct _tds__SetHostnameFromDHCP *request,
                               struct _tds__SetHostnameFromDHCPResponse *response)
{
    if (int error = tds_access(soap, 3))
        return error;
    // The host name is always the one set by hand (GetHostname answers FromDHCP false).
    if (request && request->FromDHCP == xsd__boolean__true_)
        return onvif_error_set_receiver_fault(soap, "Hostname from DHCP is not supported", 1, "ter:ActionNotSupported");
    // A request for false asks for what is already so; nothing is stored, and therefore no reboot
    // is needed.
    response->RebootNeeded = xsd__boolean__false_;
    return 0;
}

int __tds__GetDNS(struct soap *soap, struct _tds__GetDNS *, struct _tds__GetDNSResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    return get_tt_dnsinfo(soap, &response->DNSInformation);
}

// Follows the first of three ways that the request offers: DHCP, then a manual server, then a
// search domain. With FromDHCP true the other two are not looked at, and a manual list hides the
// search domain. Only the first entry of each list is used.
int __tds__SetDNS(struct soap *soap, struct _tds__SetDNS *request, struct _tds__SetDNSResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    constexpr char invalid[] = "Invalid DNS options specified";
    if (request->FromDHCP == xsd__boolean__true_) {
        // The switch to a dynamic address comes first and the setting is recorded only if it
        // worked, so dns_from_dhcp does not claim DHCP after a failed switch.
        int error = network_set_dynamic_ip(soap);
        if (!error)
            configuration_set_value("network", "dns_from_dhcp", "true");
        return error;
    }
    if (request->__sizeDNSManual > 0) {
        if (!request->DNSManual) {
            velkor_log(3, 22, __func__, TDS_SRC, __LINE__, "Invalid manual DNS specified");
            return onvif_error_set_sender_fault(soap, invalid, 1, "ter:InvalidArgVal");
        }
        const struct tt__IPAddress &dns = request->DNSManual[0];
        if (dns.IPv4Address) {
            // Any result but 0 refuses, so no match and a pattern that fails to compile are
            // treated alike. An address followed by a line break is refused too, because the check
            // rejects control characters.
            if (string_validation_ipv4(dns.IPv4Address) != 0)
                return onvif_error_set_sender_fault(soap, "invalid ipv4 dns address", 2, "ter:InvalidArgVal",
                                                    "ter:InvalidIPv4Address");
            if (int error = set_tt_dnsinfo(soap, dns.IPv4Address))
                return error;
            // dns_from_dhcp is turned off only after the type has been stored. Both writes merely
            // record the choice, since the server itself was already set above.
            if (!configuration_set_value("network", "dns_type", "ipv4"))
                configuration_set_value("network", "dns_from_dhcp", "false");
            return 0;
        }
        // An entry with an IPv4 address has returned by now, so an IPv6 address is refused only
        // when it stands alone.
        if (dns.IPv6Address)
            return onvif_error_set_receiver_fault(soap, "IPv6 is not supported", 1, "ter:ActionNotSupported");
        velkor_log(3, 22, __func__, TDS_SRC, __LINE__, "Invalid manual DNS specified");
        return onvif_error_set_sender_fault(soap, invalid, 1, "ter:InvalidArgVal");
    }
    // Reached only when the manual list is empty, so a request with neither DHCP, server nor
    // domain ends here as invalid.
    if (request->__sizeSearchDomain < 1 || !request->SearchDomain || !request->SearchDomain[0])
        return onvif_error_set_sender_fault(soap, invalid, 1, "ter:InvalidArgVal");
    const char *domain = request->SearchDomain[0];
    // Has to come before the log call and the write below, so that neither gets a text with
    // control characters.
    if (string_validation_dns(domain) != 0)
        return onvif_error_set_sender_fault(soap, invalid, 1, "ter:InvalidArgVal");
    velkor_log(4, 0, __func__, TDS_SRC, __LINE__, "Setting search domain to :%s", domain);
    if (int error = configuration_set_value("network", "dns_search_domain", domain))
        return error;
    if (!configuration_set_value("network", "dns_type", "search_domain"))
        configuration_set_value("network", "dns_from_dhcp", "false");
    return 0;
}

int __tds__GetNTP(struct soap *soap, struct _tds__GetNTP *, struct _tds__GetNTPResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    return get_tt_ntpinfo(soap, &response->NTPInformation);
}

// Here a manual server wins over FromDHCP, the reverse of SetDNS: a request that carries both sets
// the given server and records that DHCP is not used.
int __tds__SetNTP(struct soap *soap, struct _tds__SetNTP *request, struct _tds__SetNTPResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    if (request->__sizeNTPManual > 0 && request->NTPManual) {
        const struct tt__NetworkHost &host = request->NTPManual[0];
        // The IPv4 address is preferred, and the DNS name is used only if there is none.
        const char *server = host.IPv4Address ? host.IPv4Address : host.DNSname;
        if (host.IPv4Address && string_validation_ipv4(host.IPv4Address) != 0)
            return onvif_error_set_sender_fault(soap, "invalid ipv4 address", 2, "ter:InvalidArgVal", "ter:InvalidIPv4Address");
        if (server)
            if (int error = network_set_ntp(soap, server))
                return error;
        configuration_set_value("network", "ntp_from_dhcp", "false");
        return 0;
    }
    if (request->FromDHCP != xsd__boolean__true_)
        return onvif_error_set_receiver_fault(soap, "NTPManual missing from request", 1, "ter:InvalidArgVal");
    // The || chain stops at the first write that fails, so the later settings are not attempted,
    // while those before it stay stored. The default server is written along with the DHCP flag.
    if (configuration_set_value("network", "ntp_from_dhcp", "true") ||
        configuration_set_value("arcnet", "WT", NETWORK_DEFAULT_NTP_SERVER) || configuration_set_value("arcnet", "ME", "1"))
        return onvif_error_set_sender_fault(soap, "Failed to set NTP server", 0);
    return 0;
}

int __tds__GetNetworkInterfaces(struct soap *soap, struct _tds__GetNetworkInterfaces *,
                                struct _tds__GetNetworkInterfacesResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    if (int error = get_tt_networkinterfaces(soap, &response->NetworkInterfaces, &response->__sizeNetworkInterfaces))
        return velkor_log(3, error, __func__, TDS_SRC, __LINE__, "Error while retreiving network interfaces");
    return 0;
}

int __tds__SetNetworkInterfaces(struct soap *soap, struct _tds__SetNetworkInterfaces *request,
                                struct _tds__SetNetworkInterfacesResponse *response)
{
    if (int error = tds_access(soap, 3))
        return error;
    // Set before the early return so that every successful answer has a value. It becomes true
    // only once set_tt_ipv4_conf has succeeded; a request without an IPv4 part changes nothing and
    // needs no reboot.
    response->RebootNeeded = xsd__boolean__false_;
    if (!request->NetworkInterface || !request->NetworkInterface->IPv4)
        return 0;
    if (int error = set_tt_ipv4_conf(soap, request->NetworkInterface->IPv4))
        return error;
    response->RebootNeeded = xsd__boolean__true_;
    return 0;
}

// Reports HTTP, always enabled on the port this service is compiled for, and RTSP with its
// configured port and flag.
int __tds__GetNetworkProtocols(struct soap *soap, struct _tds__GetNetworkProtocols *,
                               struct _tds__GetNetworkProtocolsResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    auto *protocols = static_cast<struct tt__NetworkProtocol *>(soap_malloc(soap, sizeof(struct tt__NetworkProtocol) * 2));
    // Each protocol holds a pointer to its port, so the numbers need memory that lasts until the
    // answer is written; local ints would be gone by then.
    auto *ports = static_cast<int *>(soap_malloc(soap, sizeof(int) * 2));
    if (!protocols || !ports) {
        velkor_log(3, 12, __func__, TDS_SRC, __LINE__, "failed to create network protocol");
        return 99;
    }
    memset(protocols, 0, sizeof(struct tt__NetworkProtocol) * 2);
    ports[0] = SOAP_PORT;
    protocols[0] = {tt__NetworkProtocolType__HTTP, xsd__boolean__true_, 1, &ports[0]};
    int port = 0;
    // A failed read falls back to 554, the standard RTSP port, while a stored 8554 is reported as
    // 8554. The flag below has no such default, and failing to read it ends in a fault.
    ports[1] = configuration_get_integer_s("rtsp", "rtsp_server_port", &port) ? 554 : port;
    protocols[1] = {tt__NetworkProtocolType__RTSP, xsd__boolean__false_, 1, &ports[1]};
    char enabled[QUEUE_VALUE_SIZE] = "";
    if (configuration_get_value_s("rtsp", "rtsp_server_enabled", enabled))
        return onvif_error_set_receiver_fault(soap, "Failed to get RTSP config", 1, "ter:Action");
    // The entry starts as disabled and is enabled only by the exact lower-case text "true", which
    // is what SetNetworkProtocols writes.
    protocols[1].Enabled = strcmp(enabled, "true") == 0 ? xsd__boolean__true_ : xsd__boolean__false_;
    response->NetworkProtocols = protocols;
    response->__sizeNetworkProtocols = 2;
    return 0;
}

// Stores the RTSP port and flag and passes over every other protocol. It succeeds only if at least
// one RTSP port was stored and no entry failed, so a list with only HTTP ends in the
// ServiceNotSupported fault.
int __tds__SetNetworkProtocols(struct soap *soap, struct _tds__SetNetworkProtocols *request,
                               struct _tds__SetNetworkProtocolsResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    int result = 0;
    // port_stored decides the answer at the end, while stored notes any successful write. The
    // restart is asked for once after the loop, however many entries were written.
    bool port_stored = false, stored = false;
    for (int i = 0; i < request->__sizeNetworkProtocols && request->NetworkProtocols; i++) {
        const struct tt__NetworkProtocol &protocol = request->NetworkProtocols[i];
        if (protocol.Name != tt__NetworkProtocolType__RTSP)
            continue;
        if (protocol.__sizePort > 0 && protocol.Port) {
            int port = protocol.Port[0];
            // Accepts 2 to 65535: port 1 is refused and 2 is stored. This also keeps the text to
            // five digits, well within the 16 bytes below.
            if (port < 2 || port > 65535) {
                result = onvif_error_set_receiver_fault(soap, "Failed to set RTSP port", 1, "ter:InvalidArgVal");
            } else {
                char text[16];
                snprintf(text, sizeof text, "%d", port);
                if (configuration_set_value("rtsp", "rtsp_server_port", text))
                    result = onvif_error_set_receiver_fault(soap, "Failed to set RTSP port", 1, "ter:Action");
                else
                    port_stored = stored = true;
            }
        }
        // result is not reset between entries, so once a port has failed, the flag is not written
        // for that entry or for any later one.
        if (result == 0 &&
            !configuration_set_value("rtsp", "rtsp_server_enabled", protocol.Enabled == xsd__boolean__true_ ? "true" : "false"))
            stored = true;
    }
    // The stream engine reads the port and the flag when the stream starts.
    if (stored && configuration_set_value("stream_thread", "restart", "1"))
        velkor_log(3, 5, __func__, TDS_SRC, __LINE__, "Failed to restart the stream");
    if (!port_stored)
        return onvif_error_set_sender_fault(soap, "Failed to set non RTSP network protocol", 2, "ter:InvalidArgVal",
                                            "ter:ServiceNotSupported");
    return result;
}

int __tds__GetNetworkDefaultGateway(struct soap *soap, struct _tds__GetNetworkDefaultGateway *,
                                    struct _tds__GetNetworkDefaultGatewayResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    return get_tt_defaultgateway(soap, &response->NetworkGateway);
}

int __tds__SetNetworkDefaultGateway(struct soap *soap, struct _tds__SetNetworkDefaultGateway *request,
                                    struct _tds__SetNetworkDefaultGatewayResponse *)
{
    if (int error = tds_access(soap, 3))
        return error;
    // Tested first, so a request that names any IPv6 gateway is refused as a whole, even if it
    // also has a usable IPv4 one.
    if (request->__sizeIPv6Address > 0)
        return onvif_error_set_sender_fault(soap, "Device does not support IPv6", 2, "ter:InvalidArgVal", "ter:ActionNotSupported");
    if (request->__sizeIPv4Address < 1 || !request->IPv4Address || !request->IPv4Address[0])
        return onvif_error_set_sender_fault(soap, "Invalid set request", 1, "ter:InvalidArgVal");
    // Only the first IPv4 address is used; the result of the helper is returned unchanged as the
    // result of the operation.
    return set_tt_defaultgateway(soap, request->IPv4Address[0]);
}

int __tds__GetZeroConfiguration(struct soap *soap, struct _tds__GetZeroConfiguration *,
                                struct _tds__GetZeroConfigurationResponse *response)
{
    if (int error = tds_access(soap, 1))
        return error;
    return get_tt_zeroconfiguration(soap, &response->ZeroConfiguration, 0);
}

} // extern "C"
