#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test twice:
#  - with clang, AddressSanitizer and UndefinedBehaviorSanitizer (with the
#    libFuzzer targets and the benchmarks, so they keep building), and with
#    the fault points: this build runs the kill tests;
#  - with g++ and optimisation as the programs ship, where the traffic table
#    takes its records from its pool (the sanitizer build hands each record
#    to the allocator, so the sanitizer sees every one), without fault
#    points: the kill tests skip, and a test checks that its programs (and
#    the package built from them) hold no fault code.
# Warnings are errors in both.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build=${TOLLMARK_TEST_BUILD:-build-test}
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLMARK_WERROR=ON -DTOLLMARK_SANITIZE=ON -DTOLLMARK_FUZZ=ON -DTOLLMARK_BENCH=ON -DTOLLMARK_TESTS=ON \
  -DTOLLMARK_FAULT_POINTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900

release=${TOLLMARK_RELEASE_BUILD:-build-release}
CC=gcc CXX=g++ cmake -S . -B "$release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLLMARK_WERROR=ON -DTOLLMARK_TESTS=ON -DTOLLMARK_FAULT_POINTS=OFF >/dev/null
cmake --build "$release" -j "$(nproc)"
ctest --test-dir "$release" --output-on-failure -j "$(nproc)" --timeout 900
