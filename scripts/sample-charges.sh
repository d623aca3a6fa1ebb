#!/usr/bin/env bash
# The main job's database half: tolleth (the program given) stores the
# bundled capture packaging/examples/sample.pcap in database mode on an SQLite
# billing file (dbdriver sqlite3) in the directory given, which must not
# exist yet: no database server is started or needed. The file gets the
# schema and the accounts of packaging/examples/sample-accounts.sql first;
# the rows stored and each account's charge (its c_limit before and after)
# are shown, and the charges compared with
# packaging/examples/sample-charges.expected: status 1 when they differ.
#   scripts/sample-charges.sh build/bin/tolleth /tmp/sample-db
set -eu
tolleth=$(realpath "$1")
db=$(realpath -m "$2")
cd "$(dirname "$0")/.."
top=$PWD
mkdir "$db"
# The example's configuration with the billing file billing.db beside the
# other files (the directory tolleth starts in).
sed 's/^writemode file$/writemode database\ndbdriver sqlite3\nmysqldatabase billing.db/' \
  packaging/examples/sample.conf >"$db/sample-sqlite.conf"
sql() { sqlite3 -batch -noheader -separator "$(printf '\t')" "$db/billing.db" "$1"; }
sqlite3 -batch "$db/billing.db" <packaging/schema-sqlite.sql
sqlite3 -batch "$db/billing.db" <packaging/examples/sample-accounts.sql
sql "select vg_id, c_limit from vgroups order by cast(vg_id as text)" >"$db/before"

echo "tolleth -r packaging/examples/sample.pcap in database mode, on the SQLite file $db/billing.db"
status=0
(cd "$db" && TZ=UTC exec "$tolleth" -c "$db/sample-sqlite.conf" \
   -r "$top/packaging/examples/sample.pcap") || status=$?
if [ "$status" -ne 0 ]; then
  echo "tolleth ended with status $status (see the system log)" >&2
  exit "$status"
fi

echo
echo "Rows of table user, as tolleth stored them:"
echo "ip, cin, cout, timefrom, timeto, protnum, mask, remote, ipport, remport, vg_id"
sql "select * from user order by rowid"

echo
echo "Charges of the accounts (c_limit before and after):"
{
  printf 'vg_id\tbefore\tafter\n'
  sql "select vg_id, c_limit from vgroups order by cast(vg_id as text)" | join -t "$(printf '\t')" "$db/before" -
} >"$db/charges"
cat "$db/charges"
echo
if diff -u packaging/examples/sample-charges.expected "$db/charges"; then
  echo "The charges are those of packaging/examples/sample-charges.expected."
else
  echo "The charges differ from packaging/examples/sample-charges.expected (above)." >&2
  exit 1
fi
