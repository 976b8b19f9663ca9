// A flight controller on the aircraft's serial line, written with node-mavlink: heartbeats,
// attitude and position at 10 Hz from the start, interval requests acknowledged, and on
// command lines from standard input:
//   mount PITCH ROLL YAW   a DO_MOUNT_CONTROL in angle mode; prints "ack 205 RESULT"
//   noise BYTES            that many random bytes on the line, then prints "noise sent"
//   ask285                 REQUEST_MESSAGE for the gimbal attitude; prints "got 285" when it comes
//   quit
// The line is the pseudo-terminal master on descriptor FC_FD; every message travels in a mux
// frame of port 0, as the multiplexed serial link carries it.
// Run: NODE_PATH=<dir>/node_modules FC_FD=<n> node flight_controller.js
'use strict';
const fs = require('fs');
const crypto = require('crypto');
const readline = require('readline');
const { MavLinkProtocolV2, MavLinkPacketSplitter, MavLinkPacketParser, minimal, common } = require('node-mavlink');
const { muxIn, MuxReader, muxPayload } = require('../peers/mux_line');

const FD = Number(process.env.FC_FD || 3);
const FC_SYS = 1, FC_COMP = 1;

// Where the aircraft is and how it lies; the test reads the same numbers back from a photo.
const POS = { lat: 31.2304567, lon: 121.4737012, altMm: 123400, relMm: 45600 };
const ATT = { roll: 0.05, pitch: -0.04, yaw: 0.8 };

const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY };
const splitter = new MavLinkPacketSplitter();
const parser = splitter.pipe(new MavLinkPacketParser());
parser.on('data', (packet) => {
  const clazz = REGISTRY[packet.header.msgid];
  if (!clazz) return;
  onMessage(packet.header, packet.protocol.data(packet.payload, clazz));
});
const line = new MuxReader((f) => {
  if (f[2] === 0 && f[3] === 0x20) splitter.write(Buffer.from(muxPayload(f)));
});
const stream = fs.createReadStream(null, { fd: FD, autoClose: false });
stream.on('data', (chunk) => line.feed(chunk));
stream.on('error', () => {});

let seq = 0;
function writeAll(buf) {
  for (let off = 0; off < buf.length;) {
    try {
      off += fs.writeSync(FD, buf, off);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
    }
  }
}
function send(msg) {
  writeAll(muxIn(0, new MavLinkProtocolV2(FC_SYS, FC_COMP).serialize(msg, seq++ & 0xff)));
}

function heartbeat() {
  const h = new minimal.Heartbeat();
  h.type = 2; h.autopilot = 12; h.baseMode = 0; h.customMode = 0; h.systemStatus = 4; h.mavlinkVersion = 3;
  return h;
}
function attitude(ms) {
  const a = new common.Attitude();
  a.timeBootMs = ms; a.roll = ATT.roll; a.pitch = ATT.pitch; a.yaw = ATT.yaw;
  a.rollspeed = 0; a.pitchspeed = 0; a.yawspeed = 0;
  return a;
}
function position(ms) {
  const g = new common.GlobalPositionInt();
  g.timeBootMs = ms; g.lat = Math.round(POS.lat * 1e7); g.lon = Math.round(POS.lon * 1e7);
  g.alt = POS.altMm; g.relativeAlt = POS.relMm; g.vx = 0; g.vy = 0; g.vz = 0; g.hdg = 4500;
  return g;
}
function commandLong(command, params) {
  const c = new common.CommandLong();
  c.targetSystem = 1; c.targetComponent = 154; c.command = command; c.confirmation = 0;
  for (let i = 0; i < 7; ++i) c['_param' + (i + 1)] = params[i] || 0;
  return c;
}
function ack(command) {
  const a = new common.CommandAck();
  a.command = command; a.result = 0; a.progress = 0; a.resultParam2 = 0; a.targetSystem = 1; a.targetComponent = 154;
  return a;
}

function onMessage(header, data) {
  if (header.msgid === 76 && data.command === 511) send(ack(511));  // interval requests: accepted
  if (header.msgid === 77 && data.command === 205) console.log('ack 205 ' + data.result);
  if (header.msgid === 285) console.log('got 285');
  if (header.msgid === 0 && header.compid === 154) seenGimbal = true;
}
let seenGimbal = false;

const start = Date.now();
let paused = false;
setInterval(() => { if (!paused) send(heartbeat()); }, 300);
setInterval(() => {
  if (paused) return;
  const ms = Date.now() - start;
  send(attitude(ms));
  send(position(ms));
}, 100);
const announce = setInterval(() => {
  if (seenGimbal) { console.log('gimbal heartbeat'); clearInterval(announce); }
}, 50);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const w = line.trim().split(/\s+/);
  if (w[0] === 'mount') {
    send(commandLong(205, [Number(w[1]), Number(w[2]), Number(w[3]), 0, 0, 0, 2]));
  } else if (w[0] === 'noise') {
    paused = true;
    let left = Number(w[1]);
    while (left > 0) {
      const piece = crypto.randomBytes(Math.min(left, 4096));
      writeAll(piece);
      left -= piece.length;
    }
    paused = false;
    console.log('noise sent');
  } else if (w[0] === 'ask285') {
    send(commandLong(512, [285]));
  } else if (w[0] === 'quit') {
    process.exit(0);
  }
});
