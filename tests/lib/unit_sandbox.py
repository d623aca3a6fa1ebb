#!/usr/bin/python3
"""The limits of a systemd service unit, applied to a program run outside the
service manager, so that a test can show a program still does its work
under the sandbox its unit gives it.

  unit_sandbox.py bounding-set UNIT   setpriv's --bounding-set argument for
                                      the unit's CapabilityBoundingSet=
  unit_sandbox.py writable UNIT       the paths the unit leaves writable under
                                      ProtectSystem=strict, one a line
  unit_sandbox.py identity UNIT       setpriv's arguments for User=, Group=
                                      and AmbientCapabilities= (the user's
                                      groups, the ambient capabilities also
                                      inheritable, as systemd sets them);
                                      nothing without User=
  unit_sandbox.py proc-options UNIT   mount options of /proc for ProtectProc=
                                      and ProcSubset= (empty: /proc as it is)
  unit_sandbox.py exec UNIT CMD...    runs CMD under the unit's system call
                                      filter: SystemCallFilter= with
                                      SystemCallErrorNumber=, the socket
                                      families of RestrictAddressFamilies=
                                      and MemoryDenyWriteExecute=

The system call groups (@system-service, ...) are expanded by systemd's own
table (systemd-analyze syscall-filter), so the filter is the one systemd
would load. The caller sets the capabilities and no-new-privileges with
setpriv before exec: a filter can only be loaded with no-new-privileges.
Runs with Debian's python3, which has the seccomp module.
"""
import errno
import os
import socket
import subprocess
import sys


def service_settings(path):
    """Key -> list of the values of its lines in [Service]; an empty value
    resets the list, as systemd reads it."""
    settings, section = {}, None
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section != "[Service]" or "=" not in line:
                continue
            key, value = (part.strip() for part in line.split("=", 1))
            if value == "":
                settings[key] = []
            else:
                settings.setdefault(key, []).append(value)
    return settings


def words(settings, key):
    return " ".join(settings.get(key, [])).split()


def yes(settings, key):
    values = settings.get(key, [])
    return bool(values) and values[-1].lower() in ("yes", "true", "on", "1")


def bounding_set(settings):
    caps = words(settings, "CapabilityBoundingSet")
    if "CapabilityBoundingSet" not in settings:
        return "+all"
    if caps and caps[0].startswith("~"):
        raise SystemExit("CapabilityBoundingSet=~ is not handled here")
    return ",".join(["-all"] + ["+" + c.lower().removeprefix("cap_") for c in caps])


def identity(settings):
    user = (settings.get("User") or [""])[-1]
    if not user:
        return []
    group = (settings.get("Group") or [user])[-1]
    args = [f"--reuid={user}", f"--regid={group}", "--init-groups"]
    ambient = [c.lower().removeprefix("cap_") for c in words(settings, "AmbientCapabilities")]
    caps = ",".join(["-all"] + ["+" + c for c in ambient])
    args += [f"--inh-caps={caps}", f"--ambient-caps={caps}"]
    return args


def writable(settings):
    # A leading "-": the service manager leaves out a path that is missing.
    paths = [p.lstrip("-+") for p in words(settings, "ReadWritePaths")
             if not (p.startswith("-") and not os.path.isdir(p.lstrip("-+")))]
    for key, base in (("StateDirectory", "/var/lib"), ("LogsDirectory", "/var/log"),
                      ("RuntimeDirectory", "/run"), ("CacheDirectory", "/var/cache")):
        paths += [f"{base}/{d}" for d in words(settings, key)]
    if yes(settings, "PrivateTmp"):
        paths += ["/tmp", "/var/tmp"]
    return paths


def proc_options(settings):
    options = []
    protect = (settings.get("ProtectProc") or [""])[-1]
    if protect in ("invisible", "noaccess", "ptraceable"):
        options.append(f"hidepid={protect}")
    if (settings.get("ProcSubset") or [""])[-1] == "pid":
        options.append("subset=pid")
    return ",".join(options)


def expand_group(name, seen):
    """Names of the system calls of a group, its nested groups included."""
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                         capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        entry = line.strip()
        if not entry or entry.startswith("#"):
            continue
        calls |= expand_group(entry, seen) if entry.startswith("@") else {entry}
    return calls


def syscall_set(entries):
    calls = set()
    for entry in entries:
        calls |= expand_group(entry, set()) if entry.startswith("@") else {entry}
    return calls


def load_filter(settings):
    import seccomp  # Debian's python3-seccomp

    allowed, denied = set(), set()
    allow_list = None
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        entries = value.lstrip("~").split()
        if allow_list is None:
            allow_list = not deny
        if deny:
            denied |= syscall_set(entries)
            allowed -= syscall_set(entries)
        else:
            allowed |= syscall_set(entries)
    number = (settings.get("SystemCallErrorNumber") or ["EPERM"])[-1]
    refuse = seccomp.ERRNO(getattr(errno, number))

    families = words(settings, "RestrictAddressFamilies")
    family_numbers = {getattr(socket, fam) for fam in families if hasattr(socket, fam)}
    if allow_list:
        # What systemd allows in every allow list.
        allowed |= syscall_set(["@default"]) | {"execve", "exit", "exit_group", "rt_sigreturn"}
        f = seccomp.SyscallFilter(defaction=refuse)
        # These get their rules by argument below.
        if families:
            allowed.discard("socket")
        if yes(settings, "MemoryDenyWriteExecute"):
            allowed -= {"mmap", "mprotect", "pkey_mprotect"}
        for call in sorted(allowed):
            try:
                f.add_rule(seccomp.ALLOW, call)
            except (RuntimeError, ValueError, OSError):
                pass  # not a system call of this architecture
    else:
        f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
        for call in sorted(denied):
            try:
                f.add_rule(refuse, call)
            except (RuntimeError, ValueError, OSError):
                pass

    if families:
        # An allow list of families: socket() with any other fails with
        # EAFNOSUPPORT, as under systemd.
        for fam in range(0, 64):
            if fam in family_numbers:
                if allow_list:
                    f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, fam))
            else:
                f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, fam))

    if yes(settings, "MemoryDenyWriteExecute"):
        # No mapping both writable and executable, no page made executable
        # later.
        w, x = 0x2, 0x4
        if allow_list:
            for prot in (0, w, x):
                f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, w | x, prot))
            for call in ("mprotect", "pkey_mprotect"):
                f.add_rule(seccomp.ALLOW, call, seccomp.Arg(2, seccomp.MASKED_EQ, x, 0))
        else:
            f.add_rule(refuse, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, w | x, w | x))
            for call in ("mprotect", "pkey_mprotect"):
                f.add_rule(refuse, call, seccomp.Arg(2, seccomp.MASKED_EQ, x, x))
    f.load()


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    command, unit = sys.argv[1], sys.argv[2]
    settings = service_settings(unit)
    if command == "bounding-set":
        print(bounding_set(settings))
    elif command == "identity":
        args = identity(settings)
        if args:
            print("\n".join(args))
    elif command == "writable":
        print("\n".join(writable(settings)))
    elif command == "proc-options":
        print(proc_options(settings))
    elif command == "exec" and len(sys.argv) > 3:
        if not yes(settings, "NoNewPrivileges"):
            raise SystemExit(f"{unit}: no NoNewPrivileges=yes, no filter without it here")
        argv = sys.argv[3:]
        load_filter(settings)
        os.execvp(argv[0], argv)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
