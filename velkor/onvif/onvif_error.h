// SOAP faults of velkor's ONVIF services. Every refusal of an operation is built here in the
// request's context and sent by gSOAP when the operation returns SOAP_FAULT (12): a SOAP 1.2
// fault with the code Sender (the request is refused) or Receiver (the device failed), one
// reason text and a chain of nested subcodes, the first given outermost, each an ONVIF error
// QName ("ter:InvalidArgVal"). No detail, node or role, and no SOAP 1.1 fault string.
#pragma once

#include "soap_generated.h"

// Builds a sender fault with the reason and `count` subcode texts given as further arguments
// (const char *, outermost first; a null one is skipped). 12, also when a part cannot be
// allocated; 99 without a context.
int onvif_error_set_sender_fault(struct soap *soap, const char *reason, int count, ...);

// The same with the code Receiver.
int onvif_error_set_receiver_fault(struct soap *soap, const char *reason, int count, ...);

// Receiver fault "Service not supported on device" with ter:ActionNotSupported, then
// ter:NoSuchService; 12 (99 without a context).
int onvif_error_set_no_such_service_fault(struct soap *soap);

// gSOAP's own receiver fault with the subcode ter:ActionNotSupported, the reason and the detail
// text ("not support" when none is given). Returns gSOAP's code.
int getOnvifSoapActionNotSupportCode(struct soap *soap, const char *reason, const char *detail);
