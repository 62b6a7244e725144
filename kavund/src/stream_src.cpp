// Source bins of the pipeline: the camera (captured once, at full size and rate) and the
// microphone on ALSA "plug:dsnoop", shared with other users of the microphone.
#include "stream_src.h"
#include "logging.h"
#include "stream_bins.h"
#include "stream_element.h"

#include <cerrno>
#include <syslog.h>

// Builds the two bins that feed the pipeline, each ending in a tee named "src_tee" from which
// consumer branches are taken. The stream_create functions check the handle and log failures, the
// bin_add functions make the elements and caps, and add_source_bin assembles them. The checks must
// come first, because the bin_add functions use handle->pipeline without testing it. A source bin
// that is already in the pipeline is refused before anything is made.
#define KAVUND_FILE "src/stream_src"

namespace {
// The lookup returns a new reference, which is released at once; afterwards the pointer is only
// compared with null. Only the name counts, so any element called that makes the answer true.
bool has_bin(stream_handle *handle, const char *name)
{
    GstElement *found = gst_bin_get_by_name(GST_BIN(handle->pipeline), name);
    if (found)
        gst_object_unref(found);
    return found != nullptr;
}

int check_handle(stream_handle *handle)
{
    if (!handle)
        return KLOG(LOG_ERR, EINVAL, "Null streaming handle");
    if (!handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "Pipeline is NULL, cannot add sources to non existent pipeline");
    return 0;
}

// Builds source ! capsfilter ! tee "src_tee" inside a new bin and adds the bin to the pipeline.
int add_source_bin(stream_handle *handle, const char *bin_name, GstElement *source, GstCaps *caps,
                   const char *caps_error, const char *link_error, GstElement *extra)
{
    // Takes over source, extra and caps, whatever the outcome. The elements go into the bin first,
    // so dropping the bin on a later error frees them too.
    GstElement *bin = gst_bin_new(bin_name);
    GstElement *tee = nullptr;
    int error = stream_bin_add(source, bin);
    if (!error && extra)
        error = stream_bin_add(extra, bin);
    // Null caps are reported only here, not by the callers, so that the source already in the bin
    // is released by the common cleanup below.
    if (!error && !caps)
        error = KLOG(LOG_ERR, EFAULT, "%s", caps_error);
    // Either failure becomes the plain value 1; the original code is not kept.
    if (!error && (stream_create_element("tee", &tee, "src_tee") || stream_bin_add(tee, bin)))
        error = 1;
    if (!error) {
        // The caps apply to the link that leaves the source, so with an extra element the order is
        // source, capsfilter, extra, tee. Linking with a filter puts a capsfilter into the bin,
        // which is why all elements must already share that parent.
        bool linked = extra ? gst_element_link_filtered(source, extra, caps) && gst_element_link(extra, tee)
                            : gst_element_link_filtered(source, tee, caps);
        if (!linked)
            error = KLOG(LOG_ERR, EFAULT, "%s", link_error);
    }
    // The links hold their own reference to the caps, so this one is released on success and on
    // failure alike.
    if (caps)
        gst_caps_unref(caps);
    if (error) {
        stream_element_drop(bin);
        return error;
    }
    return stream_bin_add(bin, handle->pipeline);
}
}  // namespace

int stream_v_src_bin_add(stream_handle *handle)
{
    // The comma operator discards what KLOG returns; the caller gets EALREADY (114 on Linux).
    if (has_bin(handle, "video_src"))
        return KLOG(LOG_ERR, -1, "v_src already exists"), EALREADY;
    GstElement *source = nullptr;
    int error = stream_create_element("imxv4l2videosrc", &source, "v_source");
    if (error)
        return error;
    GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                        G_TYPE_INT, 1920, "height", G_TYPE_INT, 1080, "framerate",
                                        GST_TYPE_FRACTION, 30, 1, nullptr);
    return add_source_bin(handle, "video_src", source, caps, "Failed to create caps for v src",
                          "Failed to link v_src_bin elements", nullptr);
}

int stream_create_v_source(stream_handle *handle)
{
    int error = check_handle(handle);
    if (!error && (error = stream_v_src_bin_add(handle)))
        KLOG(LOG_ERR, error, "Failed to create video source bin");
    return error;
}

int stream_a_src_bin_add(stream_handle *handle)
{
    if (has_bin(handle, "audio_src"))
        return KLOG(LOG_ERR, -1, "a_src already exists"), EALREADY;
    GstElement *source = nullptr;
    GstElement *rate = nullptr;
    int error = stream_create_element("alsasrc", &source, "a_source");
    if (!error)
        error = stream_create_element("audiorate", &rate, nullptr);
    if (error) {
        stream_element_drop(source);
        return error;
    }
    // With provide-clock off, the pipeline doesn't pick the microphone as its clock, so its timing
    // doesn't depend on the audio device.
    g_object_set(source, "device", "plug:dsnoop", "provide-clock", FALSE, nullptr);
    GstCaps *caps = gst_caps_new_simple("audio/x-raw", "channels", G_TYPE_INT, 2, "format",
                                        G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                        "interleaved", "rate", G_TYPE_INT, 44100, nullptr);
    // audiorate goes in as the extra element: it inserts or drops samples so that the tee receives
    // a stream without gaps or overlaps in its timestamps.
    return add_source_bin(handle, "audio_src", source, caps, "Failed to create caps for a src",
                          "Failed to link a_src_bin elements", rate);
}

int stream_create_a_source(stream_handle *handle)
{
    int error = check_handle(handle);
    if (!error && (error = stream_a_src_bin_add(handle)))
        KLOG(LOG_ERR, error, "Failed to create audio source bin");
    return error;
}

int stream_remove_a_source(stream_handle *handle)
{
    int error = check_handle(handle);
    // The null ends the variable list of bin names; a call without it would read past its
    // arguments.
    if (!error)
        error = stream_bin_remove_bin(handle, "audio_src", nullptr);
    return error;
}
