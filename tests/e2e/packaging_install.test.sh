#!/usr/bin/env bash
# A staged install lays out programs, data, manual pages and units, and never
# replaces a configuration file that is already there.
set -eu
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
pkg_tmpdir
stage=$TMP/stage
pkg_stage "$stage"
root=$stage$PREFIX

for f in sbin/tolleth sbin/tollflow sbin/compressor sbin/tollreport; do
  [ -x "$root/$f" ] || pkg_fail "$f missing or not executable"
  [ "$(head -c 4 "$root/$f" | od -An -c | tr -d ' ')" = '177ELF' ] || pkg_fail "$f is not a program"
done
for f in share/tollmark/schema.sql share/tollmark/upgrade-ipv6.sql share/tollmark/grants.sql share/tollmark/billing.conf.example \
         share/man/man5/billing.conf.5.gz share/man/man8/tolleth.8.gz share/man/man8/tollflow.8.gz \
         share/man/man8/compressor.8.gz share/man/man1/tollreport.1.gz share/tollmark/upgrade-report.sql \
         share/bash-completion/completions/tollreport lib/systemd/system/tolleth.service \
         lib/systemd/system/tollflow.service lib/systemd/system/compressor.service \
         lib/systemd/system/compressor.timer lib/tmpfiles.d/tollmark.conf \
         share/doc/tollmark/copyright share/doc/tollmark/changelog.gz; do
  [ -f "$root/$f" ] || pkg_fail "$f missing"
done
cmp -s "$root/share/tollmark/schema.sql" "$TOLLMARK_SOURCE/packaging/schema.sql" || pkg_fail "schema.sql differs"
for page in man5/billing.conf.5 man8/tolleth.8 man8/tollflow.8 man8/compressor.8 man1/tollreport.1; do
  zcat "$root/share/man/$page.gz" | cmp -s - "$TOLLMARK_SOURCE/packaging/man/$(basename "$page")" \
    || pkg_fail "$page.gz is not the page"
done
# The changelog's latest entry is this version.
want="tollmark ($(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD_DIR/CMakeCache.txt"))"
got=$(zcat "$root/share/doc/tollmark/changelog.gz" | head -n 1)
case "$got" in "$want "*) ;; *) pkg_fail "changelog starts with '$got', not the version: $want" ;; esac
if [ -d "$TOLLMARK_SOURCE/packaging/examples" ]; then
  for f in "$TOLLMARK_SOURCE"/packaging/examples/*; do
    cmp -s "$f" "$root/share/tollmark/examples/$(basename "$f")" || pkg_fail "example $(basename "$f") not installed"
  done
fi

# The units start the programs where they were installed.
for u in tolleth tollflow compressor; do
  grep -q "^ExecStart=$PREFIX/sbin/$u\( \|$\)" "$root/lib/systemd/system/$u.service" \
    || pkg_fail "$u.service does not start $PREFIX/sbin/$u"
done

# The configuration: the example, readable by root only, at the fixed path.
conf=$stage/etc/billing.conf
[ -f "$conf" ] || pkg_fail "/etc/billing.conf not installed"
cmp -s "$conf" "$TOLLMARK_SOURCE/packaging/billing.conf.example" || pkg_fail "/etc/billing.conf is not the example"
[ "$(stat -c %a "$conf")" = 600 ] || pkg_fail "/etc/billing.conf has mode $(stat -c %a "$conf"), not 600"

# An operator's file survives a second install untouched.
printf 'logfile /srv/mine.log\n' >"$conf"
chmod 640 "$conf"
pkg_stage "$stage"
[ "$(cat "$conf")" = "logfile /srv/mine.log" ] || pkg_fail "second install replaced /etc/billing.conf"
[ "$(stat -c %a "$conf")" = 640 ] || pkg_fail "second install changed the mode of /etc/billing.conf"
grep -q "Keeping: $conf" "$stage.log" || pkg_fail "second install did not say it kept the file"

# Nothing outside the prefix but /etc/billing.conf.
outside=$(cd "$stage" && find . -type f ! -path ".$PREFIX/*" ! -path ./etc/billing.conf)
[ -z "$outside" ] || pkg_fail "installed outside the prefix: $outside"
echo "install layout OK under $PREFIX"
