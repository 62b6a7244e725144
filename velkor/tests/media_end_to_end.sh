#!/bin/bash
# The media and event services end to end, inside the namespace harness: the real wca (device
# fixture, call-control stand-in) starts velkor; onvif-call sends the operations with the
# fixed logins and a User login made here. The profile store lies under DEVICE_ROOT.
# Usage: media_end_to_end.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
call=(/usr/bin/python3 "$src/velkor/tools/onvif-call")
conf=$DEVICE_ROOT/WendroCA/opt/wca.conf
store=$DEVICE_ROOT/WendroCA/opt/onvif/.profiles
fail() { echo "FAIL: $*"; exit 1; }
admin=(--user admin --password 'plume!')
operator=(--user operator --password 'gravelly!')
user=(--user viewer --password 'Viewer123')

. "$src/velkor/tests/system.sh"
velkor_system_start "$build" "$src" || fail "velkor does not serve"

# answer LOGIN... OPERATION [BODY]: the answer (status line dropped); exit status of the call.
answer() { local out rc; out=$("${call[@]}" "$@" 2>&1); rc=$?; tail -n +2 <<<"$out"; return $rc; }
# xpath XML EXPR: the values of the nodes, one a line.
xp() { xmllint --xpath "$2" - <<<"$1" 2>/dev/null; }
reason() { xp "$1" 'string(//*[local-name()="Reason"]/*[local-name()="Text"])'; }
subcodes() { xp "$1" '//*[local-name()="Subcode"]/*[local-name()="Value"]/text()' | tr '\n' ' ' | sed 's/ $//'; }
setting() { sed -n "/^\[$1\]/,/^\[/s/^$2=//p" "$conf"; }
expect_ok() { local out; out=$(answer "$@") || fail "$*: $out"; echo "$out"; }
# expect_fault REASON SUBCODES LOGIN... OPERATION [BODY]
expect_fault() {
    local want=$1 codes=$2; shift 2
    local out; out=$(answer "$@") && fail "$*: answered $out"
    [ "$(reason "$out")" = "$want" ] || fail "$*: reason '$(reason "$out")', not '$want'"
    [ -z "$codes" ] || [ "$(subcodes "$out")" = "$codes" ] || fail "$*: subcodes '$(subcodes "$out")', not '$codes'"
}

expect_ok "${admin[@]}" tds:CreateUsers \
    '<tds:User><tt:Username>viewer</tt:Username><tt:Password>Viewer123</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User>' >/dev/null

# ----- The store on the first start: six directories, 21 records.
[ "$(find "$store" -mindepth 1 -type d | wc -l)" -eq 6 ] || fail "directories: $(ls "$store")"
[ "$(find "$store" -type f -name '*.config' | wc -l)" -eq 21 ] || fail "records: $(find "$store" -type f)"

# ----- Access classes: a read and a change per login level (the change refused to a User).
refusal=$(answer "${user[@]}" trt:DeleteProfile '<trt:ProfileToken>NOPE</trt:ProfileToken>') && fail "User deleted"
[ -n "$(reason "$refusal")" ] || fail "no refusal for a User: $refusal"
for login in user operator admin; do
    declare -n creds=$login
    expect_ok "${creds[@]}" trt:GetVideoSources >/dev/null
    [ $login = user ] && continue
    expect_fault "Failed to load profile specified for deletion" "ter:NoProfile ter:Action" \
        "${creds[@]}" trt:DeleteProfile '<trt:ProfileToken>NOPE</trt:ProfileToken>'
done
answer trt:GetProfiles >/dev/null && fail "GetProfiles without a login answered"
expect_ok trt:GetServiceCapabilities | grep -q 'MaximumNumberOfProfiles="4"' || fail "media capabilities"
expect_ok tev:GetServiceCapabilities >/dev/null

# ----- GetProfiles: simple mode on (stream at 1920 and h264) gives one, off all eight.
out=$(expect_ok "${user[@]}" trt:GetProfiles)
[ "$(xp "$out" 'string(//*[local-name()="Profiles"]/@token)')" = DEFAULT_PROFILE_H264_H ] || fail "simple mode: $out"
[ "$(xp "$out" 'count(//*[local-name()="Profiles"])')" = 1 ] || fail "simple mode answered more: $out"
wca_set() { "$build/velkor/wca_setting" "$1" || fail "setting $1"; }
wca_set onvif.simple_profile_mode=false
out=$(expect_ok "${user[@]}" trt:GetProfiles)
got=$(xp "$out" '//*[local-name()="Profiles"]/@token' | tr ' ' '\n' | sed -n 's/token="\(.*\)"/\1/p' | sort | tr '\n' ' ')
want=$(for e in H264 MJPEG; do for s in H M L LT; do echo DEFAULT_PROFILE_${e}_$s; done; done | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "all profiles: $got"

# ----- CreateProfile, Add, Remove.
out=$(expect_ok "${operator[@]}" trt:CreateProfile '<trt:Name>Door</trt:Name>')
[ "$(xp "$out" 'string(//*[local-name()="Profile"]/@token)')" = Door0 ] || fail "CreateProfile Door: $out"
[ -f "$store/onvif_profiles/Door0.config" ] || fail "Door0 not stored"
expect_fault "A profile with the token already exists" "ter:ProfileExists" \
    "${admin[@]}" trt:CreateProfile '<trt:Name>x</trt:Name><trt:Token>DEFAULT_PROFILE_H264_H</trt:Token>'
expect_fault "Invalid profile token" "ter:InvalidArgVal" \
    "${admin[@]}" trt:CreateProfile '<trt:Name>x</trt:Name><trt:Token>../x</trt:Token>'
[ ! -e "$store/x.config" ] || fail "../x reached the file system"
expect_fault "Failed to load v_src profiles" "ter:Action" \
    "${user[@]}" trt:GetCompatibleVideoEncoderConfigurations '<trt:ProfileToken>Door0</trt:ProfileToken>'
expect_fault "The configuration token does not exist" "ter:InvalidArgVal ter:NoConfig" \
    "${admin[@]}" trt:AddVideoSourceConfiguration '<trt:ProfileToken>Door0</trt:ProfileToken><trt:ConfigurationToken>NOPE</trt:ConfigurationToken>'
expect_ok "${user[@]}" trt:GetProfiles >/dev/null    # the refused Add left the profile whole
expect_ok "${admin[@]}" trt:AddVideoSourceConfiguration \
    '<trt:ProfileToken>Door0</trt:ProfileToken><trt:ConfigurationToken>SRC_CAMERA_CNF_1080p</trt:ConfigurationToken>' >/dev/null
out=$(expect_ok "${user[@]}" trt:GetCompatibleVideoEncoderConfigurations '<trt:ProfileToken>Door0</trt:ProfileToken>')
[ "$(xp "$out" 'count(//*[local-name()="Configurations"])')" = 8 ] || fail "compatible encoders: $out"
expect_ok "${admin[@]}" trt:RemoveVideoEncoderConfiguration '<trt:ProfileToken>Door0</trt:ProfileToken>' >/dev/null
expect_fault "There exists no video encoder configuration in the media profile. " "ter:InvalidArgVal ter:NoConfig" \
    "${admin[@]}" trt:RemoveVideoEncoderConfiguration '<trt:ProfileToken>Door0</trt:ProfileToken>'
expect_ok "${admin[@]}" trt:DeleteProfile '<trt:ProfileToken>Door0</trt:ProfileToken>' >/dev/null
[ ! -e "$store/onvif_profiles/Door0.config" ] || fail "Door0 not deleted"

# ----- SetVideoEncoderConfiguration: one row per case (token, width x height, gov length,
# quality, expected reason or "ok").
enc() {  # enc TOKEN W H GOV QUALITY
    printf '<trt:Configuration token="%s"><tt:Name>n</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>' "$1"
    printf '<tt:Resolution><tt:Width>%s</tt:Width><tt:Height>%s</tt:Height></tt:Resolution><tt:Quality>%s</tt:Quality>' "$2" "$3" "$5"
    printf '<tt:H264><tt:GovLength>%s</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>' "$4"
    printf '<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>234.87.68.82</tt:IPv4Address></tt:Address>'
    printf '<tt:Port>5004</tt:Port><tt:TTL>255</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>'
    printf '<tt:SessionTimeout>PT24H</tt:SessionTimeout></trt:Configuration><trt:ForcePersistence>true</trt:ForcePersistence>'
}
while IFS='|' read -r token w h gov quality want; do
    before=$(md5sum "$store/v_enc/V_ENC_H264_H.config" | cut -c1-32)
    if [ "$want" = ok ]; then
        expect_ok "${operator[@]}" trt:SetVideoEncoderConfiguration "$(enc "$token" "$w" "$h" "$gov" "$quality")" >/dev/null
    else
        expect_fault "$want" "" "${operator[@]}" trt:SetVideoEncoderConfiguration "$(enc "$token" "$w" "$h" "$gov" "$quality")"
        [ "$(md5sum "$store/v_enc/V_ENC_H264_H.config" | cut -c1-32)" = "$before" ] || fail "refused Set changed the record"
    fi
done <<'ROWS'
V_ENC_H264_H|1280|720|15|30|Invalid resolution included in configuration
V_ENC_H264_H|1920|1080|46|30|Invalid gov length included in configuration
V_ENC_H264_H|1920|1080|15|51|Invalid quality included in configuration
V_ENC_H264_H|1920|1080|15|NaN|Invalid quality included in configuration
../x|1920|1080|15|30|Invalid configuration token
V_ENC_H264_H|1920|1080|45|37.9|ok
ROWS
out=$(expect_ok "${user[@]}" trt:GetVideoEncoderConfiguration '<trt:ConfigurationToken>V_ENC_H264_H</trt:ConfigurationToken>')
[ "$(xp "$out" 'string(//*[local-name()="GovLength"])')" = 45 ] || fail "GovLength 45 not stored: $out"
[ "$(xp "$out" 'string(//*[local-name()="Quality"])')" = 37 ] || fail "Quality 37.9 not stored as 37: $out"
expect_fault "Token does not exist" "ter:InvalidArgVal ter:NoConfig" \
    "${user[@]}" trt:GetVideoEncoderConfiguration '<trt:ConfigurationToken>NOPE</trt:ConfigurationToken>'
expect_fault "Token does not exist" "ter:InvalidArgVal ter:NoConfig" \
    "${user[@]}" trt:GetMetadataConfiguration '<trt:ConfigurationToken>NOPE</trt:ConfigurationToken>'

# ----- Options by token: JPEG only, H264 only, both.
while read -r token jpeg h264; do
    out=$(expect_ok "${user[@]}" trt:GetVideoEncoderConfigurationOptions "<trt:ConfigurationToken>$token</trt:ConfigurationToken>")
    [ "$(xp "$out" 'count(//*[local-name()="Options"]/*[local-name()="JPEG"])') $(xp "$out" 'count(//*[local-name()="Options"]/*[local-name()="H264"])')" = "$jpeg $h264" ] ||
        fail "options of $token: $out"
    [ "$(xp "$out" 'string(//*[local-name()="QualityRange"]/*[local-name()="Max"])')" = 50 ] || fail "quality range: $out"
done <<'ROWS'
V_ENC_MJPEG_L 1 0
V_ENC_H264_LT 0 1
NOPE 1 1
ROWS

# ----- The refused operations and those answered empty.
for op in AddAudioEncoderConfiguration AddAudioSourceConfiguration AddPTZConfiguration AddVideoAnalyticsConfiguration \
    AddAudioOutputConfiguration AddAudioDecoderConfiguration RemoveAudioSourceConfiguration RemovePTZConfiguration \
    RemoveVideoAnalyticsConfiguration RemoveAudioOutputConfiguration RemoveAudioDecoderConfiguration \
    GetVideoAnalyticsConfigurations GetAudioOutputConfigurations GetAudioDecoderConfigurations \
    GetVideoAnalyticsConfiguration GetAudioDecoderConfiguration GetCompatibleAudioEncoderConfigurations \
    GetCompatibleAudioSourceConfigurations GetCompatibleVideoAnalyticsConfigurations \
    GetCompatibleAudioOutputConfigurations GetCompatibleAudioDecoderConfigurations SetAudioSourceConfiguration \
    SetAudioEncoderConfiguration GetAudioSourceConfigurationOptions GetAudioEncoderConfigurationOptions GetAudioOutputs \
    SetVideoAnalyticsConfiguration SetAudioOutputConfiguration SetAudioDecoderConfiguration \
    GetAudioOutputConfigurationOptions GetAudioDecoderConfigurationOptions GetVideoSourceModes SetVideoSourceMode \
    GetOSDs GetOSD GetOSDOptions SetOSD CreateOSD DeleteOSD; do
    expect_fault "Service not supported on device" "ter:ActionNotSupported ter:NoSuchService" "${admin[@]}" trt:$op
    n=$((${n:-0} + 1))
done
[ "$n" = 39 ] || fail "$n refusals"
for op in GetAudioOutputConfiguration GetAudioEncoderConfiguration GetAudioSourceConfiguration \
    GetAudioEncoderConfigurations GetAudioSourceConfigurations RemoveAudioEncoderConfiguration SetSynchronizationPoint; do
    out=$(expect_ok "${admin[@]}" trt:$op)
    [ "$(xp "$out" "count(//*[local-name()=\"${op}Response\"]/*)")" = 0 ] || fail "$op answered $out"
done

# ----- Every event operation: empty for a login, the access fault without one.
for op in tev:PullMessages tev:Seek tev:SetSynchronizationPoint tev:CreatePullPointSubscription tev:GetEventProperties \
    wsnt:Unsubscribe wsnt:Renew wsnt:Subscribe wsnt:GetCurrentMessage wsnt:GetMessages wsnt:DestroyPullPoint \
    wsnt:CreatePullPoint wsnt:PauseSubscription wsnt:ResumeSubscription; do
    expect_ok "${user[@]}" "$op" >/dev/null
    answer "$op" >/dev/null && fail "$op without a login answered"
done
out=$("${call[@]}" "${user[@]}" wsnt:Notify); [ "$(head -1 <<<"$out")" = 202 ] || fail "Notify: $out"

# ----- URIs without the engine (simple mode off: nothing is activated).
uri() { xp "$1" 'string(//*[local-name()="Uri"])'; }
conf_before=$(md5sum < "$conf")
out=$(expect_ok "${user[@]}" trt:GetStreamUri '<trt:ProfileToken>DEFAULT_PROFILE_MJPEG_M</trt:ProfileToken>')
[ "$(uri "$out")" = "rtsp://127.0.0.1:554/stream" ] || fail "URI without StreamSetup: $out"
out=$(expect_ok "${user[@]}" trt:GetStreamUri '<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>HTTP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>DEFAULT_PROFILE_MJPEG_M</trt:ProfileToken>')
[ "$(uri "$out")" = "http://127.0.0.1:554/stream" ] || fail "HTTP URI: $out"
[ "$(md5sum < "$conf")" = "$conf_before" ] || fail "GetStreamUri wrote settings with simple mode off"
expect_fault "Could not find the requested token" "ter:InvalidArgVal ter:NoProfile" "${user[@]}" trt:GetStreamUri
expect_fault "Snapshot not available" "ter:Action" "${user[@]}" trt:GetSnapshotUri '<trt:ProfileToken>x</trt:ProfileToken>'
expect_fault "Multicast streaming is not supported" "ter:ActionNotSupported" \
    "${operator[@]}" trt:StartMulticastStreaming '<trt:ProfileToken>DEFAULT_PROFILE_H264_H</trt:ProfileToken>'
grep -q 'TODO: Start multicast stream here' "$WENDRO_SYSLOG" || fail "no multicast log line"
expect_fault "Could not find the requested token" "ter:InvalidArgVal ter:NoProfile" \
    "${operator[@]}" trt:StopMulticastStreaming '<trt:ProfileToken>NOPE</trt:ProfileToken>'
echo PASS
