// The aircraft's side of the multiplexed serial line, for the JavaScript peers: frames in the
// form mountd receives (A5 C3) and a cutter for the form mountd sends (5A 3C). Both forms are
// laid out in mountd/mux/frame.h; the CRC is CRC-16/XMODEM, big-endian, written here apart from
// mountd's code.
'use strict';

function crc16(buf) {
  let crc = 0;
  for (const b of buf) {
    crc ^= b << 8;
    for (let i = 0; i < 8; ++i) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc;
}

// As mountd receives it: A5 C3, port and length bits, payload, CRC.
function muxIn(port, payload) {
  const n = payload.length;
  const head = Buffer.from([0xa5, 0xc3, (port & 7) | ((n & 3) << 6), (n >> 2) & 0xff]);
  const f = Buffer.concat([head, payload]);
  const c = crc16(f);
  return Buffer.concat([f, Buffer.from([c >> 8, c & 0xff])]);
}

// Cuts what mountd sends into frames across reads: bytes before a sync are skipped, and each
// whole frame goes to onFrame(frame) when its CRC holds, to onBadCrc(frame) when not. A frame
// is the Buffer of all its bytes: port in byte 2, device in byte 3, payload from byte 6.
class MuxReader {
  constructor(onFrame, onBadCrc = () => {}) {
    this.buf = Buffer.alloc(0);
    this.onFrame = onFrame;
    this.onBadCrc = onBadCrc;
  }

  feed(chunk) {
    this.buf = Buffer.concat([this.buf, chunk]);
    for (;;) {
      while (this.buf.length >= 2 && !(this.buf[0] === 0x5a && this.buf[1] === 0x3c)) this.buf = this.buf.subarray(1);
      if (this.buf.length < 6) return;
      const n = (this.buf[4] >> 6) | (this.buf[5] << 2);
      if (this.buf.length < n + 8) return;
      const f = this.buf.subarray(0, n + 8);
      this.buf = this.buf.subarray(n + 8);
      if (crc16(f) !== 0) this.onBadCrc(f);
      else this.onFrame(f);
    }
  }
}

// The payload of a frame MuxReader gave.
const muxPayload = (f) => f.subarray(6, f.length - 2);

module.exports = { crc16, muxIn, MuxReader, muxPayload };
