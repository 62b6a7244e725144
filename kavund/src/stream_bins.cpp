// Bin building blocks of the engine's pipeline (tee branches, ghost pads, linking named bins,
// removing a bin together with the branches that fed it).
#include "stream_bins.h"
#include "logging.h"
#include "stream_element.h"

#include <cerrno>
#include <cstdarg>
#include <string>
#include <syslog.h>
#include <vector>

// Connects consuming bins to producing ones and takes them off again. stream_bin_link looks up the
// named bins and uses create_branch to build a branch for each neighbouring pair: tee request pad,
// queue, ghost source pad, then the consumer's ghost sink pad. stream_bin_remove_bin walks that
// path backward from the consumer's sink pads before it removes the bin. Elements and pads fetched
// on the way come with a reference, which is dropped before the function returns.
#define KAVUND_FILE "src/stream_bins"

namespace {
const char *name_of(GstElement *element)
{
    const char *name = element ? GST_OBJECT_NAME(element) : nullptr;
    return name ? name : "NULL";
}

// Adds one branch to bin's "src_tee"; on success *ghost_out is the new ghost source pad (owned
// by the bin).
int create_branch(GstElement *bin, GstPad **ghost_out)
{
    if (!bin)
        return KLOG(LOG_ERR, EINVAL, "bin is NULL");
    GstElement *tee = gst_bin_get_by_name(GST_BIN(bin), "src_tee");
    if (!tee)
        return KLOG(LOG_ERR, EFAULT, "could not get %s src_tee", name_of(bin));
    int error = 0;
    GstElement *queue = nullptr;
    GstPad *queue_pad = nullptr;
    // Either failure becomes a plain 1, whatever code the callee gave. Each later step runs only
    // while error is 0, so the first failure is the one returned.
    if (stream_create_element("queue", &queue, nullptr) || stream_bin_add(queue, bin))
        error = 1;
    // Linking from the tee makes it hand out a new request pad, the one that
    // stream_bin_remove_pad_linked_src later releases.
    if (!error && !gst_element_link(tee, queue))
        error = KLOG(LOG_ERR, EFAULT, "Failed to link %s tee to queue", name_of(bin));
    if (!error && !(queue_pad = gst_element_get_static_pad(queue, "src")))
        error = KLOG(LOG_ERR, EFAULT, "failed to get queue pad");
    GstPad *ghost = nullptr;
    // With a null name GStreamer generates a unique one, so a bin can carry several branches at
    // once.
    if (!error && !(ghost = gst_ghost_pad_new(nullptr, queue_pad)))
        error = KLOG(LOG_ERR, EFAULT, "failed to create ghost pad");
    if (!error) {
        // The bin may already be past READY, where a new pad must be active before data can flow
        // through it.
        gst_pad_set_active(ghost, TRUE);
        if (!gst_element_add_pad(bin, ghost))
            error = KLOG(LOG_ERR, EFAULT, "failed to add queue pad to %s", name_of(bin));
        else
            *ghost_out = ghost;
    }
    // The ghost pad keeps its own hold on its target, so the local reference can go.
    if (queue_pad)
        gst_object_unref(queue_pad);
    gst_object_unref(tee);
    return error;
}
}  // namespace

int stream_bin_add(GstElement *element, GstElement *bin)
{
    if (!bin)
        return KLOG(LOG_ERR, EINVAL, "bin is NULL");
    if (!element)
        return KLOG(LOG_ERR, EINVAL, "element is NULL");
    // Copied before the add, because a refused element may already be freed when the message is
    // written.
    std::string element_name = name_of(element);
    // On refusal the framework drops a floating element itself.
    if (!gst_bin_add(GST_BIN(bin), element))
        return KLOG(LOG_ERR, EFAULT, "Failed to add %s to %s", element_name.c_str(), name_of(bin));
    return 0;
}

int stream_bin_create_ghost_sink(GstElement *bin, GstElement *element)
{
    GstPad *target = element ? gst_element_get_static_pad(element, "sink") : nullptr;
    if (!target)
        return KLOG(LOG_ERR, EFAULT, "Failed to get sink target");
    GstPad *ghost = gst_ghost_pad_new("sink", target);
    gst_object_unref(target);
    if (!ghost)
        return KLOG(LOG_ERR, EFAULT, "failed to create ghost pad");
    gst_pad_set_active(ghost, TRUE);
    if (!gst_element_add_pad(bin, ghost))
        return KLOG(LOG_ERR, EFAULT, "failed to add sink pad to %s", name_of(bin));
    return 0;
}

int stream_bin_create_src_pad(GstElement *bin)
{
    GstPad *ghost = nullptr;
    return create_branch(bin, &ghost);
}

int stream_bin_link(stream_handle *handle, ...)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    std::vector<GstElement *> bins;
    int error = 0;
    va_list names;
    va_start(names, handle);
    for (const char *name = va_arg(names, const char *); name; name = va_arg(names, const char *)) {
        GstElement *bin = gst_bin_get_by_name(GST_BIN(handle->pipeline), name);
        if (!bin) {
            error = KLOG(LOG_ERR, EFAULT, "Could not get %s bin", name);
            break;
        }
        // The lookup's reference stays in the vector. A missing later name only ends the search,
        // and the loop at the end still releases the bins found before it.
        bins.push_back(bin);
    }
    va_end(names);
    // Last pair first: the new consumer chain is complete before it meets the running producer.
    for (size_t i = bins.size(); !error && i >= 2; i--) {
        // For the names a, b, c the first round (i = 3) links b to c and the second (i = 2) links
        // a to b. A single name links nothing and gives 0.
        GstElement *producer = bins[i - 2];
        GstElement *consumer = bins[i - 1];
        GstPad *ghost = nullptr;
        error = create_branch(producer, &ghost);
        if (error)
            break;
        GstPad *sink = gst_element_get_static_pad(consumer, "sink");
        bool linked = sink && GST_PAD_LINK_SUCCESSFUL(gst_pad_link(ghost, sink));
        if (sink)
            gst_object_unref(sink);
        if (!linked) {
            // The refused branch would stay on the producer for good: take it back.
            stream_bin_remove_pad_linked_src(ghost);
            error = KLOG(LOG_ERR, EFAULT, "failed to link bins %zu -> %zu", i - 2, i - 1);
        }
    }
    for (GstElement *bin : bins)
        gst_object_unref(bin);
    return error;
}

int stream_bin_remove_bin(stream_handle *handle, const char *name, GstElement *bin)
{
    if (!handle || !handle->pipeline)
        return KLOG(LOG_ERR, EINVAL, "stream is NULL");
    if (!name && !bin)
        return KLOG(LOG_ERR, EINVAL, "bin and name are NULL");
    if (!bin) {
        bin = gst_bin_get_by_name(GST_BIN(handle->pipeline), name);
        if (!bin)
            return KLOG(LOG_ERR, EINVAL, "%s not found in pipeline", name);
    }
    int error = 0;
    std::string bin_name = name_of(bin);
    gst_element_set_state(bin, GST_STATE_NULL);
    // Must come before gst_bin_remove, which unlinks the bin's pads: without a peer the callback
    // could no longer find the producer's branch, and its queue and tee pad would stay behind.
    gst_element_foreach_sink_pad(bin, stream_bin_remove_source_tee_queue, nullptr);
    if (!gst_bin_remove(GST_BIN(handle->pipeline), bin))
        error = KLOG(LOG_ERR, EFAULT, "failed to remove %s from pipeline", bin_name.c_str());
    // Drops the reference from the lookup above; a bin passed in by the caller gives up one of the
    // caller's references here.
    gst_object_unref(bin);
    return error;
}

gboolean stream_bin_remove_source_tee_queue(GstElement *, GstPad *pad, gpointer)
{
    GstPad *peer = gst_pad_get_peer(pad);
    if (peer) {
        if (stream_bin_remove_pad_linked_src(peer))
            KLOG(LOG_ERR, EINVAL, "Failed to remove pad linked src");
        gst_object_unref(peer);
    }
    // TRUE keeps the iteration going, so a branch that fails to come off is logged and the
    // remaining sink pads are still handled.
    return TRUE;
}

int stream_bin_remove_pad_linked_src(GstPad *pad)
{
    if (!pad)
        return KLOG(LOG_ERR, EINVAL, "pad is NULL");
    GstElement *parent = gst_pad_get_parent_element(pad);
    if (!parent)
        return KLOG(LOG_ERR, EFAULT, "could not get parent bin");
    int error = 0;
    // The way back from the ghost pad: its target is the queue's source pad, that pad's parent is
    // the queue, and the peer of the queue's sink pad is the tee's request pad. A pad that is no
    // ghost pad has no target here and ends in EFAULT with nothing changed.
    GstPad *target = GST_IS_GHOST_PAD(pad) ? gst_ghost_pad_get_target(GST_GHOST_PAD(pad)) : nullptr;
    GstElement *queue = nullptr;
    GstElement *tee = nullptr;
    if (!target)
        error = KLOG(LOG_ERR, EFAULT, "could not get %s target pad", name_of(parent));
    if (!error && !(queue = gst_pad_get_parent_element(target)))
        error = KLOG(LOG_ERR, EFAULT, "could not get %s queue", name_of(parent));
    if (!error && !(tee = gst_bin_get_by_name(GST_BIN(parent), "src_tee")))
        error = KLOG(LOG_ERR, EFAULT, "could not get %s src_tee", name_of(parent));
    if (!error) {
        // Stopping the queue ends its streaming thread before its pads are unlinked.
        gst_element_set_state(queue, GST_STATE_NULL);
        // Unlinking alone keeps the tee's request pad: release it, or every stop leaves one more.
        GstPad *queue_sink = gst_element_get_static_pad(queue, "sink");
        GstPad *tee_pad = queue_sink ? gst_pad_get_peer(queue_sink) : nullptr;
        if (tee_pad) {
            gst_pad_unlink(tee_pad, queue_sink);
            gst_element_release_request_pad(tee, tee_pad);
            gst_object_unref(tee_pad);
        }
        if (queue_sink)
            gst_object_unref(queue_sink);
        gst_bin_remove(GST_BIN(parent), queue);
        gst_element_remove_pad(parent, pad);
    }
    if (tee)
        gst_object_unref(tee);
    if (queue)
        gst_object_unref(queue);
    if (target)
        gst_object_unref(target);
    gst_object_unref(parent);
    return error;
}

int stream_bin_finish_consumer(stream_handle *handle, GstElement *bin, GstElement *first, int error)
{
    if (!error)
        error = stream_bin_create_ghost_sink(bin, first);
    // Up to here the bin belongs to no parent, so it has to be released by hand. After
    // stream_bin_add the pipeline owns it, or a refusal has dropped it.
    if (error) {
        stream_element_drop(bin);
        return error;
    }
    return stream_bin_add(bin, handle->pipeline);
}
