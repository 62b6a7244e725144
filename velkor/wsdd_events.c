/* The WS-Discovery callbacks that do nothing (received Hello, Bye, ProbeMatches and
 * ResolveMatches are ignored, Resolve goes unanswered) and the handler of a received fault,
 * which drops it; and the discovery context's namespace table. Built into velkor's discovery
 * runtime and into the benchmark's floor. */
#include "wsddapi.h"

#include <string.h>

/* The discovery context's own namespace table. soapcpp2 leaves out a namespace that no type
 * uses, so tdn and tds are bound here: the device's types go out with declared prefixes, and a
 * probe's type under any prefix bound to the ONVIF network namespace arrives as tdn:... */
struct Namespace wsdd_namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://schemas.xmlsoap.org/soap/envelope/", NULL},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://schemas.xmlsoap.org/soap/encoding/", NULL},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", NULL},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", NULL},
    {"wsa", "http://schemas.xmlsoap.org/ws/2004/08/addressing", "http://www.w3.org/2005/08/addressing", NULL},
    {"wsdd", "http://schemas.xmlsoap.org/ws/2005/04/discovery", NULL, NULL},
    {"tdn", "http://www.onvif.org/ver10/network/wsdl", NULL, NULL},
    {"tds", "http://www.onvif.org/ver10/device/wsdl", NULL, NULL},
    {NULL, NULL, NULL, NULL}};

void wsdd_event_Hello(struct soap *soap, unsigned int InstanceId, const char *SequenceId, unsigned int MessageNumber,
                      const char *MessageID, const char *RelatesTo, const char *EndpointReference, const char *Types,
                      const char *Scopes, const char *MatchBy, const char *XAddrs, unsigned int MetadataVersion)
{
    (void)soap, (void)InstanceId, (void)SequenceId, (void)MessageNumber, (void)MessageID, (void)RelatesTo;
    (void)EndpointReference, (void)Types, (void)Scopes, (void)MatchBy, (void)XAddrs, (void)MetadataVersion;
}

void wsdd_event_Bye(struct soap *soap, unsigned int InstanceId, const char *SequenceId, unsigned int MessageNumber,
                    const char *MessageID, const char *RelatesTo, const char *EndpointReference, const char *Types,
                    const char *Scopes, const char *MatchBy, const char *XAddrs, unsigned int *MetadataVersion)
{
    (void)soap, (void)InstanceId, (void)SequenceId, (void)MessageNumber, (void)MessageID, (void)RelatesTo;
    (void)EndpointReference, (void)Types, (void)Scopes, (void)MatchBy, (void)XAddrs, (void)MetadataVersion;
}

void wsdd_event_ProbeMatches(struct soap *soap, unsigned int InstanceId, const char *SequenceId,
                             unsigned int MessageNumber, const char *MessageID, const char *RelatesTo,
                             struct wsdd__ProbeMatchesType *matches)
{
    (void)soap, (void)InstanceId, (void)SequenceId, (void)MessageNumber, (void)MessageID, (void)RelatesTo, (void)matches;
}

/* Resolve goes unanswered. */
soap_wsdd_mode wsdd_event_Resolve(struct soap *soap, const char *MessageID, const char *ReplyTo,
                                  const char *EndpointReference, struct wsdd__ResolveMatchType *match)
{
    (void)soap, (void)MessageID, (void)ReplyTo, (void)EndpointReference, (void)match;
    return SOAP_WSDD_ADHOC;
}

void wsdd_event_ResolveMatches(struct soap *soap, unsigned int InstanceId, const char *SequenceId,
                               unsigned int MessageNumber, const char *MessageID, const char *RelatesTo,
                               struct wsdd__ResolveMatchType *match)
{
    (void)soap, (void)InstanceId, (void)SequenceId, (void)MessageNumber, (void)MessageID, (void)RelatesTo, (void)match;
}

/* A fault received on the discovery port is dropped. */
int SOAP_ENV__Fault(struct soap *soap, char *faultcode, char *faultstring, char *faultactor,
                    struct SOAP_ENV__Detail *detail, struct SOAP_ENV__Code *code, struct SOAP_ENV__Reason *reason,
                    char *node, char *role, struct SOAP_ENV__Detail *detail12)
{
    (void)faultcode, (void)faultstring, (void)faultactor, (void)detail, (void)code, (void)reason, (void)node;
    (void)role, (void)detail12;
    if (soap->endpoint[0] && !strncmp(soap->endpoint, "http", 4))
        return soap_send_empty_response(soap, SOAP_OK);
    return SOAP_OK;
}
