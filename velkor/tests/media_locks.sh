#!/bin/bash
# The activation lock and the snapshot lock, inside the namespace harness, against the scripted
# bridge fake: two GetStreamUri for different profiles at once write one profile's block of
# settings, then the other's; two GetSnapshotUri at once ask for one snapshot. The fake lacks
# the three stream keys wca lacks, so it refuses them as wca does.
# Usage: media_locks.sh BRIDGE-FAKE VELKOR SOURCE-DIR
set -uo pipefail
fake=$1; velkor=$2; src=$3
call=(/usr/bin/python3 "$src/velkor/tools/onvif-call" --user admin --password 'plume!')
fail() { echo "FAIL: $*"; exit 1; }

table=$WENDRO_RUN/table
{
    echo 'ws_security.authentication_sets=admin plume! 0;operator gravelly! 1'
    echo 'onvif.simple_profile_mode=true'
    echo 'onvif.profile=default'
    echo 'arcnet.WI=127.0.0.1'
    echo 'rtsp.rtsp_server_port=8554'
    echo 'stream_thread.restart=stream_thread.restart=ok'
    echo 'stream_thread.snapshot=snapshot=snap-1.jpeg'
    for key in rtsp_video_encoding=h264 resolution_width=1920 resolution_height=1080 session_timeout=PT1H \
        guaranteed_framerate=1 rtsp_bitrate=2048 encoder_interval=1 multicast_address=0.0.0.0 \
        multicast_video_port=0 multicast_ttl=0 multicast_autostart=false; do
        echo "stream_one.$key"
    done
} > "$table"
"$fake" --log "$WENDRO_RUN/bridge.log" --control "$WENDRO_RUN/ctl" --table "$table" &
for _ in $(seq 50); do grep -q ready "$WENDRO_RUN/bridge.log" 2>/dev/null && break; sleep 0.1; done
exec 3>"$WENDRO_RUN/ctl"
"$velkor" || fail "velkor did not start"
for _ in $(seq 100); do curl -s -4 -o /dev/null http://127.0.0.1:8080/?wsdl && break; sleep 0.2; done

stream_uri() {
    "${call[@]}" trt:GetStreamUri "<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>$1</trt:ProfileToken>"
}
for _ in $(seq 40); do echo "next delay 30"; done >&3
stream_uri DEFAULT_PROFILE_MJPEG_LT > "$WENDRO_RUN/a" &
a=$!
stream_uri DEFAULT_PROFILE_H264_M > "$WENDRO_RUN/b" &
b=$!
wait $a; wait $b
for f in a b; do
    grep -q '<tt:Uri>rtsp://127.0.0.1:8554/stream</tt:Uri>' "$WENDRO_RUN/$f" || fail "answer $f: $(cat "$WENDRO_RUN/$f")"
done
# The writes in order: each block is the encoder's settings, onvif.profile, then the restart.
order=$(sed -n 's/^[0-9.]* [^,]*,\(stream_one\.rtsp_video_encoding=[a-z0-9]*\|onvif\.profile=[A-Z0-9_]*\|stream_thread\.restart=1\)$/\1/p' \
    "$WENDRO_RUN/bridge.log" | tr '\n' ' ')
case "$order" in
    "stream_one.rtsp_video_encoding=mjpeg onvif.profile=DEFAULT_PROFILE_MJPEG_LT stream_thread.restart=1 stream_one.rtsp_video_encoding=h264 onvif.profile=DEFAULT_PROFILE_H264_M stream_thread.restart=1 " | \
    "stream_one.rtsp_video_encoding=h264 onvif.profile=DEFAULT_PROFILE_H264_M stream_thread.restart=1 stream_one.rtsp_video_encoding=mjpeg onvif.profile=DEFAULT_PROFILE_MJPEG_LT stream_thread.restart=1 ") ;;
    *) fail "activations interleaved: $order" ;;
esac
# Between the two profiles' first writes lie all 13 settings of the first.
first_block=$(awk '/stream_one\.name=/{n++} n==1 && /,stream_one\./{c++} END{print c}' "$WENDRO_RUN/bridge.log")
[ "$first_block" = 13 ] || fail "first block holds $first_block stream settings"

"${call[@]}" trt:GetSnapshotUri > "$WENDRO_RUN/s1" &
a=$!
"${call[@]}" trt:GetSnapshotUri > "$WENDRO_RUN/s2" &
b=$!
wait $a; wait $b
for f in s1 s2; do
    grep -q '<tt:Uri>https://127.0.0.1/snapshots/snap-1.jpeg</tt:Uri>' "$WENDRO_RUN/$f" || fail "snapshot $f: $(cat "$WENDRO_RUN/$f")"
done
[ "$(grep -c ',stream_thread\.snapshot$' "$WENDRO_RUN/bridge.log")" = 1 ] || fail "snapshots requested: $(grep -c snapshot "$WENDRO_RUN/bridge.log")"
echo PASS
