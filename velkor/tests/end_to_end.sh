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

bin=$DEVICE_ROOT/WendroCA/bin
install -m 0755 "$build/wca/wca" "$bin/wca"
install -m 0755 "$build/velkor/velkor" "$bin/velkor"
cp -a "$src/sim/device/WendroCA" "$src/sim/device/sys" "$DEVICE_ROOT/"
# The key table's volume defaults, not the board's.
rm -f "$DEVICE_ROOT"/WendroCA/opt/.hardware_conf/{MIC,SPEAKER}_VOLUME
touch "$DEVICE_ROOT/WendroCA/opt/.hardware_conf/VIDEO_DISABLED"
install -D -m 0755 "$build/sim/mibclient/mibclient" "$DEVICE_ROOT/usr/bin/mibclient"
"$build/sim/callcontrol/callcontrol" --control "$DEVICE_ROOT/cc.ctl" --log "$DEVICE_ROOT/cc.log" &
for _ in $(seq 100); do [ -S "$DEVICE_ROOT/cc.ctl" ] && break; sleep 0.1; done
(cd "$DEVICE_ROOT" && exec "$bin/wca") &

"$src/tests/harness/wait-log" 'kelpd\[[0-9]+\]: Wendro kelpd v1\.1\.000000 ' 60 || fail "no banner"
for _ in $(seq 100); do curl -s -4 -o /dev/null http://127.0.0.1:8080/?wsdl && break; sleep 0.2; done

# The served WSDL gives the two operations' skeletons.
gen=$WENDRO_RUN/gen; mkdir -p "$gen"
curl -s -4 http://127.0.0.1:8080/?wsdl -o "$gen/served.wsdl" || fail "no WSDL"
xmllint --noout "$gen/served.wsdl" || fail "WSDL is not well-formed"
printf 'wdr = "%s"\n' "$(xmllint --xpath 'string(/*/@targetNamespace)' "$gen/served.wsdl")" > "$gen/typemap.dat"
(cd "$gen" && wsdl2h -c -t typemap.dat -o served.h served.wsdl >/dev/null 2>&1 &&
    soapcpp2 -c -2 -L -x -w -S -I/usr/share/gsoap/import served.h >/dev/null 2>&1) || fail "served WSDL does not generate"
skeletons=$(grep -ho 'int SOAP_FMAC6 __wdr__[A-Za-z]*' "$gen/soapStub.h" | sed 's/.* //' | sort | tr '\n' ' ')
[ "$skeletons" = "__wdr__GetPhone __wdr__SetPhone " ] || fail "skeletons: $skeletons"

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

# An empty Set writes nothing and still tells the phone thread to reload its settings.
before=$(md5sum < "$conf"); mark=$(wc -l < "$WENDRO_SYSLOG")
out=$("${wdr_call[@]}" SetPhone) || fail "empty SetPhone: $out"
[ -z "$out" ] || fail "empty SetPhone answered: $out"
[ "$(md5sum < "$conf")" = "$before" ] || fail "empty SetPhone changed wca.conf"
"$src/tests/harness/wait-log" --from "$mark" 'phone_thread\.update_settings' 10 >/dev/null ||
    fail "no update of the phone thread"

# A value holding a line end is refused before anything is written.
out=$("${wdr_call[@]}" SetPhone $'AccessCode=12\n[x]' 2>&1) && fail "control character accepted: $out"
[ "$(md5sum < "$conf")" = "$before" ] || fail "a refused SetPhone changed wca.conf"

grep -q 'MULTIPLE VELKOR INSTANCES' "$WENDRO_SYSLOG" && fail "wca saw two velkor"
grep -q 'Could not execute SOAP connector' "$WENDRO_SYSLOG" && fail "wca could not start velkor"
echo "PASS"
