#!/usr/bin/env python3
"""Golden wf frames for wf_messages_test.cpp, made apart from the C++ codec.

Each sample message is packed field by field from the frame and message tables with struct,
its CRC taken with binascii.crc_hqx, and the zero-filled inner frame encrypted with
python3-cryptography's AES-128-CBC under the built-in key and vector. Prints the C++ table
rows: name, sequence, the clear inner frame and the whole wf frame, in hex.

    python3 protocols/wf/testdata/make_wf_golden.py
"""
import binascii
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY = bytes.fromhex("8ef49959e150e5f8e7eb3c652a480581")
IV = bytes.fromhex("029092d08ab21264f468ca25fd421de5")
ADDR = bytes([192, 168, 144, 108])
STREAM = b"rtsp://192.168.144.108\n"


def inner(seq, typ, payload):
    body = struct.pack("<HHHBB", len(payload), 0, seq, typ, 0) + payload
    return b"\xaf\xe5" + body + struct.pack(">H", binascii.crc_hqx(body, 0))


def seal(seq, typ, payload):
    clear = inner(seq, typ, payload)
    e = (len(payload) + 12 + 15) // 16 * 16
    enc = Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor()
    body = enc.update(clear + bytes(e - len(clear))) + enc.finalize()
    return clear, b"\x5b\xa4\xf1\x1a" + struct.pack("<H", 6 + e) + body


def device_info(stream):
    p = b"0123456789ABCDEF" + bytes([31, 0x43, 0]) + struct.pack("<H", 0x5A) + bytes(3)
    p += bytes([2 << 6]) + bytes([0x57, 0x46, 0x01, 0x00]) + bytes(4) + ADDR + bytes([4]) + stream
    return p


def gimbal_status():
    p = struct.pack("<BfffBddffIHhhhB", 1, 1.5, -30.25, 120.0, 0x02, 113.9, 22.5, 35.5, 50.0, 0x300, 25,
                    100, -200, 300, 10)
    p += bytes(2) + struct.pack("<BbBBB", 3, -5, 0x04, 0x01, 2) + bytes(10)
    assert len(p) == 68
    return p


def calibration_reply():
    return struct.pack("<HB", 0x1234, 3) + bytes(7)


def command():
    p = bytes([9, 7]) + bytes([0, 0xFE, 0xFF, 0, 0, 0, 0]) + bytes([1]) + struct.pack("<hhh", 0, -500, 250)
    assert len(p) == 16
    return p


def query():
    return struct.pack("<H", 11)


def aircraft_status():
    p = struct.pack("<Bfff", 1, 2.5, -1.25, 179.99)
    p += struct.pack("<18h", *[i * 10 - 90 for i in range(18)]) + bytes(12) + struct.pack("<hhh", 1, -2, 3)
    assert len(p) == 67
    return p


def system_status():
    return struct.pack("<hfi", 482, 12.75, 3600) + bytes(64)


def settings():
    bc = ADDR[:3] + b"\xff"
    p = bytes(14) + bytes(range(1, 19)) + bytes(1) + ADDR + bytes([24]) + bytes([192, 168, 144, 1]) + bytes(2)
    p += bc + bc + bytes(8) + struct.pack("<I", 0x00020001) + bytes(23) + bytes([8, 8, 10])
    assert len(p) == 90
    return p


def stream_address():
    return ADDR + bytes([4]) + STREAM


SAMPLES = [
    ("device_info", 0, 0, device_info(STREAM)),
    ("device_info_no_stream", 0, 0, device_info(b"")),
    ("gimbal_status", 1, 1, gimbal_status()),
    ("calibration_reply", 77, 3, calibration_reply()),
    ("command", 0xBEEF, 4, command()),
    ("query", 2, 6, query()),
    ("aircraft_status", 300, 10, aircraft_status()),
    ("system_status", 25, 11, system_status()),
    ("settings", 9, 20, settings()),
    ("stream_address", 65535, 21, stream_address()),
]

for name, seq, typ, payload in SAMPLES:
    clear, frame = seal(seq, typ, payload)
    print(f'    {{"{name}", {seq}, {len(payload)},\n     "{clear.hex()}",\n     "{frame.hex()}"}},')
