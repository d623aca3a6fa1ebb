# What a test needs from the machine. A tool that scripts/install-deps.sh
# --test installs is no reason to skip: a machine without it is set up
# wrong, and a skipped test would hide that behind a passing run. So a
# missing tool fails the test; only what a machine may rightly lack (root,
# the right to make namespaces) skips it.
#
#   . tests/lib/need.sh
#   need_tools TOOL...   ends the test with status 1, naming each TOOL that
#                        is not on PATH

need_tools() {
  local tool missing=0
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "FAIL - $tool missing: scripts/install-deps.sh --test installs it" >&2
      missing=1
    fi
  done
  [ "$missing" -eq 0 ] || exit 1
}
