// Start-up of the media model, the ONVIF version, and the configuration builders that read
// wca's settings (see onvif.h).
#include "onvif/onvif.h"

#include "get_types.h"
#include "logging.h"
#include "onvif/onvif_profile_manager.h"
#include "queue.h"
#include "set_types.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

// Seeds the profile store at start-up, announces the ONVIF version and copies groups of wca
// settings into gSOAP objects. A configuration builder opens a builder_queues for its group and
// asks for one key after another, duplicating texts into the soap context because the strings read
// are temporaries. A failed read does not stop the builder: it is kept in the queue object, later
// reads yield empty text or 0 without asking again, and the builder returns the kept code at its
// end. An object must therefore not be used after a non-zero result.
#define ONVIF_SRC "onvif"

namespace {

// One private queue pair for the reads of one builder, closed and removed at the end.
struct builder_queues {
    // -1 marks a queue that is not open, so the destructor has defined values to pass on even when
    // get_queues fails early.
    mqd_t reply = -1, request = -1;
    char reply_name[QUEUE_NAME_SIZE] = "";
    int error = 0;
    std::string group;
    builder_queues(const char *kind, const char *token) : group(std::string(kind) + "!" + token)
    {
        // For kind "v_enc" and token "main" the group is "v_enc!main". A failure to open the
        // queues lands in the same field as a failed read, so every later read is skipped.
        error = get_queues(&reply, reply_name, &request);
    }
    // Runs on every way out of a builder, including the early returns with 12.
    ~builder_queues() { close_queues(reply, reply_name, request); }
    // The value of one key; the first failure stays in error.
    std::string read(const char *key)
    {
        char value[QUEUE_VALUE_SIZE] = "";
        if (!error)
            error = get_value(request, reply, reply_name, group.c_str(), key, value);
        // Empty text can mean an empty setting or a failure; only error tells them apart.
        return error ? std::string() : std::string(value);
    }
    // atoi gives 0 for empty or non-numeric text, so a 0 counts as a setting only while error is
    // 0.
    int number(const char *key) { return atoi(read(key).c_str()); }
};

bool builder_true(const std::string &value)
{
    // An empty string is fine here, as value[0] is then the terminating zero. Only the first
    // character is compared with 1, so "10" is true as well; "TRUE" is true in any case mix and
    // "yes" is false.
    return value[0] == '1' || strcasecmp(value.c_str(), "true") == 0;
}

template <typename T> T *builder_new(struct soap *soap)
{
    auto *object = static_cast<T *>(soap_malloc(soap, sizeof(T)));
    if (object)
        memset(object, 0, sizeof(T));
    return object;
}

} // namespace

int onvif_init()
{
    int error = onvif_generate_default_fixed_configurations();
    if (error)
        velkor_log(3, error, __func__, ONVIF_SRC, __LINE__, "failed to write the default media profiles");
    return error;
}

int get_tt_onvif_version(struct soap *soap, int *count, struct tt__OnvifVersion **versions)
{
    // These returns rely on velkor_log handing back the code it is given, here 22.
    if (!soap)
        return velkor_log(3, 22, __func__, ONVIF_SRC, __LINE__, "soap is NULL");
    if (!versions)
        return velkor_log(3, 22, __func__, ONVIF_SRC, __LINE__, "versions is NULL");
    auto *version = builder_new<struct tt__OnvifVersion>(soap);
    if (!version)
        return velkor_log(3, 12, __func__, ONVIF_SRC, __LINE__, "failed to created versions");
    // The record is filled before its address is published, so *versions changes only on success.
    // The count is optional and is left alone on failure.
    version->Major = ONVIF_VERSION_MAJOR;
    version->Minor = ONVIF_VERSION_MINOR;
    *versions = version;
    if (count)
        *count = 1;
    return 0;
}

int get_tt_v_src_cnf(struct soap *soap, const char *token, struct tt__VideoSourceConfiguration *configuration)
{
    if (!soap || !token || !configuration)
        return 99;
    builder_queues q("v_src_cnf", token);
    // The temporary string lives until the end of the statement, long enough for soap_strdup to
    // copy it into the context.
    configuration->Name = soap_strdup(soap, q.read("name").c_str());
    configuration->token = soap_strdup(soap, q.read("token").c_str());
    configuration->SourceToken = soap_strdup(soap, q.read("source_token").c_str());
    configuration->UseCount = q.number("use_count");
    // An early 12 leaves the names already set and Bounds null; the queues are still closed by the
    // destructor.
    if (!(configuration->Bounds = builder_new<struct tt__IntRectangle>(soap)))
        return 12;
    configuration->Bounds->x = q.number("bounds__x");
    configuration->Bounds->y = q.number("bounds__y");
    configuration->Bounds->height = q.number("bounds__height");
    configuration->Bounds->width = q.number("bounds__width");
    return q.error;
}

int get_tt_v_enc(struct soap *soap, const char *token, struct tt__VideoEncoderConfiguration *configuration)
{
    if (!soap || !token || !configuration)
        return 99;
    builder_queues q("v_enc", token);
    configuration->token = soap_strdup(soap, q.read("token").c_str());
    configuration->Name = soap_strdup(soap, q.read("name").c_str());
    configuration->UseCount = q.number("use_count");
    std::string encoding = q.read("encoding");
    // The comparison is exact and in lower case, so "H264" or the empty text of a failed read
    // gives -1, which is none of the three encodings. "mjpeg" maps to gSOAP's JPEG value.
    configuration->Encoding = encoding == "h264"    ? tt__VideoEncoding__H264
                              : encoding == "mpeg4" ? tt__VideoEncoding__MPEG4
                              : encoding == "mjpeg" ? tt__VideoEncoding__JPEG
                                                    : static_cast<enum tt__VideoEncoding>(-1);
    configuration->Resolution = builder_new<struct tt__VideoResolution>(soap);
    configuration->RateControl = builder_new<struct tt__VideoRateControl>(soap);
    configuration->Multicast = builder_new<struct tt__MulticastConfiguration>(soap);
    // The address record is allocated in the last operand because it hangs on Multicast, which the
    // operand before it has proved to be non-null.
    if (!configuration->Resolution || !configuration->RateControl || !configuration->Multicast ||
        !(configuration->Multicast->Address = builder_new<struct tt__IPAddress>(soap)))
        return 12;
    configuration->Resolution->Width = q.number("resolution__width");
    configuration->Resolution->Height = q.number("resolution__height");
    // Quality comes from the mjpeg_quality key whatever the encoding is, and BitrateLimit below
    // from rtsp_bitrate, outside the rate_control__ group of names.
    configuration->Quality = static_cast<float>(atof(q.read("mjpeg_quality").c_str()));
    configuration->RateControl->FrameRateLimit = q.number("rate_control__fps");
    configuration->RateControl->EncodingInterval = q.number("rate_control__enc_interval");
    configuration->RateControl->BitrateLimit = q.number("rtsp_bitrate");
    configuration->Multicast->Address->IPv4Address = soap_strdup(soap, q.read("multicast__address").c_str());
    configuration->Multicast->Port = q.number("multicast__port");
    configuration->Multicast->TTL = q.number("multicast__ttl");
    configuration->Multicast->AutoStart = builder_true(q.read("multicast__autostart")) ? xsd__boolean__true_ : xsd__boolean__false_;
    configuration->SessionTimeout = soap_strdup(soap, q.read("session_timeout").c_str());
    return q.error;
}

int get_tt_a_src_cnf(struct soap *soap, const char *token, char **name, int *use_count)
{
    if (!soap || !token || !name || !use_count)
        return 99;
    builder_queues q("a_src_cnf", token);
    // The text is dropped, but the read still counts: if it fails, error is set and the whole
    // builder reports it.
    q.read("token");
    *name = soap_strdup(soap, q.read("name").c_str());
    *use_count = q.number("use_count");
    q.read("source_token");
    return q.error;
}

int get_tt_a_enc(struct soap *soap, const char *token, char **name, int *use_count)
{
    if (!soap || !token || !name || !use_count)
        return 99;
    builder_queues q("a_enc", token);
    q.read("token");
    *name = soap_strdup(soap, q.read("name").c_str());
    *use_count = q.number("use_count");
    // Same use of read for its error alone. After the first failure the remaining keys are passed
    // over without a request.
    for (const char *key : {"encoding", "bitrate", "sample_rate", "multicast__address", "multicast__port",
                            "multicast__ttl", "multicast__autostart", "session_timeout"})
        q.read(key);
    return q.error;
}
