// The generated SOAP layer of velkor, for C++ files: gSOAP's engine header first, then the
// generated declarations (plain C, without include guards) inside extern "C". Every file that
// includes this is built with the defines of the velkor_soap target.
#pragma once

#include <stdsoap2.h>

extern "C" {
#include "soapH.h"

// The device-settings WSDL, made from wsdl/wendro_q_series.wsdl at build time; the length
// counts the NUL that ends the text.
extern unsigned char schemas_wendro_q_series_wsdl[];
extern unsigned int schemas_wendro_q_series_wsdl_len;
}
