#!/usr/bin/env bash
# Starts a private MariaDB (durability settings at their defaults, data on
# disk under the build directory), runs db_writer_bench against it, stops it.
#   bench/db_writer/run.sh BUILD_DIR [RECORDS [ACCOUNTS [BATCH]]]
# BUILD_DIR configured with -DTOLLMARK_BENCH=ON.
set -eu
build=$(cd "$1" && pwd); shift
. "$(dirname "$0")/../../tests/lib/mariadb.sh"
dir=$build/bench-db-writer
rm -rf "$dir"
trap 'mariadb_stop; rm -rf "$dir"' EXIT
mariadb_start "$dir"
"$build/bin/db_writer_bench" "$@"
