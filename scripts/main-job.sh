#!/usr/bin/env bash
# Installs what is missing, builds the three programs into build/bin/ as they
# ship (no fault points) and runs the main job on a self-contained default:
# tolleth counts the frames of the bundled capture file
# packaging/examples/sample.pcap (no network interface), writing under a
# temporary directory, twice:
#   - in text-log mode: the lines it wrote are shown and checked, whole,
#     against packaging/examples/sample.expected (capture times read as UTC);
#   - in database mode on an SQLite billing file (dbdriver sqlite3; no
#     database server is started or needed) holding the accounts of
#     packaging/examples/sample-accounts.sql: the rows stored and each
#     account's charge (its c_limit before and after) are shown, and the
#     charges checked against packaging/examples/sample-charges.expected.
# Status 1 when the lines or the charges differ from the expected ones.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLLMARK_TESTS=OFF -DTOLLMARK_FAULT_POINTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
echo "built: $(ls build/bin | tr '\n' ' ')"

work=$(mktemp -d "${TMPDIR:-/tmp}/tollmark-main-job.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The example's files go into the directory tolleth is started in.
echo "tolleth -r packaging/examples/sample.pcap (configuration: packaging/examples/sample.conf)"
status=0
top=$PWD
(cd "$work" && TZ=UTC exec "$top/build/bin/tolleth" -c "$top/packaging/examples/sample.conf" \
   -r "$top/packaging/examples/sample.pcap") || status=$?
if [ "$status" -ne 0 ]; then
  echo "tolleth ended with status $status (see the system log)" >&2
  exit "$status"
fi

echo
echo "Lines of the text log $work/traffic.log, as tolleth wrote them:"
echo "last packet, written at, protocol, local address, 0, remote address, 0, packets, bytes in, bytes out, device, user, segment"
cat "$work/traffic.log"

# Capture time decides every column, the time written included: the same
# file and configuration give the same lines on any machine.
echo
if diff -u packaging/examples/sample.expected "$work/traffic.log"; then
  echo "The lines are those of packaging/examples/sample.expected."
else
  echo "The lines differ from packaging/examples/sample.expected (above)." >&2
  exit 1
fi

# The same capture in database mode, on an SQLite billing file.
echo
scripts/sample-charges.sh "$top/build/bin/tolleth" "$work/db"
