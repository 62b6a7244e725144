// Announcements of the device-settings service (GetAnnouncement, SetAnnouncement): the pages
// of the sound-file list, as for the sound files, and the announcement settings. The name of
// the announced sound is refused as the sound files' names are.
#include "wdr.h"

#include <iterator>

namespace {

#define ANNOUNCEMENT_FIELD(member) \
    WDR_FIELD(struct wdr__announcementParameters, struct wdr__announcementParameterValues, member)

const wdr_field announcement_fields[] = {
    WDR_SOUND_PAGES(ANNOUNCEMENT_FIELD),
    {ANNOUNCEMENT_FIELD(Announcement), "announcement", "announcement_enabled", WDR_BOOLEAN, nullptr, nullptr, 0},
    {ANNOUNCEMENT_FIELD(NumberOfAnnouncements), "announcement", "number_of_announcements", WDR_INTEGER, nullptr,
     nullptr, 0},
    {ANNOUNCEMENT_FIELD(AnnouncementFilename), "announcement", "announcement_filename", WDR_TEXT, nullptr, nullptr,
     WDR_FILE_NAME},
};

const wdr_topic announcement_topic = {"Announcement", announcement_fields, std::size(announcement_fields),
                                      nullptr};

} // namespace

extern "C" int __wdr__GetAnnouncement(struct soap *soap, struct wdr__announcementParameters *request,
                                      struct wdr__announcementParameterValues *response)
{
    return wdr_get(soap, announcement_topic, request, response);
}

extern "C" int __wdr__SetAnnouncement(struct soap *soap, struct wdr__announcementParameterValues *request,
                                      struct wdr__announcementParameterValues *response)
{
    return wdr_set(soap, announcement_topic, request, response);
}
