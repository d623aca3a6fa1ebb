#!/usr/bin/env bash
# ctest fixture: stops the private MariaDB that start.sh started and removes
# its directory.
set -u
dir=$1
if [ -f "$dir/mysqld.pid" ]; then
  pid=$(cat "$dir/mysqld.pid")
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
fi
rm -rf "$dir"
exit 0
