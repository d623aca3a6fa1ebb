#!/usr/bin/env bash
# The manual pages, as installed, render without a warning, and each page
# names the options its program accepts.
set -eu
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
need_tools groff man
pkg_tmpdir
stage=$TMP/stage
pkg_stage "$stage"
man=$stage$PREFIX/share/man
for page in man5/billing.conf.5.gz man8/tolleth.8.gz man8/tollflow.8.gz man8/compressor.8.gz man1/tollreport.1.gz; do
  warnings=$(zcat "$man/$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || pkg_fail "$page: $warnings"
  warnings=$(MANWIDTH=80 man --warnings -l "$man/$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || pkg_fail "$page (man): $warnings"
done

# The pages are found by name under the installed manual tree.
for name in tolleth tollflow compressor tollreport billing.conf; do
  MANPATH=$man man -w "$name" >/dev/null 2>&1 || pkg_fail "man cannot find $name"
done

render() { zcat "$man/$1.gz" | MANWIDTH=200 groff -man -Tutf8 -P-cbou 2>/dev/null; }
# Each program's synopsis shows every option the program takes.
render man8/tolleth.8 | grep -q -- '-c filename' || pkg_fail "tolleth(8) lacks -c"
for opt in '-d' '-D' '-r file' '-V' '--version'; do
  render man8/tolleth.8 | grep -q -- "$opt" || pkg_fail "tolleth(8) lacks $opt"
done
for opt in '-h' '-c file' '-t level' '-V' '--version'; do
  render man8/tollflow.8 | grep -q -- "$opt" || pkg_fail "tollflow(8) lacks $opt"
done
for opt in '-c file' '--from' '--to' '--by' '--account' '--host' '--top' '--format' '-H' '--html' '--version'; do
  render man1/tollreport.1 | grep -q -- "$opt" || pkg_fail "tollreport(1) lacks $opt"
done
# Every keyword of the agents' reader is described in billing.conf(5).
for kw in flush fdelay writemode serveraddress mysqluser mysqlpassword mysqldatabase actuality \
          minter logfile dumpfile debugfile dynamicip ignoremask debug disable ignorenet segment \
          exclude-name-lookup dynamicnet dontignore headers device notdev errdelay line hostlimit \
          iflimit serverextip duser dgroup dport maxrecords alternation ignoremask6 metricsfile reportuser \
          reportpassword; do
  render man5/billing.conf.5 | grep -qw -- "$kw" || pkg_fail "billing.conf(5) lacks $kw"
done
echo "manual pages OK"
