#!/bin/bash
# Checks what the namespace harness promises to every test that runs inside it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check() { if ! eval "$2"; then echo "harness self-test: $1" >&2; exit 1; fi; }
check "msg_max is 64" '[ "$(cat /proc/sys/fs/mqueue/msg_max)" = 64 ]'
check "loopback is up" 'ip -o link show lo | grep -q "UP"'
check "only loopback" '[ "$(ip -o link show | wc -l)" = 1 ]'
check "mqueue mounted" 'grep -q " $WENDRO_MQUEUE mqueue " /proc/mounts'
check "DEVICE_ROOT tree" '[ -d "$DEVICE_ROOT/WendroCA/etc" ] && [ -d "$DEVICE_ROOT/opt/audio" ]'
check "private PID namespace" '[ "$(ps -e --no-headers | wc -l)" -lt 10 ]'
check "private host name" '[ "$(cat /proc/sys/kernel/hostname)" = wendro-test ]'
logger -p local7.err "harness self-test line"
"$here/wait-log" '^<187>.*harness self-test line$' 5
echo "harness self-test: 1 passed, 0 failed"
