// Call video stream of the device-settings service (GetStream, SetStream; group stream_two).
// The resolution travels as a height and a width setting.
#include "wdr.h"

#include <iterator>

namespace {

#define STREAM_FIELD(member) WDR_FIELD(struct wdr__streamParameters, struct wdr__streamParameterValues, member)

const wdr_field stream_fields[] = {
    {STREAM_FIELD(Bitrate), "stream_two", "video_max_bitrate", WDR_INTEGER, nullptr, nullptr, 0},
    {STREAM_FIELD(FPS), "stream_two", "call_max_fps", WDR_INTEGER, nullptr, nullptr, 0},
    {STREAM_FIELD(Resolution), "stream_two", "video_max_height", WDR_RESOLUTION, nullptr, nullptr, 0,
     "video_max_width"},
};

const wdr_topic stream_topic = {"Stream", stream_fields, std::size(stream_fields), nullptr};

} // namespace

extern "C" int __wdr__GetStream(struct soap *soap, struct wdr__streamParameters *request,
                                struct wdr__streamParameterValues *response)
{
    return wdr_get(soap, stream_topic, request, response);
}

extern "C" int __wdr__SetStream(struct soap *soap, struct wdr__streamParameterValues *request,
                                struct wdr__streamParameterValues *response)
{
    return wdr_set(soap, stream_topic, request, response);
}
