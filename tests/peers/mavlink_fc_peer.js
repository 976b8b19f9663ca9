// A flight controller speaking MAVLink 2 (node-mavlink) to a running mountd over the multiplexed
// serial line: the pseudo-terminal master on descriptor 3, every message in a mux frame of
// port 0. Prints one line per check; ends with status 0 when all passed. Its end ends mountd, so
// it stays until the file named by MAVLINK_PEER_END_FILE (written by the test once it has seen
// what it looks for in mountd's log and on the gimbal board) exists, or a minute has passed.
// Run: NODE_PATH=<dir>/node_modules node mavlink_fc_peer.js
'use strict';
const fs = require('fs');
const { MavLinkProtocolV2, MavLinkPacketSplitter, MavLinkPacketParser, minimal, common } = require('node-mavlink');
const { muxIn, MuxReader, muxPayload } = require('./mux_line');

const FD = 3;
const FC_SYS = 1, FC_COMP = 1;
const failures = [];
function check(name, ok, detail) {
  console.log((ok ? 'ok   ' : 'FAIL ') + name + (!ok && detail ? ': ' + detail : ''));
  if (!ok) failures.push(name);
}

// What mountd sends: mux frames (5A 3C), port-0 payloads into node-mavlink's parser.
const received = [];
const splitter = new MavLinkPacketSplitter();
const parser = splitter.pipe(new MavLinkPacketParser());
const REGISTRY = { ...minimal.REGISTRY, ...common.REGISTRY };
parser.on('data', (packet) => {
  const clazz = REGISTRY[packet.header.msgid];
  if (!clazz) return;
  received.push({ header: packet.header, data: packet.protocol.data(packet.payload, clazz) });
});
let sawMux = false;
const line = new MuxReader((f) => {
  sawMux = true;
  if (f[2] === 0 && f[3] === 0x20) splitter.write(Buffer.from(muxPayload(f)));
}, (f) => check('mux frame CRC', false, f.toString('hex')));
const stream = fs.createReadStream(null, { fd: FD, autoClose: false });
stream.on('data', (chunk) => line.feed(chunk));
stream.on('error', () => {});

let seq = 0;
function send(msg, sys = FC_SYS, comp = FC_COMP) {
  const bytes = new MavLinkProtocolV2(sys, comp).serialize(msg, seq++ & 0xff);
  fs.writeSync(FD, muxIn(0, bytes));
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const i = received.findIndex(pred);
    if (i >= 0) return received.splice(i, 1)[0];
    if (Date.now() > end) return null;
    await sleep(20);
  }
}
const isMsg = (id, f = () => true) => (m) => m.header.msgid === id && f(m);
const ANSWER_MS = 30000;  // for one answer of mountd's, on a busy machine too

function commandLong(command, params, target = 154) {
  const c = new common.CommandLong();
  c.targetSystem = 1; c.targetComponent = target; c.command = command; c.confirmation = 0;
  for (let i = 0; i < 7; ++i) c['_param' + (i + 1)] = params[i] || 0;
  return c;
}
function heartbeat(type, autopilot) {
  const h = new minimal.Heartbeat();
  h.type = type; h.autopilot = autopilot; h.baseMode = 0; h.customMode = 0; h.systemStatus = 4; h.mavlinkVersion = 3;
  return h;
}
function systemTime(usec) {
  const t = new common.SystemTime();
  t.timeUnixUsec = BigInt(usec); t.timeBootMs = 1000;
  return t;
}
function ackInterval(result) {
  const a = new common.CommandAck();
  a.command = 511; a.result = result; a.progress = 0; a.resultParam2 = 0; a.targetSystem = 1; a.targetComponent = 154;
  return a;
}

async function main() {
  const start = Date.now();
  while (!sawMux && Date.now() - start < 30000) await sleep(50);
  check('mountd is on the line', sawMux);

  // Right after start: the gimbal's attitude, then the acknowledgement.
  send(commandLong(512, [285]));
  const st = await waitFor(isMsg(285), ANSWER_MS);
  const ack = await waitFor(isMsg(77), ANSWER_MS);
  check('REQUEST_MESSAGE 285: attitude status', st !== null);
  check('attitude status rates are NaN', st && isNaN(st.data.angularVelocityX) && isNaN(st.data.angularVelocityY) &&
    isNaN(st.data.angularVelocityZ));
  check('attitude status quaternion is a unit', st && Math.abs(st.data.q.reduce((s, v) => s + v * v, 0) - 1) < 1e-4);
  check('REQUEST_MESSAGE acknowledged, accepted, to the sender', ack && ack.data.command === 512 &&
    ack.data.result === 0 && ack.data.targetSystem === FC_SYS && ack.data.targetComponent === FC_COMP);

  send(systemTime(0));  // ignored: the C++ side checks the clock was not set

  // A ground station's heartbeat does not make mountd speak.
  for (let i = 0; i < 4; ++i) { send(heartbeat(6, 8), 255, 190); await sleep(300); }
  check('silent after a ground station heartbeat', !received.some((m) => m.header.msgid === 0));

  const beat = setInterval(() => send(heartbeat(2, 12)), 300);
  send(heartbeat(2, 12));
  const hbG = await waitFor(isMsg(0, (m) => m.header.compid === 154), ANSWER_MS);
  const hbC = await waitFor(isMsg(0, (m) => m.header.compid === 100), ANSWER_MS);
  check('gimbal heartbeat', hbG && hbG.data.type === 26 && hbG.data.systemStatus === 3 && hbG.header.sysid === FC_SYS);
  check('camera heartbeat', hbC && hbC.data.type === 30 && hbC.header.sysid === FC_SYS);

  // Interval requests in order, each ended by our acknowledgement. mountd asks again every second
  // until its request is acknowledged, so one it sent before our acknowledgement reached it may
  // come after: it is acknowledged once only (an acknowledgement does not name the message, and
  // a second one would confirm the next request).
  const want = [[286, 30000], [2, 500000], [33, 100000], [65, 50000]];
  const isInterval = (id) => isMsg(76, (m) => m.data.command === 511 && (id === undefined || m.data._param1 === id));
  const intervalsSeen = () => received.filter(isInterval()).map((m) => m.data._param1).join(' ') || 'none';
  const acked = [];
  for (const [id, us] of want) {
    const req = await waitFor(isInterval(id), ANSWER_MS);
    check('interval request for ' + id, req && req.data._param2 === us &&
      req.data.targetSystem === FC_SYS && req.data.targetComponent === FC_COMP,
      req ? `${req.data._param1} ${req.data._param2}` : 'none; asked for: ' + intervalsSeen());
    received.length = 0;
    send(ackInterval(0));
    acked.push(id);
  }
  // Quiet once the last acknowledgement is taken: a pause without requests, after repeats of
  // those acknowledged (sent before the acknowledgement was taken) have stopped.
  let further = null;
  const quietEnd = Date.now() + ANSWER_MS;
  for (;;) {
    received.length = 0;
    await sleep(2500);
    const reqs = received.filter((m) => m.header.msgid === 76);
    if (reqs.length === 0) break;
    further = reqs.find((m) => !(m.data.command === 511 && acked.includes(m.data._param1))) || null;
    if (further || Date.now() > quietEnd) {
      further = further || reqs[0];
      break;
    }
  }
  check('no further interval requests', further === null,
    further ? `${further.data.command} ${further.data._param1}` : '');

  // Attitude status now addressed to us.
  send(commandLong(512, [285]));
  const st2 = await waitFor(isMsg(285), ANSWER_MS);
  check('attitude status addressed to the flight controller', st2 && st2.data.targetSystem === FC_SYS &&
    st2.data.targetComponent === FC_COMP);

  // Mount control: the second command asks for angle mode.
  for (let i = 0; i < 2; ++i) {
    send(commandLong(205, [-30, 0, 0, 0, 0, 0, 2]));
    const a = await waitFor(isMsg(77, (m) => m.data.command === 205), ANSWER_MS);
    check('DO_MOUNT_CONTROL acknowledged (' + (i + 1) + ')', a && a.data.result === 0);
  }

  send(systemTime(1700000000n * 1000000n));
  // The test reads mountd's log and the gimbal board's frames; mountd ends with us.
  const endFile = process.env.MAVLINK_PEER_END_FILE;
  const endBy = Date.now() + 60000;
  while (endFile && !fs.existsSync(endFile) && Date.now() < endBy) await sleep(50);
  clearInterval(beat);
  console.log('done, ' + failures.length + ' failed');
  process.exit(failures.length ? 1 : 0);
}

main().catch((e) => { console.log('FAIL exception ' + e.stack); process.exit(2); });
