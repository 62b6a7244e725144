/* The namespace table of velkor's SOAP server, generated with the dispatcher: SOAP 1.2 first,
 * SOAP 1.1 accepted, and the prefixes of every service (wdr, ter, wsse, wsa5 ...). */
#include "soapH.h"
#include "WendroBinding.nsmap"
