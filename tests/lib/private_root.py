#!/usr/bin/env python3
"""Gives a chroot a root that is a mount point, then runs a command.

    unshare --mount --propagation unchanged python3 private_root.py COMMAND...

In a chroot whose directory is not a mount point, "/" is a directory inside
a mount of the machine. Propagation is changed on a mount's root only, so
unshare's --propagation fails there with EINVAL; and a mount made at once in
the new namespace would reach the machine's own mounts, with which the
namespace's copies still share their events. A bind mount onto "/" does not
help from inside: "/" keeps naming the directory below it.

So, in the fresh mount namespace this runs in: step out of the chroot to the
namespace's own root, make every mount of the namespace private (its copies
only: the machine's mounts are not touched), bind the chroot's directory onto
itself with what is mounted below it, change root into that bind mount and
go back to the working directory. COMMAND then runs in the same tree as
before, on a root that is a mount point of this namespace alone.
"""

import ctypes
import os
import sys

MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 0x40000

_libc = ctypes.CDLL(None, use_errno=True)


def mount(source, target, flags):
    src = source.encode() if source is not None else None
    if _libc.mount(src, target.encode(), None, ctypes.c_ulong(flags), None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {target}: {os.strerror(err)}")


def same_dir(a, b):
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def main(argv):
    if len(argv) < 2:
        print("usage: private_root.py COMMAND...", file=sys.stderr)
        return 2
    cwd = os.getcwd()
    chroot_dir = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    # Changing root into a directory below the working directory leaves the
    # working directory outside the root, from where ".." climbs to the
    # namespace's root. Any directory will do: /proc is there for unshare.
    os.chdir("/")
    os.chroot("/proc")
    for _ in range(4096):
        if same_dir(os.stat("."), os.stat("..")):
            break
        os.chdir("..")
    else:
        raise OSError("no top directory above the chroot")
    os.chroot(".")
    # The chroot's directory as the namespace's root names it.
    path = os.readlink(f"/proc/self/fd/{chroot_dir}")
    os.close(chroot_dir)
    mount(None, "/", MS_REC | MS_PRIVATE)
    mount(path, path, MS_BIND | MS_REC)
    # A walk to the path ends on the bind mount, which covers the directory.
    os.chdir(path)
    os.chroot(".")
    os.chdir(cwd)
    os.execvp(argv[1], argv[1:])


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except OSError as e:
        print(f"private_root.py: {e}", file=sys.stderr)
        sys.exit(1)
