// ONVIF event service (tev): every operation answers empty after the access check (class 1;
// GetServiceCapabilities is open). The second bindings of the public service share their
// request elements with the first, so the dispatcher never calls them; they answer alike.
// Notify is one-way: its answer is an empty HTTP 202.
#include "tds.h"

#define TEV_EMPTY(name, element, cls)                                                                  \
    int __tev__##name(struct soap *soap, struct _##element *, struct _##element##Response *)           \
    {                                                                                                  \
        return tds_access(soap, cls);                                                                  \
    }
#define TEV_ONE_WAY(name)                                                                              \
    int __tev__##name(struct soap *soap, struct _wsnt__Notify *)                                       \
    {                                                                                                  \
        if (int error = tds_access(soap, 1))                                                           \
            return error;                                                                              \
        return soap_send_empty_response(soap, SOAP_OK);                                                \
    }

extern "C" {

TEV_EMPTY(PullMessages, tev__PullMessages, 1)
TEV_EMPTY(Seek, tev__Seek, 1)
TEV_EMPTY(SetSynchronizationPoint, tev__SetSynchronizationPoint, 1)
TEV_EMPTY(GetServiceCapabilities, tev__GetServiceCapabilities, -1)
TEV_EMPTY(CreatePullPointSubscription, tev__CreatePullPointSubscription, 1)
TEV_EMPTY(GetEventProperties, tev__GetEventProperties, 1)
TEV_EMPTY(Unsubscribe, wsnt__Unsubscribe, 1)
TEV_EMPTY(Renew, wsnt__Renew, 1)
TEV_EMPTY(Subscribe, wsnt__Subscribe, 1)
TEV_EMPTY(GetCurrentMessage, wsnt__GetCurrentMessage, 1)
TEV_EMPTY(GetMessages, wsnt__GetMessages, 1)
TEV_EMPTY(DestroyPullPoint, wsnt__DestroyPullPoint, 1)
TEV_EMPTY(CreatePullPoint, wsnt__CreatePullPoint, 1)
TEV_EMPTY(PauseSubscription, wsnt__PauseSubscription, 1)
TEV_EMPTY(ResumeSubscription, wsnt__ResumeSubscription, 1)
TEV_ONE_WAY(Notify)
TEV_EMPTY(Unsubscribe_, wsnt__Unsubscribe, 1)
TEV_EMPTY(Renew_, wsnt__Renew, 1)
TEV_ONE_WAY(Notify_)
TEV_EMPTY(Unsubscribe__, wsnt__Unsubscribe, 1)

} // extern "C"
