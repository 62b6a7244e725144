// Element factory helper of the engine's bins.
#include "stream_element.h"
#include "logging.h"
#include "stream_bins.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// Makes GStreamer elements one at a time, adds them to a bin on request, and releases ones that no
// bin took; the output pointer is written only after the factory has succeeded.
#define KAVUND_FILE "src/stream_element"

int stream_create_element(const char *factory, GstElement **element, const char *name_format, ...)
{
    if (!factory)
        return KLOG(LOG_ERR, EINVAL, "factory is NULL");
    if (!element)
        return KLOG(LOG_ERR, EINVAL, "element is NULL");
    char name[64] = "";
    if (name_format) {
        va_list args;
        va_start(args, name_format);
        vsnprintf(name, sizeof name, name_format, args);
        va_end(args);
    }
    GstElement *made = gst_element_factory_make(factory, name_format ? name : nullptr);
    if (!made)
        return KLOG(LOG_ERR, EFAULT, "failed to make %s", name_format ? name : factory);
    *element = made;
    return 0;
}

void stream_element_drop(GstElement *element)
{
    if (element) {
        // A fresh element carries a floating reference: ref_sink takes it over without raising the
        // count, so the unref then frees the element.
        gst_object_ref_sink(element);
        gst_object_unref(element);
    }
}

int stream_element_make_into(GstElement *bin, const char *factory, GstElement **element, const char *name)
{
    // Passing name through "%s" keeps a percent sign in it from being read as a format.
    if (name ? stream_create_element(factory, element, "%s", name)
             : stream_create_element(factory, element, nullptr))
        return 1;
    return stream_bin_add(*element, bin) ? 1 : 0;
}
