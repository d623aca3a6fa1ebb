#!/usr/bin/env bash
# What others on the machine may read: a configuration file that holds the
# database password and is readable by others is warned of at start, by both
# agents and the compactor, on the terminal and in the system log; the dump
# file (0640), the spool and a writer's journal (0600) have their modes
# whatever umask the agent was started with.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/tolleth_flush_lib.sh"

TOLLFLOW=$TOLLMARK_BIN/tollflow
COMPRESSOR=$TOLLMARK_BIN/compressor
conf=$NS_WORK/agent.conf

terminal() {  # the output of a command run on a terminal of its own
  timeout 20 script -qec "$*" /dev/null </dev/null | tr -d '\r'
}
warning() {  # warning FILE MODE: the line an operator reads
  echo "config file $1 holds a database password and is readable by others (mode $2): chmod 640 $1 and give it the agents' group"
}

# --- the warning ------------------------------------------------------------

# A debug log that cannot be opened ends each agent's start just after the
# configuration was read (and checked).
agent_conf() {  # agent_conf [PASSWORD-LINE]
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile /nonexistent/debug\nheaders eth 14 1\n' "$NS_WORK" "$NS_WORK"
  printf 'device lo\nsegment 10.0.0.0 255.0.0.0\nwritemode database\nmysqluser tollmark\n%s\n' "$1"
}

while IFS='|' read -r mode password warned; do
  agent_conf "$password" >"$conf"
  chmod "$mode" "$conf"
  for agent in tolleth tollflow; do
    ns_log_mark
    if [ "$agent" = tolleth ]; then
      seen=$(terminal "$TOLLETH" -D -c "$conf")
      facility=daemon
    else
      seen=$(terminal "$TOLLFLOW" -c "$conf")
      facility=user
    fi
    ns_check "$agent, $mode, '$password': the start still ends on the debug log" \
      grep -qF "error opening debug file /nonexistent/debug" <<<"$seen"
    if [ "$warned" = yes ]; then
      ns_check "$agent, mode $mode: warned on the terminal" grep -qxF "$agent: $(warning "$conf" "0$mode")" <<<"$seen"
      ns_check "$agent, mode $mode: warned in the system log" \
        ns_log_has "$facility.warning $agent: $(warning "$conf" "0$mode")"
    else
      ns_expect_eq "$agent, mode $mode, '$password': no warning on the terminal" \
        "$(grep -c 'holds a database password' <<<"$seen")" 0
      ns_expect_eq "$agent, mode $mode, '$password': no warning logged" \
        "$(ns_log_count 'holds a database password')" 0
    fi
  done
done <<'EOF'
644|mysqlpassword=s3cret|yes
604|mysqlpassword s3cret|yes
666|mysqlpassword s3cret|yes
640|mysqlpassword s3cret|no
600|mysqlpassword s3cret|no
644|# no password|no
644|mysqlpassword|no
EOF

# The compactor reads /etc/billing.conf alone and says what it has to say on
# standard output: the warning comes first. No server is there to be found.
printf 'serveraddress=/nonexistent/mysqld.sock\nmysqluser=tollmark\nmysqlpassword=s3cret\nmysqldatabase=tollmark\nactuality=24\nminter=100\n' |
  ns_config
for mode in 644 640; do
  chmod "$mode" "$NS_CONFIG"
  ns_start compressor "$COMPRESSOR"
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "compressor, mode $mode: no server, status 1" "$NS_STATUS" 1
  if [ "$mode" = 644 ]; then
    ns_expect_eq "compressor, mode 644: the warning first" "$(head -n 1 "$NS_WORK/compressor.out")" \
      "$(warning /etc/billing.conf 0644)"
  else
    ns_expect_eq "compressor, mode 640: no warning" "$(grep -c 'holds a database password' "$NS_WORK/compressor.out")" 0
  fi
done
chmod 640 "$NS_CONFIG"

# --- the modes of the files of records -----------------------------------------

# tolleth live on one end of a veth pair, started by hand with umask 022 and
# 000. The text log is a directory, so every writer with records spools them.
# While the test holds the spool's lock, a writer waits on it with its
# journal written; let go, it spools.
ns_veth tm0 tm1 || { ns_fail "veth pair"; ns_done; }
ns_peer peer tm1 || { ns_fail "peer namespace"; ns_done; }
mkdir -p "$NS_WORK/not-a-file"
journals() { compgen -G "$SPOOL.*" | grep -E '\.[0-9a-f]{32}$' || true; }
journal_stays() { [ -n "$(journals)" ]; }
mode_of() { stat -c %a "$1" 2>/dev/null || echo none; }
hold_spool_lock() {
  ns_start lock python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(600)' "$SPOOL.lock" "$NS_WORK/locked"
  ns_wait_file "$NS_WORK/locked" 10
}

for mask in 022 000; do
  flush_fresh
  rm -f "$SPOOL.lock" "$NS_WORK/locked"
  flush_config device tm0 flush 1 fdelay 3 errdelay 0 logfile "$NS_WORK/not-a-file"
  hold_spool_lock
  locker=$NS_PID
  ns_start agent bash -c 'umask "$1"; exec "$2" -D' umask "$mask" "$TOLLETH"
  agent=$NS_PID
  ns_check "umask $mask: capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
  ip netns exec peer $FRAMES send tm1 <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
FRAMES
  ns_check "umask $mask: the active record in the dump" ns_wait_grep "$DUMP" "10.0.0.1" 10
  ns_expect_eq "umask $mask: dump 0640" "$(mode_of "$DUMP")" 640
  ns_check "umask $mask: the idle record's writer waits with its journal" _ns_poll 15 journal_stays
  for journal in $(journals); do
    ns_expect_eq "umask $mask: journal 0600" "$(mode_of "$journal")" 600
  done
  ns_stop "$locker" TERM 10
  ns_check "umask $mask: the record spooled" _ns_poll 20 test -s "$SPOOL"
  ns_expect_eq "umask $mask: spool 0600" "$(mode_of "$SPOOL")" 600
  ns_stop "$agent" TERM 60
  ns_expect_eq "umask $mask: spool 0600 after the stop" "$(mode_of "$SPOOL")" 600
  ns_expect_eq "umask $mask: the record waits in the spool, once" "$(spool_records)" 1
done

# A link planted at the dump's name or at its temporary's is not followed:
# neither is its target truncated nor its mode changed. The dump is renamed
# over a link at its name; a link at the temporary's name is refused.
flush_fresh
flush_config device tm0 flush 1 fdelay 60
echo precious >"$NS_WORK/victim"
chmod 644 "$NS_WORK/victim"
ns_start agent bash -c 'umask 000; exec "$1" -D' umask "$TOLLETH"
agent=$NS_PID
ns_check "capture open" ns_wait_debug "[MISC ] tm0 set to promiscous mode" 10
ip netns exec peer $FRAMES send tm1 <<'FRAMES'
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=100
0 10.0.0.1 8.8.8.8 tcp 1025 80 len=200
FRAMES
ns_check "the record in the dump" ns_wait_grep "$DUMP" "10.0.0.1" 10
# Put in place in one step, between two flushes' dump children.
ln -s "$NS_WORK/victim" "$DUMP.link"
mv -T "$DUMP.link" "$DUMP"
ns_check "a link at the dump's name: replaced by the next dump" \
  _ns_poll 20 sh -c "[ -f '$DUMP' ] && [ ! -L '$DUMP' ] && grep -q 10.0.0.1 '$DUMP'"
ln -s "$NS_WORK/victim" "$DUMP.tmp"
ns_check "a link at the temporary's name: refused" \
  ns_wait_log "error opening dumpfile $DUMP.tmp: Too many levels of symbolic links" 20
ns_check "the dump before it stays whole" grep -q '^#end' "$DUMP"
ns_expect_eq "its target untouched" "$(cat "$NS_WORK/victim")" precious
ns_expect_eq "its target's mode untouched" "$(mode_of "$NS_WORK/victim")" 644
ns_stop "$agent" TERM 60

ns_done
