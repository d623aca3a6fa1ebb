#!/usr/bin/env bash
# The README's "Installing" section, as written, on a clean copy of the
# source tree: its commands build the Debian package, lintian finds nothing
# to report in it, and the package, installed into a scratch root with
# dpkg --root (this machine's system is not touched), holds what it should,
# creates its state and log directories, and works as installed: the
# examples of tolleth(8) run as written with the installed files.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
. "$TOLLMARK_SOURCE/tests/e2e/packaging_lib.sh"
need_tools lintian dpkg file git promtool softflowd
W=$NS_WORK

# A clean tree: the files git knows in the checkout as it is now (the
# changes not yet committed included), no build directory.
src=$W/src
mkdir "$src"
git -C "$TOLLMARK_SOURCE" ls-files -z --cached --others --exclude-standard \
  | (cd "$TOLLMARK_SOURCE" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) \
  | tar -C "$TOLLMARK_SOURCE" --null -T - -cf - | tar -C "$src" -xf -
ns_check "the clean tree has the sources" test -f "$src/CMakeLists.txt"

# The commands: the first indented block after "From the Debian package" in
# the section. The install by apt becomes an install into the scratch root.
commands=$(awk '/^## Installing/ { s = 1; next } s && /^## / { exit }
                s && /^From the Debian package/ { b = 1; next }
                b && /^    / { sub(/^    /, ""); print; got = 1; next }
                b && got { exit }' "$TOLLMARK_SOURCE/README.md")
ns_check "the section shows its commands" test -n "$commands"
ns_check "it installs the build's packages first" grep -qx 'scripts/install-deps.sh' <<<"$commands"
root=$W/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The maintainer scripts run outside the root with DPKG_ROOT set; the
# libraries the package depends on are this machine's.
scratch_install() {
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null -i "$@"
}
script=$W/installing.sh
{
  echo 'set -ex'
  declare -f scratch_install
  echo "root='$root'"
  echo "cd '$src'"
  sed -E 's/^(sudo )?apt(-get)? install (-y )?/scratch_install /' <<<"$commands"
} >"$script"
ns_check "the commands end with the package's install" grep -q '^scratch_install ' "$script"
if ! bash "$script" >"$W/installing.log" 2>&1; then
  ns_fail "the README's commands failed"
  tail -n 30 "$W/installing.log"
  ns_done
fi
deb=$(ls "$src"/build/tollmark_*.deb 2>/dev/null | head -n 1)
ns_check "the package was built where the section says" test -f "$deb"

# lintian: no error and no warning (the one override, the configuration's
# mode 0600, is the package's own).
lintian "$deb" >"$W/lintian.out" 2>&1
ns_check "lintian reports nothing" bash -c "! grep -E '^[EW]: ' '$W/lintian.out'"
grep -E '^[EW]: ' "$W/lintian.out"
ns_expect_eq "the maintainer is a person, not root" \
  "$(dpkg-deb --field "$deb" Maintainer | grep -c 'root@\|localhost')" 0

# What the package installed.
for f in /usr/sbin/tolleth /usr/sbin/tollflow /usr/sbin/compressor; do
  ns_check "$f is stripped" bash -c "file '$root$f' | grep -q ', stripped'"
done
for f in /usr/share/man/man8/tolleth.8.gz /usr/share/man/man8/tollflow.8.gz \
         /usr/share/man/man8/compressor.8.gz /usr/share/man/man5/billing.conf.5.gz \
         /usr/share/doc/tollmark/copyright /usr/share/doc/tollmark/changelog.gz \
         /usr/lib/tmpfiles.d/tollmark.conf /usr/share/tollmark/examples/sample.conf; do
  ns_check "$f installed" test -f "$root$f"
done
ns_check "dpkg knows the configuration as a conffile" \
  bash -c "dpkg-query --admindir='$root/var/lib/dpkg' -W -f='\${Conffiles}' tollmark | grep -q '/etc/billing.conf '"
ns_expect_eq "/etc/billing.conf: root's, mode 0600" "$(stat -c '%U:%G %a' "$root/etc/billing.conf")" "root:root 600"
# The directories belong to the package's system user, made in the scratch
# root's own user database.
owner=$(awk -F: '$1 == "tollmark" { print $3 ":" $4 }' "$root/etc/passwd")
ns_check "the package made its user tollmark" test -n "$owner"
for d in /var/lib/tollmark /var/log/tollmark; do
  ns_expect_eq "$d created at install: the user tollmark's, mode 0750" "$(stat -c '%F %u:%g %a' "$root$d" 2>&1)" \
    "directory $owner 750"
done
ns_check "no placeholder left in the installed examples" \
  bash -c "! grep -rl '@[A-Z_]*@' '$root/usr/share/tollmark' '$root/etc/billing.conf' '$root/usr/lib/systemd/system'"

# The installed files at their places, in this namespace only.
ns_config "$root/etc/billing.conf"
pkg_agent_dirs "$root"
export PATH=$root/usr/sbin:$PATH
share=$root/usr/share

# The examples of tolleth(8) as its page shows them, the installed paths
# read in the scratch root.
examples=$(zcat "$share/man/man8/tolleth.8.gz" | MANWIDTH=300 groff -man -Tutf8 -P-cbou 2>/dev/null \
  | awk '/^EXAMPLES/ { s = 1; next } s && /^[A-Z]/ { exit } s && /^ *# / { sub(/^ *# /, ""); print }')
ns_check "tolleth(8) shows its examples" test -n "$examples"
count=$(grep -F -- '-r /usr/share/tollmark/examples/sample.pcap' <<<"$examples" | wc -l)
ns_expect_eq "one of them counts the installed sample" "$count" 1

# The sample: the lines it writes are those the installed sample.expected
# holds, whole (the time of writing is the capture's clock, read as UTC).
sample=$(grep -A1 -B1 -F -- '-r /usr/share/tollmark/examples/sample.pcap' <<<"$examples" \
  | sed "s|/usr/share/|$share/|g")
ns_start sample env TZ=UTC bash -ec "$sample"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "the sample example ends with status 0" "$NS_STATUS" 0
ns_expect_eq "and shows the expected records" "$(cat "$W/sample.out")" \
  "$(cat "$share/tollmark/examples/sample.expected")"
ns_check "the example wrote nowhere but its own directory" \
  bash -c "[ -z \"\$(find /var/log/tollmark /var/lib/tollmark -mindepth 1)\" ]"

# A capture file needs no superuser: the same example, as a user without
# rights, in a directory of that user's.
user_dir=$W/nobody
mkdir "$user_dir" && chown 65534:65534 "$user_dir"
chmod o+x "$W"  # the scratch root's programs lie below it
ns_start sample_user ns_run_as 65534 env TZ=UTC TMPDIR="$user_dir" bash -ec "$sample"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "a user without rights runs the sample example, status 0" "$NS_STATUS" 0
ns_expect_eq "and sees the same records" "$(cat "$W/sample_user.out")" \
  "$(cat "$share/tollmark/examples/sample.expected")"

# The installed agent's counters file, as the node exporter's textfile
# collector would read it, passes promtool.
metrics_dir=$W/metrics
mkdir "$metrics_dir"
(cd "$metrics_dir" && sed '$a metricsfile '"$metrics_dir"'/tolleth.prom' \
   "$share/tollmark/examples/sample.conf" >sample.conf)
ns_start metrics bash -ec "cd '$metrics_dir' && '$root/usr/sbin/tolleth' -c sample.conf \
  -r '$share/tollmark/examples/sample.pcap'"
ns_wait_exit "$NS_PID" 60
ns_expect_eq "the installed agent with a metrics file ends with status 0" "$NS_STATUS" 0
ns_check "promtool finds its metrics file well formed" \
  bash -c "promtool check metrics <'$metrics_dir/tolleth.prom' >'$W/promtool.out' 2>&1"
ns_expect_eq "promtool has nothing to say" "$(cat "$W/promtool.out")" ""

# The foreground example with the installed /etc/billing.conf and its
# directories: on an interface named as the example's device, without a
# database (the writer's records then wait in the spool).
ns_check "an interface named eth0" ns_veth eth0 eth0peer
foreground=$(grep -B1 -x 'tolleth -D' <<<"$examples")
ns_expect_eq "the foreground example raises the debug level, then starts" \
  "$(wc -l <<<"$foreground")" 2
eval "$(head -n 1 <<<"$foreground")"
read -r -a start <<<"$(tail -n 1 <<<"$foreground")"
ns_start foreground "${start[@]}"
agent=$NS_PID
ns_check "the agent runs and wrote its pid file" ns_wait_file /run/tolleth.pid 10
ns_check "it writes its debug log in /var/log/tollmark" ns_wait_file /var/log/tollmark/debug.log 10
sleep 1
ns_check "it still runs" kill -0 "$agent"
ns_stop "$agent" TERM 60
ns_expect_eq "it stops as it does (status 1)" "$NS_STATUS" 1
ns_check "no file of the example failed to open" bash -c "! grep -q 'error opening' '$NS_SYSLOG'"

# The examples of tollflow(8): the collector with the installed
# configuration and softflowd exporting from eth0 to it, then a configuration of its own
# beside tolleth. /etc is an overlay here, so /etc/tollflow.conf stays in
# this namespace.
examples=$(zcat "$share/man/man8/tollflow.8.gz" | MANWIDTH=300 groff -man -Tutf8 -P-cbou 2>/dev/null \
  | awk '/^EXAMPLES/ { s = 1; next } s && /^[A-Z]/ { exit } s && /^ *# / { sub(/^ *# /, ""); print }')
ns_expect_eq "tollflow(8) shows its examples" "$(wc -l <<<"$examples")" 4
rm -f "$root/var/lib/tollmark/"* "$root/var/log/tollmark/"*
# What softflowd's package makes in /run at every boot: its chroot.
systemd-tmpfiles --create softflowd.conf >/dev/null 2>&1
# No database here: the installed configuration, switched to the text log.
sed 's/^writemode .*/writemode file/' "$root/etc/billing.conf" | ns_config
ns_log_mark
read -r -a start <<<"$(sed -n 1p <<<"$examples")"
ns_start tollflow "${start[@]}"
flow=$NS_PID
ns_check "tollflow with the installed configuration listens" ns_wait_log 'listening port 7223' 10
read -r -a start <<<"$(sed -n 2p <<<"$examples")"
ns_start softflowd "${start[@]}"
ns_wait_exit "$NS_PID" 10
ns_expect_eq "softflowd starts as written" "$NS_STATUS" 0
exporter=$(cat /run/softflowd.pid 2>/dev/null)
ns_check "softflowd runs in the background" kill -0 "${exporter:-0}"
ns_adopt "${exporter:-0}"
ns_check "softflowd captures on eth0 for the collector's port" \
  ns_wait_log 'Exporting flows from eth0 to [127.0.0.1]:7223' 10
kill -TERM "$exporter" 2>/dev/null
ns_check "softflowd stops" ns_wait_gone "$exporter" 10
# softflowd's live capture hands its frames on in blocks, so a few test
# frames may never reach its flows (tollflow_softflowd feeds it a capture
# file instead): an export to the example's port stands in for its own.
pkg_send_netflow 7223 "8.8.8.8 10.0.0.1 4000 3" "8.8.8.8 10.0.0.1 5000 3"
ns_check "tollflow read the export" pkg_wait_udp_drained 7223 100
ns_stop "$flow" TERM 60
ns_expect_eq "tollflow stops with status 0" "$NS_STATUS" 0
ns_check "the exported flow is in the installed configuration's text log" \
  grep -qP '\t17\t10\.0\.0\.1\t0\t8\.8\.8\.8\t0\t1\t5000\t0\t3\t' "$root/var/log/tollmark/traffic.log"
ns_config "$root/etc/billing.conf"
mkdir -p "$W/.etc-up2" "$W/.etc-work2"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$W/.etc-up2,workdir=$W/.etc-work2" /etc
mount --bind "$NS_CONFIG" /etc/billing.conf
ns_log_mark
eval "$(sed -n 3p <<<"$examples")"
ns_expect_eq "/etc/tollflow.conf is root's alone" "$(stat -c '%a' /etc/tollflow.conf 2>&1)" 600
ns_expect_eq "it differs from /etc/billing.conf in the dump file" \
  "$(diff /etc/billing.conf /etc/tollflow.conf | grep '^>')" "> dumpfile /var/lib/tollmark/tollflow.dump"
read -r -a start <<<"$(sed -n 4p <<<"$examples")"
ns_start tollflow2 "${start[@]}"
ns_check "tollflow with its own configuration listens" ns_wait_log 'listening port 7223' 10
ns_stop "$NS_PID" TERM 60
ns_expect_eq "and stops with status 0" "$NS_STATUS" 0
ns_done
