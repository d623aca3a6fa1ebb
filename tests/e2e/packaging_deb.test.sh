#!/usr/bin/env bash
# The Debian package builds from the build tree and holds the installed
# layout, declares its run-time dependencies, and ships /etc/billing.conf as
# a conffile.
set -eu
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
need_tools dpkg-deb
pkg_tmpdir
PREFIX=$(pkg_prefix)
cpack -G DEB --config "$BUILD_DIR/CPackConfig.cmake" -B "$TMP/pkg" >"$TMP/cpack.log" 2>&1 \
  || { cat "$TMP/cpack.log" >&2; pkg_fail "cpack failed"; }
deb=$(ls "$TMP"/pkg/*.deb)
[ -f "$deb" ] || pkg_fail "no .deb built"

contents=$(dpkg-deb --contents "$deb")
for f in ./etc/billing.conf ".$PREFIX/sbin/tolleth" ".$PREFIX/sbin/tollflow" ".$PREFIX/sbin/compressor" \
         ".$PREFIX/sbin/tollreport" ".$PREFIX/share/man/man1/tollreport.1.gz" \
         ".$PREFIX/share/tollmark/schema.sql" ".$PREFIX/share/tollmark/schema-sqlite.sql" ".$PREFIX/share/tollmark/upgrade-ipv6.sql" ".$PREFIX/share/tollmark/grants.sql" \
         ".$PREFIX/share/tollmark/billing.conf.example" ".$PREFIX/share/man/man8/tolleth.8.gz" \
         ".$PREFIX/share/man/man8/tollflow.8.gz" ".$PREFIX/share/man/man8/compressor.8.gz" \
         ".$PREFIX/share/man/man5/billing.conf.5.gz" ".$PREFIX/lib/systemd/system/tolleth.service" \
         ".$PREFIX/lib/systemd/system/tollflow.service" ".$PREFIX/lib/systemd/system/compressor.service" \
         ".$PREFIX/lib/systemd/system/compressor.timer" ".$PREFIX/lib/tmpfiles.d/tollmark.conf" \
         ".$PREFIX/share/doc/tollmark/copyright" ".$PREFIX/share/doc/tollmark/changelog.gz" \
         ".$PREFIX/share/lintian/overrides/tollmark"; do
  grep -q " $f\$" <<<"$contents" || pkg_fail "$f not in the package"
done
grep -q '^-rw------- root/root .* \./etc/billing.conf$' <<<"$contents" \
  || pkg_fail "/etc/billing.conf is not root's and 0600: $(grep billing.conf <<<"$contents")"
grep -q '^-rwxr-xr-x root/root .*/sbin/tolleth$' <<<"$contents" || pkg_fail "tolleth not root's and executable"

depends=$(dpkg-deb --field "$deb" Depends)
for d in libpcap0.8 libdbi1 libdbd-mysql; do
  grep -qE "(^|, )$d( |,|$)" <<<"$depends" || pkg_fail "Depends lacks $d: $depends"
done
recommends=$(dpkg-deb --field "$deb" Recommends)
for d in libdbd-sqlite3 sqlite3; do
  grep -qE "(^|, )$d( |,|$)" <<<"$recommends" || pkg_fail "Recommends lacks $d: $recommends"
done
[ "$(dpkg-deb --field "$deb" Package)" = tollmark ] || pkg_fail "package name"
case "$(dpkg-deb --field "$deb" Maintainer)" in
  *root@*|*localhost*|"") pkg_fail "maintainer: $(dpkg-deb --field "$deb" Maintainer)" ;;
esac

mkdir "$TMP/control"
dpkg-deb --control "$deb" "$TMP/control"
[ "$(cat "$TMP/control/conffiles")" = /etc/billing.conf ] || pkg_fail "conffiles: $(cat "$TMP/control/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$TMP/control/$s" ] || pkg_fail "$s missing"
  sh -n "$TMP/control/$s" || pkg_fail "$s does not parse"
done
# The maintainer scripts create the directories and leave the services of
# another root alone.
grep -q 'systemd-tmpfiles .*--create tollmark.conf' "$TMP/control/postinst" || pkg_fail "postinst creates no directory"
for s in postinst prerm postrm; do
  grep -q 'DPKG_ROOT' "$TMP/control/$s" || pkg_fail "$s would call systemctl for another root"
done

# Unpacked, the package is the install.
dpkg-deb --extract "$deb" "$TMP/root"
cmp -s "$TMP/root/etc/billing.conf" "$TOLLMARK_SOURCE/packaging/billing.conf.example" \
  || pkg_fail "/etc/billing.conf in the package is not the example"
# Built without the fault points (the way the package is built), its
# programs never name the variable that would arm them.
if [ "${TOLLMARK_FAULT_POINTS:-OFF}" != ON ]; then
  for p in tolleth tollflow compressor; do
    ! grep -qa TOLLMARK_FAULT_DIR "$TMP/root$PREFIX/sbin/$p" || pkg_fail "$p in the package holds the fault points"
  done
fi
echo "package OK: $(basename "$deb")"
