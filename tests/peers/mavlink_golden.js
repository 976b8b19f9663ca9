// Prints, one per line as hex, the MAVLink 2 frames mountd sends, built by node-mavlink from the
// field values below. mavlink_frame_test.cpp keeps its output as its golden vectors.
// Run: NODE_PATH=<dir>/node_modules node tests/peers/mavlink_golden.js
const { MavLinkProtocolV2, minimal, common } = require('node-mavlink');

function frame(sysid, compid, seq, msg) {
  return new MavLinkProtocolV2(sysid, compid).serialize(msg, seq).toString('hex');
}
// CAMERA_INFORMATION's names are uint8_t arrays, not char: give them as bytes.
function bytes(s, n) { const b = Array(n).fill(0); for (let i = 0; i < s.length; ++i) b[i] = s.charCodeAt(i); return b; }

const out = [];

let hb = new minimal.Heartbeat();
hb.type = 26; hb.autopilot = 0; hb.baseMode = 0; hb.customMode = 0; hb.systemStatus = 3; hb.mavlinkVersion = 3;
out.push(['heartbeat_gimbal', frame(1, 154, 0, hb)]);
hb = new minimal.Heartbeat();
hb.type = 30; hb.autopilot = 0; hb.baseMode = 0; hb.customMode = 0; hb.systemStatus = 3; hb.mavlinkVersion = 3;
out.push(['heartbeat_camera', frame(1, 100, 1, hb)]);

const cl = new common.CommandLong();
cl.targetSystem = 1; cl.targetComponent = 1; cl.command = 511; cl.confirmation = 0;
cl._param1 = 286; cl._param2 = 30000; cl._param3 = 0; cl._param4 = 0; cl._param5 = 0; cl._param6 = 0; cl._param7 = 0;
out.push(['command_long_interval', frame(1, 154, 2, cl)]);

const ack = new common.CommandAck();
ack.command = 205; ack.result = 0; ack.progress = 0; ack.resultParam2 = 0; ack.targetSystem = 255; ack.targetComponent = 190;
out.push(['command_ack', frame(1, 154, 3, ack)]);

const ci = new common.CameraInformation();
ci.timeBootMs = 1000; ci.vendorName = bytes('Aurvik', 32); ci.modelName = bytes('Camera', 32); ci.firmwareVersion = 10;
ci.focalLength = 41.1; ci.sensorSizeH = 2900.0; ci.sensorSizeV = 2900.0; ci.resolutionH = 2688; ci.resolutionV = 1520;
ci.lensId = 1; ci.flags = 19; ci.camDefinitionVersion = 11; ci.camDefinitionUri = '192.168.144.108';
ci.gimbalDeviceId = 0;
out.push(['camera_information', frame(1, 100, 4, ci)]);

const gi = new common.GimbalDeviceInformation();
gi.timeBootMs = 1000; gi.vendorName = 'Tarvo'; gi.modelName = 'GIMBAL'; gi.customName = 'Q-Range';
gi.firmwareVersion = 10; gi.hardwareVersion = 10; gi.uid = 0x0123456789ABCDEFn; gi.capFlags = 0; gi.customCapFlags = 0;
gi.rollMin = -0.87266463; gi.rollMax = 0.87266463; gi.pitchMin = -2.2689280; gi.pitchMax = 0.87266463;
gi.yawMin = -3.1415927; gi.yawMax = 3.1415927; gi.gimbalDeviceId = 0;
out.push(['gimbal_device_information', frame(1, 154, 5, gi)]);

const as = new common.GimbalDeviceAttitudeStatus();
as.targetSystem = 1; as.targetComponent = 1; as.timeBootMs = 150; as.flags = 0;
as.q = [1, 0, 0, 0]; as.angularVelocityX = NaN; as.angularVelocityY = NaN; as.angularVelocityZ = NaN;
as.failureFlags = 0; as.deltaYaw = 0; as.deltaYawVelocity = 0; as.gimbalDeviceId = 0;
out.push(['gimbal_device_attitude_status', frame(1, 154, 6, as)]);

// What a flight controller sends (system 1, component 1).
const att = new common.Attitude();
att.timeBootMs = 5000; att.roll = 0.1; att.pitch = -0.2; att.yaw = 1.5; att.rollspeed = 0; att.pitchspeed = 0; att.yawspeed = 0.25;
out.push(['in_attitude', frame(1, 1, 7, att)]);
const mc = new common.CommandLong();
mc.targetSystem = 1; mc.targetComponent = 154; mc.command = 205; mc.confirmation = 0;
mc._param1 = -30; mc._param2 = 5; mc._param3 = 10; mc._param4 = 0; mc._param5 = 0; mc._param6 = 0; mc._param7 = 2;
out.push(['in_mount_control', frame(1, 1, 8, mc)]);
const ap = new common.AutopilotStateForGimbalDevice();
ap.targetSystem = 1; ap.targetComponent = 154; ap.timeBootUs = 123456789n; ap.q = [1, 0, 0, 0];
ap.qEstimatedDelayUs = 0; ap.vx = 1.5; ap.vy = -2; ap.vz = 0.5; ap.vEstimatedDelayUs = 0;
ap.feedForwardAngularVelocityZ = 0; ap.estimatorStatus = 0x37; ap.landedState = 2; ap.angularVelocityZ = 0;
out.push(['in_autopilot_state', frame(1, 1, 9, ap)]);
const rc = new common.RcChannels();
rc.timeBootMs = 42; rc.chancount = 16; rc.rssi = 200;
for (let i = 1; i <= 18; ++i) rc['chan' + i + 'Raw'] = i <= 16 ? 1000 + 10 * i : 0;
out.push(['in_rc_channels', frame(1, 1, 10, rc)]);
const ci2 = new common.CommandInt();
ci2.targetSystem = 1; ci2.targetComponent = 154; ci2.command = 205; ci2.frame = 0; ci2.current = 0; ci2.autocontinue = 0;
ci2._param1 = -45; ci2._param2 = 0; ci2._param3 = 20; ci2._param4 = 0; ci2._param5 = 2147483647; ci2._param6 = 1234567890; ci2._param7 = 2;
out.push(['in_command_int', frame(1, 1, 11, ci2)]);

for (const [name, hex] of out) console.log(name + ' ' + hex);
