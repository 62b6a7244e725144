#!/bin/bash
# velkor end to end, inside the namespace harness: the real wca (device fixture, call-control
# and MIB client stand-ins) starts velkor through its SOAP bridge; wdr-call reads the WSDL
# from the daemon and calls GetPhone and SetPhone, whose values are checked in wca.conf.
# Usage: end_to_end.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
wdr_call=(/usr/bin/python3 "$src/velkor/tools/wdr-call")
conf=$DEVICE_ROOT/WendroCA/opt/wca.conf
fail() { echo "FAIL: $*"; exit 1; }

. "$src/velkor/tests/system.sh"
velkor_system_start "$build" "$src" || fail "velkor does not serve"

# The served WSDL gives the two operations' skeletons.
gen=$WENDRO_RUN/gen; mkdir -p "$gen"
curl -s -4 http://127.0.0.1:8080/?wsdl -o "$gen/served.wsdl" || fail "no WSDL"
xmllint --noout "$gen/served.wsdl" || fail "WSDL is not well-formed"
printf 'wdr = "%s"\n' "$(xmllint --xpath 'string(/*/@targetNamespace)' "$gen/served.wsdl")" > "$gen/typemap.dat"
(cd "$gen" && wsdl2h -c -t typemap.dat -o served.h served.wsdl >/dev/null 2>&1 &&
    soapcpp2 -c -2 -L -x -w -S -I/usr/share/gsoap/import served.h >/dev/null 2>&1) || fail "served WSDL does not generate"
skeletons=$(grep -ho 'int SOAP_FMAC6 __wdr__[A-Za-z]*' "$gen/soapStub.h" | sed 's/.* //' | sort | tr '\n' ' ')
# One skeleton per operation of the port type.
ops=$(xmllint --xpath '//*[local-name()="portType"]/*[local-name()="operation"]/@name' "$gen/served.wsdl" |
    sed 's/.*name="\([^"]*\)".*/__wdr__\1/' | sort | tr '\n' ' ')
[ -n "$ops" ] && [ "$skeletons" = "$ops" ] || fail "skeletons: $skeletons, operations: $ops"
for op in __wdr__GetPhone __wdr__SetPhone; do grep -qw "$op" <<<"$skeletons" || fail "no $op: $skeletons"; done

check() {  # check NAME EXPECTED-LINES CALL...
    local name=$1 want=$2; shift 2
    local got; got=$("${wdr_call[@]}" "$@" 2>&1) || fail "$name: $got"
    while IFS= read -r line; do
        grep -qxF -- "$line" <<<"$got" || fail "$name: no '$line' in: $got"
    done <<<"$want"
    echo "$got"
}
setting() { sed -n "/^\[phone\]/,/^\[/s/^$1=//p" "$conf"; }

check "defaults" $'RingVolume=5\nSpeakerVolume=5\nMicVolume=3\nLEDMode=entry_phone' GetPhone >/dev/null
out=$(check "selector" "UseCallProgress=false" GetPhone UseCallProgress)
[ "$(wc -l <<<"$out")" -eq 1 ] || fail "a selector-only Get answered more: $out"

for row in "9 63" "12 63" "-1 0"; do
    set -- $row
    check "SetPhone MicVolume=$1" "MicVolume=$2" SetPhone "MicVolume=$1" >/dev/null
    [ "$(setting mic_volume)" = "$2" ] || fail "MicVolume=$1 stored $(setting mic_volume)"
done

# An empty Set writes nothing and still tells the phone thread to reload its settings: without
# the controller board the phone thread does not run, so the record stays in its queue 5.
qsize() { sed -n 's/^QSIZE:\([0-9]*\).*/\1/p' "$WENDRO_MQUEUE/wca_mq5"; }
before=$(md5sum < "$conf"); queued=$(qsize)
out=$("${wdr_call[@]}" SetPhone) || fail "empty SetPhone: $out"
[ -z "$out" ] || fail "empty SetPhone answered: $out"
[ "$(md5sum < "$conf")" = "$before" ] || fail "empty SetPhone changed wca.conf"
[ "$(qsize)" -gt "$queued" ] || fail "the update did not reach queue 5 ($queued, then $(qsize) bytes)"

# A value holding a line end is refused before anything is written.
out=$("${wdr_call[@]}" SetPhone $'AccessCode=12\n[x]' 2>&1) && fail "control character accepted: $out"
[ "$(md5sum < "$conf")" = "$before" ] || fail "a refused SetPhone changed wca.conf"

grep -q 'MULTIPLE VELKOR INSTANCES' "$WENDRO_SYSLOG" && fail "wca saw two velkor"
grep -q 'Could not execute SOAP connector' "$WENDRO_SYSLOG" && fail "wca could not start velkor"
echo "PASS"
