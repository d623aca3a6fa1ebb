#!/usr/bin/env bash
# Records stored and charged per second by three writers at once: all three
# on one private MariaDB, then each on its own node of a private three-node
# Galera cluster (tests/lib/galera.sh), same records, same accounts, in one
# run. Root: it runs in a network namespace of its own, the servers on its
# loopback.
#   bench/galera/run.sh BUILD_DIR [RECORDS_PER_WRITER [ACCOUNTS [ROUNDS]]]
# BUILD_DIR configured with -DTOLLMARK_BENCH=ON.
set -eu
build=$(cd "$1" && pwd); shift
records=${1:-50000} accounts=${2:-2000} rounds=${3:-3}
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

mariadb_start "$dir/one" 3306 || exit 1
one=$("$build/bin/cluster_writer_bench" "one server" "$records" "$accounts" "$rounds" \
  127.0.0.1 127.0.0.1 127.0.0.1)
echo "$one"
mariadb_stop || true

galera_start "$dir/cluster" 3306 || exit 1
three=$("$build/bin/cluster_writer_bench" "three nodes" "$records" "$accounts" "$rounds" \
  127.0.0.1,127.0.0.2,127.0.0.3 127.0.0.2,127.0.0.3,127.0.0.1 127.0.0.3,127.0.0.1,127.0.0.2)
echo "$three"
median() { sed -n 's/.*median \([0-9]*\).*/\1/p' <<<"$1"; }
range() { sed -n 's/.*(min \([0-9]*\), max \([0-9]*\)).*/\1 \2/p' <<<"$1"; }
read -r one_min one_max <<<"$(range "$one")"
read -r three_min three_max <<<"$(range "$three")"
awk -v a="$(median "$three")" -v b="$(median "$one")" -v a0="$three_min" -v a1="$three_max" -v b0="$one_min" -v b1="$one_max" \
  'BEGIN { printf "three nodes against one server: %.2fx (from %.2fx to %.2fx over the rounds)\n", a / b, a0 / b1, a1 / b0 }'
