#!/usr/bin/env python3
"""A wf ground client for mountd's LAN service, run inside the same network namespace.

Frames are built field by field (CRC through binascii.crc_hqx, AES-128-CBC through
python3-cryptography, chaining restarted at the vector for every frame). Runs one scenario and
writes "name value" lines, then "done", into RESULT (by rename, so it appears whole).

    wf_client.py RESULT KEY_HEX IV_HEX
"""
import binascii
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
from checks import wait_until  # noqa: E402

DEVICE = "192.168.144.108"
NEW_ADDRESS = "192.168.144.120"
ANSWER_S = 20  # for one answer of a running mountd, on a busy machine too


class Wf:
    def __init__(self, key, iv):
        self.key, self.iv = key, iv

    def seal(self, seq, typ, payload):
        body = struct.pack("<HHHBB", len(payload), 0, seq, typ, 0) + payload
        clear = b"\xaf\xe5" + body + struct.pack(">H", binascii.crc_hqx(body, 0))
        e = (len(clear) + 15) // 16 * 16
        enc = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).encryptor()
        return b"\x5b\xa4\xf1\x1a" + struct.pack("<H", 6 + e) + enc.update(clear + bytes(e - len(clear))) + enc.finalize()

    def open(self, frame):
        """(type, sequence, payload) of a good frame, else None."""
        if len(frame) < 22 or frame[:4] != b"\x5b\xa4\xf1\x1a":
            return None
        e = (len(frame) - 6) // 16 * 16
        dec = Cipher(algorithms.AES(self.key), modes.CBC(self.iv)).decryptor()
        clear = dec.update(frame[6:6 + e]) + dec.finalize()
        n, _, seq, typ, _ = struct.unpack("<HHHBB", clear[2:10])
        if 12 + n > len(clear) or binascii.crc_hqx(clear[2:12 + n], 0) != 0:
            return None
        return typ, seq, clear[10:10 + n]


def query(selector):
    return 6, struct.pack("<H", selector)


def command(sub, count, args=b""):
    p = bytes([sub, count]) + args
    return 4, p + bytes(16 - len(p))


def settings(address, prefix, gateway, first_source):
    p = bytearray(90)
    for i in range(18):
        p[14 + i] = i + 1
    p[14] = first_source
    p[33:37] = bytes(int(x) for x in address.split("."))
    p[37] = prefix
    p[38:42] = bytes(int(x) for x in gateway.split("."))
    return 20, bytes(p)


def tcp_connect(host, seconds):
    """A connection to host's port 2343 within the time (mountd starting or restarting), else None."""

    def connected():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(2)
        try:
            s.connect((host, 2343))
            return s
        except OSError:
            s.close()
            return None

    return wait_until(connected, seconds)


def tcp_ask(wf, s, msg, seq=1):
    s.sendall(wf.seal(seq, *msg))
    s.settimeout(ANSWER_S)
    try:
        data = s.recv(4096)
    except OSError:
        return None
    return wf.open(data)


def udp_wait(wf, u, want_type, seconds):
    """The first answer of want_type on port 2340 within the time (the broadcast cycle is skipped)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        u.settimeout(max(0.05, end - time.monotonic()))
        try:
            data, _ = u.recvfrom(4096)
        except OSError:
            continue
        got = wf.open(data)
        if got and got[0] == want_type:
            return got
    return None


def main():
    result, key, iv = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    wf = Wf(key, iv)
    out = []
    s = tcp_connect(DEVICE, 60)
    out.append("tcp_up %d" % (1 if s else 0))
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind(("", 2340))
    if s:
        got = tcp_ask(wf, s, query(11))
        out.append("tcp_query_11 %d" % (got[0] if got else -1))
        got = tcp_ask(wf, s, query(0))
        out.append("tcp_query_0 %d" % (got[0] if got else -1))

        u.sendto(wf.seal(1, *query(11)), (DEVICE, 2339))
        got = udp_wait(wf, u, 10, ANSWER_S)
        out.append("udp_query_11 %d" % (got[0] if got else -1))

        u.sendto(wf.seal(40, *command(0xCE, 1)), (DEVICE, 2339))
        got = udp_wait(wf, u, 3, ANSWER_S)
        out.append("calibration_1 %d %d" % ((got[2][2], got[2][0] | got[2][1] << 8) if got else (-1, -1)))
        u.sendto(wf.seal(41, *command(0xCE, 1)), (DEVICE, 2339))
        got = udp_wait(wf, u, 3, 1.5)  # none should come: a short look
        out.append("calibration_2 %d" % (got[2][2] if got else -1))

        # Time zone +3 twice with one count (a duplicate), over TCP.
        for _ in range(2):
            s.sendall(wf.seal(2, *command(14, 9, bytes([0x20, 0, 0, 0, 0, 0, 3]))))
            time.sleep(0.05)

        got = tcp_ask(wf, s, settings(DEVICE, 24, "192.168.144.1", 7))
        out.append("sbus_write %d %d" % ((got[0], got[2][14]) if got else (-1, -1)))

        s.sendall(wf.seal(3, *settings(NEW_ADDRESS, 24, "192.168.144.1", 9)))
        s.settimeout(ANSWER_S)
        try:
            gone = s.recv(4096) == b""
        except OSError:
            gone = True
        out.append("old_connection_closed %d" % (1 if gone else 0))
        s.close()
        n = tcp_connect(NEW_ADDRESS, 60)
        got = tcp_ask(wf, n, query(20)) if n else None
        out.append("new_address %s" % (".".join(str(b) for b in got[2][33:37]) if got else "none"))
        out.append("new_map_first %d" % (got[2][14] if got else -1))
    out.append("done")
    with open(result + ".part", "w") as f:
        f.write("\n".join(out) + "\n")
    os.rename(result + ".part", result)


if __name__ == "__main__":
    main()
