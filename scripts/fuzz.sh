#!/usr/bin/env bash
# scripts/fuzz.sh SECONDS [TARGET...]
# Builds the libFuzzer targets in the test build (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, as scripts/test.sh configures it) and runs each
# TARGET (default: all of fuzz/fuzz_*.cc; "spool" or "fuzz_spool") for
# SECONDS from its seed corpus in fuzz/corpus/, one after the other. Prints
# per target the coverage reached (cov:, ft:) and the runs made (and exec/s).
# The corpus is only read; what the fuzzer finds goes to a temporary
# directory. Inputs that crash are kept in <build>/fuzz-artifacts/, and the
# status is then 1. Nothing goes to the network.
set -eu
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
if [ $# -eq 0 ]; then
  set -- $(ls fuzz/fuzz_*.cc | sed 's|^fuzz/||; s|\.cc$||')
fi
targets=()
for t in "$@"; do
  t=fuzz_${t#fuzz_}
  [ -f "fuzz/$t.cc" ] || { echo "no fuzz target $t (fuzz/$t.cc)" >&2; exit 2; }
  targets+=("$t")
done

build=${TOLLMARK_TEST_BUILD:-build-test}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLMARK_WERROR=ON -DTOLLMARK_SANITIZE=ON -DTOLLMARK_FUZZ=ON -DTOLLMARK_BENCH=ON -DTOLLMARK_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TOLLMARK_FUZZ_ARTIFACTS=$PWD/$build/fuzz-artifacts
failed=0
for t in "${targets[@]}"; do
  bash fuzz/run.sh "$build/bin/$t" "fuzz/corpus/${t#fuzz_}" "$seconds" || failed=1
done
exit "$failed"
