#!/bin/bash
# The backup manager's command line without a running daemon: with fewer than two arguments it
# prints its usage on standard output and ends with -1 (status 255) before it opens any queue.
dir=${1:?usage: client_roles_test.sh BUILD-DIR-OF-WCA}
usage="Usage: /WendroCA/wca_backup_manager [backup|restore] FILENAME"
passed=0 failed=0
for args in "" "backup" "restore" "anything"; do
    # shellcheck disable=SC2086
    out=$("$dir/wca_backup_manager" $args 2>/dev/null); status=$?
    if [ "$status" -eq 255 ] && [ "$out" = "$usage" ]; then
        passed=$((passed + 1))
    else
        echo "wca_backup_manager $args: status $status, output '$out'"; failed=$((failed + 1))
    fi
done
echo "backup manager usage: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
