#!/bin/sh
# Runs a test program in a private network namespace with only the loopback, up, and a default
# route through it, so that a broadcast to 255.255.255.255 loops back to the local listeners and
# never reaches a real network. Listing the tests needs no namespace.
for arg in "$@"; do
  case $arg in --gtest_list_tests) exec "$@" ;; esac
done
exec unshare --net -- sh -c 'ip link set lo up && ip route add default dev lo && exec "$@"' sh "$@"
