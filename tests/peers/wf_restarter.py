#!/usr/bin/env python3
"""Restarts mountd in place again and again over its wf TCP carrier, run inside mountd's network
namespace: network resets (command 0xCF) and settings writes that change the network, taking
turns. Each is asked on a connection that a query has shown served by a running carrier, and
counts once mountd's output (OUT) shows the start of the new run; the next one is asked of
that run.

Writes DIR/ready once the carrier answers, waits for DIR/go, makes COUNT restarts, waits for the
carrier of the last run, then writes "restarts <n>" (the new runs seen) into DIR/done (by
rename, so it appears whole). Key and vector in hex.

    wf_restarter.py DIR COUNT KEY_HEX IV_HEX OUT
"""
import os
import sys

from wf_client import Wf, command, query, settings, tcp_ask, tcp_connect
from checks import wait_until

DEVICE = "127.0.0.1"
START_S = 120  # for a run to bring its carrier up, on a busy machine too
CLOSE_S = 30  # for a restart to close the connection it came on


def write_whole(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.rename(path + ".part", path)


def served_connection(wf):
    """A connection that a running carrier answers a query on, within the time, else None. A
    carrier closed for a restart may still take connections until the exec, and refuses them:
    the query tells a served connection from those."""

    def served():
        s = tcp_connect(DEVICE, 5)
        if s is None:
            return None
        if tcp_ask(wf, s, query(0)) is None:
            s.close()
            return None
        return s

    return wait_until(served, START_S)


def restart_once(wf, i):
    """Whether a restart asked on a served connection closed it."""
    s = served_connection(wf)
    if s is None:
        return False
    if i % 2 == 0:
        frame = wf.seal(i % 65536, *command(0xCF, i % 250 + 1))
    else:
        frame = wf.seal(i % 65536, *settings("192.168.144.108", 24, "192.168.144.1", 1))
    s.sendall(frame)
    s.settimeout(CLOSE_S)
    try:
        gone = s.recv(4096) == b""
    except OSError:
        gone = True
    s.close()
    return gone


def starts(out):
    """The runs mountd's output shows started (each prints its version line framed)."""
    try:
        with open(out, "rb") as f:
            return f.read().count(b"    sub version: ")
    except OSError:
        return 0


def main():
    folder, count, out = sys.argv[1], int(sys.argv[2]), sys.argv[5]
    wf = Wf(bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]))
    first = served_connection(wf)
    if first is None:
        write_whole(os.path.join(folder, "done"), "restarts 0\n")
        return
    first.close()
    write_whole(os.path.join(folder, "ready"), "ready\n")
    wait_until(lambda: os.path.exists(os.path.join(folder, "go")), 3600)
    base = starts(out)
    done = 0
    for i in range(count):
        want = base + i + 1
        # A restart whose connection closed without one (a carrier's refusal) is asked again.
        if not wait_until(lambda: restart_once(wf, i) and wait_until(lambda: starts(out) >= want, START_S), 3 * START_S):
            break
        done += 1
    # The last run up to its carrier, as the first was when DIR/ready was written.
    last = served_connection(wf)
    if last is not None:
        last.close()
    write_whole(os.path.join(folder, "done"), "restarts %d\n" % (done if last else 0))


if __name__ == "__main__":
    main()
