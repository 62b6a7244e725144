// Network settings and service addresses of the ONVIF services (see onvif_network.h).
#include "onvif/onvif_network.h"

#include "configuration.h"
#include "device_path.h"
#include "logging.h"
#include "onvif/onvif_error.h"
#include "queue.h"
#include "string_validation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#define NETWORK_SRC "onvif/onvif_network"

namespace {

constexpr char ARCNET[] = "arcnet";

// Guards last_known_ip_address, the one piece of state kept between calls here.
// network_get_ipv4_addr holds it both when it stores a good address and when it falls back to the
// stored one.
std::mutex last_known_lock;
// Starts empty, which network_valid_ipv4 refuses, so there is no fallback until one read has
// succeeded. It is only ever overwritten with another address that passed the check.
char last_known_ip_address[256] = "";

// The log entry carries 22 while the caller gets 99, so code that tests results must look for 99.
int network_null(const char *what)
{
    velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "%s is NULL", what);
    return 99;
}

// Logs 12 whatever it returns. The result is 99 unless the caller passes another code, as
// get_tt_ipv4_conf and get_tt_networkinterfaces do with 12.
int network_alloc_failed(const char *what, int code = 99)
{
    velkor_log(3, 12, __func__, NETWORK_SRC, __LINE__, "failed to create %s", what);
    return code;
}

// Zeroing matters because soap_malloc does not: members a reader leaves unset must be null
// pointers and zero __size counts, or the serializer would follow garbage. The memory belongs to
// the soap context, so the early returns in the readers free nothing. No constructor runs, so T
// must be a plain C struct.
template <class T>
T *network_new(struct soap *soap)
{
    T *p = static_cast<T *>(soap_malloc(soap, sizeof(T)));
    if (p)
        memset(p, 0, sizeof(T));
    return p;
}

template <class E>
E *network_enum(struct soap *soap, E value)
{
    E *p = static_cast<E *>(soap_malloc(soap, sizeof(E)));
    if (p)
        *p = value;
    return p;
}

// The buffer's size is not passed on; the callers here all hand in QUEUE_VALUE_SIZE bytes.
int network_read(const char *key, char *value)
{
    return configuration_get_value_s(ARCNET, key, value);
}

// Reads the per-interface form of a key: "WI" with n = 0 becomes "WI0".
int network_read_n(const char *key, int n, char *value)
{
    // A two-letter key, the longest int (11 characters) and the terminator need 14 bytes, so 16
    // hold any n.
    char name[16];
    snprintf(name, sizeof name, "%s%d", key, n);
    return configuration_get_value_s(ARCNET, name, value);
}

// Writes key, ME "1" and key again, stopping at the first failure.
int network_write_saved(const char *key, const char *value)
{
    // Stopping early undoes nothing: a non-zero result can still mean that the first write took
    // effect.
    int error = configuration_set_value(ARCNET, key, value);
    if (!error)
        error = configuration_set_value(ARCNET, "ME", "1");
    if (!error)
        error = configuration_set_value(ARCNET, key, value);
    return error;
}

bool network_valid_ipv4(const char *value, size_t size)
{
    return value[0] && strlen(value) < size && strlen(value) <= 15 && string_validation_ipv4(value) == 0;
}

} // namespace

int set_tt_hostname(struct soap *soap, const char *name)
{
    if (!soap)
        return network_null("soap");
    // The number after the fault text is the count of subcode strings that follow it, here 2; keep
    // the two in step when changing the arguments.
    if (!name || string_validation_hostname(name) != 0)
        return onvif_error_set_sender_fault(soap, "Invalid hostname", 2, "ter:InvalidArgVal", "ter:InvalidHostname");
    // Both steps run whatever the first one gives: the name is applied to the device, then stored
    // under MN. If both fail, the device's error is the one returned.
    int error = device_sethostname(name, strlen(name));
    int written = configuration_set_value(ARCNET, "MN", name);
    return error ? error : written;
}

int set_tt_defaultgateway(struct soap *soap, const char *address)
{
    if (!soap)
        return network_null("soap");
    // A null address is an ordinary 99 without a fault, while malformed text sets a sender fault
    // on the context. The check comes before the validator, which gets the pointer as is.
    if (!address)
        return network_null("gateway");
    if (string_validation_ipv4(address) != 0) {
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Error while setting default gateway");
        return onvif_error_set_sender_fault(soap, "invalid gateway", 2, "ter:InvalidArgVal", "ter:InvalidGatewayAddress");
    }
    int error = configuration_set_value(ARCNET, "WG", address);
    if (error)
        velkor_log(3, error, __func__, NETWORK_SRC, __LINE__, "Error while setting default gateway");
    return error;
}

int set_tt_dnsinfo(struct soap *soap, const char *address)
{
    if (!soap)
        return network_null("soap");
    if (!address)
        return network_null("dns");
    if (string_validation_has_control(address))
        return velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Error while setting dns info");
    // The queue client's own code is dropped here: every failed write comes back as 1.
    if (network_write_saved("WD", address)) {
        velkor_log(3, 1, __func__, NETWORK_SRC, __LINE__, "Error while setting dns info");
        return 1;
    }
    return 0;
}

// Stores WH "1", the same flag set_tt_ipv4_conf writes for DHCP; get_tt_ipv4_conf takes any
// non-zero number as DHCP. The context is not used, so a null one is accepted, and a failed write
// is reported as 1.
int network_set_dynamic_ip(struct soap *)
{
    return network_write_saved("WH", "1") ? 1 : 0;
}

// The counterpart of network_set_dynamic_ip. It changes the addressing flag only; address and
// netmask keep their stored values.
int network_set_static_ip(struct soap *)
{
    return network_write_saved("WH", "0") ? 1 : 0;
}

int network_set_ntp(struct soap *soap, const char *server)
{
    if (!soap)
        return network_null("soap");
    if (!server)
        return network_null("ntp");
    // Either form will do, so the server is refused only when both validators return non-zero.
    if (string_validation_ipv4(server) != 0 && string_validation_dns(server) != 0) {
        // Text with control characters is replaced by a fixed phrase, so that a request cannot
        // break up the log lines.
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Invalid ip or uri: %s",
                   string_validation_has_control(server) ? "(control characters)" : server);
        return onvif_error_set_sender_fault(soap, "Invalid NTP server provided", 1, "ter:InvalidArgVal");
    }
    // Unlike network_write_saved, all three writes are attempted even after a failure, and one
    // failure among them is enough for the fault.
    int a = configuration_set_value(ARCNET, "WT", server);
    int b = configuration_set_value(ARCNET, "ME", "1");
    int c = configuration_set_value(ARCNET, "WT", server);
    if (a || b || c)
        return onvif_error_set_sender_fault(soap, "Failed to set NTP server", 0);
    return 0;
}

int get_netmask_from_prefixlength(struct soap *soap, int prefix, char *out)
{
    if (!out)
        return onvif_error_set_receiver_fault(soap, "Null netmask storage location", 1, "ter:InvalidArgVal");
    if (prefix < 1 || prefix > 32)
        return onvif_error_set_sender_fault(soap, "Invalid prefix length", 1, "ter:InvalidArgVal");
    // 1 to 31 go through the shift; 32 needs its own case because shifting a 32-bit value by its
    // full width is undefined in C++.
    unsigned mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    snprintf(out, 16, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 255, (mask >> 8) & 255, mask & 255);
    return 0;
}

// Applies either DHCP or the first manual address. Everything in the request is checked, and the
// present settings are read once, before the first write, so a refused request leaves the stored
// values alone.
int set_tt_ipv4_conf(struct soap *soap, const struct tt__IPv4NetworkInterfaceSetConfiguration *conf)
{
    if (!soap)
        return network_null("soap");
    if (!conf)
        return network_null("ipv4");
    // DHCP is optional in the request, hence the pointer test. When it is true, a manual address
    // sent along with it is ignored, and only the result of the WH write is returned.
    if (conf->DHCP && *conf->DHCP == xsd__boolean__true_) {
        int error = configuration_set_value(ARCNET, "WH", "1");
        if (!error)
            configuration_set_value(ARCNET, "ME", "1");
        return error;
    }
    // Reached when DHCP is absent or false, so a manual entry is now required. Only Manual[0] is
    // used; further entries are ignored.
    if (conf->__sizeManual < 1 || !conf->Manual) {
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Error detecting manual configuration...");
        return onvif_error_set_sender_fault(soap, "Invalid network option", 1, "ter:InvalidArgVal");
    }
    const struct tt__PrefixedIPv4Address *manual = &conf->Manual[0];
    if (!manual->Address) {
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Error while checking ip address, address NULL");
        return onvif_error_set_sender_fault(soap, "No address included", 2, "ter:InvalidArgVal", "ter:InvalidIPv4Address");
    }
    if (string_validation_ipv4(manual->Address) != 0) {
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Error while checking ip address %s",
                   string_validation_has_control(manual->Address) ? "(control characters)" : manual->Address);
        return onvif_error_set_sender_fault(soap, "Invalid address, must be of IPv4 form xxx.xxx.xxx.xxx", 2,
                                            "ter:InvalidArgVal", "ter:InvalidIPv4Address");
    }
    char netmask[16];
    // On a bad prefix length the helper has already set the fault on the context, so its code is
    // passed on without a second one.
    if (int error = get_netmask_from_prefixlength(soap, manual->PrefixLength, netmask))
        return error;
    char value[QUEUE_VALUE_SIZE];
    // The values read here are not used. The loop makes sure the service answers for these keys
    // before the first one is changed.
    for (const char *key : {"WI", "WH", "WD"}) {
        if (int error = network_read(key, value))
            return velkor_log(3, error, __func__, NETWORK_SRC, __LINE__, "Error while setting ipv4 address");
    }
    // All three writes are attempted; the error reported is the first in the order address,
    // netmask, addressing.
    int error = configuration_set_value(ARCNET, "WI", manual->Address);
    int mask = configuration_set_value(ARCNET, "WK0", netmask);
    int addressing = configuration_set_value(ARCNET, "WH", "0");
    error = error ? error : mask ? mask : addressing;
    if (error)
        return velkor_log(3, error, __func__, NETWORK_SRC, __LINE__, "Error while setting ipv4 address");
    // Sent only after all three values were accepted. Its own result does not change the outcome.
    configuration_set_value(ARCNET, "ME", "1");
    return 0;
}

int set_tt_networkinterfaces(struct soap *soap, const struct tt__NetworkInterface *iface)
{
    if (!soap)
        return network_null("soap");
    return iface ? 0 : network_null("ifaces");
}

int set_tt_ipv4_ni(struct soap *soap, const struct tt__IPv4NetworkInterface *iface)
{
    if (!soap)
        return network_null("soap");
    if (!iface)
        return network_alloc_failed("ipv4");
    return 0;
}

// Returns the single WG value as a list of one string. *out is assigned last, so on an error the
// caller's pointer is unchanged.
int get_tt_defaultgateway(struct soap *soap, struct tt__NetworkGateway **out)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("gateway");
    char value[QUEUE_VALUE_SIZE] = "";
    if (int error = network_read("WG", value))
        return error;
    auto *gateway = network_new<struct tt__NetworkGateway>(soap);
    if (!gateway)
        return network_alloc_failed("gateway");
    gateway->IPv4Address = static_cast<char **>(soap_malloc(soap, sizeof(char *)));
    // The pointer array comes from soap_malloc unzeroed; its one slot is filled here before the
    // record is handed out.
    if (!gateway->IPv4Address || !(gateway->IPv4Address[0] = soap_strdup(soap, value)))
        return network_alloc_failed("IPv4Address");
    gateway->__sizeIPv4Address = 1;
    *out = gateway;
    return 0;
}

// Chooses one source for the reply: the DHCP address, a manual address or a search domain. *out is
// set before the settings are read, so a setting that cannot be read gives 0 with a partly filled
// or empty record, not an error.
int get_tt_dnsinfo(struct soap *soap, struct tt__DNSInformation **out)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("dns");
    auto *dns = network_new<struct tt__DNSInformation>(soap);
    if (!dns)
        return network_alloc_failed("setting");
    *out = dns;
    char value[QUEUE_VALUE_SIZE] = "";
    if (configuration_get_value_s("network", "dns_from_dhcp", value))
        return 0;
    // Fills a list with one IPv4 entry. The count is set last, so a failed allocation leaves the
    // list null and its size 0, which is a valid empty list.
    auto one_address = [soap](struct tt__IPAddress **list, int *size, const char *address) {
        auto *a = network_new<struct tt__IPAddress>(soap);
        if (!a || !(a->IPv4Address = soap_strdup(soap, address)))
            return;
        a->Type = tt__IPType__IPv4;
        *list = a;
        *size = 1;
    };
    // Only the first letter is tested, so "true" matches. From here on `value` is reused as the
    // buffer for the next read.
    if (value[0] == 't') {
        dns->FromDHCP = xsd__boolean__true_;
        if (!network_read("WD", value))
            one_address(&dns->DNSFromDHCP, &dns->__sizeDNSFromDHCP, value);
        return 0;
    }
    if (configuration_get_value_s("network", "dns_type", value))
        return 0;
    if (strcmp(value, "ipv4") == 0) {
        if (!network_read("WD", value))
            one_address(&dns->DNSManual, &dns->__sizeDNSManual, value);
    } else if (strcmp(value, "search_domain") == 0) {
        if (!configuration_get_value_s("network", "dns_search_domain", value)) {
            dns->SearchDomain = static_cast<char **>(soap_malloc(soap, sizeof(char *)));
            if (dns->SearchDomain && (dns->SearchDomain[0] = soap_strdup(soap, value)))
                dns->__sizeSearchDomain = 1;
        }
    } else {
        // An unknown dns_type is logged, but the call still returns 0 with no addresses in the
        // record.
        velkor_log(3, -1, __func__, NETWORK_SRC, __LINE__, "Failed to recognize the network type: %s", value);
    }
    return 0;
}

// Reports WT as the NTP server, filed under NTPFromDHCP or NTPManual according to ntp_from_dhcp.
// If that flag cannot be read, the server counts as manual.
int get_tt_ntpinfo(struct soap *soap, struct tt__NTPInformation **out)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("ntp");
    auto *ntp = network_new<struct tt__NTPInformation>(soap);
    if (!ntp)
        return network_alloc_failed("setting");
    *out = ntp;
    char value[QUEUE_VALUE_SIZE] = "";
    if (!configuration_get_value_s("network", "ntp_from_dhcp", value) && strncmp(value, "true", 4) == 0)
        ntp->FromDHCP = xsd__boolean__true_;
    // Without a server value the record goes out holding just the FromDHCP flag, and the result is
    // 0.
    if (network_read("WT", value))
        return 0;
    const char *server = value;
    // The default stands in only for an empty value under DHCP; a manual setup never gets it.
    if (ntp->FromDHCP == xsd__boolean__true_ && !value[0])
        server = NETWORK_DEFAULT_NTP_SERVER;
    auto *host = network_new<struct tt__NetworkHost>(soap);
    // `copy` is null when either allocation failed, so the one test below covers both.
    char *copy = host ? soap_strdup(soap, server) : nullptr;
    if (!copy) {
        network_alloc_failed("network host");
        return velkor_log(3, 99, __func__, NETWORK_SRC, __LINE__, "Error while getting ntp info");
    }
    if (string_validation_ipv4(server) == 0) {
        host->Type = tt__NetworkHostType__IPv4;
        host->IPv4Address = copy;
    } else {
        host->Type = tt__NetworkHostType__DNS;
        host->DNSname = copy;
    }
    if (ntp->FromDHCP == xsd__boolean__true_) {
        ntp->NTPFromDHCP = host;
        ntp->__sizeNTPFromDHCP = 1;
    } else {
        ntp->NTPManual = host;
        ntp->__sizeNTPManual = 1;
    }
    return 0;
}

// Each "%.2s" takes two characters from its offset: 12 characters, 5 dashes and the terminator
// make the 18 bytes of `out`. Only the length is checked, not whether the characters are hex
// digits.
int network_format_mac(const char *mac, char *out)
{
    if (!mac || strlen(mac) != 12)
        return 1;
    snprintf(out, 18, "%.2s-%.2s-%.2s-%.2s-%.2s-%.2s", mac, mac + 2, mac + 4, mac + 6, mac + 8, mac + 10);
    return 0;
}

int get_tt_ni_info(struct soap *soap, struct tt__NetworkInterfaceInfo **out, int n)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("info");
    char value[QUEUE_VALUE_SIZE] = "";
    if (int error = network_read_n("WM", n, value))
        return error;
    char mac[18];
    // An empty or odd-length WM value ends here, so an interface without a usable MAC gives 99 and
    // no record.
    if (network_format_mac(value, mac)) {
        velkor_log(3, 12, __func__, NETWORK_SRC, __LINE__, "failed to format MAC address");
        return 99;
    }
    auto *info = network_new<struct tt__NetworkInterfaceInfo>(soap);
    char name[16];
    // The name is lower case ("eth0"), while the interface token made in get_tt_networkinterfaces
    // is upper case ("ETH0").
    snprintf(name, sizeof name, "eth%d", n);
    if (!info || !(info->Name = soap_strdup(soap, name)) || !(info->HwAddress = soap_strdup(soap, mac)))
        return network_alloc_failed("info");
    *out = info;
    return 0;
}

// Reports fixed values; nothing is read from the device or the queue client.
int get_tt_ni_connectionsetting(struct soap *soap, struct tt__NetworkInterfaceConnectionSetting **out)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("setting");
    auto *setting = network_new<struct tt__NetworkInterfaceConnectionSetting>(soap);
    if (!setting)
        return network_alloc_failed("setting");
    setting->AutoNegotiation = xsd__boolean__true_;
    setting->Speed = 1000;
    setting->Duplex = tt__Duplex__Full;
    *out = setting;
    return 0;
}

int get_tt_ni_link(struct soap *soap, struct tt__NetworkInterfaceLink **out, int)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("link");
    auto *link = network_new<struct tt__NetworkInterfaceLink>(soap);
    if (!link)
        return network_alloc_failed("link");
    // Each call allocates its own record, so the administrative and operational settings are equal
    // but not shared.
    if (int error = get_tt_ni_connectionsetting(soap, &link->AdminSettings))
        return error;
    if (int error = get_tt_ni_connectionsetting(soap, &link->OperSettings))
        return error;
    link->InterfaceType = 6;
    *out = link;
    return 0;
}

int network_prefix_of_netmask(const char *netmask, int *prefix)
{
    size_t len = netmask ? strlen(netmask) : 0;
    if (len < 8 || len > 16)
        return 22;
    unsigned octet[4] = {0, 0, 0, 0};
    if (sscanf(netmask, "%u.%u.%u.%u", &octet[0], &octet[1], &octet[2], &octet[3]) != 4)
        return 22;
    *prefix = 0;
    for (int i = 3; i >= 0; i--) {
        if (!octet[i])
            continue;
        int length = 8 * (i + 1);
        for (unsigned v = octet[i] & 255; v && !(v & 1); v >>= 1)
            length--;
        *prefix = length;
        break;
    }
    return 0;
}

// Joins WI<n> and WK<n> into one record. A netmask that cannot be parsed fails the whole call with
// 22, which passes up through get_tt_ipv4_conf and get_tt_ipv4_ni to the interface list.
int get_tt_prefixed_ipv4(struct soap *soap, struct tt__PrefixedIPv4Address **out, int n)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("addr");
    char address[QUEUE_VALUE_SIZE] = "", netmask[QUEUE_VALUE_SIZE] = "";
    if (int error = network_read_n("WI", n, address))
        return error;
    if (int error = network_read_n("WK", n, netmask))
        return error;
    auto *addr = network_new<struct tt__PrefixedIPv4Address>(soap);
    if (!addr || !(addr->Address = soap_strdup(soap, address)))
        return network_alloc_failed("address");
    if (int error = network_prefix_of_netmask(netmask, &addr->PrefixLength))
        return error;
    *out = addr;
    return 0;
}

int get_tt_ipv4_conf(struct soap *soap, struct tt__IPv4Configuration **out, int n)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("ipv4");
    char value[QUEUE_VALUE_SIZE] = "";
    if (int error = network_read_n("WH", n, value))
        return error;
    auto *conf = network_new<struct tt__IPv4Configuration>(soap);
    if (!conf)
        return network_alloc_failed("ipv4", 12);
    // Text that does not start with a number, the empty string included, converts to 0 and so
    // means a static address.
    conf->DHCP = strtol(value, nullptr, 10) != 0 ? xsd__boolean__true_ : xsd__boolean__false_;
    struct tt__PrefixedIPv4Address *addr = nullptr;
    if (int error = get_tt_prefixed_ipv4(soap, &addr, n))
        return error;
    // The same address is filed by its origin: FromDHCP is a single pointer, Manual a list that
    // needs its count set too.
    if (conf->DHCP == xsd__boolean__true_) {
        conf->FromDHCP = addr;
    } else {
        conf->Manual = addr;
        conf->__sizeManual = 1;
    }
    *out = conf;
    return 0;
}

int get_tt_ipv4_ni(struct soap *soap, struct tt__IPv4NetworkInterface **out, int n)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("ipv4");
    auto *ipv4 = network_new<struct tt__IPv4NetworkInterface>(soap);
    if (!ipv4)
        return network_alloc_failed("ipv4");
    ipv4->Enabled = xsd__boolean__true_;
    if (int error = get_tt_ipv4_conf(soap, &ipv4->Config, n))
        return error;
    *out = ipv4;
    return 0;
}

int get_tt_ipv6_ni(struct soap *soap, struct tt__IPv6NetworkInterface **out)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("ipv6");
    auto *ipv6 = network_new<struct tt__IPv6NetworkInterface>(soap);
    if (!ipv6)
        return network_alloc_failed("ipv6");
    // IPv6 is always reported as present but disabled; nothing is read for it.
    ipv6->Enabled = xsd__boolean__false_;
    *out = ipv6;
    return 0;
}

int get_tt_ni_extension(struct soap *, int)
{
    return 0;
}

// Builds one contiguous array, as a gSOAP list needs, and fills each entry through the get_tt_*
// readers. The first failure on any interface ends the call, and *out and *count are assigned only
// after all entries are complete.
int get_tt_networkinterfaces(struct soap *soap, struct tt__NetworkInterface **out, int *count)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("ifaces");
    if (!count)
        return network_null("ifcnt");
    int interfaces = 0;
    if (int error = configuration_get_integer_s("network", "interfaces", &interfaces))
        return error;
    if (interfaces < 0)
        interfaces = 0;
    // At least one element is requested even for a count of 0, so that a null result can only mean
    // a failed allocation.
    auto *list = static_cast<struct tt__NetworkInterface *>(soap_malloc(soap, sizeof(struct tt__NetworkInterface) * (interfaces ? interfaces : 1)));
    if (!list)
        return network_alloc_failed("ifaces list", 12);
    memset(list, 0, sizeof(struct tt__NetworkInterface) * (interfaces ? interfaces : 1));
    for (int n = 0; n < interfaces; n++) {
        struct tt__NetworkInterface *iface = &list[n];
        char token[16];
        snprintf(token, sizeof token, "ETH%d", n);
        if (!(iface->token = soap_strdup(soap, token)))
            return network_alloc_failed("ifaces list", 12);
        iface->Enabled = xsd__boolean__true_;
        if (int error = get_tt_ni_info(soap, &iface->Info, n))
            return error;
        if (int error = get_tt_ni_link(soap, &iface->Link, n))
            return error;
        if (int error = get_tt_ipv4_ni(soap, &iface->IPv4, n))
            return error;
        if (int error = get_tt_ipv6_ni(soap, &iface->IPv6))
            return error;
    }
    *out = list;
    *count = interfaces;
    return 0;
}

// Reports zero configuration as disabled. The token has the same "ETH<n>" form as in
// get_tt_networkinterfaces, so a client can match the two.
int get_tt_zeroconfiguration(struct soap *soap, struct tt__NetworkZeroConfiguration **out, int n)
{
    if (!soap)
        return network_null("soap");
    if (!out)
        return network_null("zconf");
    auto *zconf = network_new<struct tt__NetworkZeroConfiguration>(soap);
    char token[16];
    snprintf(token, sizeof token, "ETH%d", n);
    if (!zconf || !(zconf->InterfaceToken = soap_strdup(soap, token)))
        return network_alloc_failed("zconf");
    zconf->Enabled = xsd__boolean__false_;
    *out = zconf;
    return 0;
}

// Both an error and an invalid value on the first read lead to the retry, but they differ
// afterwards: an error on the second read is returned at once, while a successful read of invalid
// text goes on to the stored address.
int network_get_ipv4_addr(char *buffer, size_t size)
{
    if (!buffer)
        return network_null("addr_buffer");
    if (size < 16)
        return 1;
    char value[QUEUE_VALUE_SIZE] = "";
    int error = network_read("WI", value);
    if (error || !network_valid_ipv4(value, size)) {
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Failed to get the ip address from arcnet.. retrying");
        // Cleared so that text left by the first read cannot pass as the result of the second.
        value[0] = '\0';
        if ((error = network_read("WI", value)))
            return error;
    }
    std::lock_guard<std::mutex> hold(last_known_lock);
    // Also reached when the first read was good, so every valid address refreshes the stored one
    // before it is returned.
    if (network_valid_ipv4(value, size)) {
        snprintf(last_known_ip_address, sizeof last_known_ip_address, "%s", value);
        snprintf(buffer, size, "%s", value);
        return 0;
    }
    if (network_valid_ipv4(last_known_ip_address, size)) {
        velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__,
                   "Failed to get the ip address from arcnet... falling back to last known good ipaddr");
        snprintf(buffer, size, "%s", last_known_ip_address);
        return 0;
    }
    return velkor_log(3, 22, __func__, NETWORK_SRC, __LINE__, "Failed to get the ip address from arcnet... Retry failed.");
}

int network_get_onvif_service_addr(char *buffer, size_t size)
{
    if (!buffer)
        return network_null("addr_buffer");
    if (size < 100)
        return 1;
    char address[256];
    if (int error = network_get_ipv4_addr(address, sizeof address))
        return velkor_log(3, error, __func__, NETWORK_SRC, __LINE__, "Error during fetching of ipv4 address");
    snprintf(buffer, size, "http://%s:%s/%s", address, "8080", "onvif/device_service");
    return 0;
}
