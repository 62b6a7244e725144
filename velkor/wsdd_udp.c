/* WS-Discovery on UDP 3702: the discovery thread, Hello and Bye, and the engine's callbacks.
 * This file is built into velkor's second gSOAP runtime (wsdd.cmake): every name it defines
 * except wsdd_thread is renamed to ws_<name> at link time, and so are the engine calls below
 * (soap_bind here becomes ws_soap_bind). It reaches the rest of the daemon only through the
 * C hooks of wsdd_udp.h. */
#include "wsddapi.h"
#include "wsdd_udp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The discovery context's own namespace table (wsdd_events.c). */
extern struct Namespace wsdd_namespaces[];

enum { WSDD_HELLO_PAUSE_FIRST = 2, WSDD_HELLO_PAUSE_MAX = 60 };

static time_t wsdd_monotonic(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

int wsdd_send_hello(struct soap *soap)
{
    if (!soap)
        return wsdd_log(3, 11, __func__, __LINE__, "SOAP GLOBAL OBJECT IS NULL");
    struct wdr_wsdd *conf = (struct wdr_wsdd *)soap->user;
    if (!conf->endpoint[0])
        return 0; /* mode 3: no endpoint to announce to */
    char xaddrs[WSDD_XADDRS_SIZE] = "";
    char scopes[WSDD_SCOPES_SIZE] = "";
    int error = wsdd_read_service_addr(xaddrs, sizeof xaddrs);
    if (!error)
        error = wsdd_read_scopes(scopes, sizeof scopes);
    if (!error)
        error = soap_wsdd_Hello(soap, (soap_wsdd_mode)conf->mode, conf->endpoint, soap_wsa_rand_uuid(soap), NULL,
                                conf->endpoint_reference, conf->types, scopes, NULL, xaddrs,
                                conf->metadata_version);
    soap_end(soap);
    if (error)
        wsdd_log(3, error, __func__, __LINE__, "Hello not sent");
    return error;
}

int wsdd_send_bye(struct soap *soap)
{
    if (!soap)
        return wsdd_log(3, 11, __func__, __LINE__, "SOAP GLOBAL OBJECT IS NULL");
    struct wdr_wsdd *conf = (struct wdr_wsdd *)soap->user;
    if (!conf->endpoint[0])
        return 0;
    char xaddrs[WSDD_XADDRS_SIZE] = "";
    char scopes[WSDD_SCOPES_SIZE] = "";
    char types[WSDD_TYPES_SIZE] = "";
    int error = wsdd_read_scopes(scopes, sizeof scopes);
    if (!error)
        error = wsdd_read_service_addr(xaddrs, sizeof xaddrs);
    if (!error)
        error = wsdd_read_types(types, sizeof types);
    if (!error)
        error = soap_wsdd_Bye(soap, (soap_wsdd_mode)conf->mode, conf->endpoint, soap_wsa_rand_uuid(soap),
                              conf->endpoint_reference, types, scopes, NULL, xaddrs, conf->metadata_version);
    soap_end(soap);
    if (error)
        wsdd_log(3, error, __func__, __LINE__, "Bye not sent");
    return error;
}

/* Serves at most one request flag, in the order hello, bye, metadata update, discovery mode.
 * The result of a Hello sent for the hello flag (0 or its error), -1 when none was sent. */
static int wsdd_serve_request(struct soap *soap, struct wdr_wsdd *conf)
{
    int hello = -1;
    if (wsdd_take_hello_request()) {
        if (!wsdd_read_discoverable(&conf->discoverable) && conf->discoverable)
            hello = wsdd_send_hello(soap);
    } else if (wsdd_take_bye_request()) {
        if (!wsdd_read_discoverable(&conf->discoverable) && conf->discoverable)
            wsdd_send_bye(soap);
    } else if (wsdd_take_metadata_update_request()) {
        conf->metadata_version++;
    } else if (wsdd_take_discovery_mode_update_request()) {
        wsdd_read_discoverable(&conf->discoverable);
    }
    return hello;
}

void *wsdd_thread(void *loop)
{
    struct wdr_wsdd conf;
    memset(&conf, 0, sizeof conf);
    wsdd_wait_for_clock();
    if (wsdd_load_conf(&conf))
        return NULL;

    struct soap *soap = soap_new2(SOAP_IO_UDP, SOAP_IO_UDP);
    if (!soap) {
        wsdd_log(3, 12, __func__, __LINE__, "failed to create the discovery context");
        return NULL;
    }
    soap_set_namespaces(soap, wsdd_namespaces);
    soap->bind_flags = SO_REUSEADDR;
    if (!soap_valid_socket(soap_bind(soap, "0.0.0.0", WSDD_PORT, 100))) {
        wsdd_log(3, 107, __func__, __LINE__, "failed to bind the discovery socket to port %d", WSDD_PORT);
        soap_free(soap);
        return NULL;
    }
    struct ip_mreq mreq;
    memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr.s_addr = inet_addr(WSDD_MULTICAST_GROUP);
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(soap->master, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) < 0) {
        int error = errno;
        wsdd_log(3, error, __func__, __LINE__, "failed to join the multicast group %s", WSDD_MULTICAST_GROUP);
        soap_free(soap);
        return NULL;
    }
    conf.loop = (volatile int *)loop;
    soap->user = &conf;

    /* A Hello that fails (for example a slow read at boot) is retried through the hello flag
     * after a pause of 2 s, doubling up to 60 s. */
    int hello_failed = conf.discoverable && wsdd_send_hello(soap) != 0;
    int hello_pause = WSDD_HELLO_PAUSE_FIRST;
    time_t hello_retry_at = wsdd_monotonic() + hello_pause;
    while (*conf.loop) {
        if (hello_failed && wsdd_monotonic() >= hello_retry_at) {
            wsdd_request_hello();
            hello_failed = 0;
        }
        int hello = wsdd_serve_request(soap, &conf);
        if (hello > 0) {
            hello_failed = 1;
            hello_pause = hello_pause * 2 > WSDD_HELLO_PAUSE_MAX ? WSDD_HELLO_PAUSE_MAX : hello_pause * 2;
            hello_retry_at = wsdd_monotonic() + hello_pause;
        } else if (hello == 0) {
            hello_pause = WSDD_HELLO_PAUSE_FIRST;
        }
        if (conf.discoverable) {
            if (soap_wsdd_listen(soap, 1)) {
                wsdd_log(3, soap->error, __func__, __LINE__, "listen for discovery messages failed");
                soap_end(soap);
                sleep(1);
            }
        } else {
            sleep(1);
        }
    }
    if (!wsdd_read_discoverable(&conf.discoverable) && conf.discoverable)
        wsdd_send_bye(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return NULL;
}

/* The engine's Probe callback, called by soap_wsdd_listen; the other five callbacks and the
 * fault handler, which do nothing, are in wsdd_events.c. */

/* Answers by itself (or declines) in every mode, so the result is always ad hoc: any other
 * value makes the engine send the match list a second time on its managed path. */
soap_wsdd_mode wsdd_event_Probe(struct soap *soap, const char *MessageID, const char *ReplyTo, const char *Types,
                                const char *Scopes, const char *MatchBy, struct wsdd__ProbeMatchesType *matches)
{
    struct wdr_wsdd *conf = (struct wdr_wsdd *)soap->user;
    char xaddrs[WSDD_XADDRS_SIZE] = "";
    char scopes[WSDD_SCOPES_SIZE] = "";
    if (wsdd_read_discoverable(&conf->discoverable) || !conf->discoverable)
        return SOAP_WSDD_ADHOC;
    if (wsdd_read_service_addr(xaddrs, sizeof xaddrs))
        return SOAP_WSDD_ADHOC;
    if (MatchBy && *MatchBy) {
        if (soap->header) {
            soap->header->wsa__RelatesTo = soap_new_wsa__Relationship(soap, 1);
            if (soap->header->wsa__RelatesTo)
                soap->header->wsa__RelatesTo->__item = (char *)MessageID;
            soap->header->wsa__MessageID = NULL;
        }
        soap_sender_fault_subcode(soap, "wsdd:MatchingRuleNotSupported", "The matching rule specified is not supported",
                                  NULL);
        soap_send_fault(soap);
        return SOAP_WSDD_ADHOC;
    }
    if (!wsdd_probe_matches(conf->types, Types, Scopes))
        return SOAP_WSDD_ADHOC;
    if (wsdd_read_scopes(scopes, sizeof scopes))
        return SOAP_WSDD_ADHOC;
    soap_wsdd_init_ProbeMatches(soap, matches);
    soap_wsdd_add_ProbeMatch(soap, matches, conf->endpoint_reference, conf->types, scopes, NULL, xaddrs,
                             conf->metadata_version);
    const char *to = ReplyTo && strcmp(ReplyTo, "addressing/role/anonymous") ? ReplyTo : NULL;
    int error = soap_wsdd_ProbeMatches(soap, NULL, soap_wsa_rand_uuid(soap), MessageID, to, matches);
    if (error)
        wsdd_log(3, error, __func__, __LINE__, "ProbeMatches not sent");
    return SOAP_WSDD_ADHOC;
}
