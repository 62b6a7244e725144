#!/bin/bash
# A first Hello that fails does not end discovery: velkor against the bridge fake, whose table
# has no device address yet (the service-address read fails, so the Hello at start is not
# sent); once the address is there, the retried Hello goes out and probes are answered.
# Usage: wsdd_hello_retry.sh BRIDGE-FAKE VELKOR SOURCE-DIR
set -uo pipefail
fake=$1; velkor=$2; src=$3
probe=(/usr/bin/python3 "$src/velkor/tools/wsd-probe")
fail() { echo "FAIL: $*"; exit 1; }

ip link set lo multicast on && ip route add 239.0.0.0/8 dev lo src 127.0.0.1 || fail "no multicast on lo"
cat > "$WENDRO_RUN/table" <<'TABLE'
ws_discovery.mode=adhoc
ws_discovery.discoverable=true
ws_discovery.discoverable_remote=true
ws_discovery.uuid=0badc0de-1234-4567-89ab-0123456789ab
onvif.types=tdn:NetworkVideoTransmitter tds:Device
arcnet.MN=Front
arcnet.MO=Entrance
device.manufacturer=Wendro
device.model=Q-71
onvif.dynamic_scopes=
arcnet.WH=0
TABLE
"$fake" --log "$WENDRO_RUN/bridge.log" --control "$WENDRO_RUN/ctl" --table "$WENDRO_RUN/table" &
for _ in $(seq 50); do grep -q ready "$WENDRO_RUN/bridge.log" 2>/dev/null && break; sleep 0.1; done
exec 3>"$WENDRO_RUN/ctl"
"${probe[@]}" --listen > "$WENDRO_RUN/seen" 2>&1 &
sleep 0.3
"$velkor" || fail "velkor did not start"
"$src/tests/harness/wait-log" 'Hello not sent' 20 >/dev/null || fail "the first Hello did not fail"
sleep 3
! grep -q '^Hello from' "$WENDRO_RUN/seen" || fail "a Hello without an address"
echo "set arcnet.WI=127.0.0.1" >&3
for _ in $(seq 150); do grep -q '^Hello from' "$WENDRO_RUN/seen" && break; sleep 0.1; done
grep -q '^Hello from' "$WENDRO_RUN/seen" || fail "no Hello after the address came"
grep -qx 'xaddrs http://127.0.0.1:8080/onvif/device_service' "$WENDRO_RUN/seen" || fail "Hello: $(cat "$WENDRO_RUN/seen")"
"${probe[@]}" --wait 2 --types dn:NetworkVideoTransmitter > "$WENDRO_RUN/answer" 2>&1
[ "$(grep -c '^ProbeMatch from' "$WENDRO_RUN/answer")" = 1 ] || fail "probe after the retry: $(cat "$WENDRO_RUN/answer")"
echo "the failed Hello was retried"
