// The event notifier: one notification message (a call-button topic) sent to a consumer with
// the generated Notify client call, at most one pending at a time on a thread of its own.
// Nothing in the daemon calls it at present.
#pragma once

#include "soap_generated.h"

// Fixed identifier lists allocated in the context; one added to *count per entry; 22 for
// absent arguments.
int onvif_event_get_topic_expression_dialect(struct soap *soap, int *count, char ***list);
int onvif_event_get_topic_namespace_location(struct soap *soap, int *count, char ***list);
int onvif_event_get_message_content_schema_location(struct soap *soap, int *count, char ***list);
int onvif_event_get_message_content_filter_dialect(struct soap *soap, int *count, char ***list);
int onvif_event_get_producer_properties_filter_dialect(struct soap *soap, int *count, char ***list);
void *onvif_event_subscribe_bni(void *subscription);

// Fills one message; 14 when an argument is absent or an allocation fails.
int onvif_event_set_notification_message(struct soap *soap, struct wsnt__NotificationMessageHolderType *message,
                                         const char *source_name, const char *source_value, const char *data_name,
                                         const char *data_value);
int onvif_event_create_notifier(struct soap *soap, struct _wsnt__Notify **notify);
// Builds the request and sends it to the consumer (one retry); gSOAP's result.
int onvif_event_notify(struct soap *soap, const char *address);
// Schedules one notification after `delay` seconds on a copy of the context; 0 (also when one
// is already pending), or the thread's error.
int onvif_event_request_notification(struct soap *soap, const char *address, int delay);
// The notifier thread's body (a job of onvif_event_request_notification).
void *onvif_event_loop(void *job);
// Waits for the notifier thread, for an orderly end (and the tests).
void onvif_event_join();
