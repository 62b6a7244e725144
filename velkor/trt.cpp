// ONVIF media service (trt): profiles and their configurations in the profile store, the
// encoder options, and the stream and snapshot URIs. Every operation begins with the access
// check of its class and removes the request's security header (tds_access); refusals are
// answered as the ONVIF faults of onvif_error.
#include "trt.h"

#include "configuration.h"
#include "logging.h"
#include "onvif/onvif_error.h"
#include "onvif/onvif_network.h"
#include "onvif/onvif_profile_configuration.h"
#include "onvif/onvif_profile_manager.h"
#include "queue.h"
#include "soap_utils.h"
#include "string_validation.h"
#include "tds.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

// Source tag passed to velkor_log by the log calls of this service.
#define TRT_SRC "trt"

namespace {

// Shared refusal text for well-formed settings that the device cannot take; the Set operations
// pair it with ter:InvalidArgVal and ter:ConfigModify.
constexpr char NOT_POSSIBLE[] = "The configuration parameters are not possible to set.";
// Age in seconds that the last snapshot request must exceed before GetSnapshotUri asks the stream
// for another one.
constexpr int SNAPSHOT_INTERVAL_S = 5;
// Seconds GetStreamUri waits after asking for a stream restart, before its answer goes out.
constexpr int RESTART_PAUSE_S = 3;
// The one result of onvif_activated_profile_updated that makes GetStreamUri go on to activate the
// profile. With other results it answers without touching the stream.
constexpr int NOT_ACTIVE = 67;

// Takes count objects from the soap context, so the operations here have no free of their own.
// Callers fill in some fields and leave the rest as they came, which is why the memory has to
// arrive zeroed. No constructor runs, so T must be a plain struct, enum, number or pointer. The
// result can be null and is checked by the callers.
template <typename T> T *trt_new(struct soap *soap, size_t count = 1)
{
    return static_cast<T *>(soap_utils_zmalloc(soap, sizeof(T) * count));
}

// Looks up the access class from the operation's name and runs the check with it. The string must
// therefore be the exact operation name, as a misspelt one could land in another class. A non-zero
// result has to be returned to the dispatcher before the request is looked at.
int trt_begin(struct soap *soap, const char *operation)
{
    return tds_access(soap, trt_access_class(operation));
}

int missing_element(struct soap *soap, const char *element)
{
    // The temporary string lives until the end of this full expression, so its c_str() stays valid
    // during the call.
    return onvif_error_set_sender_fault(soap, (std::string("Missing element ") + element).c_str(), 1, "ter:InvalidArgVal");
}

// A token list of the store, freed when it goes out of scope.
struct token_list {
    // Number of entries in names, written by the list function and passed back to the cleanup.
    int count = 0;
    // Array owned by this object. Pointers into it must not outlive the object, so tokens that go
    // into a response are copied with soap_strdup.
    char **names = nullptr;
    // Result of the list function. Callers test it before they use count or names.
    int error = 0;
    // Takes one of the store's list functions, so the same holder serves profiles, sources,
    // encoders and metadata. The constructor cannot return a failure and leaves it in error
    // instead. Keep the object local and do not copy it, since a copy would hold the same names
    // and release them a second time.
    explicit token_list(int (*list)(int *, char ***)) { error = list(&count, &names); }
    ~token_list()
    {
        // With nothing listed there is nothing to hand to the cleanup.
        if (names)
            onvif_cleanup_profiles(count, &names);
    }
    // Tells whether the token is in the list, comparing at most ONVIF_TEXT_SIZE characters. A null
    // token gives false, because the loop condition tests it before the first comparison; callers
    // can pass an optional request element directly.
    bool has(const char *token) const
    {
        for (int i = 0; token && i < count; i++)
            if (strncmp(names[i], token, ONVIF_TEXT_SIZE) == 0)
                return true;
        return false;
    }
};

// Compares only as many characters as the prefix has, so whatever follows is ignored: "true"
// followed by other characters still counts as "true". Used for operation names and for
// configuration values alike.
bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Copies a fixed-size record field into a string. strnlen stops at size, so a field filled to its
// last byte without a terminator is still read within its bounds.
std::string field(const char *text, size_t size)
{
    return std::string(text, strnlen(text, size));
}

// The last snapshot: wca's file name and the time of the last request, shared by the workers.
std::mutex snapshot_lock;
// Needed because a time of 0 cannot mean "no request yet". If the monotonic clock stands at 3,
// then 3 > 0 + 5 is false, and without this flag the first request would not fetch a snapshot.
bool snapshot_ever = false;
// Monotonic second of the last request to the stream, whether it succeeded or failed. Guarded by
// snapshot_lock.
int64_t snapshot_time = 0;
// Last accepted file name; empty until the first success. A failed request leaves it alone, so the
// previous snapshot goes on being offered. Guarded by snapshot_lock.
char snapshot_name[128] = "";

// Activations (the current-profile check, the settings and the restart) one at a time.
std::mutex activation_lock;

// Whole seconds from the monotonic clock, fractions dropped. Setting the wall clock, for example
// by NTP, does not move it, so the snapshot interval cannot jump or stall with a time change.
int64_t monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// A snapshot name that may go into the URI's path.
bool snapshot_name_ok(const char *name)
{
    // Refuses an empty name, the literal answer "error", a name with a slash, which would add a
    // path segment, and one with control characters. The length must leave room for the
    // terminator: with a 128-byte buffer the longest accepted name has 127 characters.
    return *name && strcmp(name, "error") != 0 && !strchr(name, '/') && !string_validation_has_control(name) &&
           strlen(name) < sizeof snapshot_name;
}

} // namespace

// Derives the class from the name alone: -1 for GetServiceCapabilities, 6 for names that begin
// with a changing verb, 1 for the rest. SetSynchronizationPoint therefore gets class 6 although it
// answers empty, and GetProfiles gets 1. A new changing operation whose verb is not among the
// prefixes would silently fall into class 1.
int trt_access_class(const char *operation)
{
    if (strcmp(operation, "GetServiceCapabilities") == 0)
        return -1;
    // Prefixes are enough here: "StartMulticast" covers StartMulticastStreaming, and "Remove"
    // covers the Remove operations of each configuration kind.
    for (const char *prefix : {"Set", "Create", "Delete", "Add", "Remove", "StartMulticast", "StopMulticast"})
        if (starts_with(operation, prefix))
            return 6;
    return 1;
}

// Kept free of clock and lock, so it works on plain numbers. The comparison is strict: after a
// request at second 100, second 105 is not yet due and second 106 is.
bool trt_snapshot_due(bool ever, int64_t last, int64_t now)
{
    return !ever || now > last + SNAPSHOT_INTERVAL_S;
}

// The operations the device refuses, and those it answers empty.
#define TRT_REFUSED(name)                                                                              \
    int __trt__##name(struct soap *soap, struct _trt__##name *, struct _trt__##name##Response *)       \
    {                                                                                                  \
        if (int error = trt_begin(soap, #name))                                                        \
            return error;                                                                              \
        return onvif_error_set_no_such_service_fault(soap);                                            \
    }
// The answer is the result of the access check itself: its error if refused, otherwise 0 with the
// response struct untouched. The name is turned into a string for trt_begin, so the macro argument
// decides the access class too.
#define TRT_EMPTY(name)                                                                                \
    int __trt__##name(struct soap *soap, struct _trt__##name *, struct _trt__##name##Response *)       \
    {                                                                                                  \
        return trt_begin(soap, #name);                                                                 \
    }

extern "C" {

// These still run the access check first, so a caller without the needed class sees the access
// error and not the "no such service" fault. The Set, Create, Delete, Add and Remove names need
// class 6, the Get names class 1.
TRT_REFUSED(AddAudioEncoderConfiguration)
TRT_REFUSED(AddAudioSourceConfiguration)
TRT_REFUSED(AddPTZConfiguration)
TRT_REFUSED(AddVideoAnalyticsConfiguration)
TRT_REFUSED(AddAudioOutputConfiguration)
TRT_REFUSED(AddAudioDecoderConfiguration)
TRT_REFUSED(RemoveAudioSourceConfiguration)
TRT_REFUSED(RemovePTZConfiguration)
TRT_REFUSED(RemoveVideoAnalyticsConfiguration)
TRT_REFUSED(RemoveAudioOutputConfiguration)
TRT_REFUSED(RemoveAudioDecoderConfiguration)
TRT_REFUSED(GetVideoAnalyticsConfigurations)
TRT_REFUSED(GetAudioOutputConfigurations)
TRT_REFUSED(GetAudioDecoderConfigurations)
TRT_REFUSED(GetVideoAnalyticsConfiguration)
TRT_REFUSED(GetAudioDecoderConfiguration)
TRT_REFUSED(GetCompatibleAudioEncoderConfigurations)
TRT_REFUSED(GetCompatibleAudioSourceConfigurations)
TRT_REFUSED(GetCompatibleVideoAnalyticsConfigurations)
TRT_REFUSED(GetCompatibleAudioOutputConfigurations)
TRT_REFUSED(GetCompatibleAudioDecoderConfigurations)
TRT_REFUSED(SetAudioSourceConfiguration)
TRT_REFUSED(SetAudioEncoderConfiguration)
TRT_REFUSED(GetAudioSourceConfigurationOptions)
TRT_REFUSED(GetAudioEncoderConfigurationOptions)
TRT_REFUSED(GetAudioOutputs)
TRT_REFUSED(SetVideoAnalyticsConfiguration)
TRT_REFUSED(SetAudioOutputConfiguration)
TRT_REFUSED(SetAudioDecoderConfiguration)
TRT_REFUSED(GetAudioOutputConfigurationOptions)
TRT_REFUSED(GetAudioDecoderConfigurationOptions)
TRT_REFUSED(GetVideoSourceModes)
TRT_REFUSED(SetVideoSourceMode)
TRT_REFUSED(GetOSDs)
TRT_REFUSED(GetOSD)
TRT_REFUSED(GetOSDOptions)
TRT_REFUSED(SetOSD)
TRT_REFUSED(CreateOSD)
TRT_REFUSED(DeleteOSD)

TRT_EMPTY(GetAudioOutputConfiguration)
TRT_EMPTY(GetAudioEncoderConfiguration)
TRT_EMPTY(GetAudioSourceConfiguration)
TRT_EMPTY(GetAudioEncoderConfigurations)
TRT_EMPTY(GetAudioSourceConfigurations)
TRT_EMPTY(RemoveAudioEncoderConfiguration)
TRT_EMPTY(SetSynchronizationPoint)

// ----- Capabilities and sources ---------------------------------------------------------------

int __trt__GetServiceCapabilities(struct soap *soap, struct _trt__GetServiceCapabilities *,
                                  struct _trt__GetServiceCapabilitiesResponse *response)
{
    // The result is not used because this operation is open to callers without credentials; the
    // call is still needed to take the security header off the request.
    trt_begin(soap, "GetServiceCapabilities");
    // Without memory the operation answers success with no Capabilities element instead of a
    // fault.
    auto *capabilities = trt_new<struct trt__Capabilities>(soap);
    if (!capabilities)
        return 0;
    response->Capabilities = capabilities;
    // Allocates the inner struct first and its number second; the && keeps the second step from
    // going through a null pointer. If either fails, that part of the answer is left incomplete
    // and the rest is still sent.
    if ((capabilities->ProfileCapabilities = trt_new<struct trt__ProfileCapabilities>(soap)) &&
        (capabilities->ProfileCapabilities->MaximumNumberOfProfiles = trt_new<int>(soap)))
        *capabilities->ProfileCapabilities->MaximumNumberOfProfiles = atoi("4");
    // The struct is attached to the answer before its flags are filled in, so a flag that cannot
    // be allocated stays null without costing the others.
    if (auto *streaming = capabilities->StreamingCapabilities = trt_new<struct trt__StreamingCapabilities>(soap)) {
        // The flags are optional elements held by pointer. Each gets its own allocation so that
        // the answer says false explicitly instead of leaving the element out. The loop walks over
        // the addresses of the pointers, because it has to store into them.
        for (enum xsd__boolean **flag : {&streaming->RTPMulticast, &streaming->RTP_USCORETCP, &streaming->RTP_USCORERTSP_USCORETCP})
            if ((*flag = trt_new<enum xsd__boolean>(soap)))
                **flag = xsd__boolean__false_;
    }
    return 0;
}

int __trt__GetVideoSources(struct soap *soap, struct _trt__GetVideoSources *, struct _trt__GetVideoSourcesResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoSources"))
        return error;
    // Both objects are allocated before either is filled, so one check covers them and the
    // response stays untouched on failure.
    auto *source = trt_new<struct tt__VideoSource>(soap);
    auto *resolution = trt_new<struct tt__VideoResolution>(soap);
    if (!source || !resolution)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for video sources", 1, "ter:OutofMemory");
    // The same fixed token is offered by GetVideoSourceConfigurationOptions; the two must stay
    // equal for a client to match the source with its options.
    source->token = soap_strdup(soap, "VideoSource0");
    source->Framerate = 15.0f;
    resolution->Width = 1920;
    resolution->Height = 1080;
    source->Resolution = resolution;
    response->VideoSources = source;
    // The array is a single element, so the pointer to the struct serves as the array and the size
    // says 1.
    response->__sizeVideoSources = 1;
    return 0;
}

int __trt__GetAudioSources(struct soap *soap, struct _trt__GetAudioSources *, struct _trt__GetAudioSourcesResponse *response)
{
    if (int error = trt_begin(soap, "GetAudioSources"))
        return error;
    // An empty list is a fault here, whereas GetProfiles answers an empty store with success.
    token_list tokens(onvif_get_a_src_profiles);
    if (tokens.error || tokens.count == 0)
        return onvif_error_set_receiver_fault(soap, "Failed to retreive audio source profiles", 1, "ter:Action");
    auto *sources = trt_new<struct tt__AudioSource>(soap, static_cast<size_t>(tokens.count));
    if (!sources)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for audio sources", 1, "ter:OutofMemory");
    // One record that cannot be loaded fails the whole operation. The response is filled in after
    // the loop, so a half-built array is not sent.
    for (int i = 0; i < tokens.count; i++) {
        onvif_a_src_record record{};
        if (onvif_load_a_src_profile(tokens.names[i], &record))
            return onvif_error_set_receiver_fault(soap, "Failed to load a src profile", 1, "ter:OutofMemory");
        // Copied into soap memory, because the token list frees its names when this function
        // returns, before the response is serialized.
        sources[i].token = soap_strdup(soap, tokens.names[i]);
        sources[i].Channels = static_cast<int>(record.channels);
    }
    response->AudioSources = sources;
    response->__sizeAudioSources = tokens.count;
    return 0;
}

// ----- Profiles ---------------------------------------------------------------------------------

int __trt__CreateProfile(struct soap *soap, struct _trt__CreateProfile *request, struct _trt__CreateProfileResponse *response)
{
    if (int error = trt_begin(soap, "CreateProfile"))
        return error;
    // Starts zeroed. The strncpy calls below copy at most one byte less than the field, so the
    // last byte remains the terminator.
    onvif_profile_record record{};
    // Set before the record goes to onvif_generate_token and its head to onvif_get_dep_count, so
    // that both receive it with its kind.
    record.head.kind = ONVIF_KIND_PROFILE;
    // Faults are collected and not returned at once, so the token is checked even after a bad
    // name. The later finding replaces the earlier one: a request without a Name but with a token
    // already in use is answered with ter:ProfileExists.
    int fault = 0;
    if (!request->Name)
        fault = missing_element(soap, "Name");
    else if (string_validation_has_control(request->Name))
        fault = onvif_error_set_sender_fault(soap, "Invalid profile name", 1, "ter:InvalidArgVal");
    else
        strncpy(record.head.name, request->Name, sizeof record.head.name - 1);
    // An absent and an empty token are treated alike: the store makes one up and puts it in the
    // record.
    if (!request->Token || !*request->Token) {
        if (onvif_generate_token(&record))
            fault = onvif_error_set_receiver_fault(soap, "Failed to generate a new token", 1, "ter:Action");
    } else if (onvif_check_token(request->Token) || strlen(request->Token) >= ONVIF_TEXT_SIZE) {
        // A token that does not fit is refused, not shortened, since a cut token could equal that
        // of another profile and would not be the one the client asked for. The name, in contrast,
        // is simply cut to its field.
        fault = onvif_error_set_sender_fault(soap, "Invalid profile token", 1, "ter:InvalidArgVal");
    } else {
        // The length was checked in the branch above, so this copy takes the whole token.
        strncpy(record.head.token, request->Token, sizeof record.head.token - 1);
        // A count above zero means that the token is taken. A failed lookup is reported as a fault
        // of its own and not as a free token.
        int count = 0;
        if (onvif_get_dep_count(&record.head, &count))
            fault = onvif_error_set_receiver_fault(soap, "Failed to check if profile already exists", 1, "ter:Action");
        else if (count > 0)
            fault = onvif_error_set_sender_fault(soap, "A profile with the token already exists", 1, "ter:ProfileExists");
    }
    // Nothing has been stored up to here, so a refused request leaves no trace in the profile
    // store.
    if (fault)
        return fault;
    // A new profile starts with this video encoder configuration attached. The v_src and metadata
    // slots stay empty until the Add operations fill them.
    strncpy(record.v_enc, "V_ENC_H264_H", sizeof record.v_enc - 1);
    // The answer is allocated before the record is saved, so running out of memory here does not
    // leave behind a profile the client was never told about.
    auto *profile = trt_new<struct tt__Profile>(soap);
    if (!profile)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate profile response memory", 2, "ter:Action", "ter:OutofMemory");
    // Answers with the values in the record, not those in the request: the name may have been
    // shortened and the token may have been generated.
    profile->Name = soap_strdup(soap, field(record.head.name, sizeof record.head.name).c_str());
    profile->token = soap_strdup(soap, field(record.head.token, sizeof record.head.token).c_str());
    response->Profile = profile;
    if (onvif_save_profile(&record))
        return onvif_error_set_receiver_fault(soap, "Failed to save profile", 1, "ter:Action");
    return 0;
}

int __trt__GetProfile(struct soap *soap, struct _trt__GetProfile *request, struct _trt__GetProfileResponse *response)
{
    if (int error = trt_begin(soap, "GetProfile"))
        return error;
    if (!request->ProfileToken)
        return missing_element(soap, "ProfileToken");
    // Filled in before it is attached to the response, so a failed load does not send a partly
    // filled profile.
    auto *profile = trt_new<struct tt__Profile>(soap);
    if (!profile)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    // Whatever the reason for a failed load, the client is told that the profile does not exist.
    if (onvif_profile_load_to_soap(soap, request->ProfileToken, profile))
        return onvif_error_set_sender_fault(soap, "The requested profile token does not exist.", 2, "ter:InvalidArgVal",
                                            "ter:NoProfile");
    response->Profile = profile;
    return 0;
}

int __trt__GetProfiles(struct soap *soap, struct _trt__GetProfiles *, struct _trt__GetProfilesResponse *response)
{
    if (int error = trt_begin(soap, "GetProfiles"))
        return error;
    // The stream's width and encoding are read even when simple mode is off, so a failure to read
    // any of the three values faults the operation in both modes.
    char mode[QUEUE_VALUE_SIZE] = "", width[QUEUE_VALUE_SIZE] = "", encoding[QUEUE_VALUE_SIZE] = "";
    if (configuration_get_value_s("onvif", "simple_profile_mode", mode) ||
        configuration_get_value_s("stream_one", "resolution_width", width) ||
        configuration_get_value_s("stream_one", "rtsp_video_encoding", encoding))
        return onvif_error_set_receiver_fault(soap, "Failed to get stream name", 1, "ter:Action");
    bool simple = starts_with(mode, "true");
    int stream_width = atoi(width);
    // Only the beginning is compared: "mjpeg" gives JPEG. Whatever starts with neither "h264" nor
    // "mjpe" is taken as MPEG4, so an unexpected value does not fault here; in simple mode it just
    // has to find a profile with that encoding.
    enum tt__VideoEncoding stream_encoding = starts_with(encoding, "h264")   ? tt__VideoEncoding__H264
                                             : starts_with(encoding, "mjpe") ? tt__VideoEncoding__JPEG
                                                                             : tt__VideoEncoding__MPEG4;
    token_list tokens(onvif_get_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "failed to get profiles", 1, "ter:Action");
    // An empty store is a valid state: the client gets a success with no profiles, and the log
    // keeps a note of it.
    if (tokens.count == 0) {
        velkor_log(4, 0, __func__, TRT_SRC, __LINE__, "No profiles on disk loaded..");
        return 0;
    }
    // Sized for the full list in both modes, although simple mode uses only the first element.
    auto *profiles = trt_new<struct tt__Profile>(soap, static_cast<size_t>(tokens.count));
    if (!profiles)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    // The array is attached before it is filled, but its size is set only on success, so no error
    // path here announces any elements.
    response->Profiles = profiles;
    // Full mode: each stored profile goes to the element of the same index, and the first failed
    // load ends the operation with that error.
    if (!simple) {
        for (int i = 0; i < tokens.count; i++)
            if (int error = onvif_profile_load_to_soap(soap, tokens.names[i], &profiles[i]))
                return error;
        response->__sizeProfiles = tokens.count;
        return 0;
    }
    // Simple mode: offers just the one profile that fits the running stream. Candidates are loaded
    // in list order into element 0, and the first match wins, so the order of the store decides
    // between two equal ones.
    for (int i = 0; i < tokens.count; i++) {
        // Clears what the previous candidate left behind; otherwise a profile without an encoder
        // configuration could appear with that of the one before it.
        memset(&profiles[0], 0, sizeof profiles[0]);
        if (int error = onvif_profile_load_to_soap(soap, tokens.names[i], &profiles[0]))
            return error;
        const struct tt__VideoEncoderConfiguration *v_enc = profiles[0].VideoEncoderConfiguration;
        // The pointers are tested first because a profile may lack an encoder or a resolution.
        // Only width and encoding are compared, not height: with a stream of 1280 and h264, a 1280
        // wide JPEG profile is passed over.
        if (v_enc && v_enc->Resolution && v_enc->Resolution->Width == stream_width && v_enc->Encoding == stream_encoding) {
            response->__sizeProfiles = 1;
            return 0;
        }
    }
    // No profile fits the stream. This is a fault and not an empty list, unlike the case of an
    // empty store.
    return onvif_error_set_receiver_fault(soap, "Failed to load v_src profiles", 1, "ter:Action");
}

int __trt__DeleteProfile(struct soap *soap, struct _trt__DeleteProfile *request, struct _trt__DeleteProfileResponse *)
{
    if (int error = trt_begin(soap, "DeleteProfile"))
        return error;
    if (!request->ProfileToken)
        return missing_element(soap, "ProfileToken");
    onvif_profile_record record{};
    // Loading comes first as an existence test; the || skips the deletion if it fails. Both
    // failures give the same fault, so the client cannot tell a missing profile from a failed
    // deletion.
    if (onvif_load_profile(request->ProfileToken, &record) || onvif_delete_profile(request->ProfileToken))
        return onvif_error_set_sender_fault(soap, "Failed to load profile specified for deletion", 2, "ter:NoProfile", "ter:Action");
    return 0;
}

} // extern "C"

namespace {

// Add: the configuration of that token must exist in its kind; then the profile's slot.
int trt_add(struct soap *soap, const char *operation, const char *profile_token, const char *configuration_token,
            bool (*exists)(const char *), char onvif_profile_record::*slot)
{
    if (int error = trt_begin(soap, operation))
        return error;
    // Covers both tokens with one text, so the fault does not say which of the two is missing.
    if (!profile_token || !configuration_token)
        return onvif_error_set_sender_fault(soap, "Missing element", 1, "ter:InvalidArgVal");
    // The whole record is loaded, one slot is changed and the whole is saved again. The other
    // slots therefore keep their values.
    onvif_profile_record record{};
    if (onvif_load_profile(profile_token, &record))
        return onvif_error_set_receiver_fault(soap, "Failed to load profile", 1, "ter:Action");
    // Checked after the profile, so with both tokens unknown the client hears about the profile.
    // It also keeps a profile from being saved with a reference to a configuration that cannot be
    // loaded at this moment.
    if (!exists(configuration_token))
        return onvif_error_set_sender_fault(soap, "The configuration token does not exist", 2, "ter:InvalidArgVal", "ter:NoConfig");
    // Binds the slot to this record. The slot points at the first byte of a field, and the code
    // below writes ONVIF_TEXT_SIZE bytes from there, so only fields at least that large may be
    // passed as slots.
    char *target = &(record.*slot);
    // Removes the former token completely. strncpy then copies at most one byte less than the
    // field holds, and the zero in the last byte terminates it. A previously attached
    // configuration is replaced without a fault.
    memset(target, 0, ONVIF_TEXT_SIZE);
    strncpy(target, configuration_token, ONVIF_TEXT_SIZE - 1);
    if (onvif_save_profile(&record))
        return onvif_error_set_receiver_fault(soap, "Failed to save the profile configuration", 1, "ter:Action");
    return 0;
}

// Makes a plain bool (*)(const char *) out of a typed load function, which is the form trt_add
// takes. The load function is a template argument, so it is fixed at compile time and needs no
// captured state. The loaded record is thrown away; only success counts.
template <typename Record, int (*load)(const char *, Record *)> bool record_exists(const char *token)
{
    Record record{};
    return load(token, &record) == 0;
}

// Counterpart of trt_add: loads the profile, empties one slot and saves the record again. The
// configuration itself stays in its store; only the profile's reference to it goes. The two fault
// texts are parameters because the operations word them differently.
int trt_remove(struct soap *soap, const char *operation, const char *profile_token, char onvif_profile_record::*slot,
               const char *no_profile, const char *no_config)
{
    if (int error = trt_begin(soap, operation))
        return error;
    if (!profile_token)
        return missing_element(soap, "ProfileToken");
    onvif_profile_record record{};
    if (onvif_load_profile(profile_token, &record))
        return onvif_error_set_sender_fault(soap, no_profile, 2, "ter:InvalidArgVal", "ter:NoProfile");
    char *target = &(record.*slot);
    // An empty first byte means that nothing is attached. Removing twice therefore gives
    // ter:NoConfig the second time and does not save the record again.
    if (!target[0])
        return onvif_error_set_sender_fault(soap, no_config, 2, "ter:InvalidArgVal", "ter:NoConfig");
    // Zeroes the whole field, which is the state of a slot in a newly created profile where
    // nothing was set.
    memset(target, 0, ONVIF_TEXT_SIZE);
    if (onvif_save_profile(&record))
        return onvif_error_set_receiver_fault(soap, "failed to update the media profile", 1, "ter:Action");
    return 0;
}

// Slots as pointers to their first byte.
#define SLOT(member) reinterpret_cast<char onvif_profile_record::*>(&onvif_profile_record::member)

} // namespace

extern "C" {

// The record type and its load function must belong to the slot: the check looks in the video
// source store and the token then goes into v_src. A mixed-up pair would still compile and would
// store a token of the wrong kind.
int __trt__AddVideoSourceConfiguration(struct soap *soap, struct _trt__AddVideoSourceConfiguration *request,
                                       struct _trt__AddVideoSourceConfigurationResponse *)
{
    return trt_add(soap, "AddVideoSourceConfiguration", request->ProfileToken, request->ConfigurationToken,
                   record_exists<onvif_v_src_record, onvif_load_v_src_profile>, SLOT(v_src));
}

// Replaces the encoder of the profile, including the one that CreateProfile puts into each new
// profile.
int __trt__AddVideoEncoderConfiguration(struct soap *soap, struct _trt__AddVideoEncoderConfiguration *request,
                                        struct _trt__AddVideoEncoderConfigurationResponse *)
{
    return trt_add(soap, "AddVideoEncoderConfiguration", request->ProfileToken, request->ConfigurationToken,
                   record_exists<onvif_v_enc_record, onvif_load_v_enc_profile>, SLOT(v_enc));
}

// Metadata follows the same path, with the check against the metadata store and the token going
// into the metadata slot.
int __trt__AddMetadataConfiguration(struct soap *soap, struct _trt__AddMetadataConfiguration *request,
                                    struct _trt__AddMetadataConfigurationResponse *)
{
    return trt_add(soap, "AddMetadataConfiguration", request->ProfileToken, request->ConfigurationToken,
                   record_exists<onvif_metadata_record, onvif_load_metadata_profile>, SLOT(metadata));
}

// Works on a newly created profile too, because CreateProfile fills v_enc from the start.
int __trt__RemoveVideoEncoderConfiguration(struct soap *soap, struct _trt__RemoveVideoEncoderConfiguration *request,
                                           struct _trt__RemoveVideoEncoderConfigurationResponse *)
{
    return trt_remove(soap, "RemoveVideoEncoderConfiguration", request->ProfileToken, SLOT(v_enc),
                      "The requests profile token ProfileToken does not exist.",
                      "There exists no video encoder configuration in the media profile. ");
}

// A profile left without a video source has an empty v_src, which is the token
// GetCompatibleVideoEncoderConfigurations looks up for its size limits.
int __trt__RemoveVideoSourceConfiguration(struct soap *soap, struct _trt__RemoveVideoSourceConfiguration *request,
                                          struct _trt__RemoveVideoSourceConfigurationResponse *)
{
    return trt_remove(soap, "RemoveVideoSourceConfiguration", request->ProfileToken, SLOT(v_src),
                      "The requested profile token ProfileToken does not exist.",
                      "There exists no video source configuration in the media profile. ");
}

// The slot must match the one used by AddMetadataConfiguration, otherwise a Remove would empty
// another reference.
int __trt__RemoveMetadataConfiguration(struct soap *soap, struct _trt__RemoveMetadataConfiguration *request,
                                       struct _trt__RemoveMetadataConfigurationResponse *)
{
    return trt_remove(soap, "RemoveMetadataConfiguration", request->ProfileToken, SLOT(metadata),
                      "The requested profile token ProfileToken does not exist.",
                      "There exists no metadata configuration in the media profile. ");
}

// ----- Listing configurations -------------------------------------------------------------------

int __trt__GetVideoSourceConfigurations(struct soap *soap, struct _trt__GetVideoSourceConfigurations *,
                                        struct _trt__GetVideoSourceConfigurationsResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoSourceConfigurations"))
        return error;
    token_list tokens(onvif_get_v_src_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "Failed to get v_src profiles", 2, "ter:Action", "ter:OutofMemory");
    // One element more than needed, so that an empty list does not ask for zero bytes and a null
    // result can be read as lack of memory.
    auto *list = trt_new<struct tt__VideoSourceConfiguration>(soap, static_cast<size_t>(tokens.count) + 1);
    if (!list)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 1, "ter:OutofMemory");
    // Counts the records that were converted and serves as the next free index. It falls behind i
    // when a record is skipped, so the array has no holes.
    int n = 0;
    for (int i = 0; i < tokens.count; i++) {
        onvif_v_src_record record{};
        // A record that cannot be loaded is left out of the list. A record that loads but cannot
        // be converted ends the operation with a fault.
        if (onvif_load_v_src_profile(tokens.names[i], &record))
            continue;
        if (onvif_profile_conf_load_v_src_to_soap(soap, &record, &list[n]))
            return onvif_error_set_receiver_fault(soap, "Failed to convert v_src to soap object", 1, "ter:Action");
        n++;
    }
    // The size is n and not tokens.count: with three tokens of which one cannot be loaded, the
    // client gets two configurations.
    response->Configurations = list;
    response->__sizeConfigurations = n;
    return 0;
}

int __trt__GetVideoEncoderConfigurations(struct soap *soap, struct _trt__GetVideoEncoderConfigurations *,
                                         struct _trt__GetVideoEncoderConfigurationsResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoEncoderConfigurations"))
        return error;
    token_list tokens(onvif_get_v_enc_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "Error fetching video encoder profiles names", 1, "ter:Action");
    // The extra element keeps the request above zero bytes when no encoder is stored; the answer
    // is then a success with size 0.
    auto *list = trt_new<struct tt__VideoEncoderConfiguration>(soap, static_cast<size_t>(tokens.count) + 1);
    if (!list)
        return onvif_error_set_receiver_fault(soap, "Error while allocating memory", 1, "ter:OutofMemory");
    // Stricter than the video source listing: one record that cannot be loaded faults the whole
    // answer. That is why i can index the output directly and the size equals the token count.
    for (int i = 0; i < tokens.count; i++) {
        onvif_v_enc_record record{};
        if (onvif_load_v_enc_profile(tokens.names[i], &record))
            return onvif_error_set_receiver_fault(soap, "Error fetching video encoder profile", 1, "ter:Action");
        if (onvif_profile_conf_load_v_enc_to_soap(soap, &record, &list[i]))
            return onvif_error_set_receiver_fault(soap, "Error loading video encoder profile into SOAP", 1, "ter:Action");
    }
    response->Configurations = list;
    response->__sizeConfigurations = tokens.count;
    return 0;
}

} // extern "C"

namespace {

// Common body of the two metadata listings. The operation name is passed in for the access check,
// and the results go straight into the caller's response fields. Those are written only when all
// records were converted, so a fault leaves them as they were.
int trt_metadata_list(struct soap *soap, const char *operation, struct tt__MetadataConfiguration **out, int *size)
{
    if (int error = trt_begin(soap, operation))
        return error;
    token_list tokens(onvif_get_metadata_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "Failed to load profiles", 1, "ter:Action");
    auto *list = trt_new<struct tt__MetadataConfiguration>(soap, static_cast<size_t>(tokens.count) + 1);
    if (!list)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 1, "ter:OutofMemory");
    // A failure does not stop the loop. The remaining records are still tried, and a single fault
    // is set afterwards for however many failed.
    bool failed = false;
    for (int i = 0; i < tokens.count; i++) {
        onvif_metadata_record record{};
        // The || skips the conversion when the load failed, so an empty record is not turned into
        // a list element.
        if (onvif_load_metadata_profile(tokens.names[i], &record) || onvif_profile_conf_load_metadata_to_soap(soap, &record, &list[i]))
            failed = true;
    }
    if (failed)
        return onvif_error_set_receiver_fault(soap, "Failed to load the metadata", 1, "ter:Action");
    *out = list;
    *size = tokens.count;
    return 0;
}

} // namespace

extern "C" {

// The response members are passed by address, so the shared function can fill in the answer
// without knowing its type.
int __trt__GetMetadataConfigurations(struct soap *soap, struct _trt__GetMetadataConfigurations *,
                                     struct _trt__GetMetadataConfigurationsResponse *response)
{
    return trt_metadata_list(soap, "GetMetadataConfigurations", &response->Configurations, &response->__sizeConfigurations);
}

// Gives the same list as GetMetadataConfigurations. The profile named in the request is not looked
// at, so each stored metadata configuration counts as compatible with each profile.
int __trt__GetCompatibleMetadataConfigurations(struct soap *soap, struct _trt__GetCompatibleMetadataConfigurations *,
                                               struct _trt__GetCompatibleMetadataConfigurationsResponse *response)
{
    return trt_metadata_list(soap, "GetCompatibleMetadataConfigurations", &response->Configurations,
                             &response->__sizeConfigurations);
}

int __trt__GetCompatibleVideoSourceConfigurations(struct soap *soap, struct _trt__GetCompatibleVideoSourceConfigurations *,
                                                  struct _trt__GetCompatibleVideoSourceConfigurationsResponse *response)
{
    if (int error = trt_begin(soap, "GetCompatibleVideoSourceConfigurations"))
        return error;
    // The request is not used, so the answer does not depend on the profile. The difference from
    // GetVideoSourceConfigurations is that an unreadable record faults the operation here instead
    // of being left out.
    token_list tokens(onvif_get_v_src_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "failed to load v src profile names", 2, "ter:Action", "ter:OutofMemory");
    auto *list = trt_new<struct tt__VideoSourceConfiguration>(soap, static_cast<size_t>(tokens.count) + 1);
    if (!list)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    for (int i = 0; i < tokens.count; i++) {
        onvif_v_src_record record{};
        if (onvif_load_v_src_profile(tokens.names[i], &record))
            return onvif_error_set_receiver_fault(soap, "failed to load v_src profile", 1, "ter:Action");
        if (onvif_profile_conf_load_v_src_to_soap(soap, &record, &list[i]))
            return onvif_error_set_receiver_fault(soap, "failed to load compatible video sources", 2, "ter:Action", "ter:OutofMemory");
    }
    response->Configurations = list;
    response->__sizeConfigurations = tokens.count;
    return 0;
}

int __trt__GetCompatibleVideoEncoderConfigurations(struct soap *soap, struct _trt__GetCompatibleVideoEncoderConfigurations *request,
                                                   struct _trt__GetCompatibleVideoEncoderConfigurationsResponse *response)
{
    if (int error = trt_begin(soap, "GetCompatibleVideoEncoderConfigurations"))
        return error;
    if (!request->ProfileToken)
        return missing_element(soap, "ProfileToken");
    // The profile is needed for its v_src token alone: the source it names sets the size limits
    // for the encoders.
    onvif_profile_record profile{};
    if (onvif_load_profile(request->ProfileToken, &profile))
        return onvif_error_set_sender_fault(soap, "Failed to load selected profile", 2, "ter:Action", "ter:NoProfile");
    // No encoder at all in the store is a fault, while encoders that all turn out too large give
    // an empty list further down.
    token_list tokens(onvif_get_v_enc_profiles);
    if (tokens.error || tokens.count == 0)
        return onvif_error_set_receiver_fault(soap, "failed to load any v_enc profiles from memory..", 2, "ter:Action",
                                              "ter:CriticalError");
    // Loads the source attached to the profile. field() passes the token as a terminated string
    // even if it fills the whole record field. Without a loadable source there are no bounds to
    // compare with, so the operation ends here.
    onvif_v_src_record source{};
    if (onvif_load_v_src_profile(field(profile.v_src, sizeof profile.v_src).c_str(), &source))
        return onvif_error_set_receiver_fault(soap, "Failed to load v_src profiles", 1, "ter:Action");
    // Sized for the case that all encoders fit. The count is known to be above zero, so no extra
    // element is needed here.
    auto *list = trt_new<struct tt__VideoEncoderConfiguration>(soap, static_cast<size_t>(tokens.count));
    if (!list)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    int n = 0;
    for (int i = 0; i < tokens.count; i++) {
        onvif_v_enc_record record{};
        if (onvif_load_v_enc_profile(tokens.names[i], &record))
            return onvif_error_set_receiver_fault(soap, "failed to load v_enc profile", 1, "ter:Action");
        // Leaves out encoders larger than the source in either direction; equal sizes are kept.
        // With bounds of 1280 by 720, an encoder of 1920 by 1080 is dropped and one of 1280 by 720
        // stays.
        if (record.height > source.bounds_height || record.width > source.bounds_width)
            continue;
        // n moves on only for encoders that passed the size test, so the results lie next to each
        // other and n is the size to report.
        if (onvif_profile_conf_load_v_enc_to_soap(soap, &record, &list[n++]))
            return onvif_error_set_receiver_fault(soap, "failed to load compatible video encoders", 2, "ter:Action",
                                                  "ter:OutofMemory");
    }
    response->Configurations = list;
    response->__sizeConfigurations = n;
    return 0;
}

// ----- Single configurations --------------------------------------------------------------------

int __trt__GetVideoSourceConfiguration(struct soap *soap, struct _trt__GetVideoSourceConfiguration *request,
                                       struct _trt__GetVideoSourceConfigurationResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoSourceConfiguration"))
        return error;
    // A missing and an empty token get the same answer as an unknown configuration, not the
    // "Missing element" fault.
    if (!request->ConfigurationToken || !*request->ConfigurationToken)
        return onvif_error_set_sender_fault(soap, "Token does not exist", 2, "ter:InvalidArgVal", "ter:NoConfig");
    auto *configuration = trt_new<struct tt__VideoSourceConfiguration>(soap);
    if (!configuration)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    // Finding the record and converting it are one step here, so an unknown token and a failed
    // conversion end in the same sender fault.
    if (onvif_video_source_configuration_load_to_soap(soap, request->ConfigurationToken, configuration))
        return onvif_error_set_sender_fault(soap, "Failed to format v src into soap", 1, "ter:Action");
    response->Configuration = configuration;
    return 0;
}

int __trt__GetVideoEncoderConfiguration(struct soap *soap, struct _trt__GetVideoEncoderConfiguration *request,
                                        struct _trt__GetVideoEncoderConfigurationResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoEncoderConfiguration"))
        return error;
    if (!request->ConfigurationToken)
        return missing_element(soap, "ConfigurationToken");
    token_list tokens(onvif_get_v_enc_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "Error fetching video encoder profiles names", 1, "ter:Action");
    auto *configuration = trt_new<struct tt__VideoEncoderConfiguration>(soap);
    if (!configuration)
        return onvif_error_set_receiver_fault(soap, "Error while allocating memory", 1, "ter:OutofMemory");
    // Searches by loading the stored records one after the other, so a record that cannot be
    // loaded faults the request even if the wanted one comes later in the list. The token compared
    // is the one inside the record, not the name in the list.
    for (int i = 0; i < tokens.count; i++) {
        onvif_v_enc_record record{};
        if (onvif_load_v_enc_profile(tokens.names[i], &record))
            return onvif_error_set_receiver_fault(soap, "Error fetching video encoder profile", 1, "ter:Action");
        if (strncmp(record.head.token, request->ConfigurationToken, ONVIF_TEXT_SIZE) != 0)
            continue;
        if (onvif_profile_conf_load_v_enc_to_soap(soap, &record, configuration))
            return onvif_error_set_receiver_fault(soap, "Error loading video encoder profile into SOAP", 1, "ter:Action");
        // Attached only once the record is found and converted. On the other paths the allocated
        // object stays unused in soap memory.
        response->Configuration = configuration;
        return 0;
    }
    // Reached when the loop ends without a match, which includes an empty store and an empty token
    // that no record carries.
    return onvif_error_set_sender_fault(soap, "Token does not exist", 2, "ter:InvalidArgVal", "ter:NoConfig");
}

int __trt__GetMetadataConfiguration(struct soap *soap, struct _trt__GetMetadataConfiguration *request,
                                    struct _trt__GetMetadataConfigurationResponse *response)
{
    if (int error = trt_begin(soap, "GetMetadataConfiguration"))
        return error;
    if (!request->ConfigurationToken)
        return missing_element(soap, "ConfigurationToken");
    // Same search as for the video encoder: the list gives the names, and the token inside each
    // loaded record decides.
    token_list tokens(onvif_get_metadata_profiles);
    if (tokens.error)
        return onvif_error_set_receiver_fault(soap, "Error fetching metadata profiles names", 1, "ter:Action");
    auto *configuration = trt_new<struct tt__MetadataConfiguration>(soap);
    if (!configuration)
        return onvif_error_set_receiver_fault(soap, "Error while allocating memory", 1, "ter:OutofMemory");
    // The first match ends the search, so records after it are not loaded and cannot cause a
    // fault.
    for (int i = 0; i < tokens.count; i++) {
        onvif_metadata_record record{};
        if (onvif_load_metadata_profile(tokens.names[i], &record))
            return onvif_error_set_receiver_fault(soap, "Error fetching metadata profile", 1, "ter:Action");
        if (strncmp(record.head.token, request->ConfigurationToken, ONVIF_TEXT_SIZE) != 0)
            continue;
        if (onvif_profile_conf_load_metadata_to_soap(soap, &record, configuration))
            return onvif_error_set_receiver_fault(soap, "Error loading metadata profile into SOAP", 1, "ter:Action");
        response->Configuration = configuration;
        return 0;
    }
    // The store could be read, but no record carries the token. This is the client's error and
    // therefore a sender fault, unlike the load failures above.
    return onvif_error_set_sender_fault(soap, "Token does not exist", 2, "ter:InvalidArgVal", "ter:NoConfig");
}

// ----- Setting configurations -------------------------------------------------------------------

int __trt__SetVideoSourceConfiguration(struct soap *soap, struct _trt__SetVideoSourceConfiguration *request,
                                       struct _trt__SetVideoSourceConfigurationResponse *)
{
    if (int error = trt_begin(soap, "SetVideoSourceConfiguration"))
        return error;
    // A pointer into the request. The members it leads to are optional, so each is tested for null
    // before the code below reads it.
    const struct tt__VideoSourceConfiguration *c = request->Configuration;
    if (!c)
        return onvif_error_set_sender_fault(soap, "No configuration included in request", 2, "ter:InvalidArgVal", "ter:NoConfig");
    if (!c->SourceToken)
        return onvif_error_set_sender_fault(soap, "No configuration token included in request", 2, "ter:InvalidArgVal",
                                            "ter:NoConfig");
    if (!*c->SourceToken)
        return onvif_error_set_sender_fault(soap, "Invalid source configuration token", 2, "ter:InvalidArgVal", "ter:NoConfig");
    if (!c->Name)
        return missing_element(soap, "Name");
    if (!c->Bounds)
        return missing_element(soap, "Bounds");
    // First, coarse limit: the origin must be 0,0 and the size at most 1920 by 1080. A width of
    // 1921 is refused here without reading the store; a smaller size passes and is compared with
    // the stored bounds below.
    if (c->Bounds->x != 0 || c->Bounds->y != 0 || c->Bounds->width > 1920 || c->Bounds->height > 1080)
        return onvif_error_set_sender_fault(soap, NOT_POSSIBLE, 2, "ter:InvalidArgVal", "ter:ConfigModify");
    token_list tokens(onvif_get_v_src_profiles);
    if (tokens.error)
        return onvif_error_set_sender_fault(soap, "Cannot get video source profiles", 2, "ter:Action", "ter:OutofMemory");
    // Tells "no such configuration" apart from "found but not changeable", which have different
    // faults.
    bool matched = false;
    // Collects a failure while the loop goes on, so one bad record does not keep the others from
    // being handled. Nothing resets it, so a success on a later record does not clear it.
    int fault = 0;
    for (int i = 0; i < tokens.count; i++) {
        onvif_v_src_record record{};
        if (onvif_load_v_src_profile(tokens.names[i], &record)) {
            fault = onvif_error_set_sender_fault(soap, "Failed to load v_src profile", 1, "ter:Action");
            continue;
        }
        // The record is found by name, not by token. Since the loop does not stop at a match, more
        // than one record with that name can be handled.
        if (strncmp(record.head.name, c->Name, ONVIF_TEXT_SIZE) != 0)
            continue;
        matched = true;
        // Only the name is stored: other bounds or another source cannot be taken.
        if (static_cast<uint32_t>(c->Bounds->width) != record.bounds_width ||
            static_cast<uint32_t>(c->Bounds->height) != record.bounds_height ||
            strncmp(c->SourceToken, record.source_token, ONVIF_TEXT_SIZE) != 0) {
            // The record is left unsaved. A negative width or height also ends here unless the
            // stored value equals its unsigned form, because the comparison casts it to uint32_t.
            fault = onvif_error_set_sender_fault(soap, NOT_POSSIBLE, 2, "ter:InvalidArgVal", "ter:ConfigModify");
            continue;
        }
        // The || keeps a record from being saved when the request could not be carried over into
        // it.
        if (onvif_profile_conf_load_v_src_from_soap(&record, c) || onvif_save_v_src_profile(&record))
            fault = onvif_error_set_sender_fault(soap, "Failed to save v_src config", 2, "ter:InvalidArgVal", "ter:ConfigModify");
    }
    // Takes precedence over a fault collected in the loop: if one record could not be loaded and
    // no other has the name, the client is told that the configuration does not exist.
    if (!matched)
        return onvif_error_set_sender_fault(soap, "Video Source Configuration token does not exist", 2, "ter:InvalidArgVal",
                                            "ter:Action");
    return fault;
}

int __trt__SetVideoEncoderConfiguration(struct soap *soap, struct _trt__SetVideoEncoderConfiguration *request,
                                        struct _trt__SetVideoEncoderConfigurationResponse *)
{
    if (int error = trt_begin(soap, "SetVideoEncoderConfiguration"))
        return error;
    const struct tt__VideoEncoderConfiguration *c = request->Configuration;
    // Gives the validation errors below one pair of fault codes, so that they differ only in their
    // text. It captures the soap pointer by value and is used only within this call.
    auto refuse = [soap](const char *text) {
        return onvif_error_set_sender_fault(soap, text, 2, "ter:ConfigModify", "ter:Action");
    };
    if (!c)
        return refuse("Invalid configuration");
    if (!c->Resolution)
        return refuse("Invalid configuration, missing resolution");
    // Width and height must match the same entry of the table. The width of one offered resolution
    // combined with the height of another is refused.
    bool offered = false;
    for (const onvif_resolution &r : ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY)
        offered |= r.width == c->Resolution->Width && r.height == c->Resolution->Height;
    if (!offered)
        return refuse("Invalid resolution included in configuration");
    // NaN needs its own test because both comparisons with it are false, which would let it pass
    // as if it were in range. The ends are included: 0 and 50 are both accepted, as
    // GetVideoEncoderConfigurationOptions announces.
    if (std::isnan(c->Quality) || c->Quality < 0.0f || c->Quality > 50.0f)
        return refuse("Invalid quality included in configuration");
    // From here on there are two accepted encodings. H264 needs its own settings struct with a GOV
    // length of 1 to 45, JPEG needs nothing further, and other values are refused.
    int encoding = onvif_video_encoding_of(c);
    if (encoding == tt__VideoEncoding__H264) {
        if (!c->H264)
            return onvif_error_set_receiver_fault(soap, "Invalid configuration option", 2, "ter:Action", "ter:ConfigurationConflict");
        if (c->H264->GovLength < 1 || c->H264->GovLength > 45)
            return refuse("Invalid gov length included in configuration");
    } else if (encoding != tt__VideoEncoding__JPEG) {
        return refuse("Invalid encoding in configuration");
    }
    // Rate control is optional, and without it these limits are not checked. When it is present,
    // the interval must be 1 to 45 and the frame rate 1 to 15, ends included.
    if (const struct tt__VideoRateControl *rate = c->RateControl) {
        if (rate->BitrateLimit < 0 && encoding == tt__VideoEncoding__H264)
            return refuse("Invalid bitrate limit included in configuration");
        if (rate->EncodingInterval < 1 || rate->EncodingInterval > 45)
            return refuse("Invalid encoding internal included in configuration");
        if (rate->FrameRateLimit < 1 || rate->FrameRateLimit > 15)
            return refuse("Invalid frame rate limit included in configuration");
    }
    if (!c->token)
        return missing_element(soap, "token");
    // Checked before the token is used to save anything, so a token that fails the check does not
    // reach the store.
    if (onvif_check_token(c->token))
        return onvif_error_set_sender_fault(soap, "Invalid configuration token", 1, "ter:InvalidArgVal");
    // Takes the checked configuration into the store. The result 22 is singled out as a setting
    // that cannot be applied and gets a fault of its own.
    int error = onvif_video_encoder_configuration_save_from_soap(soap, c);
    if (error == 22)
        return onvif_error_set_sender_fault(soap, NOT_POSSIBLE, 2, "ter:InvalidArgVal", "ter:ConfigModify");
    // Other failures are folded into 12, whatever their number was, and no fault text is set at
    // this point.
    return error ? 12 : 0;
}

int __trt__SetMetadataConfiguration(struct soap *soap, struct _trt__SetMetadataConfiguration *request,
                                    struct _trt__SetMetadataConfigurationResponse *)
{
    if (int error = trt_begin(soap, "SetMetadataConfiguration"))
        return error;
    const struct tt__MetadataConfiguration *c = request->Configuration;
    if (!c)
        return missing_element(soap, "Configuration");
    // Looks at the first character alone, because an xsd:duration without a sign begins with P:
    // "PT60S" passes and "60" is refused. The timeout may be absent. The rest of the text is not
    // checked here.
    if (c->SessionTimeout && c->SessionTimeout[0] != 'P')
        return onvif_error_set_sender_fault(soap, "Invalid session timeout", 2, "ter:InvalidArgVal", "ter:ConfigModify");
    if (!c->token)
        return missing_element(soap, "token");
    // Same order as for the video encoder: presence first, then form, and only then the save.
    if (onvif_check_token(c->token))
        return onvif_error_set_sender_fault(soap, "Invalid configuration token", 1, "ter:InvalidArgVal");
    // Results are translated as in SetVideoEncoderConfiguration: 22 becomes the "not possible"
    // fault, other failures become 12.
    int error = onvif_metadata_configuration_save_from_soap(soap, c);
    if (error == 22)
        return onvif_error_set_sender_fault(soap, NOT_POSSIBLE, 2, "ter:InvalidArgVal", "ter:ConfigModify");
    return error ? 12 : 0;
}

// ----- Options ----------------------------------------------------------------------------------

int __trt__GetVideoSourceConfigurationOptions(struct soap *soap, struct _trt__GetVideoSourceConfigurationOptions *,
                                              struct _trt__GetVideoSourceConfigurationOptionsResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoSourceConfigurationOptions"))
        return error;
    auto *options = trt_new<struct tt__VideoSourceConfigurationOptions>(soap);
    // An array with room for one string pointer, since a single source token is offered.
    auto *tokens = trt_new<char *>(soap);
    if (!options || !tokens)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for video source configuration options", 1,
                                              "ter:OutofMemory");
    // Attached to the options before the check, but the options reach the response only at the
    // end, so a failure below sends nothing.
    auto *bounds = options->BoundsRange = trt_new<struct tt__IntRectangleRange>(soap);
    struct tt__IntRange *ranges = nullptr;
    // One call provides four ranges in a row, in the order x, y, width, height. The || means that
    // they are not requested when the bounds struct is missing.
    if (!bounds || soap_utils_get_tt__IntRange(soap, &ranges, 4))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for video source bounds range", 1, "ter:OutofMemory");
    // Minimum and maximum are equal, so the size is announced as fixed. The ranges for x and y
    // keep the values they were delivered with.
    ranges[2].Min = ranges[2].Max = 1920;
    ranges[3].Min = ranges[3].Max = 1080;
    bounds->XRange = &ranges[0];
    bounds->YRange = &ranges[1];
    bounds->WidthRange = &ranges[2];
    bounds->HeightRange = &ranges[3];
    // Must be the token that GetVideoSources reports, since clients use it to connect the options
    // with the source.
    tokens[0] = soap_strdup(soap, "VideoSource0");
    options->VideoSourceTokensAvailable = tokens;
    options->__sizeVideoSourceTokensAvailable = 1;
    response->Options = options;
    return 0;
}

int __trt__GetVideoEncoderConfigurationOptions(struct soap *soap, struct _trt__GetVideoEncoderConfigurationOptions *request,
                                               struct _trt__GetVideoEncoderConfigurationOptionsResponse *response)
{
    if (int error = trt_begin(soap, "GetVideoEncoderConfigurationOptions"))
        return error;
    // Without a usable token both encodings are described. A token that cannot be loaded is not a
    // fault: the answer then covers JPEG and H264 as if none had been given.
    bool jpeg = true, h264 = true;
    onvif_v_enc_record record{};
    if (request->ConfigurationToken && *request->ConfigurationToken &&
        onvif_load_v_enc_profile(request->ConfigurationToken, &record) == 0) {
        // The stored encoding narrows the answer to one block. The whole field has to equal
        // "h264"; with other contents the JPEG block is sent.
        h264 = field(record.encoding, sizeof record.encoding) == "h264";
        jpeg = !h264;
    }
    auto *options = trt_new<struct tt__VideoEncoderConfigurationOptions>(soap);
    // The || stops before the second allocation if the first failed, so QualityRange is not
    // reached through a null pointer.
    if (!options || !(options->QualityRange = trt_new<struct tt__IntRange>(soap)))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for configuration options", 1, "ter:OutofMemory");
    // Must agree with the quality check in SetVideoEncoderConfiguration, which accepts 0 to 50;
    // otherwise clients would be offered values that are then refused.
    options->QualityRange->Min = 0;
    options->QualityRange->Max = 50;
    if (jpeg) {
        // The pointer is stored in the options and used under a short name below. The options are
        // not in the response yet, so the early returns do not expose a half-filled block.
        auto *o = options->JPEG = trt_new<struct tt__JpegOptions>(soap);
        if (!o)
            return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for jpeg configuration options", 1, "ter:OutofMemory");
        if (onvif_video_encoders_get_resolutions_to_soap(soap, &o->__sizeResolutionsAvailable, &o->ResolutionsAvailable))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for jpeg resolutions options", 1, "ter:OutofMemory");
        if (onvif_video_encoders_get_fps_range_to_soap(soap, &o->FrameRateRange) ||
            onvif_video_encoders_get_encoding_interval_range_to_soap(soap, &o->EncodingIntervalRange))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for jpeg fps range options", 1, "ter:OutofMemory");
    }
    if (h264) {
        // Offers the same resolutions, frame rates and intervals as the JPEG block, and adds the
        // GOV length and the H264 profiles.
        auto *o = options->H264 = trt_new<struct tt__H264Options>(soap);
        if (!o)
            return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for h264 configuration options", 1, "ter:OutofMemory");
        if (onvif_video_encoders_get_resolutions_to_soap(soap, &o->__sizeResolutionsAvailable, &o->ResolutionsAvailable))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for h264 resolutions options", 1, "ter:OutofMemory");
        if (onvif_video_encoders_get_fps_range_to_soap(soap, &o->FrameRateRange))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for h264 fps range options", 1, "ter:OutofMemory");
        if (onvif_video_encoders_get_encoding_interval_range_to_soap(soap, &o->EncodingIntervalRange))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for h264 encoding interval range options", 1,
                                                  "ter:OutofMemory");
        if (onvif_video_encoders_get_gov_length_range_to_soap(soap, &o->GovLengthRange))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for h264 gov length range options", 1,
                                                  "ter:OutofMemory");
        // Four elements for the enum values 0 to 3. This count appears again as the loop limit and
        // as the announced size, and the three must change together.
        auto *profiles = trt_new<enum tt__H264Profile>(soap, 4);
        if (!profiles)
            return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for h264 supported profiles", 1, "ter:OutofMemory");
        for (int i = 0; i < 4; i++)
            profiles[i] = static_cast<enum tt__H264Profile>(i);
        o->H264ProfilesSupported = profiles;
        o->__sizeH264ProfilesSupported = 4;
    }
    // The last step, reached only when each requested block is complete.
    response->Options = options;
    return 0;
}

int __trt__GetMetadataConfigurationOptions(struct soap *soap, struct _trt__GetMetadataConfigurationOptions *,
                                           struct _trt__GetMetadataConfigurationOptionsResponse *response)
{
    if (int error = trt_begin(soap, "GetMetadataConfigurationOptions"))
        return error;
    auto *options = trt_new<struct tt__MetadataConfigurationOptions>(soap);
    if (!options)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for tt__MetadataConfigurationOptions", 1,
                                              "ter:OutofMemory");
    // The filter options are allocated separately and are sent with both flags false, which tells
    // the client that neither pan/tilt nor zoom status is available.
    if (!(options->PTZStatusFilterOptions = trt_new<struct tt__PTZStatusFilterOptions>(soap)))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate objects for PTZStatusFilterOptions", 1, "ter:OutofMemory");
    options->PTZStatusFilterOptions->PanTiltStatusSupported = xsd__boolean__false_;
    options->PTZStatusFilterOptions->ZoomStatusSupported = xsd__boolean__false_;
    response->Options = options;
    return 0;
}

int __trt__GetGuaranteedNumberOfVideoEncoderInstances(struct soap *soap, struct _trt__GetGuaranteedNumberOfVideoEncoderInstances *,
                                                      struct _trt__GetGuaranteedNumberOfVideoEncoderInstancesResponse *response)
{
    if (int error = trt_begin(soap, "GetGuaranteedNumberOfVideoEncoderInstances"))
        return error;
    // The total is 1 although each codec also reports 1, so the limits do not add up to two: one
    // H264 or one JPEG instance is promised.
    response->TotalNumber = 1;
    // The per-codec numbers are optional elements held by pointer, so each needs memory of its
    // own. Both are allocated before either gets its value.
    if (!(response->H264 = trt_new<int>(soap)))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for h264 encoders", 1, "ter:OutofMemory");
    if (!(response->JPEG = trt_new<int>(soap)))
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 1, "ter:OutofMemory");
    *response->H264 = 1;
    *response->JPEG = 1;
    return 0;
}

// ----- Stream and snapshot URIs -----------------------------------------------------------------

int __trt__GetStreamUri(struct soap *soap, struct _trt__GetStreamUri *request, struct _trt__GetStreamUriResponse *response)
{
    if (int error = trt_begin(soap, "GetStreamUri"))
        return error;
    // May be null here. Simple mode refuses that just below; otherwise the lookup in the token
    // list treats null as not found.
    const char *token = request->ProfileToken;
    char value[QUEUE_VALUE_SIZE] = "";
    // Collects faults over the configuration reads; a later one replaces an earlier one. If the
    // stream values cannot be read, that fault is returned even when the token was bad too.
    int fault = 0;
    bool simple = false;
    if (configuration_get_value_s("onvif", "simple_profile_mode", value)) {
        fault = onvif_error_set_receiver_fault(soap, "Failed to get stream name", 1, "ter:Action");
    } else {
        // Has to be taken before the next reads, because they overwrite the same buffer.
        simple = starts_with(value, "true");
        if (simple && (!token || !*token))
            fault = onvif_error_set_sender_fault(soap, "Token bad", 2, "ter:Action", "ter:InvalidArgVal");
    }
    // The two values are not used. The reads only establish that the stream's settings are
    // available before a URI is handed out.
    if (configuration_get_value_s("stream_one", "resolution_width", value) ||
        configuration_get_value_s("stream_one", "rtsp_video_encoding", value))
        fault = onvif_error_set_receiver_fault(soap, "Failed to get stream name", 1, "ter:Action");
    if (fault)
        return fault;
    {
        // The inner block frees the list before the rest runs, so it is not held during the lock
        // and the pause at the end of the function.
        token_list tokens(onvif_get_profiles);
        if (tokens.error || !tokens.has(token))
            return onvif_error_set_sender_fault(soap, "Could not find the requested token", 2, "ter:InvalidArgVal", "ter:NoProfile");
    }
    auto *uri = trt_new<struct tt__MediaUri>(soap);
    if (!uri)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    // Tells the client to ask again after a connection has ended or the device has restarted, and
    // not to store the URI.
    uri->InvalidAfterConnect = xsd__boolean__true_;
    uri->InvalidAfterReboot = xsd__boolean__true_;
    uri->Timeout = soap_strdup(soap, "PT1H");
    char address[QUEUE_VALUE_SIZE] = "";
    // Without an address no URI can be built, so this is a fault, unlike a missing port, which has
    // a default.
    if (configuration_get_value_s("arcnet", "WI", address))
        return onvif_error_set_receiver_fault(soap, "Internal failure, cannot provide uri", 2, "ter:Action", "ter:CriticalError");
    // 554 is the standard RTSP port. It stays in force when the setting cannot be read or is not a
    // usable number.
    int port = 554;
    if (configuration_get_value_s("rtsp", "rtsp_server_port", value) == 0) {
        char *end = nullptr;
        long read = strtol(value, &end, 10);
        // Takes the value only if it is a complete decimal number from 1 to 65535. "8554" is used,
        // while "", "554x", "0" and "70000" leave the port at 554.
        if (end != value && *end == 0 && read > 0 && read < 65536)
            port = static_cast<int>(read);
    }
    // Both levels are optional in the request, so the pointer stays null if either is missing and
    // the scheme falls back to rtsp.
    const struct tt__Transport *transport = request->StreamSetup ? request->StreamSetup->Transport : nullptr;
    const char *scheme = transport && transport->Protocol == tt__TransportProtocol__HTTP ? "http" : "rtsp";
    char text[128];
    // Only the scheme changes with the transport; the port and the path are the same for http and
    // rtsp. The profile token is not part of the URI, which is why simple mode has to switch the
    // stream itself below.
    snprintf(text, sizeof text, "%s://%s:%d/stream", scheme, address, port);
    uri->Uri = soap_strdup(soap, text);
    // The answer is complete from here on. What follows can delay it but does not turn it into a
    // fault.
    response->MediaUri = uri;
    if (!simple)
        return 0;
    // Held until the function returns, the pause included. A second request for another profile
    // waits for the first switch to finish, and then compares its token with the state that switch
    // left.
    std::lock_guard<std::mutex> hold(activation_lock);
    // Skips the restart unless the check reports that this profile is not the active one, so
    // repeated requests for the same profile do not interrupt the stream.
    if (onvif_activated_profile_updated(token) != NOT_ACTIVE)
        return 0;
    if (int error = onvif_activate_profile(token)) {
        // Logged only: the client still gets the URI, and the stream is not restarted because the
        // new settings were not activated.
        velkor_log(3, error, __func__, TRT_SRC, __LINE__, "Failed to activate the new media profile");
        return 0;
    }
    // Has to come after the activation, so that the restarted stream finds the new settings. An
    // unconfirmed restart is logged, and the pause follows all the same.
    if (int error = configuration_set_value("stream_thread", "restart", "1"))
        velkor_log(3, error, __func__, TRT_SRC, __LINE__, "stream restart not confirmed");
    // Delays the answer, so the client does not get the URI straight after the restart was
    // requested. The worker is blocked for these seconds, and so is whoever waits for
    // activation_lock.
    sleep(RESTART_PAUSE_S);
    return 0;
}

int __trt__GetSnapshotUri(struct soap *soap, struct _trt__GetSnapshotUri *, struct _trt__GetSnapshotUriResponse *response)
{
    if (int error = trt_begin(soap, "GetSnapshotUri"))
        return error;
    // A private copy of the shared name. It lets the allocation, address lookup and formatting
    // below run without the lock.
    char name[sizeof snapshot_name];
    {
        // Held across the request to the stream as well. Callers arriving meanwhile wait, then
        // find the time just updated and share the new snapshot instead of asking for another.
        std::lock_guard<std::mutex> hold(snapshot_lock);
        int64_t now = monotonic_seconds();
        if (trt_snapshot_due(snapshot_ever, snapshot_time, now)) {
            char value[QUEUE_VALUE_SIZE] = "";
            // The answer is checked before it replaces the stored name, so a refused or failed one
            // leaves the earlier name in place.
            if (configuration_get_value_s("stream_thread", "snapshot", value) == 0 && snapshot_name_ok(value))
                snprintf(snapshot_name, sizeof snapshot_name, "%s", value);
            else
                velkor_log(3, -1, __func__, TRT_SRC, __LINE__, "no new snapshot from the stream");
            // Set after failures too, so a stream that gives no snapshot is asked again only after
            // the interval has passed and not by each request. The time was taken before the
            // request, so its duration counts towards the interval.
            snapshot_time = now;
            snapshot_ever = true;
        }
        // Both buffers have the same size, so the terminator is copied along with the name.
        memcpy(name, snapshot_name, sizeof name);
    }
    // Empty only as long as no snapshot has succeeded. Later failures do not lead here, because
    // the old name is kept.
    if (!name[0])
        return onvif_error_set_receiver_fault(soap, "Snapshot not available", 1, "ter:Action");
    auto *uri = trt_new<struct tt__MediaUri>(soap);
    if (!uri)
        return 0;
    // Unlike the stream URI, this one may be used for more than one connection, but it does not
    // survive a restart of the device.
    uri->InvalidAfterConnect = xsd__boolean__false_;
    uri->InvalidAfterReboot = xsd__boolean__true_;
    // Five seconds, the same length as SNAPSHOT_INTERVAL_S. The two are written separately, so a
    // change of the interval has to be made here as well.
    uri->Timeout = soap_strdup(soap, "PT5S");
    char address[64] = "";
    // The address comes from the network interface helper, not from the configuration value that
    // GetStreamUri uses. Its error is returned as it is, without a fault being set here.
    if (int error = network_get_ipv4_addr(address, sizeof address))
        return error;
    char text[128];
    // The name goes into the path as it stands, without escaping; snapshot_name_ok has already
    // refused slashes and control characters.
    snprintf(text, sizeof text, "https://%s/snapshots/%s", address, name);
    uri->Uri = soap_strdup(soap, text);
    response->MediaUri = uri;
    return 0;
}

} // extern "C"

namespace {

// Shared by Start and Stop. Ends with an error in each case, but tells the client the most
// specific one: access first, then a missing token, then an unknown profile, and only for a valid
// profile that multicast is not supported.
int trt_multicast(struct soap *soap, const char *operation, const char *token, const char *line)
{
    if (int error = trt_begin(soap, operation))
        return error;
    if (!token || !*token)
        return onvif_error_set_sender_fault(soap, "Token bad", 2, "ter:Action", "ter:InvalidArgVal");
    // The list is needed just for the lookup and is freed on return. A failure to read it is
    // reported like an unknown profile.
    token_list tokens(onvif_get_profiles);
    if (tokens.error || !tokens.has(token))
        return onvif_error_set_sender_fault(soap, "Could not find the requested token", 2, "ter:InvalidArgVal", "ter:NoProfile");
    // The text is passed as an argument to "%s", so percent signs in it would not be read as
    // format directives.
    velkor_log(3, -1, __func__, TRT_SRC, __LINE__, "%s", line);
    return onvif_error_set_receiver_fault(soap, "Multicast streaming is not supported", 1, "ter:ActionNotSupported");
}

} // namespace

extern "C" {

// The name passed on decides the access class: it begins with "StartMulticast" and so needs class
// 6, like the changing operations.
int __trt__StartMulticastStreaming(struct soap *soap, struct _trt__StartMulticastStreaming *request,
                                   struct _trt__StartMulticastStreamingResponse *)
{
    return trt_multicast(soap, "StartMulticastStreaming", request->ProfileToken, "TODO: Start multicast stream here");
}

// Runs the same checks as Start, so stopping a stream is refused in the same way and does not
// quietly succeed.
int __trt__StopMulticastStreaming(struct soap *soap, struct _trt__StopMulticastStreaming *request,
                                  struct _trt__StopMulticastStreamingResponse *)
{
    return trt_multicast(soap, "StopMulticastStreaming", request->ProfileToken, "TODO: Stop multicast stream here");
}

} // extern "C"
