#!/bin/bash
# GetStreamUri and GetSnapshotUri end to end, inside the namespace harness: the real wca with its
# media engine (kavund with the stand-in camera and encoders, the camera-probe fixture of
# sim/device) and velkor started by the bridge. In simple profile mode a new profile's encoder
# reaches the stream (ffprobe and gst-discoverer see it), the same profile again changes nothing;
# snapshots follow the 5-s rule.
# Usage: stream_uri_end_to_end.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
call=(/usr/bin/python3 "$src/velkor/tools/onvif-call" --user admin --password 'plume!')
fail() { echo "FAIL: $*"; grep -i "snapshot" "$WENDRO_SYSLOG" | tail -20; exit 1; }

. "$src/velkor/tests/system.sh"
velkor_engine_system_start "$build" "$src" || fail "velkor does not serve"

probe() {  # "codec,width,height" of the RTSP stream, or nothing
    timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
        -show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://127.0.0.1:554/stream" 2>/dev/null
}
for _ in $(seq 40); do [ -n "$(probe)" ] && break; sleep 1; done
[ -n "$(probe)" ] || fail "no RTSP stream before GetStreamUri"

setting() { "$build/velkor/wca_setting" "$1"; }
uri_of() { xmllint --xpath 'string(//*[local-name()="Uri"])' - 2>/dev/null <<<"$(tail -n +2 <<<"$1")"; }
stream_uri() {  # stream_uri TOKEN: the answer
    "${call[@]}" trt:GetStreamUri "<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>$1</trt:ProfileToken>"
}
stream_is() {  # stream_is CODEC,W,H
    local got=
    for _ in $(seq 30); do got=$(probe); [ "$got" = "$1" ] && return 0; sleep 1; done
    fail "stream is '$got', not '$1'"
}

# A new profile: its settings, the restart, the 3-s pause, then the URI.
start=$SECONDS
out=$(stream_uri DEFAULT_PROFILE_MJPEG_LT) || fail "GetStreamUri: $out"
[ $((SECONDS - start)) -ge 3 ] || fail "answered before the 3-s pause"
[ "$(uri_of "$out")" = "rtsp://127.0.0.1:554/stream" ] || fail "URI: $out"
[ "$(setting onvif.profile)" = DEFAULT_PROFILE_MJPEG_LT ] || fail "onvif.profile not written"
[ "$(setting stream_one.rtsp_video_encoding)" = mjpeg ] || fail "encoding not written"
[ "$(setting stream_one.resolution_width)x$(setting stream_one.resolution_height)" = 352x288 ] || fail "size not written"
stream_is "mjpeg,352,288"
timeout 30 gst-discoverer-1.0 rtsp://127.0.0.1:554/stream 2>&1 | grep -qi 'jpeg' || fail "gst-discoverer sees no JPEG"

# The same profile again: at once, nothing written.
before=$(grep -c 'stream_one\.' "$WENDRO_SYSLOG")
conf_before=$(md5sum < "$DEVICE_ROOT/WendroCA/opt/wca.conf")
start=$SECONDS
out=$(stream_uri DEFAULT_PROFILE_MJPEG_LT) || fail "GetStreamUri again: $out"
[ $((SECONDS - start)) -lt 3 ] || fail "the active profile was activated again"
[ "$(md5sum < "$DEVICE_ROOT/WendroCA/opt/wca.conf")" = "$conf_before" ] || fail "the active profile wrote settings"

out=$(stream_uri DEFAULT_PROFILE_H264_LT) || fail "GetStreamUri H264: $out"
[ "$(uri_of "$out")" = "rtsp://127.0.0.1:554/stream" ] || fail "URI: $out"
stream_is "h264,352,288"

# Snapshots: one name within 5 s, a new one after.
snapshot() {
    local out; out=$("${call[@]}" trt:GetSnapshotUri '<trt:ProfileToken>x</trt:ProfileToken>') || fail "GetSnapshotUri: $out"
    local uri; uri=$(uri_of "$out")
    [[ $uri == https://127.0.0.1/snapshots/?* ]] || fail "snapshot URI: $out"
    echo "${uri##*/}"
}
is_jpeg() {  # the snapshot file of that name is a JPEG picture
    local file=$DEVICE_ROOT/dev/shm/snapshots/$1
    for _ in $(seq 20); do [ -s "$file" ] && break; sleep 0.2; done
    [ "$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$file" 2>/dev/null)" = mjpeg ] ||
        fail "$1 is not a JPEG"
}
first=$(snapshot) || exit 1
is_jpeg "$first"
sleep 3
again=$(snapshot) || exit 1
[ "$again" = "$first" ] || fail "a second snapshot within 5 s"
sleep 3.5
second=$(snapshot) || exit 1
[ "$second" != "$first" ] || fail "no new snapshot after 6 s"
is_jpeg "$second"

# The snapshot URI fetched over HTTPS from the web-server stand-in on 443, with a throw-away
# certificate for 127.0.0.1.
web=$WENDRO_RUN/web; mkdir -p "$web"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$web/key.pem" -out "$web/cert.crt" 2>/dev/null || fail "no certificate"
cat "$web/key.pem" "$web/cert.crt" > "$web/cert.pem"
"$src/decode/serve-cgi" --root "$DEVICE_ROOT" --port 8000 --decode "$build/decode/decode" --snapshots \
    --tls-port 443 --cert "$web/cert.pem" 2>"$web/serve.log" &
fetched=
for _ in $(seq 50); do
    curl -s --cacert "$web/cert.crt" -o "$web/got.jpeg" -w '%{content_type}' "https://127.0.0.1/snapshots/$second" \
        > "$web/type" 2>/dev/null && fetched=1 && break
    sleep 0.2
done
[ -n "$fetched" ] || fail "snapshot not served over HTTPS: $(cat "$web/serve.log")"
[ "$(cat "$web/type")" = image/jpeg ] || fail "content type $(cat "$web/type")"
cmp -s "$web/got.jpeg" "$DEVICE_ROOT/dev/shm/snapshots/$second" || fail "served snapshot differs"
size=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$web/got.jpeg")
[[ $size =~ ^[1-9][0-9]*,[1-9][0-9]*$ ]] || fail "snapshot size '$size'"
echo "PASS"
