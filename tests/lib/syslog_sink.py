#!/usr/bin/env python3
"""A stand-in for the system logger, for the end-to-end tests.

    syslog_sink.py SOCKET OUTPUT READY

Binds a datagram socket at SOCKET (the harness mounts it over /dev/log),
writes READY once it listens, and appends one line to OUTPUT per message:

    daemon.info tolleth: Tollmark (Ethernet) network agent started

that is facility.severity, then the message as the program sent it without
the priority and the timestamp, and without its trailing newlines. A
datagram "ns.sh-sync N" is not logged: N goes to OUTPUT.sync once every
message received before it is in OUTPUT. Ends on SIGTERM.
"""
import os
import re
import signal
import socket
import sys

FACILITIES = ["kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news",
              "uucp", "cron", "authpriv", "ftp", "ntp", "security", "console", "solaris-cron",
              "local0", "local1", "local2", "local3", "local4", "local5", "local6", "local7"]
# A harness's barrier (ns_log_sync in ns.sh), never a program's message.
SYNC = b"ns.sh-sync "
SEVERITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]
# <PRI>, then an RFC 3164 timestamp ("Dec 22 14:28:01 "), which glibc always sends.
MESSAGE = re.compile(rb"^<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*)$", re.S)


def render(datagram):
    m = MESSAGE.match(datagram)
    if not m:
        return "?.? " + datagram.decode("utf-8", "replace").rstrip("\n")
    pri = int(m.group(1))
    facility = FACILITIES[pri >> 3] if (pri >> 3) < len(FACILITIES) else str(pri >> 3)
    text = m.group(2).rstrip(b"\n\0").decode("utf-8", "replace")
    return "%s.%s %s" % (facility, SEVERITIES[pri & 7], text)


def main():
    path, output, ready = sys.argv[1:4]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if os.path.exists(path):
        os.unlink(path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    os.chmod(path, 0o666)  # programs that run as another user log too
    with open(output, "a", buffering=1) as out:
        with open(ready, "w") as r:
            r.write("%d\n" % os.getpid())
        while True:
            datagram = sock.recv(65536)
            if datagram.startswith(SYNC):
                # Every message sent before this one is written: say so
                # beside the log, not in it.
                with open(output + ".sync", "w") as done:
                    done.write(datagram[len(SYNC):].decode("ascii", "replace"))
                continue
            out.write(render(datagram) + "\n")


if __name__ == "__main__":
    main()
