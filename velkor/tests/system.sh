# Sourced by velkor's end-to-end test and benchmark inside the namespace harness: installs wca
# and velkor under DEVICE_ROOT with the device fixture (the key table's volume defaults, no
# camera), starts the call-control stand-in and wca, whose SOAP bridge starts velkor, and
# returns once velkor serves its WSDL on 127.0.0.1:8080.
# Usage: velkor_system_start BUILD-DIR SOURCE-DIR [CALLCONTROL-OPTION...] (e.g. --set MN=Door)
velkor_system_start() {
    local build=$1 src=$2 bin=$DEVICE_ROOT/WendroCA/bin
    shift 2
    install -m 0755 "$build/wca/wca" "$bin/wca"
    install -m 0755 "$build/velkor/velkor" "$bin/velkor"
    cp -a "$src/sim/device/WendroCA" "$src/sim/device/sys" "$DEVICE_ROOT/"
    rm -f "$DEVICE_ROOT"/WendroCA/opt/.hardware_conf/{MIC,SPEAKER}_VOLUME
    touch "$DEVICE_ROOT/WendroCA/opt/.hardware_conf/VIDEO_DISABLED"
    install -D -m 0755 "$build/sim/mibclient/mibclient" "$DEVICE_ROOT/usr/bin/mibclient"
    "$build/sim/callcontrol/callcontrol" --control "$DEVICE_ROOT/cc.ctl" --log "$DEVICE_ROOT/cc.log" "$@" &
    for _ in $(seq 100); do [ -S "$DEVICE_ROOT/cc.ctl" ] && break; sleep 0.1; done
    (cd "$DEVICE_ROOT" && exec "$bin/wca") &
    "$src/tests/harness/wait-log" 'kelpd\[[0-9]+\]: Wendro kelpd v1\.1\.000000 ' 60 >/dev/null || return 1
    for _ in $(seq 100); do
        curl -s -4 -o /dev/null http://127.0.0.1:8080/?wsdl && return 0
        sleep 0.2
    done
    return 1
}
