// RTSP (NVR) stream of the device-settings service (GetNvrStream, SetNvrStream). After a Set
// the pair is closed, the stream thread is told to restart the RTSP stream with the new
// settings, and the answer follows 3 seconds later; the restart's answer is not looked at.
#include "configuration.h"
#include "queue.h"
#include "wdr.h"

#include <iterator>
#include <unistd.h>

namespace {

#define NVR_FIELD(member) WDR_FIELD(struct wdr__nvrStreamParameters, struct wdr__nvrStreamParameterValues, member)

const wdr_field nvr_stream_fields[] = {
    {NVR_FIELD(RTSP), "rtsp", "rtsp_server_enabled", WDR_BOOLEAN, nullptr, nullptr, 0},
    {NVR_FIELD(RTSPAuthentication), "rtsp", "rtsp_auth_enabled", WDR_BOOLEAN, nullptr, nullptr, 0},
    {NVR_FIELD(RTSPEncoder), "stream_one", "rtsp_video_encoding", WDR_TEXT, nullptr, nullptr, 0},
    {NVR_FIELD(RTSPResolution), "stream_one", "resolution_height", WDR_RESOLUTION, nullptr, nullptr, 0,
     "resolution_width"},
    {NVR_FIELD(RTSPPort), "rtsp", "rtsp_server_port", WDR_INTEGER, nullptr, nullptr, 0},
    {NVR_FIELD(RTSPBitrate), "stream_one", "rtsp_bitrate", WDR_INTEGER, nullptr, nullptr, 0},
    {NVR_FIELD(RTSPFPS), "stream_one", "rtsp_fps", WDR_INTEGER, nullptr, nullptr, 0},
};

int nvr_stream_restart(struct soap *, wdr_pair &pair, const void *, void *)
{
    close_queues(pair.reply, pair.reply_name, pair.request);
    pair = wdr_pair{};
    configuration_set_value("stream_thread", "restart", "1");
    sleep(3);
    return 0;
}

const wdr_topic nvr_stream_topic = {"NvrStream", nvr_stream_fields, std::size(nvr_stream_fields),
                                    nvr_stream_restart};

} // namespace

extern "C" int __wdr__GetNvrStream(struct soap *soap, struct wdr__nvrStreamParameters *request,
                                   struct wdr__nvrStreamParameterValues *response)
{
    return wdr_get(soap, nvr_stream_topic, request, response);
}

extern "C" int __wdr__SetNvrStream(struct soap *soap, struct wdr__nvrStreamParameterValues *request,
                                   struct wdr__nvrStreamParameterValues *response)
{
    return wdr_set(soap, nvr_stream_topic, request, response);
}
