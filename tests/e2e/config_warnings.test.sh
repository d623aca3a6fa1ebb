#!/usr/bin/env bash
# A configuration with slips in it, as both agents meet it at start: each
# value that is not what its keyword takes is read as it always was and
# warned with its line, in the system log and on the terminal; a file that is
# rejected says why in the agent's error line.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

w=$NS_WORK
tolleth=$TOLLMARK_BIN/tolleth
tollflow=$TOLLMARK_BIN/tollflow

# Line numbers matter: the warnings name them.
slips() {  # slips PORT: a file both agents accept, with slips on lines 7 to 15
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\n' "$w" "$w" "$w"
  printf 'headers eth 14 1\ndevice lo\ndport %s\n' "$1"
  printf 'flush = 5\n'
  printf 'segment 10.0.0.0 255.255.255.O\n'
  printf 'segment 10.0.0.300 255.0.0.0\n'
  printf 'segment 10.0.0.0 255.0.255.0\n'
  printf 'fdelay -60\n'
  printf 'errdelay 99999999999999999999\n'
  printf 'notdev\n'
  printf 'writemode fiel\n'
  printf 'flush 5\0 and garbage\n'
  printf 'writemode file\nfdelay 5\ndebug 128\n'
}
expected_warnings() {  # the lines each agent warns, in order
  cat <<'EOF'
config: line 7: flush value '= 5' is not a whole number; read as 0
config: line 8: segment netmask '255.255.255.O' is not an IPv4 address; read as 255.255.255.255
config: line 9: segment network number '10.0.0.300' is not an IPv4 address; read as 255.255.255.255
config: line 10: segment netmask '255.0.255.0' is not a mask of leading ones; read as 255.0.255.0
config: line 11: fdelay value '-60' is out of range (at least 0); read as -60
config: line 12: errdelay value '99999999999999999999' is out of range (at least 0); read as 2147483647
config: line 13: notdev has no value; read as empty
config: line 14: writemode value 'fiel' is neither file nor database; read as database
config: line 15: the line holds a NUL byte; the text after it is not read
EOF
}
# The values as the echo lines show them: read as they always were.
expected_echoes() {
  cat <<'EOF'
config: set flushing to 0
config: added network segment(netmask 255.255.255.255)
config: added network segment (netnumber 255.255.255.255)
config: added network segment(netmask 255.0.255.0)
config: set fdelay to -60
config: set delay on error to 2147483647
config: set flushing to 5
EOF
}
warnings_of() {  # warnings_of PREFIX: the warning lines of the system log, prefix removed
  ns_log_lines | grep -F "$1config: line" | sed "s/^.*$1//"
}

# --- tolleth ---------------------------------------------------------------------
slips 7310 | ns_config
ns_log_mark
ns_start tolleth "$tolleth" -D
agent=$NS_PID
ns_check "tolleth: runs on the file" ns_wait_grep "$w/debug" "lo set to promiscous mode" 10
ns_expect_eq "tolleth: each slip warned with its line" \
  "$(warnings_of 'daemon.warning tolleth: ')" "$(expected_warnings)"
while read -r echo_line; do
  ns_check "tolleth: read as before: $echo_line" ns_log_has "daemon.debug tolleth: $echo_line"
done < <(expected_echoes)
ns_stop "$agent"

# --- tollflow --------------------------------------------------------------------
slips 7311 | ns_config
ns_log_mark
ns_start tollflow "$tollflow" -t 3
agent=$NS_PID
ns_check "tollflow: runs on the file" ns_wait_log "tollflow[$agent]: listening port 7311"
ns_expect_eq "tollflow: each slip warned with its line" \
  "$(warnings_of 'user.warning tollflow: ')" "$(expected_warnings)"
ns_stop "$agent"
ns_expect_eq "tollflow: ends with status 0" "$NS_STATUS" 0

# --- a rejected file -------------------------------------------------------------
{
  slips 7312 | head -n 6
  printf '#\n\n  # a comment\n\nflush 10\n\nsegmnet 10.0.0.0 255.0.0.0\nsegment 10.0.0.0 255.0.0.0\n'
} >"$w/rejected.conf"
ns_log_mark
ns_start rejected "$tolleth" -D -c "$w/rejected.conf"
ns_wait_exit "$NS_PID"
ns_expect_eq "tolleth rejected: status 1" "$NS_STATUS" 1
ns_check "tolleth rejected: the error line says why" \
  ns_log_has "daemon.err tolleth: error reading config file $w/rejected.conf: unknown keyword segmnet in line 13"
ns_check "tolleth rejected: the debug echo stays" \
  ns_log_has "daemon.debug tolleth: config file: unknown keyword segmnet in line 13"
ns_log_mark
ns_start rejected "$tollflow" -c "$w/rejected.conf"
ns_wait_exit "$NS_PID"
ns_expect_eq "tollflow rejected: status 1" "$NS_STATUS" 1
ns_check "tollflow rejected: the error line says why" \
  ns_log_has "user.err tollflow: error reading config file $w/rejected.conf: unknown keyword segmnet in line 13"

# --- on the terminal -------------------------------------------------------------
terminal() {  # the output of a command run on a terminal of its own
  timeout 20 script -qec "$*" /dev/null </dev/null | tr -d '\r'
}
{
  printf 'logfile %s/log\ndumpfile %s/dump\nheaders eth 14 1\ndevice lo\n' "$w" "$w"
  printf 'segment 10.0.0.0 255.255.255.O\nflush 0\nhostlimit 10.0\n'
} >"$w/terminal.conf"
for agent in "tolleth -D" tollflow; do
  on_terminal=$(terminal "$TOLLMARK_BIN/$agent" -c "$w/terminal.conf")
  agent=${agent% -D}
  ns_check "$agent on a terminal: the warning" grep -qxF \
    "$agent: config: line 5: segment netmask '255.255.255.O' is not an IPv4 address; read as 255.255.255.255" \
    <<<"$on_terminal"
  ns_check "$agent on a terminal: the range" grep -qxF \
    "$agent: config: line 6: flush value '0' is out of range (at least 1); read as 0" <<<"$on_terminal"
  ns_check "$agent on a terminal: why the file was rejected" grep -qxF \
    "$agent: error reading config file $w/terminal.conf: hostlimit needs four parts a.b.c.d in line 7" \
    <<<"$on_terminal"
done

ns_done
