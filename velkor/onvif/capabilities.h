// The capability records velkor states to ONVIF clients: the device service's own
// (GetServiceCapabilities, GetServices), those of the event and media services (GetServices) and
// the category record of GetCapabilities. Every value is fixed; most features are declared
// absent. Each builder allocates its record in the request's context and stores its address at
// the place given: 0, or 99 after a failure (logged; a missing context or place too). The
// records with an XAddr read the service address first and give that read's code when it fails.
#pragma once

#include "soap_generated.h"

// Device service capabilities and their four parts.
int get_tds_device_service_capabilities(struct soap *soap, struct tds__DeviceServiceCapabilities **caps);
int get_tds_network_capabilities(struct soap *soap, struct tds__NetworkCapabilities **caps);
int get_tds_security_capabilities(struct soap *soap, struct tds__SecurityCapabilities **caps);
int get_tds_system_capabilities(struct soap *soap, struct tds__SystemCapabilities **caps);
int get_tds_misc_capabilities(struct soap *soap, struct tds__MiscCapabilities **caps);

// Event service capabilities.
int get_tev_capabilities(struct soap *soap, struct tev__Capabilities **caps);

// Media service capabilities and their parts.
int get_trt_capabilities(struct soap *soap, struct trt__Capabilities **caps);
int get_trt_profile_capabilities(struct soap *soap, struct trt__ProfileCapabilities **caps);
int get_trt_streaming_capabilities(struct soap *soap, struct trt__StreamingCapabilities **caps);

// The record of GetCapabilities for one category: All gives Device, Events and Media (the
// bitwise OR of the three results), Device, Events or Media that element alone, any other an
// empty record. Analytics, Imaging and PTZ are refused by the operation before this is called.
int get_tt_capabilities(struct soap *soap, enum tt__CapabilityCategory category, struct tt__Capabilities **caps);
int get_tt_device_capabilities(struct soap *soap, struct tt__DeviceCapabilities **caps);
int get_tt_network_capabilities(struct soap *soap, struct tt__NetworkCapabilities **caps);
int get_tt_system_capabilities(struct soap *soap, struct tt__SystemCapabilities **caps);
int get_tt_io_capabilities(struct soap *soap, struct tt__IOCapabilities **caps);
int get_tt_security_capabilities(struct soap *soap, struct tt__SecurityCapabilities **caps);
int get_tt_security_caps_ext(struct soap *soap, struct tt__SecurityCapabilitiesExtension **caps);
int get_tt_security_caps_ext2(struct soap *soap, struct tt__SecurityCapabilitiesExtension2 **caps);
int get_tt_event_capabilities(struct soap *soap, struct tt__EventCapabilities **caps);
int get_tt_media_capabilities(struct soap *soap, struct tt__MediaCapabilities **caps);
int get_tt_realtime_streaming_capabilities(struct soap *soap, struct tt__RealTimeStreamingCapabilities **caps);

// Offered, not used by any answer at present. The system extension returns 0 even when it
// fails; the last five build nothing and return 0.
int get_tt_network_caps_extension(struct soap *soap, struct tt__NetworkCapabilitiesExtension **caps);
int get_tt_system_caps_extension(struct soap *soap, struct tt__SystemCapabilitiesExtension **caps);
int get_tt_analytics_capabilities(struct soap *soap, void **caps);
int get_tt_device_caps_extension(struct soap *soap, void **caps);
int get_tt_imaging_capabilities(struct soap *soap, void **caps);
int get_tt_ptz_capabilities(struct soap *soap, void **caps);
int get_tt_capabilities_extension(struct soap *soap, void **caps);
