// Handler pattern of the device-settings service (wdr): every operation is a topic table run
// by wdr_get or wdr_set. A row names a field of the topic's two elements (the selector element
// of the Get request and the value element of the Set request and of every answer), the
// setting that holds it, its type (which writer and which converter), an optional scaling each
// way and flags; rows stand in the topic's order, which Get and Set both follow.
//
// Adding a topic: write its table and the two handlers (three lines each) in its own file:
//
//   const wdr_field fields[] = {
//       {WDR_FIELD(wdr__xParameters, wdr__xParameterValues, Name), "group", "key", WDR_TEXT},
//       ...
//   };
//   const wdr_topic topic = {"X", fields, std::size(fields), nullptr};
//   int __wdr__GetX(struct soap *soap, wdr__xParameters *in, wdr__xParameterValues *out)
//   { return wdr_get(soap, topic, in, out); }
//   int __wdr__SetX(struct soap *soap, wdr__xParameterValues *in, wdr__xParameterValues *out)
//   { return wdr_set(soap, topic, in, out); }
//
// and add the operations to the port type, binding and service of wsdl/wendro_q_series.wsdl.
#pragma once

#include "soap_generated.h"

#include <cstddef>
#include <mqueue.h>

enum wdr_type {
    WDR_TEXT,         // char *
    WDR_BOOLEAN,      // enum xsd__boolean *, written "true" or "false"
    WDR_INTEGER,      // int *, written in decimal
    WDR_STRING_LIST,  // struct wdr__stringList *, items joined by ","
    WDR_HEX,          // int *, lower-case hexadecimal both ways ("13c4" is 5060)
    WDR_FLAG,         // enum xsd__boolean *, written "1" or "0", true when the value begins with "1"
    WDR_TOGGLE,       // enum wdr__toggle *, "Enabled" or "Disabled"
    WDR_RELAY_MODE,   // enum wdr__relayMode *, its number in decimal
    WDR_RESOLUTION,   // char * "WxH": Get reads the height (key); Set writes height (key) and
                      // width (key2) and answers the text for the width's reply. A failed
                      // request gives its own code, not 1.
};

enum wdr_flags : unsigned {
    WDR_READ_ONLY = 1,   // Set does not write it
    WDR_WRITE_ONLY = 2,  // a secret: Get does not read it, Set does not answer it
    WDR_FILE_NAME = 4,   // a sound file's name: refused when empty, ".", "..", or holding "/",
                         // a double quote or a control character
    WDR_SET_ONLY = 8,    // a command: Get does not read it, Set sends it and answers its reply
    WDR_NOT_NEGATIVE = 16, // an integer below 0 refuses the Set with 99 before the first write
};

// An open queue pair of one operation.
struct wdr_pair {
    mqd_t reply = -1;
    char reply_name[32] = "";
    mqd_t request = -1;
};

struct wdr_field {
    const char *name;        // element name, for log lines
    size_t selector;         // offset of its selector in the selector element
    size_t value;            // offset of its pointer in the value element
    const char *group;       // the setting
    const char *key;
    wdr_type type;
    int (*read_scale)(int);  // applied to an integer that Get read, or null
    int (*write_scale)(int); // applied to an integer before Set writes it, or null
    unsigned flags;
    const char *key2 = nullptr;  // the width of a WDR_RESOLUTION
    // Called after the field was written and answered, with the value of its reply; a non-zero
    // result ends the Set with that result. Null for none.
    int (*after_write)(wdr_pair &pair, const char *value) = nullptr;
};

// The name and both offsets of a field present in the selector and the value element.
#define WDR_FIELD(selector_t, value_t, member) #member, offsetof(selector_t, member), offsetof(value_t, member)

// The ten rows of the sound-file list's pages (AudioFileList0..9, the sound-file thread's
// answers to RD0..RD9), read-only; field is the topic's WDR_FIELD wrapper.
#define WDR_SOUND_PAGE(field, n) \
    {field(AudioFileList##n), "audio_file_mgr", "RD" #n, WDR_TEXT, nullptr, nullptr, WDR_READ_ONLY}
#define WDR_SOUND_PAGES(field)                                                                       \
    WDR_SOUND_PAGE(field, 0), WDR_SOUND_PAGE(field, 1), WDR_SOUND_PAGE(field, 2), WDR_SOUND_PAGE(field, 3), \
        WDR_SOUND_PAGE(field, 4), WDR_SOUND_PAGE(field, 5), WDR_SOUND_PAGE(field, 6),                 \
        WDR_SOUND_PAGE(field, 7), WDR_SOUND_PAGE(field, 8), WDR_SOUND_PAGE(field, 9)

struct wdr_topic {
    const char *name;
    const wdr_field *fields;
    size_t count;
    // Follow-up of a Set after its last field, on the operation's pair; its result becomes the
    // operation's. Null for none.
    int (*after_set)(struct soap *soap, wdr_pair &pair, const void *request, void *response);
    // The order in which Set writes the fields (indexes into fields), where it is not the
    // table's; null for the table's order.
    const size_t *set_order = nullptr;
};

// Get: the local-only rule (99), a missing element (99), the pair (1 or 2), then every field
// whose selector is present (every readable field when none is) in the topic's order. The first
// failed request, refused reply or failed conversion gives 1. 0 when the answer is to be sent.
int wdr_get(struct soap *soap, const wdr_topic &topic, const void *selectors, void *response);

// 99 (logged by field name) when a field the Set would write holds a control character, is a
// bad sound-file name or a negative number that must not be; else 0.
int wdr_refuse_bad_values(const wdr_topic &topic, const void *request);

// Writes ME and then MR with 1 on the pair: the call-control service saves its settings.
// 0, or 1 when either write fails.
int wdr_save_call_control(wdr_pair &pair);

// True when the Set request holds at least one field the topic writes.
bool wdr_set_holds_fields(const wdr_topic &topic, const void *request);

// The resolution texts of the stream topics: the height and width written for a requested
// text ("352", "704", "1280" tested in that order, else 1080 x 1920), the text shown for a
// stored height and the text answered for the reply to a width write.
struct wdr_resolution {
    const char *height;
    const char *width;
    const char *text;
};
const wdr_resolution &wdr_resolution_for_request(const char *text);
const char *wdr_resolution_for_height(const char *height);
const char *wdr_resolution_for_width_reply(const char *reply);

// Set: as Get, for the fields present in the request: each is written and its echo read back
// into the answer. A text or list item holding a control character refuses the whole request
// with 99 before the first write.
int wdr_set(struct soap *soap, const wdr_topic &topic, const void *request, void *response);
