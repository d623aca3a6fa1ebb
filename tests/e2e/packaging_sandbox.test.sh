#!/usr/bin/env bash
# Each program does its work under the limits its installed unit sets (the
# capabilities, no new privileges, a read-only system but for the unit's
# own directories, /proc as the unit shows it, the system call filter, the
# socket families, no writable and executable memory), applied without a
# service manager by tests/lib/unit_sandbox_run.sh and started by the
# unit's own ExecStart= line: tolleth captures on a veth pair, tollflow
# reads an export, compressor compacts rows of a private MariaDB.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
. "$TOLLMARK_SOURCE/tests/lib/mariadb.sh"
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import seccomp' 2>/dev/null \
  || { echo "skipped: Debian's python3 with python3-seccomp missing"; exit 77; }
sandbox=$TOLLMARK_SOURCE/tests/lib/unit_sandbox_run.sh

stage=$NS_WORK/stage
pkg_stage "$stage"
# The units as installed, naming the programs of the staged tree.
units=$NS_WORK/units
mkdir -p "$units"
for u in tolleth tollflow compressor; do
  sed "s|=$PREFIX/sbin/|=$stage$PREFIX/sbin/|" "$stage$PREFIX/lib/systemd/system/$u.service" \
    >"$units/$u.service"
done
exec_start() { sed -n 's/^ExecStart=//p' "$units/$1.service"; }
# run_unit NAME: starts the unit's command under the unit's limits.
run_unit() {
  local -a cmd
  read -r -a cmd <<<"$(exec_start "$1")"
  ns_start "$1" "$sandbox" "$units/$1.service" "${cmd[@]}"
}

mkdir -m 0750 -p "$NS_WORK/root/var/lib/tollmark" "$NS_WORK/root/var/log/tollmark"
pkg_agent_dirs "$NS_WORK/root"
state=$NS_WORK/root/var/lib/tollmark
logs=$NS_WORK/root/var/log/tollmark

# The units run the agents as the package's system user, which its postinst
# makes: here it is added to copies of the user and group files, bound over
# them in the test's own mount namespace.
# That user reads the units and runs the staged programs in the work directory.
chmod o+x "$NS_WORK"
for f in passwd group; do
  cp "/etc/$f" "$NS_WORK/$f"
  mount --bind "$NS_WORK/$f" "/etc/$f" || { ns_fail "bind /etc/$f"; ns_done; }
done
if ! getent passwd tollmark >/dev/null; then
  echo "tollmark:x:64999:64999:Tollmark traffic agents:/var/lib/tollmark:/usr/sbin/nologin" >>/etc/passwd
  getent group tollmark >/dev/null || echo "tollmark:x:64999:" >>/etc/group
fi
# What the package's tmpfiles.d/tollmark.conf makes at boot and install.
tmpfiles=$stage$PREFIX/lib/tmpfiles.d/tollmark.conf
for line in "d /var/lib/tollmark 0750 tollmark tollmark -" "d /var/log/tollmark 0750 tollmark tollmark -" \
            "f /run/tolleth.pid 0644 tollmark tollmark -"; do
  grep -qxF "$line" "$tmpfiles" || ns_fail "tmpfiles.d/tollmark.conf: no line '$line'"
done
chown tollmark:tollmark "$state" "$logs"
install -m 0644 -o tollmark -g tollmark /dev/null /run/tolleth.pid

# The sandbox holds: outside the unit's directories nothing is written, a
# capability the unit does not keep is gone, a family it does not name
# cannot be opened.
probe() {
  "$sandbox" "$units/tolleth.service" /bin/sh -c '
    touch /var/lib/tollmark/probe || exit 1
    touch "$1/probe" 2>/dev/null && exit 2
    grep -q "^CapBnd:.*0000000000003000$" /proc/self/status || exit 3
    /usr/bin/python3 -c "import socket; socket.socket(socket.AF_BLUETOOTH, socket.SOCK_RAW)" 2>/dev/null && exit 4
    exit 0' sh "$NS_WORK"
}
probe
ns_expect_eq "the sandbox is in force (writable dirs, caps, families)" "$?" 0
rm -f "$state/probe"

# The example configuration as installed, writing its text log into the
# unit's log directory, capturing on the test's veth pair.
sed -e 's/^writemode .*/writemode file/' -e 's/^device .*/device tm0/' \
    -e 's/^debug .*/debug 384/' -e 's/^flush .*/flush 1/' "$stage/etc/billing.conf" >"$NS_WORK/agents.conf"
ns_config "$NS_WORK/agents.conf"
# The agents reread it as the package's user: its group may read it.
chown root:tollmark "$NS_CONFIG"
chmod 0640 "$NS_CONFIG"

# tolleth: CAP_NET_RAW and CAP_NET_ADMIN for the packet socket in promiscuous
# mode, the pid file in /run, the children's markers in /tmp.
ns_check "veth pair" ns_veth tm0 tm1
ns_check "far end in its own namespace" ns_peer peer tm1
run_unit tolleth
agent=$NS_PID
debug_has() { grep -qF -- "$1" "$logs/debug.log" 2>/dev/null; }
ns_check "tolleth captures on tm0 under its unit's limits" _ns_poll 10 debug_has "tm0 set to promiscous mode"
ns_check "tolleth wrote its pid file in /run" grep -qx "$agent" /run/tolleth.pid
ns_expect_eq "tolleth runs as the package's user, with its two capabilities" \
  "$(stat -c %U /proc/"$agent") $(sed -n 's/^CapEff:[[:space:]]*//p' /proc/"$agent"/status)" "tollmark 0000000000003000"
ip netns exec peer python3 "$TOLLMARK_FIXTURES/pcap/craft.py" send tm1 "$TOLLMARK_FIXTURES/pcap/live.frames"
ns_check "tolleth counted every frame" _ns_poll 15 debug_has "ignored: 1 netignored: 0 local:0 ip:7 "
ns_stop "$agent" TERM 30
ns_expect_eq "tolleth stopped as it does (status 1)" "$NS_STATUS" 1
ns_expect_eq "tolleth's writer wrote the records in the log directory" \
  "$(cut -f3- "$logs/traffic.log" 2>/dev/null | sort)" \
  "$(printf '%s\n' "17	10.0.0.2	0	8.8.4.4	0	1	0	60	tm0	unknown	10.0.0.0/8" \
                   "6	10.0.0.1	0	8.8.8.8	0	3	1000	600	tm0	unknown	10.0.0.0/8")"
rm -f "$logs/traffic.log"

# tollflow: its parent is process 1 here, as under systemd, so it stays in
# the foreground; its pid file goes to /var/tmp.
run_unit tollflow
flow=$NS_PID
ns_check "tollflow listens under its unit's limits" ns_wait_log 'listening port 7223' 10
ns_check "tollflow wrote its pid file in /var/tmp" ns_wait_file /var/tmp/tollflow.pid 5
ns_expect_eq "tollflow runs as the package's user, with no capability" \
  "$(stat -c %U /proc/"$flow") $(sed -n 's/^CapEff:[[:space:]]*//p' /proc/"$flow"/status)" "tollmark 0000000000000000"
pkg_send_netflow 7223 "192.0.2.7 10.0.0.9 4000 3" "192.0.2.7 10.0.0.9 5000 3"
ns_check "tollflow read the datagram" pkg_wait_udp_drained 7223 100
ns_stop "$flow" TERM 60
ns_expect_eq "tollflow stopped with status 0" "$NS_STATUS" 0
ns_check "tollflow's writer wrote its record in the log directory" \
  grep -qP '^\d{14}\t\d{14}\t17\t10\.0\.0\.9\t0\t192\.0\.2\.7\t0\t1\t5000\t0\t3\tunknown\t10\.0\.0\.0/8$' \
  "$logs/traffic.log"

# tollflow logs its flush steps at LOG_ERR: the refusals a sandbox causes
# are what must not be there.
ns_check "no agent was refused anything" \
  bash -c "! grep -v ': config: ' '$NS_SYSLOG' | grep -iE 'error|denied|read-only|not permitted|not supported|failed'"

# compressor: no capability, nothing written but through its socket to the
# database; it reads the example as shipped, with a private server and its
# rows.
mariadb_start "$NS_WORK/mariadb" || { ns_fail "private MariaDB"; ns_done; }
trap 'rc=$?; mariadb_stop; (exit $rc); _ns_cleanup' EXIT
mariadb_sql "insert into user values
  ('10.0.0.1',100,10,now()-interval 800 hour,now()-interval 800 hour,6,'10.0.0.0/8','192.0.2.1',0,0,5),
  ('10.0.0.1',200,20,now()-interval 800 hour,now()-interval 800 hour,6,'10.0.0.0/8','192.0.2.2',0,0,5),
  ('10.0.0.3',1,1,now(),now(),6,'10.0.0.0/8','192.0.2.1',0,0,6)"
sed -e 's/^mysqluser=.*/mysqluser=root/' "$stage/etc/billing.conf" >"$NS_WORK/compressor.conf"
ns_config "$NS_WORK/compressor.conf"
run_unit compressor
ns_wait_exit "$NS_PID" 60 || ns_fail "compressor did not end"
ns_expect_eq "compressor ends with status 0 under its unit's limits" "$NS_STATUS" 0
ns_expect_eq "the old rows left user" "$(mariadb_sql 'select count(*) from user')" 1
ns_expect_eq "and were archived, summed" \
  "$(mariadb_sql "select sum(cin), sum(cout) from $(mariadb_sql "show tables like 'traf%'" | head -n 1)")" \
  "300	30"

# compressor on an SQLite billing file in the agents' state directory, the
# agents' file: it writes there as their user, under the same limits.
db=/var/lib/tollmark/billing.db
sqlite3 "$db" <"$TOLLMARK_SOURCE/packaging/schema-sqlite.sql"
sqlite3 "$db" "insert into user values
  ('10.0.0.1',100,10,datetime('now','localtime','-800 hours'),datetime('now','localtime','-800 hours'),6,'10.0.0.0/8','192.0.2.1',0,0,5),
  ('10.0.0.1',200,20,datetime('now','localtime','-800 hours'),datetime('now','localtime','-800 hours'),6,'10.0.0.0/8','192.0.2.2',0,0,5),
  ('10.0.0.3',1,1,datetime('now','localtime'),datetime('now','localtime'),6,'10.0.0.0/8','192.0.2.1',0,0,6)"
chown tollmark:tollmark "$db"
chmod 0640 "$db"
{ grep -v '^mysqldatabase=' "$stage/etc/billing.conf"; echo "dbdriver=sqlite3"; echo "mysqldatabase=$db"; } \
  >"$NS_WORK/compressor-sqlite.conf"
ns_config "$NS_WORK/compressor-sqlite.conf"
run_unit compressor
ns_wait_exit "$NS_PID" 60 || ns_fail "compressor did not end"
ns_expect_eq "compressor on an SQLite file ends with status 0 under its unit's limits" "$NS_STATUS" 0
ns_expect_eq "the old rows left the file's user" "$(sqlite3 "$db" 'select count(*) from user')" 1
ns_expect_eq "and were archived, summed" \
  "$(sqlite3 "$db" "select sum(cin), sum(cout) from $(sqlite3 "$db" "select name from sqlite_master where name like 'traf%'" | head -n 1)")" \
  "300|30"

ns_done
