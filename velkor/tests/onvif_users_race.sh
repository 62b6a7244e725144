#!/bin/bash
# Two CreateUsers at once, inside the namespace harness, against the scripted bridge fake (which
# answers one request at a time, each one late, so the two requests' reads and writes of the
# user list interleave): both users end up stored.
# Usage: onvif_users_race.sh BRIDGE-FAKE VELKOR SOURCE-DIR
set -uo pipefail
fake=$1; velkor=$2; src=$3
onvif_call=(/usr/bin/python3 "$src/velkor/tools/onvif-call" --user admin --password 'plume!')
fail() { echo "FAIL: $*"; exit 1; }

printf '%s\n' 'ws_security.authentication_sets=admin plume! 0;operator gravelly! 1' > "$WENDRO_RUN/table"
"$fake" --log "$WENDRO_RUN/bridge.log" --control "$WENDRO_RUN/ctl" --table "$WENDRO_RUN/table" &
for _ in $(seq 50); do grep -q ready "$WENDRO_RUN/bridge.log" 2>/dev/null && break; sleep 0.1; done
exec 3>"$WENDRO_RUN/ctl"     # the fake makes the FIFO itself
"$velkor" || fail "velkor did not start"
for _ in $(seq 100); do curl -s -4 -o /dev/null http://127.0.0.1:8080/?wsdl && break; sleep 0.2; done

user() { printf '<tds:User><tt:Username>%s</tt:Username><tt:Password>Passw0rd1</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User>' "$1"; }
for _ in $(seq 16); do echo "next delay 150"; done >&3
"${onvif_call[@]}" tds:CreateUsers "$(user alice)" > "$WENDRO_RUN/a" &
a=$!
"${onvif_call[@]}" tds:CreateUsers "$(user bruno)" > "$WENDRO_RUN/b" &
b=$!
wait $a; wait $b
[ "$(head -1 "$WENDRO_RUN/a")/$(head -1 "$WENDRO_RUN/b")" = 200/200 ] || fail "answers: $(cat "$WENDRO_RUN/a" "$WENDRO_RUN/b")"
"${onvif_call[@]}" tds:GetUsers > "$WENDRO_RUN/users"
names=$(tail -n +2 "$WENDRO_RUN/users" | xmllint --xpath '//*[local-name()="Username"]/text()' - | sort | tr '\n' ' ')
[ "$names" = "admin alice bruno operator " ] || fail "users after two concurrent CreateUsers: $names"
echo "both users stored"
