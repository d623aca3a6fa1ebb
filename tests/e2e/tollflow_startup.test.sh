#!/usr/bin/env bash
# tollflow's command line, start-up failures, detaching and its pid file, in
# namespaces of its own (loopback only).
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

bin=$TOLLMARK_BIN/tollflow
w=$NS_WORK

conf() {  # conf PORT [extra lines]: a working configuration on stdout
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\nwritemode file\n' "$w" "$w" "$w"
  printf 'segment 10.0.0.0 255.0.0.0\ndport %s\nflush 300\n' "$1"
  shift
  printf '%s\n' "$@"
}
conf 7301 | ns_config

# -h wherever it stands, even as the value of -c: usage on standard output.
for args in "-h" "-c /etc/billing.conf -h" "-c -h" "x -t 3 -h y"; do
  # shellcheck disable=SC2086
  ns_start help "$bin" $args
  ns_wait_exit "$NS_PID"
  ns_expect_eq "status of tollflow $args" "$NS_STATUS" 2
  ns_expect_eq "usage of tollflow $args" "$(cat "$w/help.out")" \
"Usage: $bin [options]
Options: -c xxx - define config file \`xxx'
         -h     - show this help
         -V     - show the version (also --version)"
done
ns_check "start line logged before the usage" ns_log_has "user.info tollflow: Tollmark (NetFlow CISCO) network agent started"

# A configuration that cannot be read: its two lines, status 1.
ns_log_mark
ns_start broken "$bin" -c "$w/missing.conf"
ns_wait_exit "$NS_PID"
ns_expect_eq "status without a configuration" "$NS_STATUS" 1
ns_check "error reading config file" ns_log_has "user.err tollflow: error reading config file"
ns_check "aborting line" ns_log_has "user.info tollflow: Tollmark (NetFlow CISCO) network agent aborting"
ns_check "the file named" ns_log_has "user.err tollflow: cannot open config file $w/missing.conf: No such file or directory"
ns_check "the file named again" ns_log_has "user.err tollflow: error reading config file $w/missing.conf"

# -V and --version anywhere on the line: the release and libdbi's version,
# status 0, and the agent does not start.
ns_log_mark
for args in "-V" "--version" "-c /etc/billing.conf -V" "-h -V"; do
  # shellcheck disable=SC2086
  ns_start version "$bin" $args
  ns_wait_exit "$NS_PID"
  ns_expect_eq "status of tollflow $args" "$NS_STATUS" 0
  ns_check "version of tollflow $args" \
    grep -qx 'tollflow (Tollmark) [0-9]*\.[0-9]*\.[0-9]*' <(head -n 1 "$w/version.out")
  ns_check "libdbi of tollflow $args" grep -qx 'libdbi v[0-9.]*' "$w/version.out"
done
ns_expect_eq "-V: nothing started" "$(ns_log_count 'network agent started')" 0

# Started from a terminal the agent detaches, but reads its configuration and
# opens its debug log first: a failure there ends the command with status 1
# and shows on the terminal; the lines the system log gets as well.
terminal() {  # the output of a command run on a terminal of its own; its status
  timeout 20 script -qec "$*" /dev/null </dev/null | tr -d '\r'
  return "${PIPESTATUS[0]}"
}
ns_log_mark
on_terminal=$(terminal "$bin" -c "$w/missing.conf"; echo "status $?")
ns_check "terminal: the reason" grep -qxF "tollflow: cannot open config file $w/missing.conf: No such file or directory" <<<"$on_terminal"
ns_check "terminal: the aborting line" grep -qxF "tollflow: Tollmark (NetFlow CISCO) network agent aborting" <<<"$on_terminal"
ns_check "terminal: status 1" grep -qxF "status 1" <<<"$on_terminal"
ns_check "terminal: the system log too" ns_log_has "user.err tollflow: error reading config file $w/missing.conf"
conf 7309 "debugfile $w/no/such/dir/debug" >"$w/nodebug.conf"
on_terminal=$(terminal "$bin" -c "$w/nodebug.conf")
ns_check "terminal: the debug log named" \
  grep -qxF "tollflow: error opening debug file $w/no/such/dir/debug: No such file or directory" <<<"$on_terminal"

# -c relative to the working directory; started by process 1 (this test's
# shell), so it stays in the foreground with its pid as started.
mkdir -p "$w/etc"
conf 7302 >"$w/etc/relative.conf"
ns_log_mark
cd "$w/etc" || exit 1
ns_start relative "$bin" -c relative.conf -t 3
relative_pid=$NS_PID
cd / || exit 1
ns_check "relative -c read" ns_wait_log "tollflow[$relative_pid]: listening port 7302"
ns_check "support line" ns_log_has "daemon.info tollflow[$relative_pid]: support NetFlow version 5"
ns_check "pid file written" ns_wait_file /var/tmp/tollflow.pid
ns_expect_eq "pid file holds the pid, no newline" "$(od -c /var/tmp/tollflow.pid | head -1 | tr -s ' ')" \
  "$(printf '%s' "$relative_pid" | od -c | head -1 | tr -s ' ')"
# One socket for both families: ss shows the IPv6 wildcard that takes IPv4
# too as *.
ns_check "bound on the wildcard address of both families" sh -c "ss -uln | grep -q ' \\*:7302 '"

# The same port again: bind fails at level 0, status 1, whatever the trace level.
for level in 3 -1; do
  ns_log_mark
  ns_start second "$bin" -c "$w/etc/relative.conf" -t "$level"
  ns_wait_exit "$NS_PID"
  ns_expect_eq "status with the port taken, -t $level" "$NS_STATUS" 1
  if [ "$level" = 3 ]; then
    ns_check "bind failure traced, naming the port" \
      ns_log_has "daemon.crit tollflow[$NS_PID]: can't bind socket to port 7302 - 98 (Address already in use)"
  else
    ns_check "nothing traced at -t -1" sh -c "! grep -q 'tollflow\[$NS_PID\]' '$NS_SYSLOG'"
  fi
done
# Started from a terminal, the agent binds before it detaches: the command
# itself ends with 1, the reason on the terminal and in the system log, and
# no second agent is left running.
ns_log_mark
on_terminal=$(terminal "$bin" -c "$w/etc/relative.conf"; echo "status $?")
ns_check "terminal, port taken: status 1" grep -qxF "status 1" <<<"$on_terminal"
ns_check "terminal, port taken: the reason, naming the port" \
  grep -qxF "tollflow: can't bind socket to port 7302 - 98 (Address already in use)" <<<"$on_terminal"
ns_check "terminal, port taken: the system log too" \
  ns_log_has "can't bind socket to port 7302 - 98 (Address already in use)"
ns_expect_eq "terminal, port taken: the first agent's pid file" "$(cat /var/tmp/tollflow.pid)" "$relative_pid"
ns_expect_eq "terminal, port taken: one agent runs" "$(pgrep -xc tollflow)" 1
ns_stop "$relative_pid"
ns_expect_eq "SIGTERM ends with status 0" "$NS_STATUS" 0
ns_check "pid file stays" test -f /var/tmp/tollflow.pid

# -c as the last argument has no value: the default /etc/billing.conf.
# A dport above 65535 binds its low 16 bits; the line shows the value given.
conf $(( 65536 + 7303 )) | ns_config
ns_log_mark
ns_start last "$bin" -t 3 -c
ns_check "default configuration with -c last" ns_wait_log "tollflow[$NS_PID]: listening port $(( 65536 + 7303 ))"
ns_check "low 16 bits bound" sh -c "ss -uln | grep -q ' \\*:7303 '"
ns_stop "$NS_PID"

# A symbolic link planted at the pid file is not followed: its target stays
# untouched, the warning is traced and the agent runs on.
rm -f /var/tmp/tollflow.pid
echo "keep me" >"$w/target"
ln -s "$w/target" /var/tmp/tollflow.pid
conf 7304 | ns_config
ns_log_mark
ns_start linked "$bin"
ns_check "link refused" ns_wait_log "daemon.warning tollflow[$NS_PID]: can't write pid file \`/var/tmp/tollflow.pid' - 40"
ns_expect_eq "link target untouched" "$(cat "$w/target")" "keep me"
ns_check "still a link" test -L /var/tmp/tollflow.pid
ns_check "agent still running" kill -0 "$NS_PID"
ns_stop "$NS_PID"
ns_expect_eq "status after the refused pid file" "$NS_STATUS" 0
rm -f /var/tmp/tollflow.pid

# -t 0: only fatal messages; -t 2 adds the pid-file warning; text gives 0.
for level in 0 abc; do
  ns_log_mark
  ns_start quiet "$bin" -t "$level"
  ns_wait_file /var/tmp/tollflow.pid
  ns_stop "$NS_PID"
  ns_check "no info lines at -t $level" sh -c "! grep -q 'tollflow\[$NS_PID\]' '$NS_SYSLOG'"
  rm -f /var/tmp/tollflow.pid
done

# Started by a process other than 1, it detaches: the starter ends with 0 at
# once, the daemon runs on with its standard descriptors on /dev/null.
ns_log_mark
ns_start starter bash -c "$bin; exit \$?"
ns_wait_exit "$NS_PID"
ns_expect_eq "starter's status" "$NS_STATUS" 0
ns_check "daemon's pid file" ns_wait_file /var/tmp/tollflow.pid
daemon_pid=$(cat /var/tmp/tollflow.pid)
ns_adopt "$daemon_pid"
ns_check "daemon is another process" test "$daemon_pid" != "$NS_PID"
ns_check "daemon alive" kill -0 "$daemon_pid"
ns_expect_eq "standard output of the daemon" "$(readlink /proc/"$daemon_pid"/fd/1)" /dev/null
kill -TERM "$daemon_pid"
ns_check "daemon ends on SIGTERM" ns_wait_gone "$daemon_pid"

ns_done
