// The event notifier (see onvif_events.h).
#include "onvif/onvif_events.h"

#include "logging.h"
#include "soap_utils.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

// Sends a notification to a subscriber from a background thread after a delay, and supplies the
// fixed text lists of the event service. onvif_event_request_notification claims event_pending,
// prepares a job with its own soap context and starts onvif_event_loop, which waits, sends through
// onvif_event_notify, frees the job and gives the claim back. One job can be pending at a time.
// event_thread_lock guards the thread handle and its flag, and a started thread has to be joined
// before the handle is used again.
#define EVENTS_SRC "onvif/onvif_events"

namespace {

// Room for 256 characters and the terminator; snprintf cuts a longer address.
constexpr size_t ADDRESS_SIZE = 257;

// Created by the requester and owned by the thread once pthread_create has succeeded; until then
// the requester frees it.
struct event_job {
    unsigned sequence;
    char address[ADDRESS_SIZE];
    time_t due;
    struct soap *soap;   // a copy of its own, freed by the thread
};

// True from the moment a request claims it until the thread has freed its job or the start has
// failed. Each of those exits has to clear it, or later requests would be dropped for good.
std::atomic<bool> event_pending{false};
std::atomic<unsigned> event_sequence{0};
std::mutex event_thread_lock;
pthread_t event_thread;
// Tells whether event_thread names a thread still to be joined, since pthread_t has no portable
// null value.
bool event_thread_started = false;

int fill_list(struct soap *soap, int *count, char ***list, std::initializer_list<const char *> entries)
{
    if (!soap || !count || !list)
        return 22;
    // The extra slot keeps the size above zero for an empty list: no entries ask for one pointer,
    // two entries for three.
    auto **texts = static_cast<char **>(soap_utils_zmalloc(soap, sizeof(char *) * (entries.size() + 1)));
    if (!texts)
        return 12;
    size_t i = 0;
    for (const char *entry : entries) {
        // The count is raised, not set, so the caller has to pass it in as 0.
        texts[i++] = soap_strdup(soap, entry);
        (*count)++;
    }
    *list = texts;
    return 0;
}

struct tt__ItemList *one_item(struct soap *soap, const char *name, const char *value)
{
    auto *list = static_cast<struct tt__ItemList *>(soap_utils_zmalloc(soap, sizeof(struct tt__ItemList)));
    auto *item = static_cast<struct _tt__ItemList_SimpleItem *>(soap_utils_zmalloc(soap, sizeof(struct _tt__ItemList_SimpleItem)));
    // The null result is caught by onvif_event_set_notification_message, which tests Source and
    // Data after both calls.
    if (!list || !item)
        return nullptr;
    item->Name = soap_strdup(soap, name);
    item->Value = soap_strdup(soap, value);
    list->SimpleItem = item;
    list->__sizeSimpleItem = 1;
    return list;
}

} // namespace

int onvif_event_get_topic_expression_dialect(struct soap *soap, int *count, char ***list)
{
    return fill_list(soap, count, list, {"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet",
                                         "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete"});
}

int onvif_event_get_topic_namespace_location(struct soap *soap, int *count, char ***list)
{
    return fill_list(soap, count, list, {"http://www.onvif.org/onvif/ver10/topics/topicns.xml"});
}

int onvif_event_get_message_content_schema_location(struct soap *soap, int *count, char ***list)
{
    return fill_list(soap, count, list, {"http://www.onvif.org/onvif/ver10/schema/onvif.xsd"});
}

int onvif_event_get_message_content_filter_dialect(struct soap *soap, int *count, char ***list)
{
    return fill_list(soap, count, list, {"http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter"});
}

int onvif_event_get_producer_properties_filter_dialect(struct soap *soap, int *count, char ***list)
{
    // An empty list succeeds: the count stays as it was and the list points to an array without
    // entries.
    return fill_list(soap, count, list, {});
}

void *onvif_event_subscribe_bni(void *subscription)
{
    return subscription;
}

int onvif_event_set_notification_message(struct soap *soap, struct wsnt__NotificationMessageHolderType *message,
                                         const char *source_name, const char *source_value, const char *data_name,
                                         const char *data_value)
{
    if (!soap || !message || !source_name || !source_value || !data_name || !data_value)
        return 14;
    auto *topic = static_cast<struct wsnt__TopicExpressionType *>(soap_utils_zmalloc(soap, sizeof(struct wsnt__TopicExpressionType)));
    auto *content = static_cast<struct _tt__Message *>(soap_utils_zmalloc(soap, sizeof(struct _tt__Message)));
    auto *key = static_cast<struct tt__ItemList *>(soap_utils_zmalloc(soap, sizeof(struct tt__ItemList)));
    if (!topic || !content || !key)
        return 14;
    topic->__item = soap_strdup(soap, "wstop:documentation/wdr:SIPPhoneCallButton");
    topic->Dialect = soap_strdup(soap, "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Simple");
    time_t now = time(nullptr);
    struct tm utc;
    // gmtime_r writes into the caller's struct, which matters because this runs on the background
    // thread. Months count from 0 and years from 1900, hence the corrections below.
    gmtime_r(&now, &utc);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
             utc.tm_min, utc.tm_sec);
    content->UtcTime = soap_strdup(soap, stamp);
    content->Source = one_item(soap, source_name, source_value);
    content->Key = key;
    content->Data = one_item(soap, data_name, data_value);
    // The results are tested together before the message is touched, so a failure here leaves the
    // caller's holder unchanged.
    if (!content->UtcTime || !content->Source || !content->Data || !topic->__item)
        return 14;
    message->Topic = topic;
    message->Message.tt__Message = content;
    return 0;
}

int onvif_event_create_notifier(struct soap *soap, struct _wsnt__Notify **notify)
{
    if (!soap || !notify)
        return 14;
    auto *request = static_cast<struct _wsnt__Notify *>(soap_utils_zmalloc(soap, sizeof(struct _wsnt__Notify)));
    auto *message = static_cast<struct wsnt__NotificationMessageHolderType *>(
        soap_utils_zmalloc(soap, sizeof(struct wsnt__NotificationMessageHolderType)));
    if (!request || !message)
        return 14;
    if (int error = onvif_event_set_notification_message(soap, message, "VideoEncoderConfigurationToken",
                                                         "VideoEncoderConfiguration0", "Resolution", "1"))
        return error;
    request->NotificationMessage = message;
    // gSOAP sends as many array elements as this says; left at zero, the message would not go out.
    request->__sizeNotificationMessage = 1;
    *notify = request;
    return 0;
}

int onvif_event_notify(struct soap *soap, const char *address)
{
    struct _wsnt__Notify *notify = nullptr;
    if (int error = onvif_event_create_notifier(soap, &notify))
        return velkor_log(3, error, __func__, EVENTS_SRC, __LINE__, "unable to create notifier..");
    // One attempt: the reply is awaited only if the send worked, and the socket is closed either
    // way so that a second attempt connects afresh.
    auto send = [&] {
        int error = soap_send___tev__Notify(soap, address, nullptr, notify);
        if (!error)
            error = soap_recv_empty_response(soap);
        soap_closesock(soap);
        return error;
    };
    int error = send();
    // At most two attempts. The same message tree serves both, as the context is not cleared in
    // between, and the caller gets the result of the last one.
    if (error) {
        velkor_log(3, error, __func__, EVENTS_SRC, __LINE__, "Notify failed, trying again..");
        error = send();
    }
    velkor_log(4, 0, __func__, EVENTS_SRC, __LINE__, "sent notify to %s  : ec %d", address, error);
    return error;
}

void *onvif_event_loop(void *argument)
{
    auto *job = static_cast<event_job *>(argument);
    if (!job || !job->soap) {
        velkor_log(3, -1, __func__, EVENTS_SRC, __LINE__, "Invalid soap reference in event callback thread...");
        delete job;
        event_pending = false;
        return nullptr;
    }
    // The clock is read again on each turn, so a sleep cut short by a signal only adds a turn. A
    // delay of zero or less sends at once.
    for (time_t now = time(nullptr); now < job->due; now = time(nullptr)) {
        velkor_log(4, 0, __func__, EVENTS_SRC, __LINE__, "Event thread spin for %d", static_cast<int>(job->due - now));
        sleep(1);
    }
    velkor_log(4, 0, __func__, EVENTS_SRC, __LINE__, "requesting notification..");
    onvif_event_notify(job->soap, job->address);
    // gSOAP's order of clean-up: managed objects, then the context's data, including the message
    // just sent, then the context itself.
    soap_destroy(job->soap);
    soap_end(job->soap);
    soap_free(job->soap);
    delete job;
    // Cleared only after the job is gone. From here a new request may start and join this thread,
    // which has little more than a log line left.
    event_pending = false;
    velkor_log(4, 0, __func__, EVENTS_SRC, __LINE__, "Notification.. requested");
    return nullptr;
}

void onvif_event_join()
{
    // Holding the lock while joining cannot deadlock, because the thread never takes it. The join
    // can last for the rest of the delay and the sending.
    std::lock_guard<std::mutex> hold(event_thread_lock);
    if (event_thread_started) {
        pthread_join(event_thread, nullptr);
        event_thread_started = false;
    }
}

int onvif_event_request_notification(struct soap *soap, const char *address, int delay)
{
    if (!soap || !address)
        return 22;
    bool expected = false;
    // Test and claim are one atomic step, so of two simultaneous requests one goes on. The other
    // returns 0 and is dropped, not queued, so 0 does not promise a notification of its own.
    if (!event_pending.compare_exchange_strong(expected, true))
        return 0;
    auto *job = new event_job{};
    job->sequence = event_sequence++;
    snprintf(job->address, sizeof job->address, "%s", address);
    job->due = time(nullptr) + delay;
    // The request's context may be finished before the delay is over, so the thread needs a copy.
    if (!(job->soap = soap_copy(soap))) {
        delete job;
        event_pending = false;
        return 12;
    }
    std::lock_guard<std::mutex> hold(event_thread_lock);
    // A finished thread keeps its resources until joined. The claim was free, so the earlier
    // thread has already cleared it and the wait is short.
    if (event_thread_started) {
        velkor_log(4, 0, __func__, EVENTS_SRC, __LINE__, "pthread join");
        pthread_join(event_thread, nullptr);
        event_thread_started = false;
    }
    // Logged before the thread exists, because afterwards the job belongs to the thread and may
    // already be deleted.
    velkor_log(4, 0, __func__, EVENTS_SRC, __LINE__, "Creating callback thread for %s at %d", job->address, static_cast<int>(job->due));
    if (int error = pthread_create(&event_thread, nullptr, onvif_event_loop, job)) {
        soap_free(job->soap);
        delete job;
        event_pending = false;
        return error;
    }
    event_thread_started = true;
    return 0;
}
