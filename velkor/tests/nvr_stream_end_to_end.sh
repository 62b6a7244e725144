#!/bin/bash
# SetNvrStream end to end, inside the namespace harness: the real wca with its media engine
# (kavund with the stand-in camera and encoders, the camera-probe fixture of sim/device) and
# velkor started by the bridge. A new RTSP port and resolution set through wdr-call restart the
# stream, and ffprobe then sees H.264 at that size on the new port; with RTSP authentication
# switched on a viewer without credentials gets 401.
# Usage: nvr_stream_end_to_end.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
wdr_call=(/usr/bin/python3 "$src/velkor/tools/wdr-call")
fail() { echo "FAIL: $*"; exit 1; }

. "$src/velkor/tests/system.sh"
velkor_engine_system_start "$build" "$src" || fail "velkor does not serve"

probe() {  # probe PORT: "codec width height" of the RTSP stream, or nothing
    timeout 20 ffprobe -v error -rtsp_transport tcp -select_streams v:0 \
        -show_entries stream=codec_name,width,height -of csv=p=0 "rtsp://127.0.0.1:$1/stream" 2>/dev/null
}
for _ in $(seq 30); do [ -n "$(probe 554)" ] && break; sleep 1; done
[ -n "$(probe 554)" ] || fail "no RTSP stream on 554 before the Set"

start=$SECONDS
out=$("${wdr_call[@]}" SetNvrStream RTSPPort=8554 RTSPResolution=352x288 2>&1) || fail "SetNvrStream: $out"
[ $((SECONDS - start)) -ge 3 ] || fail "answered before the 3-s pause"
grep -qx 'RTSPResolution=352x288' <<<"$out" && grep -qx 'RTSPPort=8554' <<<"$out" || fail "answer: $out"
got=
for _ in $(seq 30); do got=$(probe 8554); [ -n "$got" ] && break; sleep 1; done
[ "$got" = "h264,352,288" ] || fail "stream after the Set: '$got'"

# With RTSP authentication switched on, a viewer without credentials is refused.
out=$("${wdr_call[@]}" SetNvrStream RTSPAuthentication=true 2>&1) || fail "SetNvrStream auth: $out"
refused=
for _ in $(seq 30); do
    err=$(timeout 20 ffprobe -v error -rtsp_transport tcp "rtsp://127.0.0.1:8554/stream" 2>&1 >/dev/null)
    grep -q '401' <<<"$err" && { refused=1; break; }
    sleep 1
done
[ -n "$refused" ] || fail "a viewer without credentials was not refused: $err"
echo "PASS"
