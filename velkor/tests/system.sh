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
    velkor_system_run "$build" "$src" "$@"
}

# The same with the media engine: kavund with the stand-in camera and encoders (the i.MX element
# stand-ins, the camera-probe fixture of sim/device), Debian's plug-ins but alsasrc, and the
# snapshot directory owned by the engine's user. Exports the GStreamer registry settings.
# Usage: velkor_engine_system_start BUILD-DIR SOURCE-DIR
velkor_engine_system_start() {
    local build=$1 src=$2 bin=$DEVICE_ROOT/WendroCA/bin
    install -m 0755 "$build/wca/wca" "$build/velkor/velkor" "$build/kavund/kavund" "$bin/"
    cp -a "$src/sim/device/WendroCA" "$src/sim/device/sys" "$src/sim/device/dev" "$DEVICE_ROOT/"
    install -D -m 0755 "$build/sim/mibclient/mibclient" "$DEVICE_ROOT/usr/bin/mibclient"
    install -D -m 0644 "$build/sim/imx_gst/libgstimxstandin.so" \
        "$DEVICE_ROOT/WendroCA/lib/gstreamer-1.0/libgstimxstandin.so"
    local plugins=$DEVICE_ROOT/.system-plugins f; mkdir -p "$plugins"
    for f in /usr/lib/*/gstreamer-1.0/*.so; do
        [ "$(basename "$f")" = libgstalsa.so ] || ln -sf "$f" "$plugins/"
    done
    export GST_REGISTRY=$DEVICE_ROOT/.registry.bin GST_PLUGIN_SYSTEM_PATH_1_0=$plugins
    unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0
    # The engine writes snapshots only into a directory of its own user, closed to others.
    install -d -m 0755 -o "$(id -u)" -g "$(id -g)" "$DEVICE_ROOT/dev/shm/snapshots"
    velkor_system_run "$build" "$src"
}

# The call-control stand-in (with the options given) and wca, which starts velkor; returns once
# velkor serves. Usage: velkor_system_run BUILD-DIR SOURCE-DIR [CALLCONTROL-OPTION...]
velkor_system_run() {
    local build=$1 src=$2 bin=$DEVICE_ROOT/WendroCA/bin
    shift 2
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
