// Sound files of the device-settings service (GetAudioFileMgr, SetAudioFileMgr). The ten
// pages of the sound-file list (five files a page) are the sound-file thread's answers to
// RD0..RD9; a Set deletes a sound (DF, then "K" or "E") and plays one (PF). A sound's name reaches a file path and a quoted
// call-control command, so names that are empty, "." or "..", or hold "/", a double quote or
// a control character are refused before anything is written.
#include "wdr.h"

#include <iterator>

namespace {

#define FILES_FIELD(member) \
    WDR_FIELD(struct wdr__audioFileMgrParameters, struct wdr__audioFileMgrParameterValues, member)

const wdr_field audio_file_mgr_fields[] = {
    WDR_SOUND_PAGES(FILES_FIELD),
    {FILES_FIELD(AudioFileDel), "audio_file_mgr", "DF", WDR_TEXT, nullptr, nullptr, WDR_SET_ONLY | WDR_FILE_NAME},
    {FILES_FIELD(AudioFilePlay), "audio_file_mgr", "PF", WDR_TEXT, nullptr, nullptr, WDR_SET_ONLY | WDR_FILE_NAME},
};

const wdr_topic audio_file_mgr_topic = {"AudioFileMgr", audio_file_mgr_fields, std::size(audio_file_mgr_fields),
                                        nullptr};

} // namespace

extern "C" int __wdr__GetAudioFileMgr(struct soap *soap, struct wdr__audioFileMgrParameters *request,
                                      struct wdr__audioFileMgrParameterValues *response)
{
    return wdr_get(soap, audio_file_mgr_topic, request, response);
}

extern "C" int __wdr__SetAudioFileMgr(struct soap *soap, struct wdr__audioFileMgrParameterValues *request,
                                      struct wdr__audioFileMgrParameterValues *response)
{
    return wdr_set(soap, audio_file_mgr_topic, request, response);
}
