// SOAP faults of the ONVIF services (see onvif_error.h).
#include "onvif/onvif_error.h"

#include <cstdarg>

namespace {

// Allocates a fresh fault record (a fault left by an earlier step, such as the WS-Security
// plug-in's, is replaced whole) and fills code, reason and the subcode chain.
int onvif_error_build(struct soap *soap, bool sender, const char *reason, int count, va_list subcodes)
{
    if (!soap)
        return 99;
    // soap_malloc returns raw memory, so every record here goes through its soap_default function
    // before use; otherwise gSOAP would follow stray pointers when it sends the fault.
    auto *fault = static_cast<struct SOAP_ENV__Fault *>(soap_malloc(soap, sizeof(struct SOAP_ENV__Fault)));
    soap->fault = fault;
    if (fault) {
        soap_default_SOAP_ENV__Fault(soap, fault);
        // The subcodes are not read on this path; the SOAP 1.1 shape gets only the code and the
        // reason.
        if (soap->version == 1) {
            // A SOAP 1.1 request gets the SOAP 1.1 shape: the code and the reason as text.
            fault->faultcode = soap_strdup(soap, sender ? "SOAP-ENV:Client" : "SOAP-ENV:Server");
            fault->faultstring = soap_strdup(soap, reason);
        } else {
            if (!fault->SOAP_ENV__Code)
                fault->SOAP_ENV__Code = static_cast<struct SOAP_ENV__Code *>(soap_malloc(soap, sizeof(struct SOAP_ENV__Code)));
            if (!fault->SOAP_ENV__Reason)
                fault->SOAP_ENV__Reason = static_cast<struct SOAP_ENV__Reason *>(soap_malloc(soap, sizeof(struct SOAP_ENV__Reason)));
            // last is the end of the chain built so far. When the code record could not be
            // allocated it is null and the loop below does not run.
            struct SOAP_ENV__Code *last = fault->SOAP_ENV__Code;
            if (last) {
                soap_default_SOAP_ENV__Code(soap, last);
                last->SOAP_ENV__Value = soap_strdup(soap, sender ? "SOAP-ENV:Sender" : "SOAP-ENV:Receiver");
            }
            if (fault->SOAP_ENV__Reason) {
                soap_default_SOAP_ENV__Reason(soap, fault->SOAP_ENV__Reason);
                fault->SOAP_ENV__Reason->SOAP_ENV__Text = soap_strdup(soap, reason);
            }
            for (int i = 0; i < count && last; i++) {
                // The argument is taken before the null test, so a skipped entry does not shift
                // the ones behind it.
                const char *value = va_arg(subcodes, const char *);
                if (!value)
                    continue;
                auto *sub = static_cast<struct SOAP_ENV__Code *>(soap_malloc(soap, sizeof(struct SOAP_ENV__Code)));
                if (!sub)
                    continue;
                soap_default_SOAP_ENV__Code(soap, sub);
                sub->SOAP_ENV__Value = soap_strdup(soap, value);
                if (!sub->SOAP_ENV__Value)
                    continue;
                // A record is linked only once it has its text, so a failed entry drops out and
                // the next one takes its place. Two subcodes A and B under Receiver give Receiver,
                // then A, then B inside A.
                last->SOAP_ENV__Subcode = sub;
                last = sub;
            }
        }
    }
    // Set even when the fault record is missing, so the operation still ends as a fault.
    soap->error = SOAP_FAULT;
    return SOAP_FAULT;
}

} // namespace

int onvif_error_set_sender_fault(struct soap *soap, const char *reason, int count, ...)
{
    va_list subcodes;
    va_start(subcodes, count);
    // count has to match the arguments passed, each a const char *; the compiler cannot check
    // this, and reading past the last one is undefined.
    int result = onvif_error_build(soap, true, reason, count, subcodes);
    va_end(subcodes);
    return result;
}

int onvif_error_set_receiver_fault(struct soap *soap, const char *reason, int count, ...)
{
    va_list subcodes;
    va_start(subcodes, count);
    int result = onvif_error_build(soap, false, reason, count, subcodes);
    va_end(subcodes);
    return result;
}

int onvif_error_set_no_such_service_fault(struct soap *soap)
{
    return onvif_error_set_receiver_fault(soap, "Service not supported on device", 2,
                                          "ter:ActionNotSupported", "ter:NoSuchService");
}

int getOnvifSoapActionNotSupportCode(struct soap *soap, const char *reason, const char *detail)
{
    if (!soap)
        return 99;
    // gSOAP builds this fault itself, and here a detail text goes with the reason.
    return soap_receiver_fault_subcode(soap, "ter:ActionNotSupported", reason, detail ? detail : "not support");
}
