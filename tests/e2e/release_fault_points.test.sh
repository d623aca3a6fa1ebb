#!/usr/bin/env bash
# The fault points of the kill tests are in the programs of a build that
# carries them and nowhere else: a build as the programs ship
# (TOLLMARK_FAULT_POINTS=OFF) holds no fault code and never names the
# variable that arms it; one with them names it, so the check below finds
# what it looks for.
set -eu
: "${TOLLMARK_BIN:?}" "${TOLLMARK_SOURCE:?}"
. "$TOLLMARK_SOURCE/tests/lib/need.sh"
need_tools nm grep

fail=0
for program in tolleth tollflow compressor; do
  bin=$TOLLMARK_BIN/$program
  [ -x "$bin" ] || { echo "FAIL: $bin missing" >&2; exit 1; }
  named=no
  grep -qa TOLLMARK_FAULT_DIR "$bin" && named=yes
  code=no
  nm -C "$bin" 2>/dev/null | grep -qE ' (fault_due|fault_die|fault_point)\(' && code=yes
  if [ "${TOLLMARK_FAULT_POINTS:-OFF}" = ON ]; then
    # The compactor forks no writer: it has no point to carry.
    if [ "$program" != compressor ] && { [ $named = no ] || [ $code = no ]; }; then
      echo "FAIL: $program of a build with fault points lacks them (string: $named, code: $code)" >&2
      fail=1
    fi
  elif [ $named = yes ] || [ $code = yes ]; then
    echo "FAIL: $program of a build without fault points holds them (string: $named, code: $code)" >&2
    fail=1
  fi
done
[ "$fail" -eq 0 ] || exit 1
echo "fault points ${TOLLMARK_FAULT_POINTS:-OFF}: the programs agree"
