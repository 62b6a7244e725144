#!/bin/bash
# ONVIF device service end to end, inside the namespace harness: the real wca with the
# call-control stand-in (device name and location holding blanks) starts velkor; onvif-call and
# curl post the operations, xmllint reads the answers. Covers the refusals, the access classes,
# device information, date and time, users, scopes, discovery, the RTSP user records of the
# device-settings service, and finally SystemReboot.
# Usage: onvif_device.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
onvif_call=(/usr/bin/python3 "$src/velkor/tools/onvif-call")
conf=$DEVICE_ROOT/WendroCA/opt/wca.conf
out=$WENDRO_RUN/answer
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
die() { echo "FAIL: $*"; exit 1; }

. "$src/velkor/tests/system.sh"
velkor_system_start "$build" "$src" --set "MN=Front Door" --set "MO=Main Entrance" || die "velkor does not serve"

ADMIN=(--user admin --password 'plume!')
OPERATOR=(--user operator --password 'gravelly!')
VIEWER=(--user viewer --password 'Viewer123')

. "$src/velkor/tests/onvif_calls.sh"
stored_users() { sed -n '/^\[ws_security\]/,/^\[/s/^authentication_sets=//p' "$conf"; }
setting() { sed -n "/^\[$1\]/,/^\[/s/^$2=//p" "$conf"; }
user_field() { printf '<tds:User><tt:Username>%s</tt:Username><tt:Password>%s</tt:Password><tt:UserLevel>%s</tt:UserLevel></tds:User>' "$@"; }

S400='400|SOAP-ENV:Sender'
S500='500|SOAP-ENV:Receiver'
NOT_ADMIN="$S400|Authentication failed, valid administrator login required|ter:NotAuthorized"
BAD_TOKEN="$S400|The security token could not be authenticated or authorized|wsse:FailedAuthentication"

# --- Refusals: every one without credentials, text and subcode exact.
while IFS='|' read -r op reason; do
    [ -n "$op" ] || continue
    expect "$op" "$S400|${reason:-$op is not supported}|ter:ActionNotSupported" "tds:$op"
done <<'EOF'
UpgradeSystemFirmware|Firmware upgrade via onvif is not supported, please use WebUI for updates
RestoreSystem|Restore System is not supported
GetSystemBackup|Get System Backup is not supported
GetSystemLog|Get System Log is not yet supported
GetSystemSupportInformation|Get System Support Information is not supported
GetRemoteDiscoveryMode|Get Remote Discovery Mode is not supported
SetRemoteDiscoveryMode|Set Remove Discovery Mode is not supported
GetDPAddresses|GET DP Addresses is not supported
SetDPAddresses|Set DP Addresses is not supported
GetDynamicDNS|Dynamic DNS is not supported
SetDynamicDNS|Dynamic DNS is not supported
SetZeroConfiguration|Set Zero Configuration is not supported
GetIPAddressFilter|
SetIPAddressFilter|
AddIPAddressFilter|
RemoveIPAddressFilter|
GetAccessPolicy|
SetAccessPolicy|
CreateCertificate|
GetCertificates|
GetCertificatesStatus|GetCretificatesStatus is not supported
SetCertificatesStatus|
DeleteCertificates|
GetPkcs10Request|
LoadCertificates|
GetClientCertificateMode|
SetClientCertificateMode|
SetRelayOutputSettings|
SetRelayOutputState|
SendAuxiliaryCommand|
GetCACertificates|AGetCACertificates is not supported
LoadCertificateWithPrivateKey|
GetCertificateInformation|
LoadCACertificates|
CreateDot1XConfiguration|
SetDot1XConfiguration|
GetDot1XConfiguration|
GetDot1XConfigurations|
DeleteDot1XConfiguration|
GetDot11Capabilities|
GetDot11Status|
ScanAvailableDot11Networks|
StartFirmwareUpgrade|StartFirmwareUpgrade is not supported, please use WebUI for firmware upgrades
StartSystemRestore|StartSystemRestore is not supported, please use WebUI for restoring system
GetStorageConfigurations|
CreateStorageConfiguration|
GetStorageConfiguration|
SetStorageConfiguration|
DeleteStorageConfiguration|
GetGeoLocation|
SetGeoLocation|SetGeoLocation is not yet supported
DeleteGeoLocation|DeleteGeoLocation is not yet supported
EOF
for op in SetRemoteUser GetRemoteUser; do
    expect "$op" "$S500|Service not supported on device|ter:ActionNotSupported,ter:NoSuchService" "tds:$op"
done
# A refusal answers the same with a login, and carries no security header.
expect "refusal with login" "$S400|GetDot11Status is not supported|ter:ActionNotSupported" "${ADMIN[@]}" tds:GetDot11Status
grep -q 'Security' "$out.xml" && fail "a refusal carries a security header"

# --- Seed a User login; the answer of GetUsers carries no password.
expect "CreateUsers viewer" 200 "${ADMIN[@]}" tds:CreateUsers "$(user_field viewer Viewer123 User)"
[[ "$(stored_users)" == *";viewer Viewer123 2" ]] || fail "stored list: $(stored_users)"
expect "GetUsers" 200 "${ADMIN[@]}" tds:GetUsers
[ "$(xmllint --xpath 'count(//*[local-name()="Password"])' "$out.xml")" = 0 ] || fail "GetUsers shows a password"
[ "$(x "$(el GetUsersResponse User)[1]/*[local-name()='Username']")" = viewer ] || fail "GetUsers order: $(cat "$out")"
grep -q 'wsse:Security' "$out.xml" && fail "an answer carries a security header"

# --- Access: one operation of each class x the logins.
AUTH_ERR() { printf '%s|%s|%s' "$S400" "$1" "$2"; }
declare -A logins=(
    [none]=""
    [user]="--user viewer --password Viewer123"
    [operator]="--user operator --password gravelly!"
    [admin]="--user admin --password plume!"
    [wrong]="--user admin --password plume"
    [unknown]="--user nobody --password Nobody123"
    [notype]="--user admin --password plume! --no-type"
    [nononce]="--user admin --password plume! --no-nonce"
    [nocreated]="--user admin --password plume! --no-created"
    [old]="--user admin --password plume! --created-offset -600"
    [text]="--user operator --password gravelly! --text"
)
common_refusals() {  # the answers every checked class shares
    case $1 in
    none | notype) AUTH_ERR "Password type missing" ter:NotAuthorized ;;
    nononce) AUTH_ERR "Nonce missing" ter:NotAuthorized ;;
    nocreated) AUTH_ERR "Created missing" ter:NotAuthorized ;;
    unknown) AUTH_ERR "No password included" ter:InvalidArgVal,ter:Password ;;
    wrong | old) printf '%s' "$BAD_TOKEN" ;;
    esac
}
for login in "${!logins[@]}"; do
    read -ra args <<<"${logins[$login]}"
    expect "none/$login" 200 "${args[@]}" tds:GetSystemDateAndTime
    want=$(common_refusals "$login"); want=${want:-200}
    expect "class 1/$login" "$want" "${args[@]}" tds:GetDiscoveryMode
    case $login in user | operator | text) want=$NOT_ADMIN ;; esac
    expect "class 3/$login" "$want" "${args[@]}" tds:GetUsers
done
# A stored Anonymous user passes no checked class.
expect "CreateUsers anonymous" 200 "${ADMIN[@]}" tds:CreateUsers "$(user_field anon Anonym0us Anonymous)"
expect "class 1/anonymous" "$S400|Authentication failed, valid user login or higher required|ter:NotAuthorized" \
    --user anon --password Anonym0us tds:GetScopes
expect "DeleteUsers anonymous" 200 "${ADMIN[@]}" tds:DeleteUsers '<tds:Username>anon</tds:Username>'
expect "SystemReboot by the operator" "$NOT_ADMIN" "${OPERATOR[@]}" tds:SystemReboot
expect "SetScopes without login" "$S400|Password type missing|ter:NotAuthorized" tds:SetScopes '<tds:Scopes>x</tds:Scopes>'

# --- Device information and the clock.
expect "GetDeviceInformation" 200 "${VIEWER[@]}" tds:GetDeviceInformation
r=$(el GetDeviceInformationResponse)
got="$(x "$r/*[local-name()='Manufacturer']")/$(x "$r/*[local-name()='Model']")/$(x "$r/*[local-name()='SerialNumber']")/$(x "$r/*[local-name()='HardwareId']")"
[ "$got" = "Wendro-Electronics/Q-71/Q70-000001/D" ] || fail "device information: $got"
clock_check() {
    expect "GetSystemDateAndTime $1" 200 tds:GetSystemDateAndTime
    local d; d=$(el GetSystemDateAndTimeResponse SystemDateAndTime UTCDateTime)
    local when; when=$(printf '%04d-%02d-%02d %02d:%02d:%02d' "$(x "$d/*[local-name()='Date']/*[local-name()='Year']")" \
        "$(x "$d/*[local-name()='Date']/*[local-name()='Month']")" "$(x "$d/*[local-name()='Date']/*[local-name()='Day']")" \
        "$(x "$d/*[local-name()='Time']/*[local-name()='Hour']")" "$(x "$d/*[local-name()='Time']/*[local-name()='Minute']")" \
        "$(x "$d/*[local-name()='Time']/*[local-name()='Second']")")
    local skew=$(( $(date -u +%s) - $(date -u -d "$when" +%s) ))
    [ "${skew#-}" -le 2 ] || fail "clock $1: answered $when, $skew s off"
}
clock_check "plain"
"$build/sim/callcontrol/callcontrol" --ctl "$DEVICE_ROOT/cc.ctl" mode WT none >/dev/null
clock_check "with WT unanswered"
"$build/sim/callcontrol/callcontrol" --ctl "$DEVICE_ROOT/cc.ctl" mode WT ok >/dev/null
date_body() {  # TZ MONTH HOUR MINUTE
    printf '<tds:DateTimeType>Manual</tds:DateTimeType><tds:DaylightSavings>true</tds:DaylightSavings>'
    printf '<tds:TimeZone><tt:TZ>%s</tt:TZ></tds:TimeZone>' "$1"
    printf '<tds:UTCDateTime><tt:Time><tt:Hour>%s</tt:Hour><tt:Minute>%s</tt:Minute><tt:Second>0</tt:Second></tt:Time>' "$3" "$4"
    printf '<tt:Date><tt:Year>2030</tt:Year><tt:Month>%s</tt:Month><tt:Day>1</tt:Day></tt:Date></tds:UTCDateTime>' "$2"
}
PACIFIC='PST8PDT,M3.2.0,M11.1.0'
while IFS='|' read -r name tz month hour minute want; do
    expect "SetSystemDateAndTime $name" "$want" "${ADMIN[@]}" tds:SetSystemDateAndTime "$(date_body "$tz" "$month" "$hour" "$minute")"
done <<EOF
central european|CET-1CEST,M3.5.0,M10.5.0/3|1|10|0|$S400|Invalid timezone|ter:InvalidArgVal,ter:InvalidTimeZone
month 13|$PACIFIC|13|10|0|$S400|Invalid datetime date|ter:InvalidArgVal,ter:InvalidDateTime
hour 25|$PACIFIC|1|25|0|$S400|Invalid datetime time|ter:InvalidArgVal,ter:InvalidDateTime
hour 24 minute 60|$PACIFIC|1|24|60|200
EOF
expect "GetSystemDateAndTime after set" 200 tds:GetSystemDateAndTime
d=$(el GetSystemDateAndTimeResponse SystemDateAndTime)
[ "$(x "$d/*[local-name()='TimeZone']/*[local-name()='TZ']")/$(x "$d/*[local-name()='DaylightSavings']")" = "$PACIFIC/true" ] ||
    fail "remembered date and time: $(cat "$out")"

# --- Users.
TOO_MANY="$S500|Operation failed, too many users|ter:OperationProhibited,ter:TooManyUsers"
PW_LENGTH="$S400|Bad password specified. Password must be at least 8 characters in length, but not more then 63.|ter:OperationProhibited,ter:Password"
PW_CLASSES="$S400|Bad password specified. Password must contain a upper case letter, lowercase letter, and a number but no symbols or special characters.|ter:OperationProhibited,ter:Password"
long_name=$(printf 'n%.0s' $(seq 64))
while IFS='|' read -r name user password want; do
    expect "CreateUsers $name" "$want" "${ADMIN[@]}" tds:CreateUsers "$(user_field "$user" "$password" User)"
done <<EOF
2 characters|ab|Passw0rd1|$S400|Username length must be between 3 and 63 characters long|ter:OperationProhibited,ter:UsernameTooShort
64 characters|$long_name|Passw0rd1|$S400|Username length must be between 3 and 63 characters long|ter:OperationProhibited,ter:UsernameTooLong
7-character password|eve|Pass0rd|$PW_LENGTH
no digit|eve|Password|$PW_CLASSES
existing name|viewer|Passw0rd1|$S400|User already exists...|ter:OperationProhibited,ter:UsernameClash
blank in password|eve|Passw0rd1 0;x|$S400|Invalid password, white space, ';' and control characters are not allowed|ter:OperationProhibited,ter:Password
semicolon in name|e;ve|Passw0rd1|$S400|Invalid username, white space, ';' and control characters are not allowed|ter:InvalidArgVal
EOF
[ "$(stored_users)" = "operator gravelly! 1;admin plume! 0;viewer Viewer123 2" ] || fail "refusals changed the list: $(stored_users)"
for n in 4 5 6 7; do
    expect "CreateUsers usr$n" 200 "${ADMIN[@]}" tds:CreateUsers "$(user_field usr$n Passw0rd$n User)"
done
expect "CreateUsers 7 plus 1" "$TOO_MANY" "${ADMIN[@]}" tds:CreateUsers "$(user_field usr8 Passw0rd8 User)"
expect "DeleteUsers two" 200 "${ADMIN[@]}" tds:DeleteUsers '<tds:Username>usr6</tds:Username><tds:Username>usr7</tds:Username>'
before=$(stored_users)
expect "CreateUsers 5 plus 3" "$TOO_MANY" "${ADMIN[@]}" tds:CreateUsers \
    "$(user_field usr6 Passw0rd6 User)$(user_field usr7 Passw0rd7 User)$(user_field usr8 Passw0rd8 User)"
[ "$(stored_users)" = "$before" ] || fail "5 plus 3 changed the list: $(stored_users)"
expect "DeleteUsers admin" "$S400|Invalid user requested for deletion|ter:InvalidArgVal,ter:FixedUser" "${ADMIN[@]}" tds:DeleteUsers '<tds:Username>admin</tds:Username>'
expect "DeleteUsers unknown" "$S400|Invalid user requested for deletion|ter:InvalidArgVal,ter:UsernameMissing" "${ADMIN[@]}" tds:DeleteUsers '<tds:Username>ghost</tds:Username>'
stored_before=$(stored_users)
expect "DeleteUsers one" 200 "${ADMIN[@]}" tds:DeleteUsers '<tds:Username>usr5</tds:Username>'
# One removal writes the kept users in reverse of their stored order.
want=$(tr ';' '\n' <<<"$stored_before" | grep -v '^usr5 ' | tac | paste -sd';')
[ "$(stored_users)" = "$want" ] || fail "after DeleteUsers: $(stored_users), want $want"
expect "SetUser without password" "$PW_LENGTH" "${ADMIN[@]}" tds:SetUser '<tds:User><tt:Username>admin</tt:Username><tt:UserLevel>User</tt:UserLevel></tds:User>'
expect "SetUser viewer to Administrator" 200 "${ADMIN[@]}" tds:SetUser "$(user_field viewer Viewer456 Administrator)"
VIEWER=(--user viewer --password 'Viewer456')
expect "SetUser admin level 2" 200 "${VIEWER[@]}" tds:SetUser "$(user_field admin Plume1234 User)"
expect "admin is a User now" "$NOT_ADMIN" --user admin --password Plume1234 tds:GetUsers
expect "GetUsers by the new administrator" 200 "${VIEWER[@]}" tds:GetUsers
[ "$(x "(//*[local-name()='User'][*[local-name()='Username']='admin']/*[local-name()='UserLevel'])[1]")" = User ] || fail "admin's level: $(cat "$out")"
expect "SetUser admin back" 200 "${VIEWER[@]}" tds:SetUser "$(user_field admin 'Plume1234' Administrator)"
ADMIN=(--user admin --password 'Plume1234')

# --- Scopes: the fixed ones from MN, MO and the device keys, then the configurable ones.
scope_items() { xmllint --xpath '//*[local-name()="Scopes"]/*[local-name()="ScopeItem"]/text()' "$out.xml" 2>/dev/null | tr '\n' ' '; }
B=onvif://www.onvif.org
expect "GetScopes" 200 "${VIEWER[@]}" tds:GetScopes
got=$(xmllint --xpath '//*[local-name()="Scopes"]' "$out.xml" | tr -d ' \t\n')
want=""
for s in "Fixed $B/name/Front_Door" "Fixed $B/location/Main_Entrance" \
         "Fixed $B/hardware/Wendro-Electronics/Q-71" "Fixed $B/Profile/Streaming"; do
    want="$want<tds:Scopes><tt:ScopeDef>${s%% *}</tt:ScopeDef><tt:ScopeItem>${s#* }</tt:ScopeItem></tds:Scopes>"
done
[ "$got" = "$want" ] || fail "GetScopes: $got"
item() { printf '<tds:%s>%s</tds:%s>' "$1" "$2" "$1"; }
expect "SetScopes" 200 "${ADMIN[@]}" tds:SetScopes "$(item Scopes $B/a)$(item Scopes $B/b)"
expect "AddScopes" 200 "${ADMIN[@]}" tds:AddScopes "$(item ScopeItem $B/c)"
expect "RemoveScopes" 200 "${ADMIN[@]}" tds:RemoveScopes "$(item ScopeItem $B/a)$(item ScopeItem $B/missing)"
expect "GetScopes configurable" 200 "${VIEWER[@]}" tds:GetScopes
[ "$(xmllint --xpath 'string((//*[local-name()="Scopes"])[last()]/*[local-name()="ScopeDef"])' "$out.xml")" = Configurable ] || fail "last scope not Configurable"
[[ "$(scope_items)" == *"Streaming $B/b $B/c " ]] || fail "configurable scopes: $(scope_items)"
# The stored text takes 212 characters: at the limit, one over; nothing is cut.
part=$(printf 's%.0s' $(seq 100))
at_limit="$(item Scopes "$B/$part")$(item Scopes "$B/$(printf 't%.0s' $(seq 67))")"   # 122 + 1 + 89
expect "SetScopes at the limit" 200 "${ADMIN[@]}" tds:SetScopes "$at_limit"
[ "$(setting onvif dynamic_scopes | wc -c)" = 213 ] || fail "stored scopes: $(setting onvif dynamic_scopes | wc -c) bytes"
stored=$(setting onvif dynamic_scopes)
expect "SetScopes one over" "$S400|Scopes won't fit|ter:TooManyScopes" "${ADMIN[@]}" tds:SetScopes "$(item Scopes "$B/$part")$(item Scopes "$B/$(printf 't%.0s' $(seq 68))")"
[ "$(setting onvif dynamic_scopes)" = "$stored" ] || fail "an over-long SetScopes stored something"
expect "SetScopes blank" "$S400|Invalid scope format|ter:InvalidArgVal" "${ADMIN[@]}" tds:SetScopes "$(item Scopes "$B/a b")"
expect "SetScopes short" 200 "${ADMIN[@]}" tds:SetScopes "$(item Scopes "$B/$part")"
expect "AddScopes second does not fit" "$S500|Too many scopes|ter:TooManyScopes" "${ADMIN[@]}" tds:AddScopes \
    "$(item ScopeItem $B/first)$(item ScopeItem "$B/$part")$(item ScopeItem $B/third)"
[ "$(setting onvif dynamic_scopes)" = "$B/$part $B/first" ] || fail "AddScopes kept: $(setting onvif dynamic_scopes)"
expect "AddScopes none" "$S400|No scopes included in add request|ter:OperationProhibited" "${ADMIN[@]}" tds:AddScopes
expect "SetScopes none" "$S400|No scope to set|ter:InvalidArgVal" "${ADMIN[@]}" tds:SetScopes

# --- Discovery mode, endpoint reference, WSDL location, the answers without content.
expect "SetDiscoveryMode" 200 "${ADMIN[@]}" tds:SetDiscoveryMode '<tds:DiscoveryMode>NonDiscoverable</tds:DiscoveryMode>'
expect "GetDiscoveryMode" 200 "${VIEWER[@]}" tds:GetDiscoveryMode
[ "$(x "$(el GetDiscoveryModeResponse DiscoveryMode)")" = NonDiscoverable ] || fail "discovery mode: $(cat "$out")"
[ "$(setting ws_discovery discoverable)" = false ] || fail "ws_discovery.discoverable: $(setting ws_discovery discoverable)"
expect "GetEndpointReference" 200 "${VIEWER[@]}" tds:GetEndpointReference
uuid=$(setting ws_discovery uuid)
[ -n "$uuid" ] && [ "$(x "$(el GetEndpointReferenceResponse GUID)")" = "$uuid" ] || fail "GUID: $(cat "$out"), uuid $uuid"
expect "GetWsdlUrl" 200 tds:GetWsdlUrl
[ "$(x "$(el GetWsdlUrlResponse WsdlUrl)")" = "http://127.0.0.1:8080/?wsdl" ] || fail "WsdlUrl: $(cat "$out")"
expect "GetRelayOutputs" 200 tds:GetRelayOutputs
[ "$(xmllint --xpath 'count(//*[local-name()="RelayOutputs"])' "$out.xml")" = 0 ] || fail "relay outputs: $(cat "$out")"
expect "GetSystemUris" 200 tds:GetSystemUris
expect "SetSystemFactoryDefault" 200 tds:SetSystemFactoryDefault '<tds:FactoryDefault>Soft</tds:FactoryDefault>'

# --- RTSP users through the device-settings service (local-only; records joined by form feeds).
rtsp() {  # rtsp OPERATION [USERSLIST-XML-TEXT] -> HTTP status, answer in $out.xml
    local body
    if [ "$1" = GetRtsp ]; then body='<wdr:GetRtsp><wdr:UsersList/></wdr:GetRtsp>'
    else body="<wdr:SetRtsp><wdr:UsersList>$2</wdr:UsersList></wdr:SetRtsp>"; fi
    curl -s -4 -o "$out.xml" -w '%{http_code}' -H 'Content-Type: application/soap+xml; charset=utf-8' \
        --data-binary "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:wdr=\"http://www.wendro.com/wsdl/q-series\"><SOAP-ENV:Body>$body</SOAP-ENV:Body></SOAP-ENV:Envelope>" \
        http://localhost:8080/
}
users_now() {
    call "${VIEWER[@]}" tds:GetUsers
    xmllint --xpath '//*[local-name()="User"]' "$out.xml" | sed -n 's/.*<tt:Username>\(.*\)<\/tt:Username>.*/\1/p' | sort | tr '\n' ' '
}
FF='&#12;'
[ "$(rtsp SetRtsp "")" = 200 ] || fail "empty SetRtsp"
[ "$(rtsp GetRtsp)" = 200 ] || fail "GetRtsp"
lines=$(x "$(el GetRtspResponse UsersList)" | od -c | head -3)
want_text=$(stored_users | tr ';' '\n' | tac | awk '{printf "%s%s,,%s", (NR>1?"\r\n":""), $1, $3}')
[ "$(x "$(el GetRtspResponse UsersList)")" = "$want_text" ] || fail "GetRtsp: $lines"
while IFS='|' read -r name records status users; do
    got=$(rtsp SetRtsp "$records")
    [ "$got" = "$status" ] || fail "SetRtsp $name: HTTP $got, want $status: $(cat "$out.xml")"
    [ -z "$users" ] || [ "$(users_now)" = "$users " ] || fail "SetRtsp $name: users $(users_now)"
done <<EOF
add|rtsp1&#9;Rtsp1234&#9;2&#9;a|200|admin operator rtsp1 usr4 viewer
edit|rtsp1&#9;Rtsp5678&#9;1&#9;e|200|
nothing|rtsp1&#9;x&#9;9&#9;n|200|
delete, then a record without tabs|rtsp1&#9;&#9;2&#9;d${FF}broken|400|admin operator usr4 viewer
bad operation|rtsp2&#9;Rtsp1234&#9;2&#9;x|400|
blank record|${FF} ${FF}|400|
only form feeds|${FF}${FF}|400|
level 5|rtsp2&#9;Rtsp1234&#9;5&#9;a|400|
level not a number|rtsp2&#9;Rtsp1234&#9;x&#9;a|400|
weak password|rtsp2&#9;rtsp1234&#9;2&#9;a|400|
semicolon in password|rtsp2&#9;Rtsp1234;eve&#9;2&#9;a|400|admin operator usr4 viewer
EOF
# (the list still holds 4 users: admin, viewer, operator, usr4)
[ "$(rtsp SetRtsp "rtsp1&#9;Rtsp1234&#9;2&#9;a${FF}rtsp2&#9;Rtsp1234&#9;2&#9;a${FF}rtsp3&#9;Rtsp1234&#9;2&#9;a${FF}rtsp4&#9;Rtsp1234&#9;2&#9;a")" = 500 ] ||
    fail "an eighth user through SetRtsp: $(cat "$out.xml")"
[ "$(tr ';' '\n' <<<"$(stored_users)" | wc -l)" = 7 ] || fail "SetRtsp passed 7 users: $(stored_users)"
[[ "$(stored_users)" == *"admin "* && "$(stored_users)" == *"operator "* ]] || fail "a fixed user was pushed out: $(stored_users)"

# --- SystemReboot: the whole answer, the recorded reboot, a new velkor from the bridge.
marks=$(grep -c 'kelpd\[[0-9]*\]: Wendro kelpd' "$WENDRO_SYSLOG")
expect "SystemReboot" 200 "${ADMIN[@]}" tds:SystemReboot
[ "$(x "$(el SystemRebootResponse Message)")" = "Rebooting in 60 seconds" ] || fail "reboot answer: $(cat "$out")"
xmllint --noout "$out.xml" || fail "the reboot answer is not whole"
for _ in $(seq 50); do grep -qx reboot "$DEVICE_ROOT/host_calls" 2>/dev/null && break; sleep 0.1; done
grep -qx reboot "$DEVICE_ROOT/host_calls" 2>/dev/null || fail "no reboot recorded"
"$src/tests/harness/wait-log" --from "$(wc -l < "$WENDRO_SYSLOG")" 'kelpd\[[0-9]+\]: Wendro kelpd v1' 60 >/dev/null ||
    [ "$(grep -c 'kelpd\[[0-9]*\]: Wendro kelpd' "$WENDRO_SYSLOG")" -gt "$marks" ] || fail "the bridge started no new velkor"

[ "$failures" = 0 ] || { echo "$failures failures"; exit 1; }
echo "onvif device service: all checks passed"
