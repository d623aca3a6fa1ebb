#!/usr/bin/env bash
# Both agents started as root with duser and dgroup set: once the capture is
# open or the socket bound they run as that user and group, tolleth with
# CAP_NET_RAW and CAP_NET_ADMIN alone, tollflow with none, their writers with
# none. As that user tolleth captures on a live veth into a private MariaDB
# through a reread, a reopen, a writer death and a database outage, and every
# pair is stored once with its bytes; tollflow stores an export and rereads.
# The state directory and the metrics file belong to that user; the
# configuration is 0640 root:dgroup, readable for the reread.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"
. "$(dirname "$0")/../lib/mariadb.sh"
AGENT=tolleth
STATE=/var/tmp/tollmark
DUMP=$STATE/tolleth.dump
SPOOL=$DUMP.spool
METRICS=$STATE/tolleth.prom
. "$(dirname "$0")/writer_deaths_lib.sh"

user=nobody group=nogroup
uid=$(id -u "$user") gid=$(getent group "$group" | cut -d: -f3)
[ -n "$uid" ] && [ -n "$gid" ] || { echo "skipped: no user $user or group $group"; exit 77; }

deaths_database
# The writers reach the server's socket as the agents' user.
chmod o+x "$NS_WORK"
setpriv --reuid="$uid" --regid="$gid" --clear-groups -- test -x "$MARIADB_DIR" \
  || { ns_fail "the server's socket in $MARIADB_DIR is out of reach of user $user"; ns_done; }
mkdir -m 0750 "$STATE"
chown "$user:$group" "$STATE"

# status_field TEXT FIELD: a field of a /proc/PID/status read once, its value.
status_field() { sed -n "s/^$2:[[:space:]]*//p" <<<"$1" | tr -s '\t ' ' ' | sed 's/ $//'; }
proc_field() { status_field "$(cat "/proc/$1/status" 2>/dev/null)" "$2"; }
# The capabilities as the kernel shows them (effective, permitted,
# inheritable, ambient): CAP_NET_RAW (13) and CAP_NET_ADMIN (12) are 0x3000.
status_caps() { printf '%s %s %s %s' "$(status_field "$1" CapEff)" "$(status_field "$1" CapPrm)" \
                  "$(status_field "$1" CapInh)" "$(status_field "$1" CapAmb)"; }
caps_of() { status_caps "$(cat "/proc/$1/status" 2>/dev/null)"; }
# A child at work of KIND, its status read whole: its marker is made after
# it dropped its capabilities.
child_caps() {
  local pid status
  pid=$(live_child "$1") || return 1
  status=$(cat "/proc/$pid/status" 2>/dev/null)
  grep -q '^CapAmb:' <<<"$status" || return 1
  CHILD_CAPS=$(status_caps "$status")
  CHILD_IDS="$(status_field "$status" Uid) / $(status_field "$status" Gid)"
}

ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }

flush_fresh
flush_config device tm0 flush 1 fdelay 1 debug 388 writemode database serveraddress localhost \
  mysqluser tollmark mysqlpassword tollmark mysqldatabase tollmark metricsfile "$METRICS" \
  duser "$user" dgroup "$group"
chown "root:$group" "$NS_CONFIG"
chmod 0640 "$NS_CONFIG"

# The writers that die at a point remove its file, as the agents' user.
chown "$user:$group" "$FAULTS"
ns_start agent env TOLLMARK_FAULT_DIR="$FAULTS" "$TOLLETH" -D
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
ns_check "the switch is logged" ns_wait_log \
  "daemon.info tolleth: running as user $user (uid $uid) and group $group (gid $gid), capabilities cap_net_admin,cap_net_raw=ep" 10
ns_expect_eq "the agent's user and group (real, effective, saved, file system), its groups" \
  "$(proc_field "$agent" Uid) / $(proc_field "$agent" Gid) / $(proc_field "$agent" Groups)" \
  "$uid $uid $uid $uid / $gid $gid $gid $gid / $gid"
ns_expect_eq "the agent keeps CAP_NET_RAW and CAP_NET_ADMIN alone (effective, permitted, inheritable, ambient)" \
  "$(caps_of "$agent")" "0000000000003000 0000000000003000 0000000000000000 0000000000000000"
ns_check "the pid file holds the agent's pid" grep -qx "$agent" "$PID_FILE"

stream_start stream ip netns exec peer $PAIRS send tm1 0 20000 250 "$NS_WORK/stream"
stored() { [ "$(mariadb_sql 'select count(*) from user')" -gt 0 ]; }
ns_check "rows reach the database" _ns_poll 15 stored

# A writer caught at work: it holds no capability, as the agent's user.
ns_check "a writer at work" _ns_poll 20 child_caps write
ns_expect_eq "the writer holds no capability" "$CHILD_CAPS" \
  "0000000000000000 0000000000000000 0000000000000000 0000000000000000"
ns_expect_eq "the writer runs as the agent's user and group" "$CHILD_IDS" "$uid $uid $uid $uid / $gid $gid $gid $gid"

if fault_points_built; then
  ns_check "a writer with records died after its commit" die_at writer-committed
fi

# A reread (the file is the group's to read) and a reopen hand the capture
# over on the same device, as the agent's user.
ns_log_mark
kill -HUP "$agent"
ns_check "reread: the capture handed over" \
  _ns_poll 15 grep -q "capture handed over on tm0" "$DEBUG_LOG"
ns_expect_eq "reread: nothing refused" "$(ns_log_lines | grep -cE 'rereading .* failed|cannot open config|pcap_open_live')" 0
handovers=$(grep -c "capture handed over on tm0" "$DEBUG_LOG")
kill -ABRT "$agent"
ns_check "reopen: the capture handed over again" \
  _ns_poll 15 sh -c '[ "$(grep -c "capture handed over on tm0" "$1")" -gt "$2" ]' _ "$DEBUG_LOG" "$handovers"
ns_check "the agent runs on" kill -0 "$agent"

# The database goes away: the writers spool, as the agent's user, and the
# first writer after its return stores the spool.
mariadb_stop
ns_check "outage: records wait in the spool" _ns_poll 20 sh -c '[ "$(grep -c "^[0-9a-f]\{32\}" "$1" 2>/dev/null)" -gt 0 ]' _ "$SPOOL"
ns_expect_eq "outage: the spool is the agent's user's" "$(stat -c %U:%G "$SPOOL")" "$user:$group"
mariadb_start "$NS_WORK/mariadb" "$MARIADB_PORT" || { ns_fail "private MariaDB back"; ns_done; }
ns_check "after the outage: the spool stored" _ns_poll 30 sh -c '! grep -q "^[0-9a-f]\{32\}" "$1"' _ "$SPOOL"

stream_stop stream
ns_check "the agent read every frame" ns_wait_grep "$DEBUG_LOG" " ip:$(( STREAM_SENT * 2 )) " 15
ns_check "the metrics file is written" test -s "$METRICS"
ns_expect_eq "the metrics file is the agent's user's" "$(stat -c %U:%G "$METRICS")" "$user:$group"
ns_stop "$agent" TERM 60
ns_expect_eq "stop: status 1, as from every stop" "$NS_STATUS" 1
ns_check "stop: the pid file names no process (removed, or emptied where /var/run is root's)" \
  test ! -s "$PID_FILE"
check_db $CREDIT "0:$STREAM_SENT"
check_nothing_left
ns_check "no records lost" no_records_lost

# tollflow: the socket is bound as root, then no capability is kept.
ns_log_mark
mariadb_sql "delete from user; update vgroups set c_limit = $CREDIT"
printf '%s\n' "logfile $STATE/flow.log" "dumpfile $STATE/tollflow.dump" "debugfile $NS_WORK/flow.debug" \
  "segment 10.0.0.0 255.0.0.0" "dport 7311" "flush 1" "fdelay 1" "writemode database" \
  "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark" "mysqldatabase tollmark" \
  "duser $user" "dgroup $group" | ns_config
chown "root:$group" "$NS_CONFIG"
chmod 0640 "$NS_CONFIG"
ns_start flow "$TOLLMARK_BIN/tollflow"
flow=$NS_PID
ns_check "tollflow listens" ns_wait_log "listening port 7311" 10
ns_check "tollflow: the switch is logged" \
  ns_log_has "running as user $user (uid $uid) and group $group (gid $gid), capabilities ="
ns_expect_eq "tollflow: its user" "$(proc_field "$flow" Uid) / $(proc_field "$flow" Gid)" "$uid $uid $uid $uid / $gid $gid $gid $gid"
ns_expect_eq "tollflow: no capability" "$(caps_of "$flow")" \
  "0000000000000000 0000000000000000 0000000000000000 0000000000000000"
mkdir -p "$NS_WORK/flows"
ns_start flows $PAIRS netflow 7311 300000 300 0 "$NS_WORK/flows"
ns_check "the export sent" ns_wait_exit "$NS_PID" 20
flow_rows() { [ "$(mariadb_sql 'select count(*) from user')" -eq 300 ]; }
ns_check "tollflow: every flow stored" _ns_poll 20 flow_rows
kill -HUP "$flow"
reread_lines() { [ "$(ns_log_count "config: set port number for daemon to 7311")" -ge 2 ]; }
ns_check "tollflow: reread as its user" _ns_poll 10 reread_lines
ns_expect_eq "tollflow: the reread refused nothing" "$(ns_log_count "error reading config file")" 0
ns_stop "$flow" TERM 60
ns_expect_eq "tollflow: status 0 at SIGTERM" "$NS_STATUS" 0
check_db $CREDIT "300000:300"
ns_check "no records lost" no_records_lost

ns_done
