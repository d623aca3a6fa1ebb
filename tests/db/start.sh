#!/usr/bin/env bash
# ctest fixture: starts the private MariaDB for the database tests and leaves
# its socket at $1/mysqld.sock (the tests read it from there).
set -eu
dir=$1
. "$(dirname "$0")/../lib/mariadb.sh"
if [ -f "$dir/mysqld.pid" ] && kill -0 "$(cat "$dir/mysqld.pid")" 2>/dev/null; then
  kill "$(cat "$dir/mysqld.pid")"; sleep 1
fi
rm -rf "$dir"
mariadb_start "$dir"
echo "$MARIADB_PORT" >"$dir/port"
disown "$MARIADB_PID" 2>/dev/null || true
