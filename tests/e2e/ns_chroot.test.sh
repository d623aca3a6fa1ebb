#!/usr/bin/env bash
# The namespace harness in a chroot whose directory is not a mount point:
# unshare cannot make the mounts of such a root private, and the harness's
# mounts would reach every mount namespace that shares the chroot's mount.
# The chroot here lies on a shared mount of this test's namespace, so a
# mount that leaked from the harness inside would show here.
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"

# The machine's programs and settings, bound read-only; the harness's files
# copied in. $jail is the shared mount; the chroot is a directory in it.
jail=$NS_WORK/jail
root=$jail/root
mkdir -p "$jail"
mount --bind "$jail" "$jail"
mount --make-shared "$jail"
mkdir -p "$root"/{usr,etc,dev,proc,sys,tmp,run,var/tmp,harness/lib,harness/e2e}
ln -s /run "$root/var/run"
for d in usr etc; do
  mount --bind "/$d" "$root/$d"
  mount -o remount,bind,ro "$root/$d"
done
mount --rbind /dev "$root/dev"
for l in bin lib lib64 sbin; do
  if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
cp "$_ns_lib_dir"/{ns.sh,need.sh,private_root.py,syslog_sink.py} "$root/harness/lib/"
cat >"$root/harness/e2e/inside.test.sh" <<'EOF'
#!/usr/bin/env bash
set -u
. "$(dirname "$0")/../lib/ns.sh"
ns_enter "$@"
ns_expect_eq "the root is a mount point" "$(awk '$5 == "/" { print "yes" }' /proc/self/mountinfo)" "yes"
ns_expect_eq "/tmp is a tmpfs of the harness" "$(stat -f -c %T /tmp)" "tmpfs"
logger -u /dev/log -t chroot -p daemon.info "inside"
ns_check "the system log works" ns_wait_log "daemon.info chroot: inside" 5
ns_check "the work directory is writable" touch "$NS_WORK/probe"
ns_done
EOF

ns_expect_eq "the chroot's directory is no mount point" \
  "$(awk -v p="$root" '$5 == p' /proc/self/mountinfo)" ""
mounts_before=$(awk -v p="$root/" 'index($5, p) == 1 { print $5 }' /proc/self/mountinfo | sort)
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin TMPDIR=/tmp \
  bash /harness/e2e/inside.test.sh >"$NS_WORK/inside.out" 2>&1
ns_expect_eq "the harness runs a test in the chroot" "$?" 0
sed 's/^/  inside: /' "$NS_WORK/inside.out"
ns_expect_eq "no mount of the harness reached the chroot's mount" \
  "$(awk -v p="$root/" 'index($5, p) == 1 { print $5 }' /proc/self/mountinfo | sort)" "$mounts_before"
ns_check "the inside test removed its work directory" \
  bash -c "! ls -d '$root'/tmp/e2e.* >/dev/null 2>&1"

ns_done
