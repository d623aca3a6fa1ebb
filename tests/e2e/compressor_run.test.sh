#!/usr/bin/env bash
# The compressor program whole: its fixed /etc/billing.conf, its messages and
# exit statuses, against a private MariaDB. Each run is in a mount and network
# namespace of its own where /etc is an overlay that holds the test's
# billing.conf; the server is reached over its Unix socket (MYSQL_UNIX_PORT).
set -u
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for the namespaces"; exit 77; }
for tool in unshare mariadbd mariadb-install-db timeout; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
bin=$TOLLMARK_BIN/compressor
fixtures=$TOLLMARK_FIXTURES/compressor
work=$(mktemp -d /tmp/compressor-e2e.XXXXXX)
. "$TOLLMARK_SOURCE/tests/lib/mariadb.sh"
cleanup() { mariadb_stop; rm -rf "$work"; }
trap cleanup EXIT
mariadb_start "$work/db" || exit 1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_compressor CONF [SETUP]: runs the program with CONF (a file, or "" for
# none) as /etc/billing.conf, after the shell commands SETUP inside the
# namespace; leaves its output in $work/out and its exit status in $status.
run_compressor() {
  local conf=$1 setup=${2:-}
  rm -rf "$work/upper" "$work/overlay-work"
  mkdir -p "$work/upper" "$work/overlay-work"
  timeout 120 unshare --mount --net bash -c '
    set -e
    mount --make-rprivate /
    mount -t overlay overlay -o lowerdir=/etc,upperdir="$1",workdir="$2" /etc
    rm -f /etc/billing.conf
    if [ -n "$3" ]; then cp "$3" /etc/billing.conf; fi
    '"$setup"'
    exec "$4"' _ "$work/upper" "$work/overlay-work" "$conf" "$bin" >"$work/out" 2>"$work/err"
  status=$?
}

# Output with the dates of the moment replaced by D.
normalised_out() { sed -E 's/[0-9]{14}/D/g' "$work/out"; }

expect_status() { [ "$status" -eq "$1" ] || fail "$2: exit status $status, expected $1; output: $(cat -A "$work/out")"; }

expect_out() {  # expect_out WHAT PRINTF-TEXT
  printf "$2" >"$work/expected"
  normalised_out | cmp -s - "$work/expected" ||
    fail "$1: output differs: $(normalised_out | cat -A) expected: $(cat -A "$work/expected")"
}

archive_tables() { mariadb_sql "show tables like 'traf%'"; }

reset_user() {
  mariadb_sql "delete from user"
  for t in $(archive_tables); do mariadb_sql "drop table $t"; done
}

banner='Tollmark database compression utility ver. 1.5 build 1\nPerforming database compacting process.\n\n'
connected='Plugins loaded : 1\nLoading MySQL plugin 1\nConnecting to database : successful.\n'

# No file at the fixed path.
run_compressor ""
expect_status 1 "no billing.conf"
expect_out "no billing.conf" "\nCan't open config file /etc/billing.conf"

# Empty user: the messages up to the actuality date, then the end; no table made.
reset_user
run_compressor "$fixtures/billing.conf"
expect_status 0 "empty user"
expect_out "empty user" "${banner}${connected}Main table size is : 0 lines\nActuality date : D\nTable \"user\" has zero length exiting.\nCompacting completed.\n"
[ -z "$(archive_tables)" ] || fail "empty user: archive table created: $(archive_tables)"

# Old rows move to the archive, the young one stays; the sums hold.
seed_rows() {
  mariadb_sql "insert into user values
    ('10.0.0.1',100,10,now()-interval 50 hour,now()-interval 50 hour,6,'10.0.0.0/8','192.0.2.1',0,0,5),
    ('10.0.0.1',200,20,now()-interval 50 hour,now()-interval 50 hour,6,'10.0.0.0/8','192.0.2.2',0,0,5),
    ('10.0.0.2',7,8,now()-interval 30 hour,now()-interval 30 hour,17,'10.0.0.0/8','192.0.2.1',0,0,6),
    ('10.0.0.3',1,1,now(),now(),6,'10.0.0.0/8','192.0.2.1',0,0,6)"
}
reset_user
seed_rows
{ cat "$fixtures/billing.conf"; printf '   # %s\n' "a comment after blanks is an entry, and this one is too long"; } >"$work/long.conf"
run_compressor "$work/long.conf"
expect_status 0 "compaction"
normalised_out | head -1 | grep -qx "billing.conf line 10: name longer than 49 characters, cut to its first 49" ||
  fail "compaction: no note of the cut name: $(head -1 "$work/out")"
normalised_out | grep -q "^Logging started from from : D$" || fail "compaction: no logging start line"
[ "$(grep -o "Processing dates : From '[0-9]*' To '[0-9]*' "$'\r' "$work/out" | wc -l)" -eq 2 ] ||
  fail "compaction: expected two progress lines: $(cat -A "$work/out")"
printf '\nDone\nCompacting completed.\n' >"$work/closing"
tail -c "$(wc -c <"$work/closing")" "$work/out" | cmp -s - "$work/closing" || fail "compaction: no closing message"
[ "$(mariadb_sql "select ip from user")" = "10.0.0.3" ] || fail "compaction: user holds $(mariadb_sql "select ip from user")"
archived=""
for t in $(archive_tables); do archived="$archived$(mariadb_sql "select ip,cin,cout,protnum,vg_id from $t order by ip")"$'\n'; done
[ "$archived" = $'10.0.0.1\t300\t30\t6\t5\n10.0.0.2\t7\t8\t17\t6\n' ] || fail "compaction: archive holds: $archived"

# Refused settings and a failed connection leave every table as it was.
refused() {  # refused WHAT SED-EXPRESSION EXPECTED-AFTER-BANNER
  sed -E "$2" "$fixtures/billing.conf" >"$work/bad.conf"
  reset_user
  seed_rows
  run_compressor "$work/bad.conf"
  expect_status 1 "$1"
  expect_out "$1" "${banner}$3"
  [ "$(mariadb_sql "select count(*) from user")" = 4 ] || fail "$1: user changed"
  [ -z "$(archive_tables)" ] || fail "$1: archive table created"
}
refused "actuality missing" '/^actuality=/d' 'Parameter "actuality" is missing in billing.conf\n'
refused "actuality not a number" 's/^actuality=.*/actuality=24h/' 'Parameter "actuality" is not a whole number : '\''24h'\''\n'
refused "minter missing" '/^minter=/d' 'Parameter "minter" is missing in billing.conf\n'
refused "minter zero" 's/^minter=.*/minter=0/' 'Parameter "minter" must be greater than 0 : 0\n'
refused "wrong password" 's/^mysqlpassword=.*/mysqlpassword=wrong/' \
  'Plugins loaded : 1\nLoading MySQL plugin 1\nConnecting to database : failed.\nCheck connection parameters in billing.conf'
refused "unknown database" 's/^mysqldatabase=.*/mysqldatabase=nosuch/' \
  'Plugins loaded : 1\nLoading MySQL plugin 1\nConnecting to database : failed.\nCheck connection parameters in billing.conf'

# No driver in the library's directory: the failure, a pause, status 255.
driver=$(dpkg -L libdbd-mysql 2>/dev/null | grep '/libdbdmysql\.so$' | head -1)
if [ -n "$driver" ]; then
  mkdir -p "$work/nodrivers"
  run_compressor "$fixtures/billing.conf" "mount --bind '$work/nodrivers' '$(dirname "$driver")'"
  expect_status 255 "no driver"
  expect_out "no driver" "${banner}Lib Dbi interface initialization failed. Errno : 0\n"
else
  echo "note: libdbd-mysql's driver not found, the no-driver case is left out"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "all compressor runs as expected"
