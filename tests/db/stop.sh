#!/usr/bin/env bash
# ctest fixture: stops the private MariaDB that start.sh started.
set -u
dir=$1
[ -f "$dir/mysqld.pid" ] || exit 0
pid=$(cat "$dir/mysqld.pid")
kill "$pid" 2>/dev/null
for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
kill -9 "$pid" 2>/dev/null
exit 0
