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

# The mail server of the SMTP test (STARTTLS with a throw-away CA that wca trusts).
mail=$WENDRO_RUN/mail; mkdir -p "$mail"
/usr/bin/python3 "$src/wca/tests/mail_recorder.py" "$mail" &
for _ in $(seq 100); do [ -s "$mail/port" ] && break; sleep 0.1; done
[ -s "$mail/port" ] || fail "no mail server"
export SSL_CERT_FILE=$mail/ca.pem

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
# Sound files through the sound-file thread: the page lists the sound, PF plays it on the
# call-control service, DF deletes its files, a bad name never reaches wca.
audio=$DEVICE_ROOT/opt/audio
printf chime > "$audio/chime.wsf"; touch "$audio/chime.ul" "$audio/chime.al" "$audio/chime.g722"
out=$("${wdr_call[@]}" GetAudioFileMgr AudioFileList0) || fail "GetAudioFileMgr: $out"
grep -q '^AudioFileList0=chime.wsf' <<<"$out" || fail "page 0: $out"
call "play" "AudioFilePlay=K" SetAudioFileMgr AudioFilePlay=chime.ul
for _ in $(seq 50); do grep -qF 'FP "chime.ul" TO_BOTH' "$cc" && break; sleep 0.1; done
logged "play" 'FP "chime.ul" TO_BOTH'
"${wdr_call[@]}" SetAudioFileMgr AudioFilePlay=../audio/chime.ul >/dev/null 2>&1 && fail "a path was played"
grep -qF '../audio' "$cc" && fail "a path reached the call-control service"
call "delete" "AudioFileDel=K" SetAudioFileMgr AudioFileDel=chime.wsf
[ -z "$(ls "$audio")" ] || fail "sound files left: $(ls "$audio")"
# E-mail: settings through SetSMTP (the manager reloads them), then the test mail reaches the
# mail server and EmailSent is true; with notifications off the manager does not answer and
# EmailSent is false after the bridge's 5 s.
smtp_password=czNjcmV0LVDDpHNzd29yZA==  # the mail server's test password, as the front end sends it
call "SetSMTP" "" SetSMTP Enabled=true PrimaryServer=127.0.0.1 "PrimaryPort=$(cat "$mail/port")" \
    PrimaryConnectionSecurity=starttls PrimaryAuthenticationMethod=plain \
    PrimaryUsername=door@example.test "PrimaryPassword=$smtp_password" \
    PrimaryFromAddress=door@site.test PrimaryToAddress=desk@site.test "PrimaryToName=Front desk" \
    "PrimaryFromName=Door station" NotificationEnabledFlags=0
out=$("${wdr_call[@]}" GetSMTP) || fail "GetSMTP: $out"
grep -q "$smtp_password" <<<"$out" && fail "GetSMTP answered the password"
sent=
for _ in $(seq 8); do  # the manager answers only 15 s after its start
    out=$("${wdr_call[@]}" GetSMTPTest) || fail "GetSMTPTest: $out"
    [ "$out" = "EmailSent=true" ] && { sent=1; break; }
    sleep 1
done
[ -n "$sent" ] || fail "the test mail was not sent: $out"
ls "$mail"/mail-*.eml >/dev/null 2>&1 || fail "no mail arrived"
call "SetSMTP off" "" SetSMTP Enabled=false
start=$SECONDS
call "GetSMTPTest off" "EmailSent=false" GetSMTPTest
[ $((SECONDS - start)) -ge 4 ] || fail "EmailSent=false came before the bridge's time-out"
grep -q "$smtp_password" "$WENDRO_SYSLOG" && fail "the SMTP password was logged"
echo "PASS"
