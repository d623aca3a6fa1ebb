#!/usr/bin/env bash
# Builds and runs the compactor benchmark against a private MariaDB of its
# own (started and stopped here, by pid). Extra arguments go to the
# benchmark program, e.g. --benchmark_filter=SetBased.
#   TOLLMARK_BENCH_ROWS=1000000 TOLLMARK_BENCH_LITERAL_SECONDS=300 bench/compressor/run.sh
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${TOLLMARK_BENCH_BUILD:-$src/build-bench}
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLLMARK_BENCH=ON -DTOLLMARK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_compressor >/dev/null
work=$(mktemp -d /tmp/compressor-bench.XXXXXX)
. "$src/tests/lib/mariadb.sh"
trap 'mariadb_stop || true; rm -rf "$work"' EXIT
mariadb_start "$work/db"
"$build/bin/bench_compressor" "$@"
