// Bin building blocks: every producing bin ends in a tee "src_tee"; each consumer linked to it
// gets its own queue branch on that tee, exposed as a ghost source pad that lives as long as the
// link. Consuming bins have one ghost sink pad. Results: 0, 22, 14, 12, 1.
#pragma once

#include "stream_main.h"

int stream_bin_add(GstElement *element, GstElement *bin);
int stream_bin_create_ghost_sink(GstElement *bin, GstElement *element);
int stream_bin_create_src_pad(GstElement *bin);
// Links the named bins of the pipeline in order; the list ends with a null pointer.
int stream_bin_link(stream_handle *handle, ...);
// Removes a bin (found by name when bin is null) and the branches that fed it.
int stream_bin_remove_bin(stream_handle *handle, const char *name, GstElement *bin);
gboolean stream_bin_remove_source_tee_queue(GstElement *element, GstPad *pad, gpointer user_data);
int stream_bin_remove_pad_linked_src(GstPad *pad);

// Ends the build of a consuming bin: while error is 0, a ghost sink pad on first and the bin's
// addition to the pipeline; on any failure the bin is released. Returns the first failure.
int stream_bin_finish_consumer(stream_handle *handle, GstElement *bin, GstElement *first, int error);
