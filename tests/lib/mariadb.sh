# Private MariaDB server for the tests: its own data directory, socket and
# port, started and stopped by the test that sources this file.
#
#   . tests/lib/mariadb.sh
#   mariadb_start DIR [PORT]   # sets MARIADB_DIR, MARIADB_SOCKET, MARIADB_PORT,
#                              # exports MYSQL_UNIX_PORT and MYSQL_TCP_PORT so
#                              # that the client library finds the server;
#                              # listens on $MARIADB_BIND (default 127.0.0.1;
#                              # "127.0.0.1,::1" adds IPv6 loopback); account
#                              # tollmark of localhost, 127.0.0.1 and ::1
#   mariadb_sql "statement"    # runs SQL as root in database tollmark
#   mariadb_stop               # stops the server started above (by pid)
#
# The database "tollmark" is created and loaded with packaging/schema.sql.

_mariadb_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

mariadb_start() {
  MARIADB_DIR=$1
  MARIADB_PORT=${2:-$(( 20000 + RANDOM % 20000 ))}
  MARIADB_SOCKET=$MARIADB_DIR/mysqld.sock
  mkdir -p "$MARIADB_DIR"
  if [ ! -d "$MARIADB_DIR/data/mysql" ]; then
    mariadb-install-db --no-defaults --user=root --datadir="$MARIADB_DIR/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$MARIADB_DIR/install.log" 2>&1 || {
      cat "$MARIADB_DIR/install.log" >&2; return 1; }
  fi
  mariadbd --no-defaults --user=root --datadir="$MARIADB_DIR/data" \
    --socket="$MARIADB_SOCKET" --port="$MARIADB_PORT" --bind-address="${MARIADB_BIND:-127.0.0.1}" \
    --pid-file="$MARIADB_DIR/mysqld.pid" --log-error="$MARIADB_DIR/error.log" \
    --skip-log-bin --innodb-buffer-pool-size=64M >/dev/null 2>&1 &
  MARIADB_PID=$!
  local i
  for i in $(seq 1 300); do
    if mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" -e 'select 1' >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$MARIADB_PID" 2>/dev/null; then
      cat "$MARIADB_DIR/error.log" >&2; return 1
    fi
    sleep 0.1
  done
  mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" -e 'select 1' >/dev/null 2>&1 || {
    echo "private MariaDB did not come up" >&2; return 1; }
  mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" \
    -e "create database if not exists tollmark; create user if not exists 'tollmark'@'localhost' identified by 'tollmark'; create user if not exists 'tollmark'@'127.0.0.1' identified by 'tollmark'; grant all on tollmark.* to 'tollmark'@'localhost'; grant all on tollmark.* to 'tollmark'@'127.0.0.1'; create user if not exists 'tollmark'@'::1' identified by 'tollmark'; grant all on tollmark.* to 'tollmark'@'::1';"
  mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" tollmark <"$_mariadb_source_dir/packaging/schema.sql"
  export MYSQL_UNIX_PORT=$MARIADB_SOCKET MYSQL_TCP_PORT=$MARIADB_PORT
  export MARIADB_DIR MARIADB_SOCKET MARIADB_PORT MARIADB_PID
}

mariadb_sql() {
  mariadb --no-defaults -uroot --socket="$MARIADB_SOCKET" -N -B tollmark -e "$1"
}

mariadb_stop() {
  [ -n "${MARIADB_PID:-}" ] || return 0
  kill "$MARIADB_PID" 2>/dev/null
  local i
  for i in $(seq 1 300); do
    kill -0 "$MARIADB_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$MARIADB_PID" 2>/dev/null
  wait "$MARIADB_PID" 2>/dev/null
  MARIADB_PID=
}
