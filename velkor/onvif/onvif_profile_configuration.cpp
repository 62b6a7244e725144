// Conversions between store records and media objects (see onvif_profile_configuration.h).
#include "onvif/onvif_profile_configuration.h"

#include "configuration.h"
#include "logging.h"
#include "onvif/onvif_error.h"
#include "queue.h"
#include "soap_utils.h"
#include "string_validation.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define CONF_SRC "onvif_profile_configuration"

// The order matters as well as the values: onvif_video_configuration_get_default_video_encoders
// uses the same index here and in its quality, frame rate and bitrate tables, so moving an entry
// changes which settings go with a resolution.
const onvif_resolution ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY[4] = {{320, 240}, {640, 480}, {1024, 576}, {1920, 1080}};

namespace {

// Returned after the other fields have been filled, so an object that comes back with this result
// is partly converted and should not be sent.
constexpr int USE_COUNT_FAILED = 52;
constexpr int LOAD_FAILED = 119;
// Stands in for an empty token only in onvif_video_encoder_configuration_load_to_soap; the video
// source and metadata loaders hand an empty token on as it is.
constexpr char DEFAULT_V_ENC[] = "V_ENC_H264_H";

// Objects come from the SOAP context, so callers do not free them one by one. No constructor runs;
// the memory is only zeroed, which is why the converters can leave optional pointers unset: gSOAP
// omits a null optional element when it writes the reply. A null result means the allocation
// failed, and count above one gives a contiguous array.
template <typename T> T *conf_new(struct soap *soap, size_t count = 1)
{
    return static_cast<T *>(soap_utils_zmalloc(soap, sizeof(T) * count));
}

// A record's text field copied into the context (up to its first NUL or its end).
char *conf_text(struct soap *soap, const char *field, size_t size)
{
    // A field that is filled to its last byte has no terminating NUL, so the length is bounded by
    // size first; the temporary string then supplies the NUL that soap_strdup relies on. The copy
    // belongs to the context and outlives the record, which is usually a local of the caller.
    std::string text(field, strnlen(field, size));
    return soap_strdup(soap, text.c_str());
}

// Null and "" are treated alike, so an element that was left out and one sent empty have the same
// effect on a record.
bool conf_empty(const char *text)
{
    return !text || !*text;
}

// A request text bound for a record field: refused with a control character.
int conf_copy(char *field, size_t size, const char *text)
{
    // An absent or empty text leaves the field as it was. This is what makes the conversions a
    // merge: a request changes the texts it carries and cannot clear one by sending it empty.
    if (conf_empty(text))
        return 0;
    // The check comes before the field is touched, so a refused text leaves the old value in
    // place.
    if (string_validation_has_control(text))
        return velkor_log(3, 22, __func__, CONF_SRC, __LINE__, "text with a control character refused");
    // Zeroing the whole field and copying at most size - 1 bytes keeps a NUL at the end and no
    // remains of a longer old value behind it. A longer text is cut without an error: a 16-byte
    // field would keep the first 15 characters.
    memset(field, 0, size);
    strncpy(field, text, size - 1);
    return 0;
}

// Merges the name and token shared by encoder and metadata records. The token is checked before
// either text is copied, so a bad token leaves the head unchanged, while a refused name stops
// before the token is written.
int conf_head_from_soap(onvif_record_head *head, const char *name, const char *token)
{
    // An empty token skips the check because conf_copy will then keep the token the record already
    // has.
    if (!conf_empty(token) && onvif_check_token(token))
        return velkor_log(3, 22, __func__, CONF_SRC, __LINE__, "token that cannot name a record refused");
    if (int error = conf_copy(head->name, sizeof head->name, name))
        return error;
    return conf_copy(head->token, sizeof head->token, token);
}

// Merges the multicast settings for encoder and metadata records. The three numbers are stored
// before the address is examined, so a refused address leaves them already changed; callers have
// to drop the record on a nonzero result.
int conf_multicast_from_soap(char *address, size_t size, uint32_t *port, uint32_t *ttl, uint32_t *autostart,
                             const struct tt__MulticastConfiguration *multicast)
{
    // No multicast element means no change, not a reset to zero.
    if (!multicast)
        return 0;
    *autostart = multicast->AutoStart == xsd__boolean__true_;
    *port = static_cast<uint32_t>(multicast->Port);
    *ttl = static_cast<uint32_t>(multicast->TTL);
    if (const struct tt__IPAddress *ip = multicast->Address) {
        // The refusal needs both conditions: the type says IPv6 and there is no IPv4 text. An
        // object marked IPv6 that still carries an IPv4 address is accepted and that address is
        // used; one marked IPv4 without an address keeps the stored one.
        if (!ip->IPv4Address && ip->Type == tt__IPType__IPv6)
            return velkor_log(3, 22, __func__, CONF_SRC, __LINE__, "Q-Series device does not support ipv6");
        if (int error = conf_copy(address, size, ip->IPv4Address))
            return error;
    }
    return 0;
}

// Builds the reverse of conf_multicast_from_soap. Both objects are allocated before anything is
// filled in, and a null result is the only failure signal; the record converters turn it into 12.
struct tt__MulticastConfiguration *conf_multicast_to_soap(struct soap *soap, const char *address, size_t size,
                                                          uint32_t port, uint32_t ttl, uint32_t autostart)
{
    auto *multicast = conf_new<struct tt__MulticastConfiguration>(soap);
    auto *ip = conf_new<struct tt__IPAddress>(soap);
    if (!multicast || !ip)
        return nullptr;
    // The type is fixed because the merge direction takes nothing but IPv4 text into a record.
    ip->Type = tt__IPType__IPv4;
    ip->IPv4Address = conf_text(soap, address, size);
    multicast->Address = ip;
    multicast->Port = static_cast<int>(port);
    multicast->TTL = static_cast<int>(ttl);
    multicast->AutoStart = autostart ? xsd__boolean__true_ : xsd__boolean__false_;
    return multicast;
}

// Shared by the three option ranges. The bounds are inclusive and come straight from the caller;
// *range is assigned even when the allocation fails, and is then null.
int conf_range(struct soap *soap, struct tt__IntRange **range, int min, int max)
{
    if (!soap || !range)
        return 22;
    if (!(*range = conf_new<struct tt__IntRange>(soap)))
        return 12;
    (*range)->Min = min;
    (*range)->Max = max;
    return 0;
}

} // namespace

// The bytes are copied instead of reading the member as its enumeration type, because a value
// outside the enumeration cannot be relied on there. The switch in the merge can then send an
// unknown number to its default case.
int onvif_video_encoding_of(const struct tt__VideoEncoderConfiguration *configuration)
{
    int encoding;
    // Guards the copy below: if the generated enumeration ever had another size than int, the
    // build would stop instead of the copy reading or leaving out bytes.
    static_assert(sizeof encoding == sizeof configuration->Encoding);
    memcpy(&encoding, &configuration->Encoding, sizeof encoding);
    return encoding;
}

// Fills the caller's object in place, with the bounds, source token and name taken from the
// record. The use count is not stored in the record but asked for at each conversion.
int onvif_profile_conf_load_v_src_to_soap(struct soap *soap, const onvif_v_src_record *record,
                                          struct tt__VideoSourceConfiguration *configuration)
{
    if (!soap || !record || !configuration)
        return 22;
    if (!(configuration->Bounds = conf_new<struct tt__IntRectangle>(soap)))
        return 12;
    // Only the size is set; the remaining members of the rectangle keep the zero from the
    // allocation.
    configuration->Bounds->width = static_cast<int>(record->bounds_width);
    configuration->Bounds->height = static_cast<int>(record->bounds_height);
    configuration->token = conf_text(soap, record->head.token, sizeof record->head.token);
    configuration->SourceToken = conf_text(soap, record->source_token, sizeof record->source_token);
    configuration->Name = conf_text(soap, record->head.name, sizeof record->head.name);
    int count = 0;
    // The count goes through a local so that UseCount is only written once the lookup has
    // succeeded.
    if (onvif_get_dep_count(&record->head, &count))
        return USE_COUNT_FAILED;
    configuration->UseCount = count;
    return 0;
}

// Converts a stored encoder record for a reply. The codec block is chosen by the first four
// characters of the stored encoding text, and the sub-objects are allocated as they are needed, so
// a failure part way leaves the object incomplete.
int onvif_profile_conf_load_v_enc_to_soap(struct soap *soap, const onvif_v_enc_record *record,
                                          struct tt__VideoEncoderConfiguration *configuration)
{
    if (!soap || !record || !configuration)
        return 22;
    configuration->Encoding = tt__VideoEncoding__JPEG;
    // Only a prefix is compared, so a longer text that starts with "h264" also selects this
    // branch.
    if (strncmp(record->encoding, "h264", 4) == 0) {
        configuration->Encoding = tt__VideoEncoding__H264;
        if (!(configuration->H264 = conf_new<struct tt__H264Configuration>(soap)))
            return 12;
        configuration->H264->GovLength = static_cast<int>(record->gov_length);
        configuration->H264->H264Profile = static_cast<enum tt__H264Profile>(record->h264_profile);
    } else if (strncmp(record->encoding, "mjpe", 4) == 0) {
        if (!(configuration->MPEG4 = conf_new<struct tt__Mpeg4Configuration>(soap)))
            return 12;
        configuration->MPEG4->GovLength = static_cast<int>(record->gov_length);
        configuration->MPEG4->Mpeg4Profile = tt__Mpeg4Profile__SP;
    }
    // A record that was never given a name shows its token instead, so the reply still has
    // something to display.
    const char *name = record->head.name[0] ? record->head.name : record->head.token;
    configuration->Name = conf_text(soap, name, ONVIF_TEXT_SIZE);
    configuration->token = conf_text(soap, record->head.token, sizeof record->head.token);
    configuration->Quality = static_cast<float>(record->quality);
    configuration->RateControl = conf_new<struct tt__VideoRateControl>(soap);
    configuration->Resolution = conf_new<struct tt__VideoResolution>(soap);
    // Both allocations are tested together before the first write through either pointer.
    if (!configuration->RateControl || !configuration->Resolution)
        return 12;
    // The frame rate is always reported as 15, the top of the range in
    // onvif_video_encoders_get_fps_range_to_soap. The merge in the other direction does not take a
    // FrameRateLimit from the request either.
    configuration->RateControl->FrameRateLimit = 15;
    configuration->RateControl->EncodingInterval = static_cast<int>(record->encoding_interval);
    configuration->RateControl->BitrateLimit = static_cast<int>(record->bitrate_limit);
    configuration->Resolution->Width = static_cast<int>(record->width);
    configuration->Resolution->Height = static_cast<int>(record->height);
    // An empty stored timeout leaves the pointer as the caller had it, which is null for an object
    // from conf_new, so no empty duration is written.
    if (record->session_timeout[0])
        configuration->SessionTimeout = conf_text(soap, record->session_timeout, sizeof record->session_timeout);
    int count = 0;
    if (onvif_get_dep_count(&record->head, &count))
        return USE_COUNT_FAILED;
    configuration->UseCount = count;
    if (!(configuration->Multicast = conf_multicast_to_soap(soap, record->multicast_address, sizeof record->multicast_address,
                                                            record->multicast_port, record->multicast_ttl,
                                                            record->multicast_autostart)))
        return 12;
    return 0;
}

// Follows the encoder conversion without its codec, rate and resolution parts: name with the token
// as fallback, optional timeout, use count, then multicast.
int onvif_profile_conf_load_metadata_to_soap(struct soap *soap, const onvif_metadata_record *record,
                                             struct tt__MetadataConfiguration *configuration)
{
    if (!soap || !record || !configuration)
        return 22;
    const char *name = record->head.name[0] ? record->head.name : record->head.token;
    configuration->Name = conf_text(soap, name, ONVIF_TEXT_SIZE);
    configuration->token = conf_text(soap, record->head.token, sizeof record->head.token);
    if (record->session_timeout[0])
        configuration->SessionTimeout = conf_text(soap, record->session_timeout, sizeof record->session_timeout);
    int count = 0;
    if (onvif_get_dep_count(&record->head, &count))
        return USE_COUNT_FAILED;
    configuration->UseCount = count;
    if (!(configuration->Multicast = conf_multicast_to_soap(soap, record->multicast_address, sizeof record->multicast_address,
                                                            record->multicast_port, record->multicast_ttl,
                                                            record->multicast_autostart)))
        return 12;
    return 0;
}

int onvif_video_source_configuration_load_to_soap(struct soap *soap, const char *token,
                                                  struct tt__VideoSourceConfiguration *configuration)
{
    if (!soap || !token || !configuration)
        return 22;
    onvif_v_src_record record{};
    // The loader's own error is passed on here, unlike in the encoder and metadata versions, which
    // replace it with one fixed number.
    if (int error = onvif_load_v_src_profile(token, &record))
        return error;
    // Whatever the conversion failed with, including a failed use count, is reported as 12.
    return onvif_profile_conf_load_v_src_to_soap(soap, &record, configuration) ? 12 : 0;
}

int onvif_video_encoder_configuration_load_to_soap(struct soap *soap, const char *token,
                                                   struct tt__VideoEncoderConfiguration *configuration)
{
    if (!soap || !token || !configuration)
        return 22;
    onvif_v_enc_record record{};
    // The token is tested for its first character, since a null pointer was already refused above.
    // The default name therefore applies to "" alone.
    if (onvif_load_v_enc_profile(*token ? token : DEFAULT_V_ENC, &record))
        return LOAD_FAILED;
    // A conversion failure sets a fault in the context and returns the fault helper's result,
    // while a failed load only returns a number and leaves the context without a fault from here.
    if (onvif_profile_conf_load_v_enc_to_soap(soap, &record, configuration))
        return onvif_error_set_receiver_fault(soap, "Failed to convert v_enc to soap object", 1, "ter:Action");
    return 0;
}

int onvif_metadata_configuration_load_to_soap(struct soap *soap, const char *token,
                                              struct tt__MetadataConfiguration *configuration)
{
    if (!soap || !token || !configuration)
        return 22;
    onvif_metadata_record record{};
    if (onvif_load_metadata_profile(token, &record))
        return LOAD_FAILED;
    if (onvif_profile_conf_load_metadata_to_soap(soap, &record, configuration))
        return onvif_error_set_receiver_fault(soap, "Failed to convert metadata to soap object", 1, "ter:Action");
    return 0;
}

// Assembles a profile from its own record plus up to three records it names. The profile record is
// loaded first because it holds the tokens of the others; each nonempty slot is then allocated,
// loaded and converted in turn. The first failure ends the call, leaving the parts already
// attached to the profile, so the object is only usable when the result is 0.
int onvif_profile_load_to_soap(struct soap *soap, const char *token, struct tt__Profile *profile)
{
    if (!soap || !token || !profile)
        return onvif_error_set_receiver_fault(soap, "Invalid aruments", 1, "ter:Action");
    onvif_profile_record record{};
    if (onvif_load_profile(token, &record))
        return onvif_error_set_receiver_fault(soap, "Failed to load profile from token:", 1, "ter:Action");
    profile->Name = conf_text(soap, record.head.name, sizeof record.head.name);
    profile->token = conf_text(soap, record.head.token, sizeof record.head.token);
    // The flag is a pointer because it is optional in the generated type, so it needs storage of
    // its own in the context.
    profile->fixed = conf_new<enum xsd__boolean>(soap);
    if (!profile->Name || !profile->token || !profile->fixed)
        return onvif_error_set_receiver_fault(soap, "Failed to allocate memory", 2, "ter:Action", "ter:OutofMemory");
    *profile->fixed = record.head.fixed ? xsd__boolean__true_ : xsd__boolean__false_;
    // An empty slot means the profile has no such configuration, and its pointer is left alone.
    if (record.v_src[0]) {
        if (!(profile->VideoSourceConfiguration = conf_new<struct tt__VideoSourceConfiguration>(soap)))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for video source config", 2, "ter:Action",
                                                  "ter:OutofMemory");
        // The slot is copied with a bounded length because the loader expects a terminated string.
        // The local string only has to last for this call, as the texts kept in the profile come
        // from the loaded record.
        std::string slot(record.v_src, strnlen(record.v_src, sizeof record.v_src));
        if (onvif_video_source_configuration_load_to_soap(soap, slot.c_str(), profile->VideoSourceConfiguration))
            return onvif_error_set_receiver_fault(soap, "Error fetching v_src profile", 1, "ter:Action");
    }
    // Since the slot is known to be nonempty here, the loader's default encoder name is never used
    // for a profile.
    if (record.v_enc[0]) {
        if (!(profile->VideoEncoderConfiguration = conf_new<struct tt__VideoEncoderConfiguration>(soap)))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for video encoder", 2, "ter:Action",
                                                  "ter:OutofMemory");
        std::string slot(record.v_enc, strnlen(record.v_enc, sizeof record.v_enc));
        // The loader may already have set a fault of its own when the conversion failed; this call
        // then sets the one for the profile request.
        if (onvif_video_encoder_configuration_load_to_soap(soap, slot.c_str(), profile->VideoEncoderConfiguration))
            return onvif_error_set_receiver_fault(soap, "Error fetching v_enc profile", 1, "ter:Action");
    }
    if (record.metadata[0]) {
        if (!(profile->MetadataConfiguration = conf_new<struct tt__MetadataConfiguration>(soap)))
            return onvif_error_set_receiver_fault(soap, "Failed to allocate memory for metadata configuration", 2,
                                                  "ter:Action", "ter:OutofMemory");
        std::string slot(record.metadata, strnlen(record.metadata, sizeof record.metadata));
        if (onvif_metadata_configuration_load_to_soap(soap, slot.c_str(), profile->MetadataConfiguration))
            return onvif_error_set_receiver_fault(soap, "Error fetching metadata profile", 1, "ter:Action");
    }
    return 0;
}

// Merges a request into a record that normally holds the stored values, so absent texts and
// sub-objects keep their old settings. Encoding and Quality are plain members and are taken over
// every time. Checks and writes alternate, which means a late refusal, such as a bad Quality,
// comes after the name, multicast and codec fields have changed.
int onvif_profile_conf_load_v_enc_from_soap(onvif_v_enc_record *record, const struct tt__VideoEncoderConfiguration *configuration)
{
    if (!record || !configuration)
        return 22;
    if (int error = conf_head_from_soap(&record->head, configuration->Name, configuration->token))
        return error;
    if (int error = conf_copy(record->session_timeout, sizeof record->session_timeout, configuration->SessionTimeout))
        return error;
    if (int error = conf_multicast_from_soap(record->multicast_address, sizeof record->multicast_address,
                                             &record->multicast_port, &record->multicast_ttl, &record->multicast_autostart,
                                             configuration->Multicast))
        return error;
    // The interval and the bitrate are taken together when the element is present; a frame rate
    // limit in it is not stored.
    if (const struct tt__VideoRateControl *rate = configuration->RateControl) {
        record->encoding_interval = static_cast<uint32_t>(rate->EncodingInterval);
        record->bitrate_limit = static_cast<uint32_t>(rate->BitrateLimit);
    }
    int encoding = onvif_video_encoding_of(configuration);
    // The stored text is rewritten on each merge. The codec block is read only if it belongs to
    // the chosen encoding, so an H264 block sent along with JPEG has no effect on the stored GOV
    // length or profile.
    switch (encoding) {
    case tt__VideoEncoding__JPEG:
        snprintf(record->encoding, sizeof record->encoding, "%s", "mjpeg");
        break;
    case tt__VideoEncoding__MPEG4:
        snprintf(record->encoding, sizeof record->encoding, "%s", "mpeg4");
        if (configuration->MPEG4)
            record->gov_length = static_cast<uint32_t>(configuration->MPEG4->GovLength);
        break;
    case tt__VideoEncoding__H264:
        snprintf(record->encoding, sizeof record->encoding, "%s", "h264");
        // Without the block the record keeps its former GOV length and profile, even though the
        // encoding may just have changed.
        if (configuration->H264) {
            record->gov_length = static_cast<uint32_t>(configuration->H264->GovLength);
            record->h264_profile = static_cast<uint32_t>(configuration->H264->H264Profile);
        }
        break;
    default:
        return velkor_log(3, 22, __func__, CONF_SRC, __LINE__, "Invalid or unknown option selected for video encoder : %d",
                          encoding);
    }
    // Quality is a float on the wire: only 0..50 (the advertised range) is converted.
    float quality = configuration->Quality;
    // NaN needs its own test because it compares false against both bounds. The range test must
    // also come before the cast, as converting a negative or too large float to an unsigned
    // integer is undefined.
    if (std::isnan(quality) || quality < 0.0f || quality > 50.0f)
        return velkor_log(3, 22, __func__, CONF_SRC, __LINE__, "video encoder quality outside 0..50 refused");
    // The fraction is dropped, not rounded: 35.9 is stored as 35 and comes back as 35 in the next
    // reply.
    record->quality = static_cast<uint32_t>(quality);
    if (const struct tt__VideoResolution *resolution = configuration->Resolution) {
        record->width = static_cast<uint32_t>(resolution->Width);
        record->height = static_cast<uint32_t>(resolution->Height);
    }
    return 0;
}

int onvif_profile_conf_load_metadata_from_soap(onvif_metadata_record *record, const struct tt__MetadataConfiguration *configuration)
{
    if (!record || !configuration)
        return 22;
    if (int error = conf_head_from_soap(&record->head, configuration->Name, configuration->token))
        return error;
    if (int error = conf_copy(record->session_timeout, sizeof record->session_timeout, configuration->SessionTimeout))
        return error;
    return conf_multicast_from_soap(record->multicast_address, sizeof record->multicast_address, &record->multicast_port,
                                    &record->multicast_ttl, &record->multicast_autostart, configuration->Multicast);
}

// Only the name can be changed through this merge; the bounds and the source token in the request
// are not read.
int onvif_profile_conf_load_v_src_from_soap(onvif_v_src_record *record, const struct tt__VideoSourceConfiguration *configuration)
{
    if (!record || !configuration)
        return 22;
    return conf_copy(record->head.name, sizeof record->head.name, configuration->Name);
}

namespace {

// Load the record of the object's token (all zero when it cannot be loaded), merge, save.
template <typename Record, typename Object>
int conf_save_from_soap(const Object *configuration, int (*load)(const char *, Record *), int (*merge)(Record *, const Object *),
                        int (*save)(Record *))
{
    // The token is required here although the merge functions accept an object without one,
    // because it decides which record is loaded.
    if (!configuration || !configuration->token)
        return 22;
    // Checked before the load, so a token that cannot name a record never reaches the store.
    if (onvif_check_token(configuration->token))
        return 22;
    Record record{};
    // A failed load does not end the save; the merge then starts from an empty record. The reset
    // discards whatever the loader may have written before it failed, so half-read values cannot
    // be mixed into the new record.
    if (load(configuration->token, &record))
        record = Record{};
    // Any refusal returns before the save, which keeps a partly merged record out of the store.
    if (merge(&record, configuration))
        return 22;
    return save(&record) ? 12 : 0;
}

} // namespace

int onvif_video_encoder_configuration_save_from_soap(struct soap *soap, const struct tt__VideoEncoderConfiguration *configuration)
{
    if (!soap)
        return 22;
    // The two function arguments that take a record fix the record type for the template, so load,
    // merge and save must all be for the same kind or the call does not compile.
    return conf_save_from_soap(configuration, onvif_load_v_enc_profile, onvif_profile_conf_load_v_enc_from_soap,
                               onvif_save_v_enc_profile);
}

int onvif_metadata_configuration_save_from_soap(struct soap *soap, const struct tt__MetadataConfiguration *configuration)
{
    if (!soap)
        return 22;
    return conf_save_from_soap(configuration, onvif_load_metadata_profile, onvif_profile_conf_load_metadata_from_soap,
                               onvif_save_metadata_profile);
}

int onvif_video_source_configuration_save_from_soap(struct soap *soap, const struct tt__VideoSourceConfiguration *configuration)
{
    if (!soap)
        return 22;
    return conf_save_from_soap(configuration, onvif_load_v_src_profile, onvif_profile_conf_load_v_src_from_soap,
                               onvif_save_v_src_profile);
}

// Returns the fixed table as one contiguous array in the context. The count is derived from the
// table, so a fifth resolution would be advertised without a change here, and it is written only
// after the allocation has succeeded.
int onvif_video_encoders_get_resolutions_to_soap(struct soap *soap, int *count, struct tt__VideoResolution **list)
{
    if (!soap || !count || !list)
        return 22;
    constexpr size_t n = std::size(ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY);
    if (!(*list = conf_new<struct tt__VideoResolution>(soap, n)))
        return 12;
    for (size_t i = 0; i < n; i++) {
        (*list)[i].Width = ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY[i].width;
        (*list)[i].Height = ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY[i].height;
    }
    *count = static_cast<int>(n);
    return 0;
}

int onvif_video_encoders_get_gov_length_range_to_soap(struct soap *soap, struct tt__IntRange **range)
{
    // Advisory limits for the client: the merge into a record does not compare the GOV length with
    // them.
    return conf_range(soap, range, 1, 45);
}

int onvif_video_encoders_get_encoding_interval_range_to_soap(struct soap *soap, struct tt__IntRange **range)
{
    return conf_range(soap, range, 1, 45);
}

int onvif_video_encoders_get_fps_range_to_soap(struct soap *soap, struct tt__IntRange **range)
{
    return conf_range(soap, range, 1, 15);
}

int onvif_profile_save_from_soap(struct soap *, const struct tt__Profile *) { return 0; }
int onvif_audio_source_configuration_save_from_soap(struct soap *, const void *) { return 0; }
int onvif_audio_source_configuration_load_to_soap(struct soap *, const char *, void *) { return 0; }
int onvif_audio_encoder_configuration_save_from_soap(struct soap *, const void *) { return 0; }
int onvif_audio_encoder_configuration_load_to_soap(struct soap *, const char *, void *) { return 0; }
int onvif_profile_conf_load_a_src_to_soap(struct soap *, const onvif_a_src_record *, void *) { return 0; }
int onvif_profile_conf_load_a_enc_to_soap(struct soap *, const onvif_a_enc_record *, void *) { return 0; }
int onvif_profile_conf_load_a_src_from_soap(onvif_a_src_record *, const void *) { return 0; }
int onvif_profile_conf_load_a_enc_from_soap(onvif_a_enc_record *, const void *) { return 0; }

int onvif_video_configuration_get_video_sources(struct soap *soap, int *count, struct tt__VideoSourceConfiguration **list)
{
    return !soap || !count || !list ? 22 : 0;
}

// Returns five encoders: four built from fixed tables and a fifth read from the "stream_one"
// configuration. The caller gets the list only at the very end, so after an error *list is
// unchanged and the count must not be used.
int onvif_video_configuration_get_default_video_encoders(struct soap *soap, int *count, struct tt__VideoEncoderConfiguration **list)
{
    if (!soap || !count || !list)
        return 22;
    auto *encoders = conf_new<struct tt__VideoEncoderConfiguration>(soap, 5);
    if (!encoders)
        return 12;
    // All sub-objects of all five entries are allocated first, so the code below can write through
    // these pointers without testing them again.
    for (int i = 0; i < 5; i++) {
        auto &e = encoders[i];
        e.Resolution = conf_new<struct tt__VideoResolution>(soap);
        e.RateControl = conf_new<struct tt__VideoRateControl>(soap);
        e.H264 = conf_new<struct tt__H264Configuration>(soap);
        e.Multicast = conf_new<struct tt__MulticastConfiguration>(soap);
        if (!e.Resolution || !e.RateControl || !e.H264 || !e.Multicast ||
            !(e.Multicast->Address = conf_new<struct tt__IPAddress>(soap)))
            return 12;
    }
    // Parallel tables, read with the same index as the resolutions. For i = 2 the entry is
    // 1024x576 with quality 35, 11 frames per second and bitrate 1792.
    static const int quality[] = {5, 20, 35, 50}, fps[] = {15, 13, 11, 9}, bitrate[] = {768, 1280, 1792, 2304};
    for (int i = 0; i < 4; i++) {
        auto &e = encoders[i];
        char name[64];
        // One generated text serves as both name and token, from VideoEncoderConfiguration0 to
        // VideoEncoderConfiguration3.
        snprintf(name, sizeof name, "VideoEncoderConfiguration%d", i);
        e.Name = soap_strdup(soap, name);
        e.token = soap_strdup(soap, name);
        e.UseCount = 1;
        e.Encoding = tt__VideoEncoding__H264;
        e.Resolution->Width = ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY[i].width;
        e.Resolution->Height = ONVIF_VIDEO_ENCODER_RESOLUTIONS_ARRAY[i].height;
        e.SessionTimeout = soap_strdup(soap, "PT1H");
        e.Quality = static_cast<float>(quality[i]);
        e.RateControl->FrameRateLimit = fps[i];
        e.RateControl->EncodingInterval = 30;
        e.RateControl->BitrateLimit = bitrate[i];
        e.H264->GovLength = 30;
        // The index itself becomes the profile number, so the four entries carry the values 0 to
        // 3.
        e.H264->H264Profile = static_cast<enum tt__H264Profile>(i);
        e.Multicast->Address->IPv4Address = soap_strdup(soap, "234.87.68.82");
        e.Multicast->Port = 5004;
        e.Multicast->TTL = 255;
        e.Multicast->AutoStart = xsd__boolean__false_;
    }
    *count = 5;
    // The fifth mirrors wca's live stream settings.
    auto &live = encoders[4];
    char value[QUEUE_VALUE_SIZE] = "";
    // Yields the shared buffer, or null when the lookup fails, so a key that cannot be read leaves
    // the zeroed member as it is. Every call overwrites the buffer: a result has to be parsed or
    // copied before the next read. Clearing the first byte keeps an earlier value from showing
    // through.
    auto read = [&](const char *key) -> const char * {
        value[0] = 0;
        return configuration_get_value_s("stream_one", key, value) ? nullptr : value;
    };
    if (const char *v = read("name"))
        live.Name = soap_strdup(soap, v);
    if (const char *v = read("profile"))
        live.token = soap_strdup(soap, v);
    if (read("use_count"))
        live.UseCount = 1;
    live.GuaranteedFrameRate = conf_new<enum xsd__boolean>(soap);
    // This allocation is allowed to fail; the optional element is then simply left out of the
    // reply.
    if (live.GuaranteedFrameRate) {
        const char *v = read("guaranteed_framerate");
        *live.GuaranteedFrameRate = v && strncmp(v, "true", 4) == 0 ? xsd__boolean__true_ : xsd__boolean__false_;
    }
    if (const char *v = read("resolution_width"))
        live.Resolution->Width = atoi(v);
    if (const char *v = read("resolution_height"))
        live.Resolution->Height = atoi(v);
    if (const char *v = read("session_timeout"))
        live.SessionTimeout = soap_strdup(soap, v);
    const char *encoding = read("rtsp_video_encoding");
    // A failed read and any text without the "h264" prefix both give MPEG4. The pointer is used up
    // here, before the next read reuses the buffer.
    live.Encoding = encoding && strncmp(encoding, "h264", 4) == 0 ? tt__VideoEncoding__H264 : tt__VideoEncoding__MPEG4;
    if (const char *v = read("mjpeg_quality"))
        live.Quality = static_cast<float>(atof(v));
    if (const char *v = read("rtsp_fps"))
        live.RateControl->FrameRateLimit = atoi(v);
    if (const char *v = read("rtsp_bitrate"))
        live.RateControl->BitrateLimit = atoi(v);
    if (const char *v = read("encoder_interval"))
        live.RateControl->EncodingInterval = atoi(v);
    if (const char *v = read("encoder__gov_length"))
        live.H264->GovLength = atoi(v);
    // Derived from the width just read by integer division: 640 gives 0, 1024 gives 1 and 1920
    // gives 2. It therefore has to follow the resolution_width read; with no width the result is
    // 0.
    live.H264->H264Profile = static_cast<enum tt__H264Profile>(live.Resolution->Width / 650);
    if (const char *v = read("multicast_address"))
        live.Multicast->Address->IPv4Address = soap_strdup(soap, v);
    // The whole text must equal "true" here, whereas guaranteed_framerate above accepts anything
    // that begins with it.
    if (const char *v = read("multicast_autostart"))
        live.Multicast->AutoStart = strcmp(v, "true") == 0 ? xsd__boolean__true_ : xsd__boolean__false_;
    if (const char *v = read("multicast_video_port"))
        live.Multicast->Port = atoi(v);
    // The one key that must be readable: its error ends the call and *list is not assigned, while
    // the other keys may be absent.
    if (int error = configuration_get_value_s("stream_one", "multicast_ttl", value))
        return error;
    live.Multicast->TTL = atoi(value);
    *list = encoders;
    return 0;
}

// Writes an encoder object to the same "stream_one" keys that fill the fifth default encoder.
// Values are set one after another, so an error returns with the earlier keys already set.
// Encoding, frame rate, intervals and multicast settings are not written.
int onvif_video_configuration_set_video_encoder(const struct tt__VideoEncoderConfiguration *configuration)
{
    if (!configuration)
        return 22;
    char number[64];
    if (configuration->Name)
        if (int error = configuration_set_value("stream_one", "name", configuration->Name))
            return error;
    // Quality is not a pointer, so it is written on every call, even if the client left it at
    // zero. The text form of 35 is "35.000000", which atof reads back in the default encoder list.
    snprintf(number, sizeof number, "%f", static_cast<double>(configuration->Quality));
    if (int error = configuration_set_value("stream_one", "mjpeg_quality", number))
        return error;
    if (configuration->RateControl) {
        snprintf(number, sizeof number, "%d", configuration->RateControl->BitrateLimit);
        if (int error = configuration_set_value("stream_one", "rtsp_bitrate", number))
            return error;
    }
    if (configuration->Resolution) {
        snprintf(number, sizeof number, "%d", configuration->Resolution->Width);
        if (int error = configuration_set_value("stream_one", "resolution_width", number))
            return error;
        snprintf(number, sizeof number, "%d", configuration->Resolution->Height);
        if (int error = configuration_set_value("stream_one", "resolution_height", number))
            return error;
    }
    // The token is stored under "profile", the key from which the live encoder takes its token.
    // Being last, its result is the result of the whole call.
    if (configuration->token)
        return configuration_set_value("stream_one", "profile", configuration->token);
    return 0;
}
