/* Floor for the WS-Discovery benchmark: a responder on the same gSOAP engine and WS-Discovery
 * plug-in as velkor's discovery runtime (its own program, so nothing is renamed) that answers
 * every probe with one ProbeMatch from fixed texts, reading nothing from wca.
 *     wsdd_floor [PORT]    (3703 by default; unicast probes only) */
#include "wsddapi.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

extern struct Namespace wsdd_namespaces[]; /* wsdd_events.c */
struct Namespace namespaces[] = {{NULL, NULL, NULL, NULL}};

static const char FLOOR_SCOPES[] = "onvif://www.onvif.org/name/Q-70 onvif://www.onvif.org/location/Entrance "
                                   "onvif://www.onvif.org/hardware/Wendro-Electronics/Q-71 "
                                   "onvif://www.onvif.org/Profile/Streaming";

int main(int argc, char **argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 3703;
    struct soap *soap = soap_new2(SOAP_IO_UDP, SOAP_IO_UDP);
    soap_set_namespaces(soap, wsdd_namespaces);
    soap->bind_flags = SO_REUSEADDR;
    if (!soap_valid_socket(soap_bind(soap, "0.0.0.0", port, 100)))
        return 1;
    for (;;)
        if (soap_wsdd_listen(soap, 1))
            soap_end(soap);
}

soap_wsdd_mode wsdd_event_Probe(struct soap *soap, const char *MessageID, const char *ReplyTo, const char *Types,
                                const char *Scopes, const char *MatchBy, struct wsdd__ProbeMatchesType *matches)
{
    (void)Types, (void)Scopes, (void)MatchBy;
    soap_wsdd_init_ProbeMatches(soap, matches);
    soap_wsdd_add_ProbeMatch(soap, matches, "urn:uuid:57656e64-726f-1051-3730-02574400107a",
                             "tdn:NetworkVideoTransmitter tds:Device", FLOOR_SCOPES, NULL,
                             "http://127.0.0.1:8080/onvif/device_service", 1);
    const char *to = ReplyTo && strcmp(ReplyTo, "addressing/role/anonymous") ? ReplyTo : NULL;
    soap_wsdd_ProbeMatches(soap, NULL, soap_wsa_rand_uuid(soap), MessageID, to, matches);
    return SOAP_WSDD_ADHOC;
}
