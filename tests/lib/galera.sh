# A private three-node Galera cluster for the tests: MariaDB servers with
# galera-4, one data directory each, on 127.0.0.1, 127.0.0.2 and 127.0.0.3
# (all on lo; every node takes the same ports on its own address). Run it in
# a network namespace of the test's own (tests/lib/ns.sh) or pick free ports.
#
#   . tests/lib/galera.sh
#   galera_start DIR [PORT]   # node 1 starts the cluster, 2 and 3 join by
#                             # SST; waits until all three are Synced; loads
#                             # database tollmark (packaging/schema.sql) and
#                             # the account tollmark/tollmark; sets
#                             # GALERA_PORT and exports MYSQL_TCP_PORT
#   galera_sql N "statement"  # SQL as root on node N in database tollmark
#   galera_kill N             # SIGKILL to node N's server
#   galera_restart N          # starts node N again (it rejoins by SST) and
#                             # waits until it is Synced
#   galera_wait_synced N [SECS]
#   galera_stop               # stops every node started here (by pid) and
#                             # removes DIR
#   galera_test_cluster       # for an end-to-end test in ns.sh: the cluster
#                             # under NS_WORK on port 3306, stopped at the
#                             # test's exit (the nodes' error logs kept in
#                             # NS_WORK when it failed); fails the test when
#                             # it cannot start, at once when the mysql user
#                             # cannot reach NS_WORK
#
# The servers run as the mysql user on directories it owns: the joiner's
# rsync of the state transfer gives up root and could not write otherwise.
# So DIR itself must be reachable by that user (its parents searchable).
# GALERA_HOSTS is "127.0.0.1,127.0.0.2,127.0.0.3", for serveraddress.

_galera_source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
GALERA_HOSTS=127.0.0.1,127.0.0.2,127.0.0.3
GALERA_PROVIDER=${GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}

_galera_addr() { echo "127.0.0.$1"; }
_galera_socket() { echo "$GALERA_DIR/node$1/mysqld.sock"; }

_galera_client() {
  local n=$1; shift
  mariadb --no-defaults -uroot --socket="$(_galera_socket "$n")" "$@"
}

# Starts node N's server in the background; extra arguments go to mariadbd.
_galera_launch() {
  local n=$1; shift
  local addr dir members
  addr=$(_galera_addr "$n")
  dir=$GALERA_DIR/node$n
  members="gcomm://127.0.0.1:$GALERA_GCOMM_PORT,127.0.0.2:$GALERA_GCOMM_PORT,127.0.0.3:$GALERA_GCOMM_PORT"
  # A small gcache and redo log keep three nodes light; the suspect
  # timeout stays at its default: shorter ones left the survivors of a
  # killed node non-primary under load.
  mariadbd --no-defaults --user=mysql --datadir="$dir/data" --socket="$dir/mysqld.sock" \
    --port="$GALERA_PORT" --bind-address="$addr" --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --skip-log-bin \
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$GALERA_PROVIDER" --wsrep-cluster-name=tollmark_test \
    --wsrep-cluster-address="$members" --wsrep-node-address="$addr" --wsrep-node-name="node$n" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://$addr:$GALERA_GCOMM_PORT;ist.recv_addr=$addr:$GALERA_IST_PORT;gcache.size=32M" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="$addr:$GALERA_SST_PORT" \
    "$@" >>"$dir/mariadbd.out" 2>&1 &
  eval "GALERA_PID_$n=\$!"
}

_galera_pid() { eval "echo \${GALERA_PID_$1:-}"; }

galera_wait_synced() {
  local n=$1 secs=${2:-120} i pid state
  pid=$(_galera_pid "$n")
  for (( i = 0; i < secs * 5; i++ )); do
    state=$(_galera_client "$n" -N -B -e "select variable_value from information_schema.global_status
      where variable_name in ('wsrep_local_state_comment', 'wsrep_ready') order by variable_name" 2>/dev/null | tr '\n' ' ')
    [ "$state" = "Synced ON " ] && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "galera node $n ended; its log:" >&2
      tail -n 40 "$GALERA_DIR/node$n/error.log" >&2
      return 1
    fi
    sleep 0.2
  done
  echo "galera node $n not Synced after $secs s (state: $state)" >&2
  tail -n 40 "$GALERA_DIR/node$n/error.log" >&2
  return 1
}

galera_start() {
  GALERA_DIR=$1
  GALERA_PORT=${2:-$(( 20000 + RANDOM % 20000 ))}
  GALERA_GCOMM_PORT=$(( GALERA_PORT + 1 ))
  GALERA_IST_PORT=$(( GALERA_PORT + 2 ))
  GALERA_SST_PORT=$(( GALERA_PORT + 3 ))
  [ -x "$GALERA_PROVIDER" ] || [ -e "$GALERA_PROVIDER" ] || { echo "no galera provider $GALERA_PROVIDER" >&2; return 1; }
  local n
  mkdir -p "$GALERA_DIR"
  for n in 1 2 3; do mkdir -p "$GALERA_DIR/node$n/data"; done
  chown -R mysql:mysql "$GALERA_DIR"
  # Only the first node has an installed data directory; the others receive
  # everything from it.
  mariadb-install-db --no-defaults --user=mysql --datadir="$GALERA_DIR/node1/data" \
    --auth-root-authentication-method=normal --skip-test-db >"$GALERA_DIR/install.log" 2>&1 || {
    cat "$GALERA_DIR/install.log" >&2; return 1; }
  _galera_launch 1 --wsrep-new-cluster
  galera_wait_synced 1 120 || return 1
  for n in 2 3; do _galera_launch "$n"; done
  for n in 2 3; do galera_wait_synced "$n" 120 || return 1; done
  _galera_client 1 -e "create database if not exists tollmark;
    create user if not exists 'tollmark'@'localhost' identified by 'tollmark';
    create user if not exists 'tollmark'@'127.0.0.%' identified by 'tollmark';
    grant all on tollmark.* to 'tollmark'@'localhost'; grant all on tollmark.* to 'tollmark'@'127.0.0.%';" || return 1
  _galera_client 1 tollmark <"$_galera_source_dir/packaging/schema.sql" || return 1
  # The schema reached every node before the test goes on.
  for n in 2 3; do
    _galera_client "$n" -e "set session wsrep_sync_wait=1; select 1 from tollmark.writer_progress limit 0" >/dev/null || return 1
  done
  export MYSQL_TCP_PORT=$GALERA_PORT
  export GALERA_DIR GALERA_PORT GALERA_HOSTS
}

# Causal: the node has applied every transaction committed anywhere before.
galera_sql() {
  local n=$1; shift
  _galera_client "$n" -N -B tollmark -e "set session wsrep_sync_wait=1; $1"
}

galera_kill() {
  local pid
  pid=$(_galera_pid "$1")
  [ -n "$pid" ] || return 0
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  eval "GALERA_PID_$1="
}

galera_restart() {
  _galera_launch "$1"
  galera_wait_synced "$1" "${2:-120}"
}

galera_stop() {
  local n pid i
  for n in 3 2 1; do
    pid=$(_galera_pid "$n")
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
  done
  for n in 3 2 1; do
    pid=$(_galera_pid "$n")
    [ -n "$pid" ] || continue
    for (( i = 0; i < 300; i++ )); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    eval "GALERA_PID_$n="
  done
  [ -n "${GALERA_DIR:-}" ] && rm -rf "$GALERA_DIR"
}

galera_test_cluster() {
  chmod 711 "$NS_WORK"
  if ! setpriv --reuid=mysql --regid=mysql --clear-groups test -x "$NS_WORK"; then
    ns_fail "the mysql user cannot reach the work directory $NS_WORK (a directory above it is closed to others): set TMPDIR to one it can reach"
    ns_done
  fi
  trap 'rc=$?; [ "$rc" -eq 0 ] || for n in 1 2 3; do cp "$GALERA_DIR/node$n/error.log" "$NS_WORK/node$n.error.log" 2>/dev/null; done;
    galera_stop; (exit $rc); _ns_cleanup' EXIT
  galera_start "$NS_WORK/galera" 3306 || { ns_fail "three-node cluster"; ns_done; }
}
