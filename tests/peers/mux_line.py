"""The aircraft's side of the multiplexed serial line, for the Python peers: frames in the form
mountd receives (A5 C3) and a cutter for the form mountd sends (5A 3C). Both forms are laid out
in mountd/mux/frame.h; CRCs come from binascii.crc_hqx (CRC-16/XMODEM with start 0), apart from
mountd's code."""

import binascii
import struct


def crc(data):
    return binascii.crc_hqx(bytes(data), 0)


def mux_in(port, payload):
    """A mux frame as mountd receives it: A5 C3, port and length bits, payload, CRC."""
    n = len(payload)
    f = bytearray([0xA5, 0xC3, (port & 7) | ((n & 3) << 6), (n >> 2) & 0xFF]) + payload
    return bytes(f + struct.pack(">H", crc(f)))


class MuxReader:
    """Cuts what mountd sends into frames across reads: bytes before a sync are skipped, a
    frame whose CRC does not hold goes to on_bad_crc(frame bytes) and is dropped."""

    def __init__(self, on_bad_crc=lambda frame: None):
        self.buf = bytearray()
        self.on_bad_crc = on_bad_crc

    def feed(self, data):
        self.buf += data

    def next(self):
        """The next whole good frame as (port, device, payload), or None until more bytes come."""
        while len(self.buf) >= 6:
            if self.buf[0:2] != b"\x5a\x3c":
                del self.buf[0]
                continue
            n = (self.buf[4] >> 6) | (self.buf[5] << 2)
            if len(self.buf) < n + 8:
                return None
            f = bytes(self.buf[: n + 8])
            del self.buf[: n + 8]
            if crc(f) != 0:
                self.on_bad_crc(f)
                continue
            return f[2], f[3], f[6 : 6 + n]
        return None
