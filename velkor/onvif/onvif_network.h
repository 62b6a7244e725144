// Network settings of the ONVIF device service and the addresses of the services. The values
// live on the call-control service (group "arcnet": MN name, WH/WH<n> addressing, WI/WI<n>
// address, WK<n> netmask, WG gateway, WD DNS, WT NTP, WM<n> MAC, ME "1" save) and in wca's key
// table (network.*); every call reads and writes them through the queue client. Readers fill
// records allocated in the request's context. Results: 0; 99 for a null argument (logged "<name>
// is NULL"); 12 with a fault for a refused value; or the queue client's code.
#pragma once

#include "soap_generated.h"

#include <cstddef>

// Reported as the NTP server from DHCP when the call-control service holds none.
constexpr char NETWORK_DEFAULT_NTP_SERVER[] = "pool.ntp.org";

// Writers.
int set_tt_hostname(struct soap *soap, const char *name);
int set_tt_defaultgateway(struct soap *soap, const char *address);
int set_tt_dnsinfo(struct soap *soap, const char *address);
int network_set_dynamic_ip(struct soap *soap);
int network_set_static_ip(struct soap *soap);
int network_set_ntp(struct soap *soap, const char *server);
int set_tt_ipv4_conf(struct soap *soap, const struct tt__IPv4NetworkInterfaceSetConfiguration *conf);
int set_tt_networkinterfaces(struct soap *soap, const struct tt__NetworkInterface *iface);
int set_tt_ipv4_ni(struct soap *soap, const struct tt__IPv4NetworkInterface *iface);

// Readers.
int get_tt_defaultgateway(struct soap *soap, struct tt__NetworkGateway **out);
int get_tt_dnsinfo(struct soap *soap, struct tt__DNSInformation **out);
int get_tt_ntpinfo(struct soap *soap, struct tt__NTPInformation **out);
int get_tt_networkinterfaces(struct soap *soap, struct tt__NetworkInterface **out, int *count);
int get_tt_zeroconfiguration(struct soap *soap, struct tt__NetworkZeroConfiguration **out, int n);
int get_tt_ni_info(struct soap *soap, struct tt__NetworkInterfaceInfo **out, int n);
int get_tt_ni_link(struct soap *soap, struct tt__NetworkInterfaceLink **out, int n);
int get_tt_ni_connectionsetting(struct soap *soap, struct tt__NetworkInterfaceConnectionSetting **out);
int get_tt_ipv4_ni(struct soap *soap, struct tt__IPv4NetworkInterface **out, int n);
int get_tt_ipv4_conf(struct soap *soap, struct tt__IPv4Configuration **out, int n);
int get_tt_prefixed_ipv4(struct soap *soap, struct tt__PrefixedIPv4Address **out, int n);
int get_tt_ipv6_ni(struct soap *soap, struct tt__IPv6NetworkInterface **out);
int get_tt_ni_extension(struct soap *soap, int n);

// The netmask of a prefix length 1 to 32 as a dotted quad (out: 16 bytes); another length gives
// the sender fault "Invalid prefix length"; a null out the receiver fault "Null netmask storage
// location".
int get_netmask_from_prefixlength(struct soap *soap, int prefix, char *out);
// The prefix length of a dotted-quad netmask of 8 to 16 characters, else 22.
int network_prefix_of_netmask(const char *netmask, int *prefix);
// "001122334455" as "00-11-22-33-44-55" (out: 18 bytes); 1 unless exactly 12 characters.
int network_format_mac(const char *mac, char *out);

// The device's IPv4 address (WI; a second try, then the last valid one): 0, 1 for a buffer
// under 16 bytes, 99 for none, 22 when no valid address is known, or the queue client's code.
int network_get_ipv4_addr(char *buffer, size_t size);
// "http://<address>:8080/onvif/device_service", the address of every ONVIF service: 0, 1 for
// a buffer under 100 bytes, 99 for none, or the address read's code.
int network_get_onvif_service_addr(char *buffer, size_t size);
