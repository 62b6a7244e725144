#!/bin/bash
# The client roles are the wca program under another name; until the backup manager is built
# it says so and ends with status 1.
dir=${1:?usage: client_roles_test.sh BUILD-DIR-OF-WCA}
failed=0
for role in wca_backup_manager; do
    out=$("$dir/$role" 2>&1); status=$?
    if [ "$status" -ne 1 ] || [ "$out" != "$role is not built yet" ]; then
        echo "$role: status $status, output '$out'"; failed=$((failed + 1))
    fi
done
echo "client roles: $((1 - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
