# Shared by the packaging_*.test.sh tests: the build tree under test, its
# install prefix, and a staged install of it.
#
#   . "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
#   pkg_tmpdir               # sets TMP, removed when the test ends
#   pkg_stage DIR            # cmake --install into DESTDIR=DIR; sets PREFIX

set -eu
: "${TOLLMARK_BIN:?}" "${TOLLMARK_SOURCE:?}"
BUILD_DIR=$(dirname "$TOLLMARK_BIN")

pkg_fail() { echo "FAIL: $*" >&2; exit 1; }

pkg_tmpdir() {
  TMP=$(mktemp -d /tmp/tollmark-pkg.XXXXXX)
  trap 'rm -rf "$TMP"' EXIT
}

pkg_prefix() {
  sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD_DIR/CMakeCache.txt"
}

pkg_stage() {
  PREFIX=$(pkg_prefix)
  [ -n "$PREFIX" ] || pkg_fail "no CMAKE_INSTALL_PREFIX in $BUILD_DIR/CMakeCache.txt"
  DESTDIR=$1 cmake --install "$BUILD_DIR" >"$1.log" 2>&1 || { cat "$1.log" >&2; pkg_fail "install failed"; }
}
