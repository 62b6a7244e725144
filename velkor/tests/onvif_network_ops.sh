#!/bin/bash
# ONVIF capabilities, services and device network operations end to end, inside the namespace
# harness: the real wca with the call-control stand-in starts velkor; onvif-call posts the
# operations, xmllint reads the answers; effects are read from the stand-in's command log, wca's
# key file and the host-call record of velkor's path layer.
# Usage: onvif_network_ops.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
onvif_call=(/usr/bin/python3 "$src/velkor/tools/onvif-call")
conf=$DEVICE_ROOT/WendroCA/opt/wca.conf
cc=("$build/sim/callcontrol/callcontrol" --ctl "$DEVICE_ROOT/cc.ctl")
out=$WENDRO_RUN/answer
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

. "$src/velkor/tests/system.sh"
velkor_system_start "$build" "$src" || die "velkor does not serve"
. "$src/velkor/tests/onvif_calls.sh"

ADMIN=(--user admin --password 'plume!')
OPERATOR=(--user operator --password 'gravelly!')
S400='400|SOAP-ENV:Sender'
S500='500|SOAP-ENV:Receiver'
NO_TOKEN="$S400|Password type missing|ter:NotAuthorized"
NOT_ADMIN="$S400|Authentication failed, valid administrator login required|ter:NotAuthorized"
XADDR=http://127.0.0.1:8080/onvif/device_service
setting() {  # setting GROUP KEY: its value in wca's key files
    cat "$conf" "$DEVICE_ROOT/WendroCA/opt/options.conf" "$DEVICE_ROOT/WendroCA/opt/onvif/rtsp.conf" 2>/dev/null |
        sed -n "/^\[$1\]/,/^\[/s/^$2=//p"
}
count() { xmllint --xpath "count($1)" "$out.xml" 2>/dev/null; }
no_security() { [ "$(count '//*[local-name()="Header"]/*[local-name()="Security"]')" = 0 ] || fail "$1: the answer carries a security header"; }
cc_log_clear() { "${cc[@]}" log-clear >/dev/null; }
cc_logged() { "${cc[@]}" log | grep -c -F -- "$1"; }

# --- GetServices: three services at one address, version 2.21, capabilities only when asked.
for include in false true; do
    expect "GetServices $include" 200 "${ADMIN[@]}" tds:GetServices "<tds:IncludeCapability>$include</tds:IncludeCapability>"
    no_security "GetServices $include"
    [ "$(count "$(el GetServicesResponse Service)")" = 3 ] || fail "GetServices $include: not three services"
    i=0
    for ns in device/wsdl events/wsdl media/wsdl; do
        i=$((i + 1)); s="$(el GetServicesResponse Service)[$i]"
        [ "$(x "$s/*[local-name()=\"Namespace\"]")" = "http://www.onvif.org/ver10/$ns" ] || fail "service $i: namespace"
        [ "$(x "$s/*[local-name()=\"XAddr\"]")" = "$XADDR" ] || fail "service $i: XAddr"
        [ "$(x "$s/*[local-name()=\"Version\"]/*[local-name()=\"Major\"]").$(x "$s/*[local-name()=\"Version\"]/*[local-name()=\"Minor\"]")" = 2.21 ] ||
            fail "service $i: version"
        inner="$s/*[local-name()=\"Capabilities\"]/*[local-name()=\"Capabilities\"][namespace-uri()=\"http://www.onvif.org/ver10/$ns\"]"
        want=0; [ $include = true ] && want=1
        [ "$(count "$s/*[local-name()=\"Capabilities\"]")" = $want ] || fail "service $i ($include): Capabilities element"
        [ "$(count "$inner")" = $want ] || fail "service $i ($include): the service's own record"
    done
done
[ "$(x "$(el GetServicesResponse Service)[3]//*[local-name()=\"ProfileCapabilities\"]/@MaximumNumberOfProfiles")" = 4 ] ||
    fail "media service: MaximumNumberOfProfiles"
[ "$(x "$(el GetServicesResponse Service)[2]//@MaxPullPoints")" = 1 ] || fail "event service: MaxPullPoints"

# --- GetServiceCapabilities: attribute -> value.
expect "GetServiceCapabilities" 200 tds:GetServiceCapabilities
no_security GetServiceCapabilities
caps="$(el GetServiceCapabilitiesResponse Capabilities)"
while read -r part attribute value; do
    got=$(x "$caps/*[local-name()=\"$part\"]/@$attribute")
    [ -n "$value" ] && [ "$value" = - ] && value=""
    [ "$got" = "$value" ] || fail "GetServiceCapabilities $part/@$attribute: '$got', want '$value'"
done <<'EOF2'
Network IPFilter false
Network ZeroConfiguration false
Network IPVersion6 false
Network DynDNS false
Network Dot11Configuration false
Network DHCPv6 false
Network NTP 1
Network HostnameFromDHCP -
Network Dot1XConfigurations -
Security TLS1.0 false
Security TLS1.1 false
Security TLS1.2 false
Security X.509Token false
Security HttpDigest false
Security DefaultAccessPolicy true
Security UsernameToken true
Security MaxUsers 5
Security MaxUserNameLength 64
Security MaxPasswordLength 256
Security Dot1X -
System DiscoveryResolve false
System DiscoveryBye true
System HttpSupportInformation false
System StorageConfiguration -
EOF2
[ "$(count "$caps/*[local-name()=\"Misc\"]")" = 1 ] && [ "$(count "$caps/*[local-name()=\"Misc\"]/@*")" = 0 ] ||
    fail "GetServiceCapabilities: Misc present and empty"

# --- GetCapabilities: categories -> the elements answered, or the fault.
while IFS='|' read -r name categories want; do
    body=""
    for c in $categories; do body="$body<tds:Category>$c</tds:Category>"; done
    call tds:GetCapabilities "$body"
    no_security "GetCapabilities $name"
    if [ "$sig" = 200 ]; then
        got=$(xmllint --xpath "$(el GetCapabilitiesResponse Capabilities)/*" "$out.xml" 2>/dev/null |
              grep -o '^<tt:[A-Za-z]*' | sed 's/<tt://' | paste -sd, -)
    else
        got=$sig
    fi
    [ "$got" = "$want" ] || fail "GetCapabilities $name: '$got', want '$want'"
done <<EOF2
none||Device,Events,Media
All|All|Device,Events,Media
Device|Device|Device
Events|Events|Events
Media|Media|Media
Media and Events|Media Events|Device,Events,Media
PTZ|PTZ|$S500|Service not supported on device|ter:ActionNotSupported,ter:NoSuchService
Analytics|Analytics|$S500|Service not supported on device|ter:ActionNotSupported,ter:NoSuchService
Imaging|Imaging|$S500|Service not supported on device|ter:ActionNotSupported,ter:NoSuchService
EOF2
call tds:GetCapabilities
d="$(el GetCapabilitiesResponse Capabilities Device)"
for path in XAddr "Network/*[local-name()=\"IPFilter\"]" "System/*[local-name()=\"DiscoveryBye\"]" \
            "System/*[local-name()=\"SupportedVersions\"]/*[local-name()=\"Minor\"]" \
            "Security/*[local-name()=\"Extension\"]/*[local-name()=\"TLS1.0\"]"; do
    printf '%s=%s\n' "${path%%/*}" "$(x "$d/*[local-name()=\"${path%%/*}\"]${path#"${path%%/*}"}")"
done > "$out.device"
printf '%s\n' "XAddr=$XADDR" Network=false System=true System=21 Security=false | diff - "$out.device" >/dev/null ||
    fail "GetCapabilities Device record: $(tr '\n' ' ' < "$out.device")"
for e in Events Media; do
    [ "$(x "$(el GetCapabilitiesResponse Capabilities $e XAddr)")" = "$XADDR" ] || fail "GetCapabilities $e XAddr"
done

# --- Access: the network operations x (no token, operator, admin). Class 1 lets the operator in,
# class 3 only the administrator; GetHostname is open.
while read -r op cls; do
    for login in none operator admin; do
        case $login in none) args=() ;; operator) args=("${OPERATOR[@]}") ;; admin) args=("${ADMIN[@]}") ;; esac
        call "${args[@]}" "tds:$op"
        no_security "$op/$login"
        refused=no
        [ "$sig" = "$NO_TOKEN" ] || [ "$sig" = "$NOT_ADMIN" ] && refused=yes
        want=no
        case $cls/$login in 1/none | 3/none | 3/operator) want=yes ;; esac
        [ $refused = $want ] || fail "access $op/$login: '$sig' (refusal wanted: $want)"
    done
done <<'EOF2'
GetHostname 0
SetHostname 3
SetHostnameFromDHCP 3
GetDNS 1
SetDNS 3
GetNTP 1
SetNTP 3
GetNetworkInterfaces 1
SetNetworkInterfaces 3
GetNetworkProtocols 1
SetNetworkProtocols 3
GetNetworkDefaultGateway 1
SetNetworkDefaultGateway 3
GetZeroConfiguration 1
EOF2

# --- Writers: operation | body | answer | what must be logged by the stand-in ("-": nothing) |
# wca settings after it (group.key=value ...).
BAD_DNS="$S400|Invalid DNS options specified|ter:InvalidArgVal"
while IFS='~' read -r op body answer logged settings; do
    cc_log_clear
    rm -f "$DEVICE_ROOT/host_calls"
    eval "want=\"$answer\""
    expect "$op $body" "$want" "${ADMIN[@]}" "tds:$op" "$body"
    if [ "$logged" = - ]; then
        n=$("${cc[@]}" log | grep -c '=')
        [ "$n" = 0 ] || fail "$op $body: wrote to the stand-in: $("${cc[@]}" log | grep '=' | tr '\n' ' ')"
    else
        for l in $logged; do
            [ "$(cc_logged "$l")" -ge 1 ] || fail "$op $body: '$l' not sent ($("${cc[@]}" log | tr '\n' ' '))"
        done
    fi
    if [ "${settings#host:}" != "$settings" ]; then
        grep -qxF "${settings#host:}" "$DEVICE_ROOT/host_calls" 2>/dev/null || fail "$op $body: no '${settings#host:}' recorded"
        settings=""
    fi
    for kv in $settings; do
        k=${kv%%=*}; v=${kv#*=}
        [ "$(setting "${k%%.*}" "${k#*.}")" = "$v" ] || fail "$op $body: $k is '$(setting "${k%%.*}" "${k#*.}")', want '$v'"
    done
done <<'EOF2'
SetHostname~<tds:Name>door 1</tds:Name>~$S400|Invalid hostname|ter:InvalidArgVal,ter:InvalidHostname~-~
SetHostname~~$S400|Null hostname|ter:InvalidArgVal~-~
SetHostname~<tds:Name>door-1</tds:Name>~200~MN=door-1~host:sethostname door-1
SetHostnameFromDHCP~<tds:FromDHCP>true</tds:FromDHCP>~$S500|Hostname from DHCP is not supported|ter:ActionNotSupported~-~
SetHostnameFromDHCP~<tds:FromDHCP>false</tds:FromDHCP>~200~-~
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.53</tt:IPv4Address></tds:DNSManual>~200~WD=192.0.2.53 ME=1~network.dns_type=ipv4 network.dns_from_dhcp=false
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>10.0.0.1&#10;UP=x</tt:IPv4Address></tds:DNSManual>~$S400|invalid ipv4 dns address|ter:InvalidArgVal,ter:InvalidIPv4Address~-~
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv6</tt:Type><tt:IPv6Address>2001:db8::1</tt:IPv6Address></tds:DNSManual>~$S500|IPv6 is not supported|ter:ActionNotSupported~-~
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type></tds:DNSManual>~$BAD_DNS~-~
SetDNS~<tds:FromDHCP>false</tds:FromDHCP>~$BAD_DNS~-~
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:SearchDomain>localhost</tds:SearchDomain>~$BAD_DNS~-~network.dns_search_domain=
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:SearchDomain>pool.example.org&#10;ME=1</tds:SearchDomain>~$BAD_DNS~-~network.dns_search_domain=
SetDNS~<tds:FromDHCP>false</tds:FromDHCP><tds:SearchDomain>site.example.org</tds:SearchDomain>~200~-~network.dns_search_domain=site.example.org network.dns_type=search_domain network.dns_from_dhcp=false
SetDNS~<tds:FromDHCP>true</tds:FromDHCP><tds:DNSManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.54</tt:IPv4Address></tds:DNSManual>~200~WH=1~network.dns_from_dhcp=true
SetNTP~<tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.123</tt:IPv4Address></tds:NTPManual>~200~WT=192.0.2.123 ME=1~network.ntp_from_dhcp=false
SetNTP~<tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type><tt:DNSname>time.example.org</tt:DNSname></tds:NTPManual>~200~WT=time.example.org~network.ntp_from_dhcp=false
SetNTP~<tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>IPv4</tt:Type><tt:IPv4Address>192.0.2.300x&#10;UP=x</tt:IPv4Address></tds:NTPManual>~$S400|invalid ipv4 address|ter:InvalidArgVal,ter:InvalidIPv4Address~-~
SetNTP~<tds:FromDHCP>false</tds:FromDHCP><tds:NTPManual><tt:Type>DNS</tt:Type><tt:DNSname>pool.example.org&#10;ME=1</tt:DNSname></tds:NTPManual>~$S400|Invalid NTP server provided|ter:InvalidArgVal~-~
SetNTP~<tds:FromDHCP>false</tds:FromDHCP>~$S500|NTPManual missing from request|ter:InvalidArgVal~-~
SetNTP~<tds:FromDHCP>true</tds:FromDHCP>~200~WT=pool.ntp.org ME=1~network.ntp_from_dhcp=true
SetNetworkInterfaces~<tds:InterfaceToken>ETH0</tds:InterfaceToken><tds:NetworkInterface><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>192.0.2.10</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></tds:NetworkInterface>~200~WI=192.0.2.10 WK0=255.255.255.0 ME=1~
SetNetworkInterfaces~<tds:InterfaceToken>ETH0</tds:InterfaceToken><tds:NetworkInterface><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>192.0.2.10</tt:Address><tt:PrefixLength>23</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></tds:NetworkInterface>~200~WK0=255.255.254.0~
SetNetworkInterfaces~<tds:InterfaceToken>ETH0</tds:InterfaceToken><tds:NetworkInterface><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>192.0.2.10</tt:Address><tt:PrefixLength>0</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></tds:NetworkInterface>~$S400|Invalid prefix length|ter:InvalidArgVal~-~
SetNetworkInterfaces~<tds:InterfaceToken>ETH0</tds:InterfaceToken><tds:NetworkInterface><tt:IPv4><tt:Enabled>true</tt:Enabled><tt:Manual><tt:Address>192.0.2.10&#10;UP=x</tt:Address><tt:PrefixLength>24</tt:PrefixLength></tt:Manual><tt:DHCP>false</tt:DHCP></tt:IPv4></tds:NetworkInterface>~$S400|Invalid address, must be of IPv4 form xxx.xxx.xxx.xxx|ter:InvalidArgVal,ter:InvalidIPv4Address~-~
SetNetworkInterfaces~<tds:InterfaceToken>ETH0</tds:InterfaceToken><tds:NetworkInterface><tt:Enabled>true</tt:Enabled></tds:NetworkInterface>~200~-~
SetNetworkDefaultGateway~<tds:IPv6Address>2001:db8::1</tds:IPv6Address>~$S400|Device does not support IPv6|ter:InvalidArgVal,ter:ActionNotSupported~-~
SetNetworkDefaultGateway~~$S400|Invalid set request|ter:InvalidArgVal~-~
SetNetworkDefaultGateway~<tds:IPv4Address>192.0.2.1&#10;UP=x</tds:IPv4Address>~$S400|invalid gateway|ter:InvalidArgVal,ter:InvalidGatewayAddress~-~
SetNetworkDefaultGateway~<tds:IPv4Address>192.0.2.1</tds:IPv4Address>~200~WG=192.0.2.1~
SetNetworkProtocols~<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>1</tt:Port></tds:NetworkProtocols>~$S400|Failed to set non RTSP network protocol|ter:InvalidArgVal,ter:ServiceNotSupported~-~rtsp.rtsp_server_port=554 rtsp.rtsp_server_enabled=true
SetNetworkProtocols~<tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port></tds:NetworkProtocols>~$S400|Failed to set non RTSP network protocol|ter:InvalidArgVal,ter:ServiceNotSupported~-~rtsp.rtsp_server_port=554 rtsp.rtsp_server_enabled=true
SetNetworkProtocols~<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled></tds:NetworkProtocols>~$S400|Failed to set non RTSP network protocol|ter:InvalidArgVal,ter:ServiceNotSupported~-~rtsp.rtsp_server_port=554 rtsp.rtsp_server_enabled=false
SetNetworkProtocols~<tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled><tt:Port>8554</tt:Port></tds:NetworkProtocols>~200~-~rtsp.rtsp_server_port=8554 rtsp.rtsp_server_enabled=false
EOF2

# --- Readers.
expect GetNetworkProtocols 200 "${ADMIN[@]}" tds:GetNetworkProtocols
p="$(el GetNetworkProtocolsResponse NetworkProtocols)"
got="$(x "$p[1]/*[local-name()=\"Name\"]") $(x "$p[1]/*[local-name()=\"Port\"]") $(x "$p[2]/*[local-name()=\"Name\"]") $(x "$p[2]/*[local-name()=\"Port\"]") $(x "$p[2]/*[local-name()=\"Enabled\"]")"
[ "$got" = "HTTP 8080 RTSP 8554 false" ] || fail "GetNetworkProtocols: '$got'"
expect GetNetworkInterfaces 200 "${ADMIN[@]}" tds:GetNetworkInterfaces
n="$(el GetNetworkInterfacesResponse NetworkInterfaces)"
got="$(x "$n/@token") $(x "$n/*[local-name()=\"Info\"]/*[local-name()=\"HwAddress\"]")"
[ "$got" = "ETH0 02-00-00-00-00-01" ] || fail "GetNetworkInterfaces: '$got'"
expect GetZeroConfiguration 200 "${ADMIN[@]}" tds:GetZeroConfiguration
[ "$(x "$(el GetZeroConfigurationResponse ZeroConfiguration InterfaceToken)") $(x "$(el GetZeroConfigurationResponse ZeroConfiguration Enabled)")" = "ETH0 false" ] ||
    fail "GetZeroConfiguration"
expect GetHostname 200 tds:GetHostname
[ "$(x "$(el GetHostnameResponse HostnameInformation Name)") $(x "$(el GetHostnameResponse HostnameInformation FromDHCP)")" = "door-1 false" ] ||
    fail "GetHostname: $(x "$(el GetHostnameResponse HostnameInformation Name)")"
"${cc[@]}" set WM0 02000000000 >/dev/null
call "${ADMIN[@]}" tds:GetNetworkInterfaces
[ "$sig" != 200 ] || fail "GetNetworkInterfaces with an 11-character WM0 answered"

[ $failures = 0 ] && echo "all passed"
exit $((failures > 0))
