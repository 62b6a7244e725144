#!/bin/bash
# The media and event services end to end, inside the namespace harness: the real wca (device
# fixture, call-control stand-in) starts velkor; onvif-call sends the operations with the
# fixed logins and a User login made here. The profile store lies under DEVICE_ROOT.
# Usage: media_end_to_end.sh BUILD-DIR SOURCE-DIR
set -uo pipefail
build=$1; src=$2
call=(/usr/bin/python3 "$src/velkor/tools/onvif-call")
conf=$DEVICE_ROOT/WendroCA/opt/wca.conf
store=$DEVICE_ROOT/WendroCA/opt/onvif/.profiles
fail() { echo "FAIL: $*"; exit 1; }
admin=(--user admin --password 'plume!')
operator=(--user operator --password 'gravelly!')
user=(--user viewer --password 'Viewer123')

. "$src/velkor/tests/system.sh"
velkor_system_start "$build" "$src" || fail "velkor does not serve"

# answer LOGIN... OPERATION [BODY]: the answer (status line dropped); exit status of the call.
answer() { local out rc; out=$("${call[@]}" "$@" 2>&1); rc=$?; tail -n +2 <<<"$out"; return $rc; }
# xpath XML EXPR: the values of the nodes, one a line.
xp() { xmllint --xpath "$2" - <<<"$1" 2>/dev/null; }
reason() { xp "$1" 'string(//*[local-name()="Reason"]/*[local-name()="Text"])'; }
subcodes() { xp "$1" '//*[local-name()="Subcode"]/*[local-name()="Value"]/text()' | tr '\n' ' ' | sed 's/ $//'; }
setting() { sed -n "/^\[$1\]/,/^\[/s/^$2=//p" "$conf"; }
expect_ok() { local out; out=$(answer "$@") || fail "$*: $out"; echo "$out"; }
# expect_fault REASON SUBCODES LOGIN... OPERATION [BODY]
expect_fault() {
    local want=$1 codes=$2; shift 2
    local out; out=$(answer "$@") && fail "$*: answered $out"
    [ "$(reason "$out")" = "$want" ] || fail "$*: reason '$(reason "$out")', not '$want'"
    [ -z "$codes" ] || [ "$(subcodes "$out")" = "$codes" ] || fail "$*: subcodes '$(subcodes "$out")', not '$codes'"
}

expect_ok "${admin[@]}" tds:CreateUsers \
    '<tds:User><tt:Username>viewer</tt:Username><tt:Password>Viewer123</tt:Password><tt:UserLevel>User</tt:UserLevel></tds:User>' >/dev/null

# ----- The store on the first start: six directories, 21 records.
[ "$(find "$store" -mindepth 1 -type d | wc -l)" -eq 6 ] || fail "directories: $(ls "$store")"
[ "$(find "$store" -type f -name '*.config' | wc -l)" -eq 21 ] || fail "records: $(find "$store" -type f)"
