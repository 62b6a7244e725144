#!/bin/bash
# WS-Discovery end to end, inside the namespace harness with multicast on lo: the real wca with
# the call-control stand-in starts velkor; wsd-probe and Python UDP sockets play the clients.
# One run per discovery mode (the mode is read once per start of velkor; CMake lists the
# three modes as three entries): the Hello at start, the probe table, each probe answered
# exactly once, SetScopes (Hello, then the metadata version); then in the ad hoc run
# NonDiscoverable (no answer, no Bye at the end), in the managed runs SystemReboot (a Bye and
# the Hello of the velkor that wca starts again in mode 2, silence in mode 3).
# Usage: wsdd_discovery.sh BUILD-DIR SOURCE-DIR MODE (adhoc, managed-probe, managed-static)
set -uo pipefail
build=$1; src=$2; mode=$3
probe=(/usr/bin/python3 "$src/velkor/tools/wsd-probe")
onvif_call=(/usr/bin/python3 "$src/velkor/tools/onvif-call")
ADMIN=(--user admin --password 'plume!')
UUID=0badc0de-1234-4567-89ab-0123456789ab
B=onvif://www.onvif.org
SCOPES="$B/name/Q-70 $B/location/Entrance $B/hardware/Wendro-Electronics/Q-71 $B/Profile/Streaming"
XADDRS=http://127.0.0.1:8080/onvif/device_service
failures=0
fail() { echo "FAIL [$mode]: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo src 127.0.0.1 || die "no multicast on lo"
. "$src/velkor/tests/system.sh"

# Blocks of a listener's file: count KIND FILE
count() { grep -c "^$1 from" "$2"; }
# The field of the last block of KIND in FILE: field KIND NAME FILE
field() { awk -v k="$1" -v n="$2" '$0 ~ "^"k" from" {on=1; next} / from / {on=0} on && $1 == n {sub(/^[^ ]+ /, ""); v=$0} END {print v}' "$3"; }
# wait_for COUNT KIND FILE SECONDS: until FILE holds COUNT blocks of KIND
wait_for() { for _ in $(seq $(($4 * 10))); do [ "$(count "$2" "$3")" -ge "$1" ] && return 0; sleep 0.1; done; return 1; }

run=$WENDRO_RUN/$mode; mkdir -p "$run"
announces=1; [ "$mode" = managed-static ] && announces=0
printf '[ws_discovery]\nmode=%s\nuuid=%s\n' "$mode" "$UUID" > "$DEVICE_ROOT/WendroCA/opt/wca.conf"
"${probe[@]}" --listen --raw > "$run/raw" 2>&1 &
"${probe[@]}" --listen > "$run/seen" 2>&1 &
sleep 0.3
velkor_system_start "$build" "$src" || die "velkor does not serve ($mode)"

# --- Hello at start (modes 1 and 2; mode 3 has no endpoint and announces nothing).
if [ "$announces" = 1 ]; then
    wait_for 1 Hello "$run/seen" 15 || fail "no Hello at start"
    hello=$(grep -m1 'Hello</wsa:Action>' "$run/raw")
    for ns in 'xmlns:wsdd="http://schemas.xmlsoap.org/ws/2005/04/discovery"' \
              'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing"' \
              'xmlns:tdn="http://www.onvif.org/ver10/network/wsdl"' 'xmlns:tds="http://www.onvif.org/ver10/device/wsdl"'; do
        [[ "$hello" == *"$ns"* ]] || fail "Hello without $ns"
    done
    printf '%s' "$hello" | xmllint --noout - || fail "Hello is not well-formed"
    [ "$(field Hello reference "$run/seen")" = "urn:uuid:$UUID" ] || fail "Hello reference $(field Hello reference "$run/seen")"
    [ "$(field Hello scopes "$run/seen")" = "$SCOPES" ] || fail "Hello scopes $(field Hello scopes "$run/seen")"
    [ "$(field Hello xaddrs "$run/seen")" = "$XADDRS" ] || fail "Hello xaddrs"
    [ "$(field Hello version "$run/seen")" = 1 ] || fail "Hello version"
    [ "$(field Hello types "$run/seen")" = "tdn:NetworkVideoTransmitter tds:Device" ] || fail "Hello types"
else
    sleep 3
    [ "$(count Hello "$run/seen")" = 0 ] || fail "a Hello in mode 3"
fi

# --- The probe table: NAME | wsd-probe options | answer (match, none, fault)
while IFS='|' read -r name options want; do
    [ -n "$name" ] || continue
    eval "args=($options)"
    "${probe[@]}" --wait 2 "${args[@]}" > "$run/answer" 2>&1
    got=none
    [ "$(count ProbeMatch "$run/answer")" -gt 0 ] && got=match
    [ "$(count Fault "$run/answer")" -gt 0 ] && got=fault
    [ "$got" = "$want" ] || { fail "probe $name: got $got, want $want: $(cat "$run/answer")"; continue; }
    blocks=$(grep -c ' from ' "$run/answer")
    [ "$blocks" = 1 ] || [ "$want" = none ] || fail "probe $name: $blocks answers, want exactly one"
    case $want in
    match)
        [ "$(field ProbeMatch reference "$run/answer")" = "urn:uuid:$UUID" ] || fail "probe $name: reference"
        [ "$(field ProbeMatch scopes "$run/answer")" = "$SCOPES" ] || fail "probe $name: scopes"
        [ "$(field ProbeMatch xaddrs "$run/answer")" = "$XADDRS" ] || fail "probe $name: xaddrs"
        [ "$(field ProbeMatch version "$run/answer")" = 1 ] || fail "probe $name: version" ;;
    fault)
        grep -qx 'subcode wsdd:MatchingRuleNotSupported' "$run/answer" || fail "probe $name: $(cat "$run/answer")" ;;
    esac
done <<EOF
type dn:NetworkVideoTransmitter|--types dn:NetworkVideoTransmitter|match
type tds:Device|--types tds:Device|match
empty types and scopes|--types '' --scopes ''|match
neither element||match
another type|--types dn:NetworkVideoDisplay|none
scope Profile/Streaming|--scopes $B/Profile/Streaming|match
scope Profile/Stream|--scopes $B/Profile/Stream|none
unknown type, known scope|--types dn:NetworkVideoDisplay --scopes $B/location/Entrance|match
MatchBy|--types dn:NetworkVideoTransmitter --scopes $B/Profile/Streaming --match-by http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986|fault
EOF

# A type under another prefix bound to the ONVIF network namespace, as some clients send it.
python3 - "$run/other_prefix" <<'PY'
import socket, sys, uuid
text = ('<?xml version="1.0"?><e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope" '
    'xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing" xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
    'xmlns:dp0="http://www.onvif.org/ver10/network/wsdl"><e:Header>'
    '<w:MessageID>uuid:%s</w:MessageID><w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>'
    '<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>'
    '<e:Body><d:Probe><d:Types>dp0:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>') % uuid.uuid4()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
s.sendto(text.encode(), ("239.255.255.250", 3702))
answers = []
try:
    while True:
        answers.append(s.recvfrom(65536)[0])
except socket.timeout:
    pass
open(sys.argv[1], "w").write("%d\n" % sum(b"ProbeMatches>" in a for a in answers))
PY
[ "$(cat "$run/other_prefix")" = 1 ] || fail "a dp0: type gave $(cat "$run/other_prefix") answers"

# --- SetScopes: a Hello within one pass with the old version, then version 2 on probes.
hellos=$(count Hello "$run/seen")
"${onvif_call[@]}" "${ADMIN[@]}" tds:SetScopes "<tds:Scopes>$B/extra/one</tds:Scopes>" > "$run/set" 2>&1 ||
    fail "SetScopes: $(cat "$run/set")"
if [ "$announces" = 1 ]; then
    wait_for $((hellos + 1)) Hello "$run/seen" 3 || fail "no Hello within a pass of SetScopes"
    [ "$(field Hello version "$run/seen")" = 1 ] || fail "the Hello after SetScopes carries $(field Hello version "$run/seen")"
    [[ "$(field Hello scopes "$run/seen")" == *"$B/extra/one"* ]] || fail "the Hello after SetScopes lacks the new scope"
fi
sleep 2
"${probe[@]}" --wait 2 --types tds:Device > "$run/answer" 2>&1
[ "$(field ProbeMatch version "$run/answer")" = 2 ] || fail "probe after SetScopes: $(cat "$run/answer")"

# --- NonDiscoverable (ad hoc run): no probe answered, no Bye when velkor ends.
if [ "$mode" = adhoc ]; then
    "${onvif_call[@]}" "${ADMIN[@]}" tds:SetDiscoveryMode '<tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode>' \
        > "$run/mode" 2>&1 || fail "SetDiscoveryMode: $(cat "$run/mode")"
    sleep 2
    "${probe[@]}" --wait 2 > "$run/answer" 2>&1
    [ "$(grep -c ' from ' "$run/answer")" = 0 ] || fail "NonDiscoverable answered: $(cat "$run/answer")"
    byes=$(count Bye "$run/seen")
    "${onvif_call[@]}" "${ADMIN[@]}" tds:SystemReboot > "$run/reboot" 2>&1 || fail "SystemReboot while NonDiscoverable"
    sleep 4
    [ "$(count Bye "$run/seen")" = "$byes" ] || fail "a Bye while NonDiscoverable"
fi

if [ "$mode" != adhoc ]; then
    # --- SystemReboot: a Bye on the group (modes 1 and 2), velkor ends, the next one says Hello.
    hellos=$(count Hello "$run/seen")
    "${onvif_call[@]}" "${ADMIN[@]}" tds:SystemReboot > "$run/reboot" 2>&1 || fail "SystemReboot: $(cat "$run/reboot")"
    if [ "$announces" = 1 ]; then
        wait_for 1 Bye "$run/seen" 5 || fail "no Bye after SystemReboot"
        [ "$(count Bye "$run/seen")" = 1 ] || fail "$(count Bye "$run/seen") Byes"
        [ "$(field Bye reference "$run/seen")" = "urn:uuid:$UUID" ] || fail "Bye reference"
        wait_for $((hellos + 1)) Hello "$run/seen" 40 || fail "no Hello from the restarted velkor"
    else
        sleep 4
        [ "$(count Bye "$run/seen")" = 0 ] || fail "a Bye in mode 3"
    fi
fi

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "ws-discovery: all checks passed"
