#!/usr/bin/env bash
# One capture file, exported by pmacctd's sfprobe to tollflow as sFlow v5:
# at sampling rate 1 on tollflow's NetFlow port, at rate 4 on its sflowport.
# The datagrams are captured on lo as they pass and decoded by tshark. With
# the alternation on, as by default, every sample is billed: at rate 1 the
# text log holds the capture's own per-host-pair totals (IPv4) and what the
# samples carried (IPv6 as well); at rate 4 four times what the samples
# carried. Then one run into the database: rows and charge agree with the
# samples too.
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
need_tools pmacctd tshark tcpdump mariadbd
. "$TOLLMARK_SOURCE/tests/lib/mariadb.sh"
. "$(dirname "$0")/pmacctd_lib.sh"

bin=$TOLLMARK_BIN/tollflow
nf5="python3 $TOLLMARK_FIXTURES/netflow/nf5.py"
samples="python3 $TOLLMARK_FIXTURES/netflow/sflow_samples.py"
w=$NS_WORK
port=7331
sflowport=6343
$nf5 pcap "$w/replay.pcap" ipv6

conf() {  # conf LINES...
  printf 'logfile %s/log\ndumpfile %s/dump\ndebugfile %s/debug\ndebug 384\n' "$w" "$w" "$w"
  printf 'flush 300\nfdelay 60\ndport %s\nsflowport %s\n' "$port" "$sflowport"
  printf 'segment 10.1.0.0 255.255.0.0\nsegment 2001:db8:1::/48\n'
  printf '%s\n' "$@"
}

# sample_as NAME RATE TO [db]: pmacctd exports the capture as sFlow at RATE
# to port TO of a fresh tollflow, the datagrams captured into $w/NAME.pcap;
# the agent is stopped with SIGTERM afterwards. Its text log (unless it
# writes to the database) must agree with the samples tshark decodes.
sample_as() {
  local name=$1 rate=$2 to=$3 output=${4:-text}
  pmacctd_export "$name" "$to" "plugins: sfprobe" "sfprobe_receiver: 127.0.0.1:$to" "sampling_rate: $rate"
  ns_check "$name: agent listening for sFlow" ns_log_has "tollflow[$AGENT]: listening sFlow port $sflowport"
  pmacctd_finish "$name"
  $samples "$w/$name.pcap" "$to" >"$w/$name.samples"
  $samples --raw "$w/$name.pcap" "$to" >"$w/$name.raw"
  ns_check "$name: samples decoded" test -s "$w/$name.samples"
  ns_expect_eq "$name: every sample at rate $rate" "$(cut -f8 "$w/$name.samples" | sort -u)" "$rate"
  # What the samples carried times their rate; the alternation does not
  # touch samples.
  $nf5 expect-records "10.1.0.0/16,2001:db8:1::/48:off" "$w/$name.samples" >"$w/$name.expected"
  [ "$output" = db ] && return
  cut -f3- "$w/log" | sort >"$w/$name.got"
  ns_check "$name: text log agrees with the samples times their rate" diff -u "$w/$name.expected" "$w/$name.got"
}

conf "writemode file" | ns_config
sample_as rate1 1 $port
# At rate 1 every IPv4 frame of the capture was sampled: the log holds the
# capture's totals per host pair and protocol (IPv4 total lengths).
python3 "$TOLLMARK_FIXTURES/pcap/totals.py" "$w/replay.pcap" 10.1.0.0/16 >"$w/rate1.totals"
awk -F'\t' '$2 !~ /:/ { print $1, $2, $4, $6, $7, $8 }' "$w/rate1.got" | sort >"$w/rate1.log-totals"
ns_check "rate 1: the capture's own per-host-pair totals" diff -u <(sort "$w/rate1.totals") "$w/rate1.log-totals"
ns_check "rate 1: IPv6 samples billed by the IPv6 rules" grep -q $'\t2001:db8:1::' "$w/rate1.got"
ns_check "rate 1: the agent's line" grep -q "sflow agent 127.0.0.1 sub-agent 0: samples:[1-9][0-9]* lost datagrams:0 dropped by the agent:0" "$w/rate1.debug"

sample_as rate4 4 $sflowport
ns_check "rate 4: each billed byte count is four times the sample's" \
  diff -u <($nf5 expect-records "10.1.0.0/16,2001:db8:1::/48:off" "$w/rate4.raw" |
              awk -F'\t' -v OFS='\t' '{ $7 = $7 * 4; $8 = $8 * 4; print }' | sort) "$w/rate4.got"
ns_check "rate 4: fewer samples than frames" test "$(wc -l <"$w/rate4.samples")" -lt "$(wc -l <"$w/rate1.samples")"

# Database: one account owns the served networks.
mariadb_start "$w/db" || ns_fail "private MariaDB started"
mariadb_sql "insert into staff values ('10.1.0.0/16', 7), ('2001:db8:1::/48', 7); insert into vgroups (vg_id, c_limit) values (7, 100000000)"
conf "writemode mysql" "serveraddress localhost" "mysqluser tollmark" "mysqlpassword tollmark" \
  "mysqldatabase tollmark" | ns_config
sample_as db 4 $port db
awk -F'\t' '{ print $1 "\t" $2 "\t" $4 "\t" $7 "\t" $8 "\t" $11 "\t7" }' "$w/db.expected" | sort >"$w/db.want"
mariadb_sql "select protnum, ip, remote, cin, cout, mask, vg_id from user" | sort >"$w/db.rows"
ns_check "database rows agree with the samples times their rate" diff -u "$w/db.want" "$w/db.rows"
charged=$(awk -F'\t' '{ s += $7 } END { print s + 0 }' "$w/db.expected")
ns_expect_eq "account charged the bytes received" "$(mariadb_sql "select c_limit from vgroups where vg_id = 7")" \
  "$(( 100000000 - charged ))"
mariadb_stop

ns_done
