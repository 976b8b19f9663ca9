/*
 * Builds the wf status and settings messages from mountd's shared state records. Each builder
 * starts from an empty message, copies what it needs out of one record after another, converts
 * stored integers to the message's units and returns the message by value; nothing here changes
 * the state. Fields taken in one Read belong together, but the records are read in turn, so a
 * message is not a picture of a single instant.
 */
#include "mountd/wf/status.h"

#include <string>
#include <utility>

#include "mountd/core/addresses.h"
#include "mountd/core/device_serial.h"
#include "mountd/core/payload.h"

namespace mountd::wf {

using namespace core;

namespace {

// Angles are stored in hundredths of a degree: 4500 becomes 45.0.
constexpr float centi_deg_to_deg = 0.01f;
constexpr float decimetre_to_m = 0.1f;
// An answer's distance bits in gimbal status P13: the low two bits of the whole metres in bits
// 6-7, bit 6 copied into bits 2-5.
constexpr uint16_t decimetres_per_metre = 10;
constexpr uint8_t distance_low_mask = 0x03;
constexpr int distance_bits_shift = 6;
constexpr uint8_t distance_copy_bits = 0x3C;

::wf::ipv4 own_address() {
  return ip_addr_info.Read([](const ip_addr_info_t& ip) {
    ::wf::ipv4 a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(ip.octet[i]);
    return a;
  });
}

// carrier_status has no byte of its own for the link: the aircraft counts as linked while its
// position is valid, the record's first byte.
uint8_t aircraft_link() {
  return carrier_status.Read([](const carrier_status_t& c) { return c.pos_valid; });
}

}  // namespace

::wf::clock_state wf_clock_state(uint8_t clock_sets_left, uint8_t link) {
  // Pending clock sets take precedence over the link: with one set left the state is waiting even
  // when the aircraft is linked.
  if (clock_sets_left != 0) return ::wf::clock_state::waiting;
  return link ? ::wf::clock_state::linked : ::wf::clock_state::no_aircraft;
}

::wf::device_info_msg wf_device_info() {
  ::wf::device_info_msg m;
  m.serial = sn;
  gimbal_status.Read([&](const gimbal_status_t& g) {
    m.model_code = g.model_code;
    m.board_info = g.board_info;
  });
  const uint8_t sets_left = u2datalink_status.Read([](const u2datalink_status_t& u) { return u.clock_sets_left; });
  m.clock = wf_clock_state(sets_left, aircraft_link());
  m.address = own_address();
  m.stream = str_stream1.Get();
  return m;
}

::wf::gimbal_status_msg wf_gimbal_status(bool broadcast) {
  ::wf::gimbal_status_msg m;
  gimbal_status.Read([&](const gimbal_status_t& g) {
    m.mode = ::wf::gimbal_mode_code(g.mode_code);
    m.roll_deg = float(g.roll) * centi_deg_to_deg;
    m.pitch_deg = float(g.pitch) * centi_deg_to_deg;
    m.yaw_deg = float(g.yaw) * centi_deg_to_deg;
    for (size_t i = 0; i < m.reply_words.size(); ++i) m.reply_words[i] = g.aux_angle[i];
  });
  const auto [on, distance] = dis_status.Read([](const dis_status_t& d) { return std::pair(d.dis_on, d.distance); });
  m.rangefinder_bits = on ? ::wf::rangefinder_on_bit : 0;
  // A broadcast carries just the on bit here; the distance itself goes into distance_m in both
  // forms.
  if (!broadcast) {
    // For 1234 decimetres the whole metres are 123, whose low two bits are 3: bits 6 and 7 are
    // set, and since bit 6 is set, bits 2-5 follow, giving 0xFC beside the on bit. For 1220 the
    // metres are 122, the low bits 2, so only bit 7 is set.
    const uint8_t low = static_cast<uint8_t>((distance / decimetres_per_metre) & distance_low_mask);
    m.rangefinder_bits |= static_cast<uint8_t>(low << distance_bits_shift);
    if (low & 0x01) m.rangefinder_bits |= distance_copy_bits;
  }
  m.distance_m = float(distance) * decimetre_to_m;
  gaze_control.Read([&](const gaze_control_t& g) {
    m.target_lon_deg = g.target_lon;
    m.target_lat_deg = g.target_lat;
    m.target_alt_m = static_cast<float>(g.target_alt);
  });
  system_status.Read([&](const system_status_t& s) {
    m.system_flags = s.flags;
    m.time_zone_h = s.time_zone;
  });
  camera_status.Read([&](const camera_status_t& c) {
    m.zoom_x10 = ::wf::zoom_x10(c.total_zoom);
    // pip_type can keep a value while the second picture is off, so the code is forced to 0 then.
    m.pip_code = c.pip_enabled ? c.pip_type : 0;
    m.osd_on = c.osd_on != 0;
    m.isp_profile = c.isp_profile;
  });
  m.tracking_available = detect_status.Read([](const detect_status_t& d) { return d.tracking_available != 0; });
  // The mark tells a receiver a broadcast from an answer to a query, which carries 0.
  m.mark = broadcast ? ::wf::broadcast_mark : 0;
  return m;
}

::wf::system_status_msg wf_system_status() {
  ::wf::system_status_msg m;
  system_status.Read([&](const system_status_t& s) {
    m.cpu_temp_dc = s.cpu_temp;
    m.sd_free_gib = s.sd_free;
  });
  m.record_s = camera_status.Read([](const camera_status_t& c) { return static_cast<int32_t>(c.record_seconds); });
  return m;
}

::wf::aircraft_status_msg wf_aircraft_status() {
  ::wf::aircraft_status_msg m;
  carrier_status.Read([&](const carrier_status_t& c) {
    m.link = c.pos_valid;
    m.roll_deg = float(c.roll) * centi_deg_to_deg;
    m.pitch_deg = float(c.pitch) * centi_deg_to_deg;
    m.yaw_deg = float(c.yaw) * centi_deg_to_deg;
    // The same three words the gimbal link puts into the command frame's aircraft block.
    m.rates = {c.acc_n, c.acc_e, c.acc_up};
  });
  sbus_status.Read([&](const sbus_status_t& s) {
    // One complete set of channels is sent, never a mixture: the remote control's while it is in
    // use, else the SBUS input's. The pointer refers into the record and must not leave this
    // callback.
    const int16_t* set = s.rc_in_use ? s.rc_value : s.sbus_value;
    for (size_t i = 0; i < m.sbus.size(); ++i) m.sbus[i] = set[i];
  });
  return m;
}

::wf::stream_address_msg wf_stream_address() { return {own_address(), str_stream1.Get()}; }

::wf::settings_msg wf_settings(bool serial_twin) {
  ::wf::settings_msg m;
  sbus_status.Read([&](const sbus_status_t& s) {
    for (size_t i = 0; i < m.sbus_map.size(); ++i) {
      m.sbus_map[i] = s.ch_map[i];
      // Bit i stands for output i + 1, so a reversed second output gives 0x2.
      if (s.ch_reverse[i]) m.sbus_reverse |= 1u << i;
    }
  });
  m.address = own_address();
  m.prefix_bits = ip_addr_info.Read([](const ip_addr_info_t& ip) { return static_cast<uint8_t>(ip.netmask_bits); });
  m.gateway = gateway_info.Read([](const gateway_info_t& gw) {
    ::wf::ipv4 a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(gw.octet[i]);
    return a;
  });
  // The serial twin keeps the message's initial values for the two zoom limits.
  if (!serial_twin) {
    camera_status.Read([&](const camera_status_t& c) {
      m.max_digital = static_cast<uint8_t>(c.max_digital_cfg);
      m.max_optical = static_cast<uint8_t>(c.max_optical);
    });
  }
  return m;
}

}  // namespace mountd::wf
