#!/usr/bin/env bash
# tolleth's start-up and stop as an operator meets them: the command line, the
# root check, the dump-file generations, the pid file that keeps a second
# instance away, detaching, and the stop by SIGTERM and SIGINT.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

TOLLETH=${TOLLMARK_BIN:?}/tolleth
PID_FILE=/var/run/tolleth.pid
DUMP=/var/tmp/tolleth.dump
DEBUG_LOG=/var/tmp/tolleth.debug

# Debug levels STATE and MISC: the stop's steps and the capture opening, which
# comes after the signal set-up and so tells that a stop signal is handled.
write_config() {
  cat <<EOF
logfile /var/tmp/tolleth.log
dumpfile ${1:-$DUMP}
debugfile ${2:-$DEBUG_LOG}
debug 132
headers eth 14 1
device lo
segment 10.0.0.0 255.0.0.0
writemode file
EOF
}
write_config | ns_config

fresh() {
  rm -f "$PID_FILE" "$DUMP" "$DUMP".o* "$DEBUG_LOG" /var/tmp/victim
  ns_log_mark
}

ready() { ns_wait_grep "$DEBUG_LOG" "lo set to promiscous mode" 10; }

# --- command line --------------------------------------------------------------

usage=$(printf 'Usage: %s [-dD] [-c filename]\n\n\t-d\tSwitch on debugging\n\t-c\tSpecify alternative configuration file\n\t-D\tDon'"'"'t detach (for inittab)\n\n\t-r file\tRead frames from a capture file (foreground, no pid file)\n\t-V\tPrint the version and exit (also --version)\n' "$TOLLETH")
while read -r args; do
  fresh
  # shellcheck disable=SC2086
  ns_start bad "$TOLLETH" $args
  ns_wait_exit "$NS_PID" 10
  ns_expect_eq "'$args': exit status" "$NS_STATUS" "1"
  # getopt's own complaint may come first; the usage text ends the output.
  ns_check "'$args': usage text on standard error" \
    test "$(tail -n 9 "$NS_WORK/bad.err")" = "$usage"
  ns_expect_eq "'$args': nothing started" "$(ns_log_count 'network agent started')" "0"
done <<'EOF'
-D one two
-x
-D -c
-D -q -c /etc/billing.conf
EOF
ns_expect_eq "two stray arguments: only the usage text" \
  "$("$TOLLETH" one two 2>&1 >/dev/null)" "$usage"

fresh
ns_start nobody setpriv --reuid=65534 --regid=65534 --clear-groups -- "$TOLLETH" -D
ns_wait_exit "$NS_PID" 10
ns_expect_eq "not root: exit status" "$NS_STATUS" "1"
ns_check "not root: refused under the default ident" \
  ns_wait_log "user.err tolleth: must be superuser to run tolleth" 5
ns_expect_eq "not root: nothing started" "$(ns_log_count 'network agent started')" "0"

# A capture file is read like any file: -r needs no superuser rights, and
# -V and --version none either.
fresh
mkdir -p /var/tmp/nobody
chown 65534:65534 /var/tmp/nobody
python3 "$TOLLMARK_FIXTURES/pcap/craft.py" pcap /var/tmp/nobody/basic.pcap "$TOLLMARK_FIXTURES/pcap/basic.frames"
sed 's|/var/tmp/|/var/tmp/nobody/|' /etc/billing.conf >/var/tmp/nobody/billing.conf
chmod a+r /var/tmp/nobody/*
ns_start nobody_file setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  "$TOLLETH" -c /var/tmp/nobody/billing.conf -r /var/tmp/nobody/basic.pcap
ns_wait_exit "$NS_PID" 30
ns_expect_eq "not root, -r: exit status" "$NS_STATUS" "0"
ns_check "not root, -r: the records written" test -s /var/tmp/nobody/tolleth.log
ns_expect_eq "not root, -r: no superuser refusal" "$(ns_log_count 'must be superuser')" "0"
ns_log_mark
for opt in -V --version; do
  ns_start version setpriv --reuid=65534 --regid=65534 --clear-groups -- "$TOLLETH" "$opt"
  ns_wait_exit "$NS_PID" 10
  ns_expect_eq "$opt: exit status" "$NS_STATUS" "0"
  ns_check "$opt: the release first" grep -qx 'tolleth (Tollmark) [0-9]*\.[0-9]*\.[0-9]*' <(head -n 1 "$NS_WORK/version.out")
  ns_check "$opt: libpcap's version" grep -q '^libpcap version ' "$NS_WORK/version.out"
  ns_check "$opt: libdbi's version" grep -qx 'libdbi v[0-9.]*' "$NS_WORK/version.out"
  ns_expect_eq "$opt: nothing started" "$(ns_log_count 'network agent started')" "0"
done

# -c twice: the second file counts. Its debug log cannot be opened, so the
# start ends at that step, after the dump file of that configuration moved on.
fresh
write_config /var/tmp/second.dump /nonexistent/debug >"$NS_WORK/second.conf"
echo "older" >/var/tmp/second.dump
ns_start twice "$TOLLETH" -D -c /nonexistent.conf -c "$NS_WORK/second.conf"
ns_wait_exit "$NS_PID" 10
ns_expect_eq "-c twice: exit status" "$NS_STATUS" "1"
ns_check "-c twice: the second file was read" ns_log_has "config: set dumpfile to /var/tmp/second.dump"
ns_check "-c twice: its dump file moved on" test "$(cat /var/tmp/second.dump.o)" = "older"
ns_check "unopenable debug log: reason, naming the file" \
  ns_log_has "daemon.err tolleth: error opening debug file /nonexistent/debug: No such file or directory"
ns_expect_eq "unopenable debug log: no terminal, nothing on standard error" "$(cat "$NS_WORK/twice.err")" ""
ns_check "unopenable debug log: aborting line" \
  ns_log_has "daemon.info tolleth: Tollmark (Ethernet) network agent aborting"
ns_check "unopenable debug log: no pid file" test ! -e "$PID_FILE"

fresh
ns_start badconf "$TOLLETH" -D -c /nonexistent.conf
ns_wait_exit "$NS_PID" 10
ns_expect_eq "missing configuration: exit status" "$NS_STATUS" "1"
ns_check "missing configuration: reason" \
  ns_log_has "daemon.err tolleth: cannot open config file /nonexistent.conf: No such file or directory"
ns_check "missing configuration: naming the file" \
  ns_log_has "daemon.err tolleth: error reading config file /nonexistent.conf"

# In the foreground on a terminal every log line shows there too, so a
# failed start says why where it was typed.
terminal() {  # the output of a command run on a terminal of its own; its status
  timeout 20 script -qec "$*" /dev/null </dev/null | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
fresh
on_terminal=$(terminal "$TOLLETH" -D -c "$NS_WORK/second.conf")
ns_check "terminal: the reason, naming the file" \
  grep -qxF "tolleth: error opening debug file /nonexistent/debug: No such file or directory" <<<"$on_terminal"
ns_check "terminal: the aborting line" \
  grep -qxF "tolleth: Tollmark (Ethernet) network agent aborting" <<<"$on_terminal"
ns_check "terminal: the system log has them as well" \
  ns_log_has "daemon.err tolleth: error opening debug file /nonexistent/debug: No such file or directory"
on_terminal=$(terminal "$TOLLETH" -D -c /nonexistent.conf)
ns_check "terminal: a missing configuration" \
  grep -qxF "tolleth: cannot open config file /nonexistent.conf: No such file or directory" <<<"$on_terminal"
on_terminal=$(terminal setpriv --reuid=65534 --regid=65534 --clear-groups -- "$TOLLETH" -D)
ns_check "terminal: not root" grep -qxF "tolleth: must be superuser to run tolleth" <<<"$on_terminal"
ns_check "missing configuration: aborting line" ns_log_has "network agent aborting"

# --- dump-file generations, pid file, stop by SIGTERM ---------------------------

fresh
echo "generation 0" >"$DUMP"
echo "generation 1" >"$DUMP.o"
ns_start first "$TOLLETH" -D stray
first=$NS_PID
ns_check "one stray argument: the agent runs" ready
ns_expect_eq "pid file holds the agent's pid" "$(cat "$PID_FILE")" "$first"
ns_expect_eq "pid file is the pid and a newline" "$(od -An -c "$PID_FILE" | tr -d ' \n')" "${first}\\n"
ns_expect_eq "dump file moved to .o" "$(cat "$DUMP.o")" "generation 0"
ns_expect_eq ".o moved to .o.o" "$(cat "$DUMP.o.o")" "generation 1"
ns_check "generations logged in order" test "$(ns_log_lines | grep -F 'old dumpfile' | sed 's/^daemon.debug tolleth: //')" = \
"found old dumpfile ($DUMP)
found old dumpfile ($DUMP.o)
no old dumpfile ($DUMP.o.o) exists"

# A second start while the first runs: refused, the pid file untouched, the
# generations shifted all the same.
ns_log_mark
echo "generation 2" >"$DUMP"
ns_start second "$TOLLETH" -D
ns_wait_exit "$NS_PID" 10
ns_expect_eq "second start: exit status" "$NS_STATUS" "1"
ns_check "second start: refusal lines in order" test "$(ns_log_lines | grep -F -e pid-file -e 'still running')" = \
"daemon.info tolleth: found pid-file with pid $first
daemon.info tolleth: process $first is still running.
daemon.err tolleth: daemon already running or stale pid-file"
ns_expect_eq "second start: no aborting line" "$(ns_log_count 'aborting')" "0"
ns_expect_eq "second start: pid file untouched" "$(cat "$PID_FILE")" "$first"
ns_expect_eq "second start: generations shifted" "$(cat "$DUMP.o")" "generation 2"
ns_check "second start: the first agent still runs" kill -0 "$first"

ns_log_mark
ns_stop "$first" TERM 20
ns_expect_eq "SIGTERM: exit status" "$NS_STATUS" "1"
ns_check "SIGTERM: terminating line" ns_log_has "daemon.info tolleth: net accounting daemon terminating (15)"
ns_check "SIGTERM: pid file removed" test ! -e "$PID_FILE"
# The final flush may log lines of its own between them.
stop_steps="[STATE] entering daemon_stop
[STATE] wrote final log
[STATE] unlinked PID_FILE
[STATE] did syslog message
[STATE] cleaned up capture
[STATE] closed syslog"
ns_expect_eq "SIGTERM: the stop's steps in the debug log, in order" \
  "$(cut -d' ' -f3- "$DEBUG_LOG" | grep -Fx -e "$stop_steps")" "$stop_steps"

# --- stale, empty and planted pid files; SIGINT ---------------------------------

fresh
sh -c 'exit 0' &
dead=$!
wait "$dead"
echo "$dead" >"$PID_FILE"
ns_start stale "$TOLLETH" -D
ns_check "stale pid file: the agent runs" ready
ns_check "stale pid file: lines" test "$(ns_log_lines | grep -F -e pid-file -e 'exist anymore')" = \
"daemon.info tolleth: found pid-file with pid $dead
daemon.info tolleth: process $dead doesn't exist anymore"
ns_expect_eq "stale pid file: taken over" "$(cat "$PID_FILE")" "$NS_PID"
ns_stop "$NS_PID" INT 20
ns_expect_eq "SIGINT: exit status" "$NS_STATUS" "1"
ns_check "SIGINT: terminating line" ns_log_has "net accounting daemon terminating (2)"

fresh
: >"$PID_FILE"
ns_start empty "$TOLLETH" -D
ns_check "empty pid file: the agent runs" ready
ns_check "empty pid file: said so" ns_log_has "daemon.info tolleth: found pid-file without a pid, taking it over"
ns_expect_eq "empty pid file: taken over" "$(cat "$PID_FILE")" "$NS_PID"
ns_stop "$NS_PID" TERM 20

fresh
echo "precious" >/var/tmp/victim
ln -s /var/tmp/victim "$PID_FILE"
ns_start planted "$TOLLETH" -D
ns_wait_exit "$NS_PID" 10
ns_expect_eq "planted link: exit status" "$NS_STATUS" "1"
ns_check "planted link: refusal" \
  ns_log_has "daemon.err tolleth: pid-file $PID_FILE is a symbolic link, not used"
ns_check "planted link: aborting line" ns_log_has "network agent aborting"
ns_expect_eq "planted link: target untouched" "$(cat /var/tmp/victim)" "precious"
ns_check "planted link: the link left as it was" test -L "$PID_FILE"

# A dangling link: a plain open would create its target.
fresh
ln -s /var/tmp/victim "$PID_FILE"
ns_start dangling "$TOLLETH" -D
ns_wait_exit "$NS_PID" 10
ns_expect_eq "dangling link: exit status" "$NS_STATUS" "1"
ns_check "dangling link: no file created through it" test ! -e /var/tmp/victim

# -d keeps the agent in the foreground and the debug level the file's.
fresh
ns_start debug_opt "$TOLLETH" -d
ns_check "-d: the agent runs" ready
ns_expect_eq "-d: the started process itself holds the pid file" "$(cat "$PID_FILE")" "$NS_PID"
ns_expect_eq "-d: not forked" "$(ns_log_count 'network agent forked')" "0"
ns_stop "$NS_PID" TERM 20
ns_expect_eq "-d: exit status of the stop" "$NS_STATUS" "1"

# A capture device that cannot be opened ends the start, before the pid file
# is written; the reason names the device.
fresh
write_config | sed 's/^device lo$/device nosuchdev0/' >"$NS_WORK/nodev.conf"
ns_start nodev "$TOLLETH" -D -c "$NS_WORK/nodev.conf"
ns_wait_exit "$NS_PID" 20
ns_expect_eq "no such device: exit status" "$NS_STATUS" "1"
ns_check "no such device: reason, naming the device" \
  ns_log_has "daemon.err tolleth: can't pcap_open_live: nosuchdev0: No such device exists"
ns_check "no such device: aborting line" ns_log_has "daemon.info tolleth: Tollmark (Ethernet) network agent aborting"
ns_check "no such device: no pid file" test ! -e "$PID_FILE"

# Without -D the device is opened before the agent detaches: the command
# itself ends with 1, its reason on the terminal it was typed on and in the
# system log, and no agent is left behind.
fresh
on_terminal=$(terminal "$TOLLETH" -c "$NS_WORK/nodev.conf"; echo "status $?")
ns_check "detaching, no such device: status 1" grep -qxF "status 1" <<<"$on_terminal"
ns_check "detaching, no such device: the reason on the terminal" \
  grep -qxF "tolleth: can't pcap_open_live: nosuchdev0: No such device exists" <<<"$on_terminal"
ns_check "detaching, no such device: the aborting line on the terminal" \
  grep -qxF "tolleth: Tollmark (Ethernet) network agent aborting" <<<"$on_terminal"
ns_check "detaching, no such device: the reason in the system log" \
  ns_log_has "daemon.err tolleth: can't pcap_open_live: nosuchdev0: No such device exists"
ns_expect_eq "detaching, no such device: never forked" "$(ns_log_count 'network agent forked')" "0"
ns_check "detaching, no such device: no pid file" test ! -e "$PID_FILE"

# --- detaching -------------------------------------------------------------------

fresh
ns_start detach "$TOLLETH"
command_pid=$NS_PID
ns_wait_exit "$command_pid" 10
ns_expect_eq "detaching: the command ends with 0" "$NS_STATUS" "0"
ns_check "detaching: pid file written" ns_wait_file "$PID_FILE" 10
daemon=$(cat "$PID_FILE")
ns_adopt "$daemon"
ns_check "detaching: the pid is the detached process's" test "$daemon" != "$command_pid"
ns_check "detaching: forked line" ns_log_has "daemon.info tolleth: Tollmark (Ethernet) network agent forked"
ns_check "detaching: the agent runs" ready
ns_expect_eq "detaching: a session of its own" "$(ps -o sid= -p "$daemon" | tr -d ' ')" "$daemon"
ns_expect_eq "detaching: standard streams on /dev/null" \
  "$(readlink /proc/"$daemon"/fd/0 /proc/"$daemon"/fd/1 /proc/"$daemon"/fd/2 | sort -u)" "/dev/null"

ns_log_mark
ns_start detach2 "$TOLLETH"
ns_wait_exit "$NS_PID" 10
ns_expect_eq "detached second start: the command ends with 0" "$NS_STATUS" "0"
ns_check "detached second start: refused" ns_wait_log "daemon already running or stale pid-file" 10
ns_expect_eq "detached second start: pid file untouched" "$(cat "$PID_FILE")" "$daemon"

ns_log_mark
kill -TERM "$daemon"
ns_check "detached agent: ends on SIGTERM" ns_wait_gone "$daemon" 20
ns_check "detached agent: terminating line" ns_log_has "net accounting daemon terminating (15)"
ns_check "detached agent: pid file removed" test ! -e "$PID_FILE"

ns_done
