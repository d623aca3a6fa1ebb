#!/usr/bin/env bash
# run.sh TARGET CORPUS SECONDS: runs one fuzz target for SECONDS from the
# seed corpus CORPUS and prints one line: the coverage reached and the runs.
#
# The seeds are only read: libFuzzer writes the inputs it finds into the
# first corpus directory it is given, which is a temporary one here, removed
# afterwards. An input that crashes is kept as crash-* (or timeout-*, oom-*)
# in $TOLLMARK_FUZZ_ARTIFACTS (default: the current directory), and the
# fuzzer's whole output is shown; the status is then 1.
set -eu
if [ $# -ne 3 ]; then
  echo "usage: $0 TARGET CORPUS SECONDS" >&2
  exit 2
fi
target=$1 corpus=$2 seconds=$3
name=$(basename "$target")
[ -x "$target" ] || { echo "$name: no such program $target" >&2; exit 2; }
[ -d "$corpus" ] || { echo "$name: no corpus directory $corpus" >&2; exit 2; }
artifacts=${TOLLMARK_FUZZ_ARTIFACTS:-$PWD}
mkdir -p "$artifacts"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tollmark-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/found"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}

status=0
# -timeout: an input that takes this long is a hang, reported like a crash.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$scratch/found" "$corpus" >"$scratch/log" 2>&1 || status=$?

done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE ' "$scratch/log" | tail -n 1 || true)
if [ "$status" -ne 0 ] || [ -z "$done_line" ]; then
  cat "$scratch/log"
  echo "$name: FAILED (status $status); inputs that crashed are in $artifacts/" >&2
  exit 1
fi
seeds=$(find "$corpus" -type f | wc -l)
runs=${done_line%%[[:space:]]*}
field() { sed -n "s|.* $1: \([^ ]*\).*|\1|p" <<<"$done_line"; }
echo "$name: cov: $(field cov) ft: $(field ft) corpus: $seeds seeds, $(field corp) after;" \
  "${runs#\#} runs in ${seconds} s ($(field exec/s) exec/s)"
