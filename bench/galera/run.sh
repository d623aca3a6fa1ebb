#!/usr/bin/env bash
# Records stored and charged per second by three writers at once: all three
# on one private MariaDB, and each on its own node of a private three-node
# Galera cluster (tests/lib/galera.sh), same records, same accounts, in one
# run. Both run side by side and their rounds alternate, so a change in the
# machine's load falls on both alike; each pair of rounds gives a ratio.
# Root: it runs in a network namespace of its own, the servers on its
# loopback.
#   bench/galera/run.sh BUILD_DIR [RECORDS_PER_WRITER [ACCOUNTS [ROUNDS]]]
# BUILD_DIR configured with -DTOLLMARK_BENCH=ON.
set -eu
build=$(cd "$1" && pwd); shift
records=${1:-50000} accounts=${2:-2000} rounds=${3:-5}
if [ "${BENCH_INSIDE:-}" != 1 ]; then
  exec env BENCH_INSIDE=1 unshare --net --mount --fork bash "$0" "$build" "$records" "$accounts" "$rounds"
fi
ip link set lo up
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tests/lib/mariadb.sh"
. "$here/../../tests/lib/galera.sh"
dir=$build/bench-galera
rm -rf "$dir"
mkdir -p "$dir"
chmod 755 "$dir"
trap 'mariadb_stop || true; galera_stop || true; rm -rf "$dir"' EXIT

one_port=3316 cluster_port=3306
mariadb_start "$dir/one" "$one_port" || exit 1
galera_start "$dir/cluster" "$cluster_port" || exit 1

# One round of LABEL on the servers listed; prints its records a second, or
# "failed".
round() {
  local label=$1 port=$2 line; shift 2
  if line=$(MYSQL_TCP_PORT=$port "$build/bin/cluster_writer_bench" "$label" "$records" "$accounts" 1 "$@"); then
    sed -n "s/.*; median \([0-9]*\) (min.*/\1/p" <<<"$line"
  else
    echo failed
  fi
}

one_rates=() three_rates=() ratios=()
for (( r = 1; r <= rounds; r++ )); do
  one=$(round "one server" "$one_port" 127.0.0.1 127.0.0.1 127.0.0.1)
  three=$(round "three nodes" "$cluster_port" \
    127.0.0.1,127.0.0.2,127.0.0.3 127.0.0.2,127.0.0.3,127.0.0.1 127.0.0.3,127.0.0.1,127.0.0.2)
  echo "round $r: one server $one, three nodes $three records/s" >&2
  [ "$one" != failed ] && one_rates+=("$one")
  [ "$three" != failed ] && three_rates+=("$three")
  if [ "$one" != failed ] && [ "$three" != failed ]; then
    ratios+=("$(awk -v a="$three" -v b="$one" 'BEGIN { printf "%.3f", a / b }')")
  fi
done

# "median M (min A, max B)" of the numbers given, or "none".
spread() {
  [ $# -gt 0 ] || { echo none; return; }
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "median %.6g (min %.6g, max %.6g)\n", m, v[1], v[NR] }'
}
echo "3 writers x $records records over $accounts accounts, $rounds rounds each, alternating"
echo "one server:  records stored and charged a second: $(spread "${one_rates[@]}"); $(( rounds - ${#one_rates[@]} )) rounds failed"
echo "three nodes: records stored and charged a second: $(spread "${three_rates[@]}"); $(( rounds - ${#three_rates[@]} )) rounds failed"
echo "three nodes against one server, round by round: $(spread "${ratios[@]}")"
