#!/bin/sh
# Runs a test program inside the namespace harness (loopback only) with a default route through
# the loopback, so that a broadcast to 255.255.255.255 loops back to the local listeners and never
# reaches a real network. Listing the tests needs no namespace.
for arg in "$@"; do
  case $arg in --gtest_list_tests) exec "$@" ;; esac
done
harness=$(cd "$(dirname "$0")/../../../../tests/harness" && pwd)
exec "$harness/ns-run" -- sh -c 'ip route add default dev lo && exec "$@"' sh "$@"
