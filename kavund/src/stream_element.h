// Making one named element of a factory.
#pragma once

#include <gst/gst.h>

// Makes an element of factory, named by the formatted name (at most 63 characters) or by the
// framework when name_format is null, into *element. 0, 22 (null argument) or 14.
int stream_create_element(const char *factory, GstElement **element, const char *name_format, ...)
    __attribute__((format(printf, 3, 4)));

// Releases an element that was made but never handed to a bin (floating or not).
void stream_element_drop(GstElement *element);

// Makes an element (named, or named by the framework when name is null) and adds it to bin:
// 0, or 1 when it cannot be made or added.
int stream_element_make_into(GstElement *bin, const char *factory, GstElement **element, const char *name);
