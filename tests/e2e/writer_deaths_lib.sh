# Shared by the end-to-end tests of writers that die: traffic of many host
# pairs with known bytes (tests/lib/pairs.py), writers killed at the named
# points of the agents (a file in $FAULTS per death) or from outside, and the
# checks of what was stored against the truth. Source after ns.sh and
# ns_enter; set AGENT (tolleth or tollflow) and SPOOL first.
#
#   PAIRS ...                    tests/lib/pairs.py
#   need_fault_points            skips the rest of the test in a build
#                                without fault points; fault_points_built
#                                tells whether there are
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
#   check_db CREDIT RANGE...     the same for user rows and vgroups charges,
#                                read through db_sql (the private MariaDB's
#                                mariadb_sql, or the SQLite file's after
#                                deaths_sqlite_file)
#   check_nothing_left           no journal, side spool or spooled record
#   check_no_markers             no marker of a child in /tmp: the agent
#                                removed those its killed children left
#                                when it reaped them
#   no_records_lost              no loss logged since the last ns_log_mark
#   stop_race MODE FIRST STEP... the stop race, below
#   deaths_database / deaths_sqlite_file [DIR]
#                                the billing database with the pairs'
#                                accounts: a private MariaDB, or the SQLite
#                                file $DB_FILE in DIR ($NS_WORK/billing;
#                                DB_CONFIG: its keywords)
# Deaths are logged by the agent as "writer PID killed by signal 9 holding N
# records; they ..."; DEATHS holds those lines, one per death the test caused.

# The deaths at the agents' points need a build that carries them
# (TOLLMARK_FAULT_POINTS=ON, the sanitizer build of scripts/test.sh); a test
# made of them calls need_fault_points first, and in a build as the programs
# ship ends there, skipped (unless what ran before it failed).
fault_points_built() { [ "${TOLLMARK_FAULT_POINTS:-OFF}" = ON ]; }
need_fault_points() {
  fault_points_built && return 0
  [ "${#NS_FAILED[@]}" -eq 0 ] || ns_done
  echo "skipped: the agents of this build have no fault points (TOLLMARK_FAULT_POINTS=OFF)"
  exit 77
}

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

db_sql() { mariadb_sql "$@"; }

check_db() {
  local credit=$1; shift
  local got=$NS_WORK/got.rows want=$NS_WORK/want.rows
  db_sql "select protnum, ip, cin, cout, remote, vg_id from user" | _sorted >"$got"
  $PAIRS rows "$@" >"$want"
  ns_expect_eq "no row stored twice" \
    "$(db_sql "select ip, remote, protnum, count(*) from user group by ip, remote, protnum having count(*) > 1 limit 5")" ""
  ns_expect_eq "sum(cin), sum(cout) of user" "$(db_sql "select sum(cin), sum(cout) from user" | tr '\t' ' ')" \
    "$($PAIRS sums "$@")"
  ns_expect_eq "every account's charge" "$(db_sql "select vg_id, c_limit from vgroups order by vg_id")" \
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

# An SQLite billing file in the work directory that the agent's first
# writer gives the schema; the test gives it the accounts first, through the
# sqlite3 shell, which waits for the agents' locks as they wait for its.
deaths_sqlite_file() {
  local dir=${1:-$NS_WORK/billing}
  DB_FILE=$dir/billing.db
  mkdir -p "$dir"
  DB_CONFIG="dbdriver sqlite3 mysqldatabase $DB_FILE"
  CREDIT=1000000000000
  db_sql() { sqlite_sql "$@"; }
  sqlite3 "$DB_FILE" <"${TOLLMARK_SOURCE:?}/packaging/schema-sqlite.sql" || { ns_fail "SQLite file"; ns_done; }
  db_sql "$($PAIRS staff $CREDIT)"
}
sqlite_sql() { sqlite3 -batch -noheader -separator $'\t' -cmd ".timeout 10000" "$DB_FILE" "$1"; }

# The stop race: a burst of RACE_PAIRS host pairs, SIGTERM at once, and the
# stop's last writer (or a dump child) dying at the stop; the next start's
# first writer stores what the stop left in the spool and the journals. The
# test defines:
#   race_start FLUSH FDELAY   configures (writemode as the test is at) and
#                             starts the agent with TOLLMARK_FAULT_DIR=$FAULTS,
#                             sets agent, and returns once its first writer
#                             has ended
#   race_send FIRST COUNT     sends the pairs at once; returns when sent
#   race_stored               the records the output holds (lines or rows)
#   STOP_LINE                 the debug line that shows the agent in its stop
#   STOP_STATUS               the agent's exit status after SIGTERM
# stop_race MODE FIRST STEP... runs one stop per STEP, pairs from FIRST on:
#   a writer fault point     the last writer dies there
#   kill:MS                  the last writer is killed MS ms after it started
#   dump                     a dump child of the flush before hangs on its
#                            dump's temporary (a FIFO) and is killed while the stop
#                            waits for it
# and one more start that stores what the last stop left. Each start checks
# that the output holds every record of the runs before it, each once; the
# test then checks them pair by pair up to RACE_END. RACE_GIVEN_BACK counts
# the last writers that gave their batch back and had it spooled.
RACE_PAIRS=3000

# SIGTERM to the agent, then the first writer child that starts after it
# (its marker appears) is killed $1 ms later ("-": left alone); prints its pid.
_stop_with_last_writer_killed() {
  python3 - "$agent" "$AGENT" "$1" "$DEBUG_LOG" <<'KILLER'
import os, re, signal, sys, time
agent, prefix, delay, debug_log = int(sys.argv[1]), sys.argv[2] + ".write.", sys.argv[3], sys.argv[4]
before = {n for n in os.listdir("/tmp") if n.startswith(prefix)}
try:
    offset = os.path.getsize(debug_log)
except OSError:
    offset = 0
# The writer shows by its marker while it works; one that ends before this
# loop looks (a busy machine) is still named by the agent's "writepid is N".
def from_debug_log():
    try:
        with open(debug_log, "rb") as f:
            f.seek(offset)
            found = re.findall(rb"writepid is (\d+)", f.read())
    except OSError:
        return None
    return int(found[0]) if found else None
os.kill(agent, signal.SIGTERM)
deadline = time.monotonic() + 60
pid = None
while pid is None and time.monotonic() < deadline:
    for name in os.listdir("/tmp"):
        if name.startswith(prefix) and name not in before:
            pid = int(name[len(prefix):])
            break
    else:
        pid = from_debug_log()
if pid is None:
    sys.exit(1)
if delay != "-":
    time.sleep(float(delay) / 1000)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
print(pid)
KILLER
}

# A dump child that stays at work (blocked on the FIFO), the same one for
# half a second.
_dump_child_hangs() {
  local one two
  # A dump child at work when the FIFO came renames it into place as its
  # dump: plant it again for the next one.
  if [ ! -p "$DUMP.tmp" ]; then
    mkfifo "$DUMP.fifo" && mv -f "$DUMP.fifo" "$DUMP.tmp"
    return 1
  fi
  one=$(live_child dump) || return 1
  sleep 0.5
  two=$(live_child dump) && [ "$one" = "$two" ]
}

# What the agent said of the records of writer $1 once it ended.
_race_outcome() {
  local line
  line=$(grep -E "writer $1 killed by signal 9 holding" "$NS_SYSLOG" | tail -n 1)
  if [ -z "$line" ]; then echo "ended before the kill"; else echo "${line##*records; }"; fi
}

stop_race() {
  local mode=$1 first=$2; shift 2
  local step want run=0 from writer dumper outcome
  want=$(race_stored)
  RACE_GIVEN_BACK=${RACE_GIVEN_BACK:-0}
  for step in "$@"; do
    from=$(( first + run * RACE_PAIRS ))
    if [ "$step" = dump ]; then race_start 1 3600; else race_start 300 0; fi
    ns_expect_eq "$mode, before $step: every record of the stops before stored once" "$(race_stored)" "$want"
    ns_log_mark
    race_send "$from" "$RACE_PAIRS"
    if [ "$step" = dump ]; then
      ns_check "$mode, dump: the records counted" ns_wait_grep "$DEBUG_LOG" " ip:$(( RACE_PAIRS * 2 )) " 15
      # At the dump's temporary, where a dump child writes first; renamed
      # into place: a dump child at work meanwhile cannot put a file back
      # between the two steps.
      mkfifo "$DUMP.fifo"
      mv -f "$DUMP.fifo" "$DUMP.tmp"
      ns_check "$mode, dump: a dump child hangs on its dump file" _ns_poll 10 _dump_child_hangs
      dumper=$(live_child dump)
      kill -TERM "$agent"
      ns_check "$mode, dump: the agent is in its stop" ns_wait_grep "$DEBUG_LOG" "$STOP_LINE" 10
      # The stop's own dump child writes the temporary anew: it must not
      # find the FIFO there.
      rm -f "$DUMP.tmp"
      kill -KILL "$dumper"
      ns_wait_exit "$agent" 60
      ns_check "$mode, dump: its death logged with where the records are" \
        ns_log_has "dump child $dumper killed by signal 9; its records stay in the table"
      rm -f "$DUMP" "$DUMP.tmp" "$DUMP.fifo"
    else
      case $step in
        kill:*) writer=$(_stop_with_last_writer_killed "${step#kill:}") ;;
        *) touch "$FAULTS/$step"
           writer=$(_stop_with_last_writer_killed -) ;;
      esac
      ns_check "$mode, $step: the stop started a last writer" test -n "$writer"
      ns_wait_exit "$agent" 60
      outcome=$(_race_outcome "$writer")
      echo "  $mode, $step: last writer $writer: $outcome"
      if [ "${step#kill:}" = "$step" ]; then
        ns_check "$mode, $step: the last writer died there" test ! -e "$FAULTS/$step"
        rm -f "$FAULTS/$step"
        ns_check "$mode, $step: its death logged" test "$outcome" != "ended before the kill"
      fi
      if [ "$outcome" = "they go back to the table" ]; then
        ns_check "$mode, $step: the records it gave back went to the spool" \
          ns_log_has "last writer $writer stored none of its records: $RACE_PAIRS records spooled"
        RACE_GIVEN_BACK=$(( RACE_GIVEN_BACK + 1 ))
      fi
    fi
    ns_expect_eq "$mode, $step: exit status after SIGTERM" "$NS_STATUS" "$STOP_STATUS"
    ns_check "$mode, $step: no records lost" no_records_lost
    want=$(( want + RACE_PAIRS ))
    run=$(( run + 1 ))
  done
  race_start 300 0
  ns_expect_eq "$mode: after the last stop, every record stored once" "$(race_stored)" "$want"
  ns_stop "$agent" TERM 60
  RACE_END=$(( first + run * RACE_PAIRS ))
}
