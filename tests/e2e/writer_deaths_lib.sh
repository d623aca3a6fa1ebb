# Shared by the end-to-end tests of writers that die: traffic of many host
# pairs with known bytes (tests/lib/pairs.py), writers killed at the named
# points of the agents (a file in $FAULTS per death) or from outside, and the
# checks of what was stored against the truth. Source after ns.sh and
# ns_enter; set AGENT (tolleth or tollflow) and SPOOL first.
#
#   PAIRS ...                    tests/lib/pairs.py
#   FAULTS                       the directory to give the agent as
#                                TOLLMARK_FAULT_DIR
#   stream_start NAME CMD...     a paced sender (pairs.py send or netflow)
#                                with $NS_WORK/NAME as its control directory
#   stream_pause NAME / stream_resume NAME / stream_stop NAME
#                                stream_stop waits for it to end and sets
#                                STREAM_SENT to the pairs it sent
#   lock_hold FILE               a process of the test holds FILE's flock
#                                (NS_PID); ns_stop it to let go
#   live_child KIND              the pid of the agent's child of KIND (write,
#                                dump) at work, from its marker; nothing when none
#   child_at_work KIND           whether there is one
#   no_child_at_work KIND        whether there is none
#   die_at POINT                 the next writer that takes records and
#                                reaches POINT dies there; waits for it, 1 when
#                                no writer with records died there in time
#   kill_writer_waiting FILE     holds FILE's lock so that the next writer
#                                waits on it after its journal, kills that
#                                writer from outside, lets go of the lock
#   check_text_log FILE RANGE... the log's lines are the pairs of the ranges
#                                (pairs.py), each once, none cut
#   check_db CREDIT RANGE...     the same for user rows and vgroups charges
#   check_nothing_left           no journal, side spool or spooled record
#   check_no_markers             no marker of a child in /tmp: the agent
#                                removed those its killed children left
#                                when it reaped them
#   no_records_lost              no loss logged since the last ns_log_mark
# Deaths are logged by the agent as "writer PID killed by signal 9 holding N
# records; they ..."; DEATHS holds those lines, one per death the test caused.

PAIRS="python3 $(cd "$(dirname "${BASH_SOURCE[0]}")/../lib" && pwd)/pairs.py"
FAULTS=$NS_WORK/faults
mkdir -p "$FAULTS"
DEATHS=()

stream_start() {
  local name=$1; shift
  rm -rf "${NS_WORK:?}/$name"
  mkdir -p "$NS_WORK/$name"
  ns_start "$name" "$@"
  eval "_stream_pid_$name=\$NS_PID"
  ns_wait_file "$NS_WORK/$name/sent" 10
}

stream_pause() {
  touch "$NS_WORK/$1/pause"
  ns_wait_file "$NS_WORK/$1/paused" 10
}

stream_resume() { rm -f "$NS_WORK/$1/pause"; }

stream_stop() {
  local pid
  eval "pid=\$_stream_pid_$1"
  touch "$NS_WORK/$1/stop"
  ns_wait_exit "$pid" 20
  STREAM_SENT=$(cat "$NS_WORK/$1/sent")
}

# Holds the lock until killed, like another agent's writer at work; a file
# it makes is private, as the agents make theirs.
lock_hold() {
  local ready=$NS_WORK/lock.$BASHPID.$RANDOM
  ns_start lock python3 -c '
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(600)' "$1" "$ready"
  ns_wait_file "$ready" 10
}

live_child() {
  local marker pid
  for marker in /tmp/"$AGENT.$1".*; do
    pid=${marker##*.}
    if [ -e "$marker" ] && kill -0 "$pid" 2>/dev/null; then echo "$pid"; return 0; fi
  done
  return 1
}

child_at_work() { live_child "$1" >/dev/null; }
no_child_at_work() { ! live_child "$1" >/dev/null; }

_journal_pending() { compgen -G "$SPOOL.*.new" >/dev/null; }
_log_total() { grep -cF -- "$1" "$NS_SYSLOG"; }

# The agent reaped a child killed by a signal; sets _reaped to its pid.
_wait_reaped() {
  local before=$1 secs=$2 line
  _ns_poll "$secs" sh -c '[ "$(grep -cF "Huh? Child " "$1")" -gt "$2" ]' _ "$NS_SYSLOG" "$before" || return 1
  line=$(grep -F "Huh? Child " "$NS_SYSLOG" | sed -n "$(( before + 1 ))p")
  _reaped=$(sed -E 's/.*Huh\? Child ([0-9]+) .*/\1/' <<<"$line")
}

# What the agent said of the records of writer $1 (nothing when it held none).
_death_line() {
  _ns_poll 2 grep -qE "writer $1 killed by signal 9 holding [1-9][0-9]* records" "$NS_SYSLOG" || return 1
  grep -E "writer $1 killed by signal 9 holding" "$NS_SYSLOG" | tail -n 1 | sed 's/^[^ ]* //'
}

die_at() {
  local point=$1 try before line
  for try in 1 2 3 4 5; do
    before=$(_log_total "Huh? Child ")
    touch "$FAULTS/$point"
    ns_wait_no_file "$FAULTS/$point" 20 || { rm -f "$FAULTS/$point"; return 1; }
    _wait_reaped "$before" 10 || return 1
    # A writer without records also passes most points: one more try.
    if line=$(_death_line "$_reaped"); then
      DEATHS+=("$point: $line")
      echo "  $point: $line"
      return 0
    fi
  done
  return 1
}

kill_writer_waiting() {
  local try before writer holder line
  for try in 1 2 3; do
    lock_hold "$1"
    holder=$NS_PID
    # A writer at work whose journal is in place (the agent makes it as
    # "<spool>.<origin>.new" before the fork, the writer renames it).
    writer=
    local i w
    for (( i = 0; i < 750; i++ )); do
      if w=$(live_child write) && ! _journal_pending; then writer=$w; break; fi
      sleep 0.02
    done
    [ -n "$writer" ] || { ns_stop "$holder"; return 1; }
    before=$(_log_total "Huh? Child ")
    kill -KILL "$writer"
    _wait_reaped "$before" 10
    ns_stop "$holder"
    if line=$(_death_line "$writer"); then
      DEATHS+=("killed from outside: $line")
      echo "  killed from outside: $line"
      return 0
    fi
  done
  return 1
}

_sorted() { LC_ALL=C sort; }

check_text_log() {
  local log=$1; shift
  local got=$NS_WORK/got.lines want=$NS_WORK/want.lines
  ns_expect_eq "every line has its 13 columns (no cut line)" "$(awk -F'\t' 'NF != 13' "$log" | wc -l)" 0
  ns_expect_eq "the log ends with a whole line" "$(tail -c 1 "$log" | od -An -tx1 | tr -d ' ')" 0a
  awk -F'\t' -v OFS='\t' '{ print $3, $4, $6, $8, $9, $10 }' "$log" | _sorted >"$got"
  $PAIRS lines "$@" >"$want"
  ns_expect_eq "no pair written twice" "$(cut -f1-3 "$got" | uniq -d | head -n 5)" ""
  ns_expect_eq "bytes in and out over the lines" "$(awk '{ i += $5; o += $6 } END { print i + 0, o + 0 }' "$got")" \
    "$($PAIRS sums "$@")"
  ns_check "every pair written once, with its bytes ($(wc -l <"$want") pairs)" cmp -s "$want" "$got"
  diff "$want" "$got" | head -n 10
}

check_db() {
  local credit=$1; shift
  local got=$NS_WORK/got.rows want=$NS_WORK/want.rows
  mariadb_sql "select protnum, ip, cin, cout, remote, vg_id from user" | _sorted >"$got"
  $PAIRS rows "$@" >"$want"
  ns_expect_eq "no row stored twice" \
    "$(mariadb_sql "select ip, remote, protnum, count(*) from user group by ip, remote, protnum having count(*) > 1 limit 5")" ""
  ns_expect_eq "sum(cin), sum(cout) of user" "$(mariadb_sql "select sum(cin), sum(cout) from user" | tr '\t' ' ')" \
    "$($PAIRS sums "$@")"
  ns_expect_eq "every account's charge" "$(mariadb_sql "select vg_id, c_limit from vgroups order by vg_id")" \
    "$($PAIRS charges "$credit" "$@")"
  ns_check "every pair stored once, with its bytes and account ($(wc -l <"$want") pairs)" cmp -s "$want" "$got"
  diff "$want" "$got" | head -n 10
}

no_records_lost() { ! ns_log_lines | grep -qE 'records lost|they are lost'; }

check_nothing_left() {
  ns_expect_eq "no journal or side spool left" "$(compgen -G "$SPOOL.*" | grep -v '\.lock$' || true)" ""
  ns_expect_eq "the spool holds no record" "$(grep -c '^[0-9a-f]\{32\}' "$SPOOL" 2>/dev/null || echo 0)" 0
}

check_no_markers() {
  ns_expect_eq "no marker left by the children that were killed" \
    "$(ls /tmp | grep -E "^$AGENT\.(write|dump)\." || true)" ""
}

# A private MariaDB for the test, with the pairs' accounts and their credit
# ($CREDIT), stopped at the test's end (let go first should the test have
# stopped it with SIGSTOP).
deaths_database() {
  mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
  trap 'rc=$?; [ -z "${MARIADB_PID:-}" ] || kill -CONT "$MARIADB_PID" 2>/dev/null; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
  CREDIT=1000000000000
  mariadb_sql "$($PAIRS staff $CREDIT)"
}
