#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer (with the libFuzzer targets and the benchmarks, so
# they keep building), and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
build=${TOLLMARK_TEST_BUILD:-build-test}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLMARK_WERROR=ON -DTOLLMARK_SANITIZE=ON -DTOLLMARK_FUZZ=ON -DTOLLMARK_BENCH=ON -DTOLLMARK_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900
