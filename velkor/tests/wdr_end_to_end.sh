#!/bin/bash
# The device-settings topics end to end, inside the namespace harness: the real wca (device
# fixture, call-control and MIB client stand-ins) starts velkor; wdr-call reads the WSDL from
# the daemon and calls the operations, whose values are checked in the call-control
# stand-in's log and store and in wca's key files.
# Usage: wdr_end_to_end.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
wdr_call=(/usr/bin/python3 "$src/velkor/tools/wdr-call")
conf=$DEVICE_ROOT/WendroCA/opt/wca.conf
cc=$DEVICE_ROOT/cc.log
fail() { echo "FAIL: $*"; exit 1; }

. "$src/velkor/tests/system.sh"
velkor_system_start "$build" "$src" || fail "velkor does not serve"

call() {  # call NAME EXPECTED-LINES OPERATION [ARGS...]: every expected line is in the answer
    local name=$1 want=$2; shift 2
    local got; got=$("${wdr_call[@]}" "$@" 2>&1) || fail "$name: $got"
    while IFS= read -r line; do
        [ -z "$line" ] || grep -qxF -- "$line" <<<"$got" || fail "$name: no '$line' in: $got"
    done <<<"$want"
}
logged() {  # logged NAME TEXT: the call-control stand-in received the command TEXT
    grep -qF -- "$2" "$cc" || fail "$1: '$2' not in the call-control log: $(tail -5 "$cc")"
}
setting() { sed -n "/^\[$1\]/,/^\[/s/^$2=//p" "${3:-$conf}"; }  # GROUP KEY [KEY-FILE]

# Network and SIP: the call-control stand-in's start values, hexadecimal keys both ways, and the
# save that follows a Set.
call "GetNetwork" $'MACAddress=020000000001\nVLANInterface=false\nIDForAllPackets=0\nVLANDHCPMode=true' GetNetwork
call "SetNetwork" $'IDForAllPackets=4095\nVLANInterface=true' SetNetwork IDForAllPackets=5000 VLANInterface=true
logged "SetNetwork" "VB=fff"; logged "SetNetwork" "VA=1"; logged "SetNetwork" "ME=1"; logged "SetNetwork" "MR=1"
call "GetNetwork again" $'IDForAllPackets=4095\nVLANInterface=true' GetNetwork IDForAllPackets VLANInterface
call "GetSip" $'UserID=wendro\nLocalPort=5060\nRegistrationExpiry=3600' GetSip
call "SetSip" "UserID=1001" SetSip UserID=1001 LocalPort=5062 Password=pw1
logged "SetSip" "UU=1001"; logged "SetSip" "UL=13c6"; logged "SetSip" "UP=***"  # the stand-in masks the password in its log
out=$("${wdr_call[@]}" GetSip Password) || fail "GetSip Password: $out"
[ -z "$out" ] || fail "a password was answered: $out"
grep -q 'pw1' "$WENDRO_SYSLOG" && fail "the SIP password was logged"

# Multicast: the paging key follows Enabled.
call "SetMulticast" "Enabled=true" SetMulticast Enabled=true
logged "SetMulticast" "PK=0"

# Door relay 1 in wca's key file; relay 3 is refused.
call "SetRelay" $'id=1\nRelayMode=Doorbell' SetRelay id=1 RelayMode=Doorbell DoorStrikeTime=7
[ "$(setting relay_one relay_mode)" = 4 ] || fail "relay_one.relay_mode: $(setting relay_one relay_mode)"
[ "$(setting relay_one door_strike_time)" = 7 ] || fail "relay_one.door_strike_time"
"${wdr_call[@]}" GetRelay id=3 >/dev/null 2>&1 && fail "relay 3 answered"

# Advanced phone: a string list given as repeated fields.
call "SetAdvPhone" $'IdNumber=42' SetAdvPhone IdNumber=42 InfoDialNumbers=300 InfoDialNumbers=301
[ "$(setting advanced_phone info_dial_numbers)" = "300,301" ] || fail "info_dial_numbers: $(setting advanced_phone info_dial_numbers)"

# Call video stream: the resolution as height and width settings.
call "SetStream" "Resolution=704x576" SetStream Resolution=704x576
v_enc=$DEVICE_ROOT/WendroCA/opt/onvif/v_enc.conf
[ "$(setting stream_two video_max_height "$v_enc")" = 576 ] && [ "$(setting stream_two video_max_width "$v_enc")" = 704 ] ||
    fail "stream_two resolution: $(grep video_max "$v_enc")"
call "GetStream" "Resolution=704x576" GetStream Resolution
echo "PASS"
