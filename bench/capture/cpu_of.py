#!/usr/bin/env python3
"""Runs a program and writes the CPU seconds it and every descendant used.

    bench/capture/cpu_of.py PIDFILE CPUFILE CMD [ARG...]

CMD runs as a child; its pid goes to PIDFILE at once, so that the caller
signals the program itself. This process is a child subreaper: the
descendants CMD leaves behind (writer children, plugins) are reparented
here and reaped, so their time counts too. Once the last one has ended,
CPUFILE gets user + system seconds of all of them and CMD's exit status:
    cpu SECONDS status STATUS
"""
import ctypes
import os
import resource
import sys

PR_SET_CHILD_SUBREAPER = 36


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    pid_file, cpu_file, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    with open(pid_file + ".part", "w") as f:
        f.write("%d\n" % pid)
    os.rename(pid_file + ".part", pid_file)
    status = None
    while True:
        try:
            child, st = os.waitpid(-1, 0)
        except ChildProcessError:
            break
        if child == pid:
            status = os.waitstatus_to_exitcode(st)
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(cpu_file + ".part", "w") as f:
        f.write("cpu %.6f status %d\n" % (r.ru_utime + r.ru_stime, status))
    os.rename(cpu_file + ".part", cpu_file)


if __name__ == "__main__":
    main()
