#!/usr/bin/env bash
# The compressor program whole: its fixed /etc/billing.conf, its messages and
# exit statuses, against a private MariaDB reached over its Unix socket
# (the MySQL driver of libdbi honours MYSQL_UNIX_PORT for host localhost).
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$(dirname "$0")/../lib/mariadb.sh"

mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
# The harness's own clean-up takes the exit status from $?.
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT

conf=$TOLLMARK_FIXTURES/compressor/billing.conf
out=$NS_WORK/compressor.out

# compress [SETUP]: runs the program, after the shell commands SETUP in a
# mount namespace of its own when given; NS_STATUS is its exit status.
compress() {
  if [ $# -gt 0 ]; then
    ns_start compressor unshare --mount --propagation private bash -c "$1"'
      exec "$0"' "$TOLLMARK_BIN/compressor"
  else
    ns_start compressor "$TOLLMARK_BIN/compressor"
  fi
  ns_wait_exit "$NS_PID" 60 || ns_fail "compressor did not end"
}

# The output with the dates of the moment written as D, and the seconds of
# the closing summary as S.
output() { sed -E 's/[0-9]{14}/D/g; s/(seconds : )[0-9]+\.[0-9]/\1S/' "$out"; }
expect_output() {  # expect_output WHAT PRINTF-FORMAT
  local want
  want=$(printf "$2"; echo .)
  ns_expect_eq "$1" "$(output; echo .)" "$want"
}

archive_tables() { mariadb_sql "show tables like 'traf%'"; }
reset_tables() {
  mariadb_sql "delete from user"
  local t
  for t in $(archive_tables); do mariadb_sql "drop table $t"; done
}
seed_rows() {
  mariadb_sql "insert into user values
    ('10.0.0.1',100,10,now()-interval 50 hour,now()-interval 50 hour,6,'10.0.0.0/8','192.0.2.1',0,0,5),
    ('10.0.0.1',200,20,now()-interval 50 hour,now()-interval 50 hour,6,'10.0.0.0/8','192.0.2.2',0,0,5),
    ('10.0.0.2',7,8,now()-interval 30 hour,now()-interval 30 hour,17,'10.0.0.0/8','192.0.2.1',0,0,6),
    ('10.0.0.3',1,1,now(),now(),6,'10.0.0.0/8','192.0.2.1',0,0,6)"
}

banner='Tollmark database compression utility ver. 1.5 build 1\nPerforming database compacting process.\n\n'
# libdbi loads every driver in its directory: the machine may have more than
# the MySQL one (sqlite3, pgsql).
driver=$(dpkg -L libdbd-mysql 2>/dev/null | grep '/libdbdmysql\.so$' | head -n 1)
plugins=$(find "$(dirname "${driver:-/nonexistent/x}")" -maxdepth 1 -name 'libdbd*.so' 2>/dev/null | wc -l)
[ "$plugins" -ge 1 ] || plugins=1
connected="Plugins loaded : $plugins\nLoading MySQL plugin 1\nConnecting to database : successful.\n"

# No file at the fixed path: a new overlay over /etc hides the test's one.
compress 'umount /etc/billing.conf
  mkdir -p "$NS_WORK/etc-up" "$NS_WORK/etc-work"
  mount -t overlay overlay -o lowerdir=/etc,upperdir="$NS_WORK/etc-up",workdir="$NS_WORK/etc-work" /etc
  rm -f /etc/billing.conf'
ns_expect_eq "no billing.conf: status 1" "$NS_STATUS" 1
expect_output "no billing.conf: the message alone" "\nCan't open config file /etc/billing.conf: No such file or directory\n"

# Empty user: the messages up to the actuality date, then the end; no table made.
ns_config "$conf"
compress
ns_expect_eq "empty user: status 0" "$NS_STATUS" 0
expect_output "empty user: messages" \
  "${banner}${connected}Main table size is : 0 lines\nActuality date : D\nTable \"user\" has zero length exiting.\nCompacting completed.\nRows read : 0, rows archived : 0, spans : 0, tables : 0, seconds : S\n"
ns_expect_eq "empty user: no archive table" "$(archive_tables)" ""

# Old rows move to the archive, the young one stays. An over-long line of the
# agents' kind is cut with a note before the banner.
reset_tables
seed_rows
{ cat "$conf"; echo "   # a comment after blanks is an entry, and this one is too long"; } | ns_config
compress
ns_expect_eq "compaction: status 0" "$NS_STATUS" 0
ns_expect_eq "compaction: note of the cut line" "$(head -n 1 "$out")" \
  "billing.conf line 10: name longer than 49 characters, cut to its first 49"
ns_expect_eq "compaction: progress, one line per address of each span" \
  "$(grep -o "Processing dates : From 'D' To 'D' "$'\r' <(output) | wc -l)" 2
# Three rows of two addresses in two spans (30 and 50 hours back, minter
# 100) give two archive rows in the table of this month or the last.
tables=$(archive_tables | wc -l)
ns_expect_eq "compaction: closing lines and the summary" "$(output | tail -n 3)" \
  "$(printf 'Done\nCompacting completed.\nRows read : 3, rows archived : 2, spans : 2, tables : %s, seconds : S' "$tables")"
ns_check "compaction: logging start" grep -qx 'Logging started from from : D' <(output)
ns_expect_eq "compaction: the young row stays" "$(mariadb_sql "select ip from user")" 10.0.0.3
archived=$(for t in $(archive_tables); do mariadb_sql "select ip,cin,cout,protnum,vg_id from $t"; done | sort)
ns_expect_eq "compaction: one archive row per address and protocol, sums kept" "$archived" \
  "$(printf '10.0.0.1\t300\t30\t6\t5\n10.0.0.2\t7\t8\t17\t6')"

# Refused settings and failed connections touch no table.
refused() {  # refused WHAT SED-EXPRESSION PRINTF-FORMAT-AFTER-BANNER
  reset_tables
  seed_rows
  sed -E "$2" "$conf" | ns_config
  compress
  ns_expect_eq "$1: status 1" "$NS_STATUS" 1
  expect_output "$1: messages" "${banner}$3"
  ns_expect_eq "$1: user as it was" "$(mariadb_sql "select count(*) from user")" 4
  ns_expect_eq "$1: no archive table" "$(archive_tables)" ""
}
refused "actuality missing" '/^actuality=/d' 'Parameter "actuality" is missing in billing.conf\n'
refused "actuality not a number" 's/^actuality=.*/actuality=24h/' \
  'Parameter "actuality" is not a whole number : '\''24h'\''\n'
refused "minter missing" '/^minter=/d' 'Parameter "minter" is missing in billing.conf\n'
refused "minter zero" 's/^minter=.*/minter=0/' 'Parameter "minter" must be greater than 0 : 0\n'
refused "actuality with blanks" 's/^actuality=.*/actuality = 744/' \
  'Parameter "actuality" has blanks around "=" in billing.conf: write actuality=744, without blanks\n'
refused "serveraddress with blanks" 's/^serveraddress=(.*)/serveraddress = \1/' \
  'Parameter "serveraddress" has blanks around "=" in billing.conf: write serveraddress=localhost, without blanks\n'
failed_connection="Plugins loaded : $plugins\nLoading MySQL plugin 1\nConnecting to database : failed : %s\nCheck connection parameters in /etc/billing.conf\n"
refused "wrong password" 's/^mysqlpassword=.*/mysqlpassword=wrong/' \
  "$(printf "$failed_connection" "1045: Access denied for user 'tollmark'@'localhost' (using password: YES)")\n"
refused "unknown database" 's/^mysqldatabase=.*/mysqldatabase=nosuch/' \
  "$(printf "$failed_connection" "1044: Access denied for user 'tollmark'@'localhost' to database 'nosuch'")\n"

# Any argument but the version: the usage line, status 2, the database
# untouched. -V and --version print the release and libdbi's version.
reset_tables
seed_rows
ns_config "$conf"
for args in -h --help x "-V x" -c; do
  # shellcheck disable=SC2086
  ns_start compressor "$TOLLMARK_BIN/compressor" $args
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "'$args': status 2" "$NS_STATUS" 2
  ns_expect_eq "'$args': the usage line alone" "$(cat "$NS_WORK/compressor.err"; cat "$out")" \
    "Usage: $TOLLMARK_BIN/compressor [-V | --version]"
done
ns_expect_eq "arguments: user untouched" "$(mariadb_sql "select count(*) from user")" 4
ns_expect_eq "arguments: no archive table" "$(archive_tables)" ""
for args in -V --version; do
  ns_start compressor "$TOLLMARK_BIN/compressor" $args
  ns_wait_exit "$NS_PID" 30
  ns_expect_eq "'$args': status 0" "$NS_STATUS" 0
  ns_check "'$args': the release" grep -qx 'compressor (Tollmark) [0-9]*\.[0-9]*\.[0-9]*' "$out"
  ns_check "'$args': libdbi's version" grep -qx 'libdbi v[0-9.]*' "$out"
done

# No driver in the library's directory: the failure, a pause, status 255.
driver=$(dpkg -L libdbd-mysql 2>/dev/null | grep '/libdbdmysql\.so$' | head -n 1)
if [ -n "$driver" ]; then
  ns_config "$conf"
  mkdir -p "$NS_WORK/no-drivers"
  compress "mount --bind '$NS_WORK/no-drivers' '$(dirname "$driver")'"
  ns_expect_eq "no driver: status 255" "$NS_STATUS" 255
  expect_output "no driver: messages" "${banner}Lib Dbi interface initialization failed. Errno : 0\n"
else
  echo "note: the driver of libdbd-mysql was not found; the no-driver run is left out"
fi

ns_done
