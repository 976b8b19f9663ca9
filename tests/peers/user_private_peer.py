#!/usr/bin/env python3
"""Equipment speaking the user private protocol to a running mountd: over the multiplexed serial
line (the pseudo-terminal master on descriptor 3), over UDP port 2337 (answers broadcast to port
2338) and over TCP port 2332. Checks what mountd answers, prints one line per check and ends
with status 0 when all passed. CRCs come from binascii.crc_hqx (CRC-16/XMODEM with start 0)."""

import os
import select
import socket
import struct
import sys
import time

from mux_line import MuxReader, crc, mux_in

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from checks import check, failures, wait_until  # noqa: E402

SERIAL_FD = 3
DEADLINE_S = 60  # for mountd to come up, on a busy machine too
ANSWER_S = 20  # for one answer; a check that nothing comes waits far less


def request(length=72, cmd=None, fields=None):
    """A user private request of `length` bytes; fields maps offsets to byte values."""
    f = bytearray(length)
    f[0:2] = b"\xa8\xe5"
    struct.pack_into("<H", f, 2, length)
    if cmd is not None:
        f[69] = cmd
    for off, v in (fields or {}).items():
        f[off] = v & 0xFF
    struct.pack_into(">H", f, length - 2, crc(f[: length - 2]))
    return bytes(f)


class SerialPeer:
    def __init__(self, fd):
        self.fd = fd
        self.line = MuxReader(lambda f: check("serial frame CRC", False, f.hex()))

    def write(self, data):
        os.write(self.fd, data)

    def frame(self, timeout=ANSWER_S):
        """The next mux frame mountd sent (5A 3C form), as (port, device, payload), or None."""
        end = time.monotonic() + timeout
        while True:
            f = self.line.next()
            if f is not None:
                return f
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                self.line.feed(os.read(self.fd, 4096))

    def reply(self, timeout=ANSWER_S):
        f = self.frame(timeout)
        if f is None:
            return None
        port, device, payload = f
        check("serial reply on port 0 of device 0x20", port == 0 and device == 0x20, "%d %x" % (port, device))
        return payload

    def quiet(self, timeout=0.5):
        return self.frame(timeout) is None


def good_reply(name, r, length, echo=None):
    ok = r is not None and len(r) == length and r[0:2] == b"\x8a\x5e" and crc(r) == 0
    ok = ok and struct.unpack_from("<H", r, 2)[0] == length
    if ok and echo is not None:
        ok = r[69] == echo
    check(name, ok, r.hex() if r else "no reply")
    return ok


def serial_checks():
    s = SerialPeer(SERIAL_FD)
    start = s.frame(DEADLINE_S)
    check("start frame: port 0, device 0x20, ten zeros", start == (0, 0x20, bytes(10)), repr(start))

    s.write(mux_in(0, b""))
    check("an empty payload is taken quietly", s.quiet())

    s.write(b"\xa5" + mux_in(0, request(cmd=32)))
    good_reply("A5 A5 C3: the frame is still found (photo)", s.reply(), 73, 32)

    s.write(mux_in(0, request(cmd=34)) + mux_in(0, request(cmd=36)))
    good_reply("two frames in one write: the first", s.reply(), 73, 34)
    good_reply("two frames in one write: the second", s.reply(), 73, 36)

    f = mux_in(0, request(cmd=35))
    s.write(f[:9])
    time.sleep(0.05)
    s.write(f[9:])
    good_reply("one frame split over two writes", s.reply(), 73, 35)

    # A payload with MAVLink bytes around a user frame: the user parser takes its own.
    s.write(mux_in(0, b"\xfd\x09\x00\x00\x00\x01\x01\x00" + request(cmd=33) + b"\xfd\x00"))
    good_reply("a user frame among MAVLink bytes", s.reply(), 73, 33)

    s.write(mux_in(0, request(cmd=3)))
    good_reply("centre", s.reply(), 73, 3)
    s.write(mux_in(0, request(cmd=3)))
    good_reply("centre again (answered, not run)", s.reply(), 73, 3)

    att = request(60, fields={11: 0x01, 12: 150, 16: 0x78, 17: 0x69})
    s.write(mux_in(0, att))
    good_reply("the 60-byte attitude frame is answered", s.reply(), 73)
    s.write(mux_in(0, request(cmd=3)))
    good_reply("centre after the short frame (run again)", s.reply(), 73, 3)

    box = {71: 1}
    for off, v in ((72, 4000), (74, 4500), (76, 6000), (78, 5500)):
        box[off], box[off + 1] = v & 0xFF, v >> 8
    for i in (1, 2):
        s.write(mux_in(0, request(82, cmd=23, fields=box)))
        good_reply("track the box, time %d" % i, s.reply(), 73, 23)
    swapped = dict(box)
    swapped[72], swapped[73], swapped[76], swapped[77] = box[76], box[77], box[72], box[73]
    s.write(mux_in(0, request(82, cmd=23, fields=swapped)))
    good_reply("a box with swapped corners is refused (no echo)", s.reply(), 71)

    for v in (10000, -25):
        u = v & 0xFFFF
        s.write(mux_in(0, request(82, cmd=37, fields={71: u & 0xFF, 72: u >> 8})))
        good_reply("zoom to value %d" % v, s.reply(), 73, 37)

    for bitrate, accepted in ((1023, 0), (4096, 1)):
        enc = {37: 2, 38: 0, 39: 0x01, 40: bitrate & 0xFF, 41: bitrate >> 8}
        s.write(mux_in(0, request(cmd=0, fields=enc)))
        r = s.reply()
        if good_reply("encoder block, bitrate %d" % bitrate, r, 72, 0):
            check("bitrate %d: acknowledgement bit 0 is %d" % (bitrate, accepted),
                  r[37] == 2 and (r[39] & 1) == accepted, r.hex())

    s.write(mux_in(0, request(cmd=0)))
    r = s.reply()
    good_reply("echo 0: the 72-byte reply, byte 69 zero", r, 72, 0)

    bad = bytearray(mux_in(0, request(cmd=32)))
    bad[-1] ^= 1
    s.write(bytes(bad))
    check("a bad mux CRC is dropped", s.quiet())
    s.write(mux_in(5, request(cmd=32)))
    check("port 5 is dropped", s.quiet())


def udp_checks():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("", 2338))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def light_on():
        """Asked again until mountd listens; the wait for each answer is the pause."""
        tx.sendto(request(cmd=128, fields={70: 1}), ("192.168.144.108", 2337))
        try:
            return rx.recvfrom(2048)[0]
        except socket.timeout:
            return None

    rx.settimeout(0.3)
    reply = wait_until(light_on, DEADLINE_S, step=0)
    good_reply("UDP: light on, answered by broadcast to 2338", reply, 73, 128)

    def next_reply(end):
        """The next answer that is not a late one to a repeated light-on request (byte 69 echoes
        the command), or None at `end`."""
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            rx.settimeout(left)
            try:
                d = rx.recvfrom(2048)[0]
            except socket.timeout:
                return None
            if not (len(d) == 73 and d[69] == 128):
                return d

    tx.sendto(request(cmd=32) + request(60), ("192.168.144.108", 2337))
    end = time.monotonic() + ANSWER_S
    a = next_reply(end)
    b = next_reply(end) if a is not None else None
    good_reply("UDP: two frames in one datagram, the first", a, 73, 32)
    good_reply("UDP: two frames in one datagram, the second", b, 73, 32)


def tcp_connect():
    def connected():
        try:
            c = socket.create_connection(("192.168.144.108", 2332), timeout=5)
        except OSError:
            return None
        c.settimeout(ANSWER_S)
        return c

    return wait_until(connected, DEADLINE_S)


def tcp_read(c, n):
    out = b""
    try:
        while len(out) < n:
            piece = c.recv(n - len(out))
            if not piece:
                break
            out += piece
    except socket.timeout:
        pass
    return out


def tcp_checks():
    c = tcp_connect()
    check("TCP: connected", c is not None)
    if c is None:
        return
    f = request(cmd=33)
    c.sendall(f[:10])
    time.sleep(0.05)
    c.sendall(f[10:])
    good_reply("TCP: a frame split over two sends", tcp_read(c, 73), 73, 33)

    bad = bytearray(request(cmd=32))
    bad[30] ^= 0x55
    c.sendall(bytes(bad) + request(cmd=34))
    good_reply("TCP: a bad frame is dropped and its client still served", tcp_read(c, 73), 73, 34)
    c.close()

    c = tcp_connect()
    check("TCP: the server accepts again", c is not None)
    if c is None:
        return
    c.sendall(request(cmd=32))
    good_reply("TCP: served after the closed client", tcp_read(c, 73), 73, 32)
    c.close()


def main():
    serial_checks()
    udp_checks()
    tcp_checks()
    print("done, %d failed" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
