#!/usr/bin/env bash
# Installs what is missing, builds the three programs into build/bin/ and runs
# the main job on a self-contained default (text-log mode, no database).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLMARK_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
echo "built: $(ls build/bin | tr '\n' ' ')"
echo "tolleth cannot yet do its whole job (capture, flush and writers are still being built);"
echo "this command builds the programs only."
