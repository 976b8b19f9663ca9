/*
 * Checks the wf message codecs against byte strings made outside this program. Sample functions
 * fill the larger messages; expect_golden encodes a message, clear and encrypted, and compares
 * both results with the golden row of the given name, while expect_round_trip decodes the
 * encrypted row and compares its fields with the same sample. A sample and its row therefore have
 * to change together. The remaining tests cover overlong and oversized payloads, the type table
 * and the field conversions.
 */
#include "protocols/wf/wf_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/wf/wf_keys.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each pair of hex digits becomes one byte, so afe5 gives AF E5; a last digit without a partner is
// dropped by the loop condition.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

constexpr wf::ipv4 device_addr = {192, 168, 144, 108};
// 23 bytes with the newline, which is part of the text: device info gets n = 38 + 23 = 61 and
// stream address n = 5 + 23 = 28.
const std::string stream_text = "rtsp://192.168.144.108\n";

wf::device_info_msg sample_device_info(const std::string& stream) {
  wf::device_info_msg m;
  const std::string serial = "0123456789ABCDEF";
  // Copies as many bytes as the text has, without a bounds check, so the text must not exceed the
  // 16 bytes of the serial.
  std::copy(serial.begin(), serial.end(), m.serial.begin());
  m.model_code = 31;
  m.board_info = 0x5A;
  // The value 2 lands in bits 6-7, which makes P24 of the golden payload 0x80.
  m.clock = wf::clock_state::waiting;
  m.address = device_addr;
  m.stream = stream;
  return m;
}

wf::gimbal_status_msg sample_gimbal_status() {
  wf::gimbal_status_msg m;
  m.mode = 1;
  m.roll_deg = 1.5f, m.pitch_deg = -30.25f, m.yaw_deg = 120.0f;
  m.rangefinder_bits = wf::rangefinder_on_bit;
  // 113.9 has no exact binary form, but float64 fields carry all eight bytes of the double, so it
  // still comes back equal.
  m.target_lon_deg = 113.9, m.target_lat_deg = 22.5;
  m.target_alt_m = 35.5f, m.distance_m = 50.0f;
  m.system_flags = 0x300;
  m.zoom_x10 = 25;
  // The negative middle word checks the sign as well as the byte order: -200 is 0xFF38 and travels
  // as 38 FF.
  m.reply_words = {100, -200, 300};
  m.mark = wf::broadcast_mark;
  m.pip_code = 3;
  // A negative zone travels in two's complement, here as the single byte 0xFB.
  m.time_zone_h = -5;
  // The two flags use different bits of neighbouring bytes: tracking gives P55 = 0x04, the overlay
  // gives P56 = 0x01.
  m.tracking_available = true;
  m.osd_on = true;
  m.isp_profile = 2;
  return m;
}

// The two bytes of the sequence differ, so the golden 34 12 shows a swapped byte order; a value
// such as 0x1212 would hide it.
wf::calibration_reply_msg sample_calibration_reply() { return {0x1234, 3}; }

wf::command_msg sample_command() {
  wf::command_msg m;
  m.sub = uint8_t(wf::sub_command::zoom);
  m.count = 7;
  m.args = {0, 0xFE, 0xFF, 0, 0, 0, 0};  // kind 0, speed word -2 at P3-4
  m.has_angles = true;
  // One zero, one negative and one positive word: -500 travels as 0C FE and 250 as FA 00, so
  // exchanged axes show up.
  m.roll_word = 0, m.pitch_word = -500, m.yaw_word = 250;
  return m;
}

wf::aircraft_status_msg sample_aircraft_status() {
  wf::aircraft_status_msg m;
  m.link = 1;
  m.roll_deg = 2.5f, m.pitch_deg = -1.25f, m.yaw_deg = 179.99f;
  // Runs from -90 for channel 1 to 80 for channel 18; every channel differs, so a shifted or
  // swapped one fails.
  for (int i = 0; i < 18; ++i) m.sbus[size_t(i)] = int16_t(i * 10 - 90);
  m.rates = {1, -2, 3};
  return m;
}

wf::settings_msg sample_settings() {
  wf::settings_msg m;
  for (int i = 0; i < 18; ++i) m.sbus_map[size_t(i)] = uint8_t(i + 1);
  m.address = device_addr;
  m.prefix_bits = 24;
  m.gateway = {192, 168, 144, 1};
  // Bits 0 and 17 reverse outputs 1 and 18, the two ends of the map.
  m.sbus_reverse = 0x00020001;
  // One field fills two bytes, so the golden payload has 08 at both P87 and P88.
  m.max_digital = 8;
  m.max_optical = 10;
  return m;
}

// The name is the key for find_golden. n counts the payload alone, without header, CRC or padding,
// while both hex strings hold whole frames.
struct golden {
  const char* name;
  uint16_t sequence;
  size_t n;
  const char* inner_hex;
  const char* frame_hex;
};

// Made by protocols/wf/testdata/make_wf_golden.py, which packs the same samples field by field
// with Python's struct, takes the CRC with binascii.crc_hqx and encrypts with
// python3-cryptography's AES-128-CBC under the built-in key and vector.
const golden goldens[] = {
    {"device_info", 0, 61,
     "afe53d00000000000000303132333435363738394142434445461f43005a00000000805746010000000000c0a8906c04727473703a2f2f313"
     "9322e3136382e3134342e3130380abb4d",
     "5ba4f11a560019c270600d85728095b02077489038ab63948704b854c4bc499ce31ad26c74f23070a8cdefe4c7193404715bc8a81aef4e511"
     "ccf8ba1bd244ca18ff11cb70625a39fd06aa00331a1a4dc7271b77fe418"},
    {"device_info_no_stream", 0, 38,
     "afe52600000000000000303132333435363738394142434445461f43005a00000000805746010000000000c0a8906c04b5b1",
     "5ba4f11a4600de665fe4961ae30645c84b26f187481592efef2b393d2141f93c5cabb958ce9ec06c00019a33b149fb8f6c2302b558b2a4896"
     "d0ed695fd3bbaa40d5a0513af17"},
    {"gimbal_status", 1, 68,
     "afe54400000001000100010000c03f0000f2c10000f042029a99999999795c40000000000080364000000e420000484200030000190064003"
     "8ff2c010a000003fb0401020000000000000000000067e9",
     "5ba4f11a56003672c7a4f6044bfe6abbfafde08d12300158bd2820b3f209d9013b4d7d3119c67505cb56043d726e118e82cbaf83af4f05e45"
     "fff0d27bc52b689d2133dcd71ef8752a6e27d615b08844379dc082fde31"},
    {"calibration_reply", 77, 10, "afe50a0000004d000300341203000000000000001fe1",
     "5ba4f11a26004fb8d61339b20ce169b4defe8f5ea30d29da6f7561f68bea2376b92e52c121cd"},
    {"command", 48879, 16, "afe510000000efbe0400090700feff000000000100000cfefa006d27",
     "5ba4f11a2600aa10e374b925502ff307cc2d3ccf032fcc8107987e35718946ecd125e8b9ccd3"},
    {"query", 2, 2, "afe502000000020006000b00aea9", "5ba4f11a16007939b435ac0b501f044fabbde47aa46f"},
    {"aircraft_status", 300, 67,
     "afe5430000002c010a0001000020400000a0bf71fd3343a6ffb0ffbaffc4ffceffd8ffe2ffecfff6ff00000a0014001e00280032003c00460"
     "050000000000000000000000000000100feff03009f1e",
     "5ba4f11a5600047217ea56a2ab61674e45c8dfad8d12c025dd09c2cb9cce4ad7eac92098046d8e661b524a41a116e6bf2f6be301bca22d877"
     "4309a166f9b8f466c5916889d0a6ff379ff83a573aeb6b4272f4262f9f6"},
    {"system_status", 25, 74,
     "afe54a00000019000b00e20100004c41100e00000000000000000000000000000000000000000000000000000000000000000000000000000"
     "000000000000000000000000000000000000000000000000000000033b3",
     "5ba4f11a660056b0460950fe93cb7174f5a298e87ee2f47c36f77bfe21c584644dbdd2493093e5fb234a2528fc098eddc52ead7754978532b"
     "1281759241cda8647641c723c1a8b8793f5dd881feed9a8c09e1b78c24e43b8df1f68edf0a646b7f365904b47c4"},
    {"settings", 9, 90,
     "afe55a0000000900140000000000000000000000000000000102030405060708090a0b0c0d0e0f10111200c0a8906c18c0a890010000c0a89"
     "0ffc0a890ff000000000000000001000200000000000000000000000000000000000000000000000008080ad61a",
     "5ba4f11a76002cee35c31cb95a4adf4610c52c5e1b176abc78de0c28389aae9ad8724712de7649d98c308585a9acb60a2b323a005e2071be4"
     "35444313adf899991f61844b726867463e876a30b7b4d7519e876d50e91ad8106d6b1266fbe1c2a40cc913029e7bd453a21150f7c76cd1db8"
     "af5a0d10e7"},
    {"stream_address", 65535, 28, "afe51c000000ffff1500c0a8906c04727473703a2f2f3139322e3136382e3134342e3130380a755c",
     "5ba4f11a36003f59cbc85f7db9e4373f784e62c4a1c1d8981c1c0883fe076aa225297c3df3c864fc185ed0417732b98e15c47241c910"},
};

// A linear search by text. An unknown name marks the test as failed but still returns the first
// row, so the caller has a valid reference and may report further mismatches against the wrong
// row.
const golden& find_golden(const std::string& name) {
  for (const golden& g : goldens)
    if (name == g.name) return g;
  ADD_FAILURE() << "no golden frame " << name;
  return goldens[0];
}

// The sealed frame and the clear inner frame of a message match the golden ones.
template <class M>
void expect_golden(const std::string& name, const M& m) {
  SCOPED_TRACE(name);
  const golden& g = find_golden(name);
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  // The encoder gets a span of fixed length, so the vector starts at the largest frame size and is
  // then cut to the returned size. A return of 0 leaves it empty and fails the size check.
  bytes frame(wf::max_frame_size);
  frame.resize(wf::seal_message(enc, frame, g.sequence, m));
  // For n = 61 the 73 inner bytes are padded to 80 and the frame takes 86. For n = 68 the inner
  // frame is already 80 bytes, no further block is added, and the frame is 86 again.
  EXPECT_EQ(frame.size(), wf::frame_size(g.n));
  bytes inner(wf::max_frame_size);
  inner.resize(wf::build_message(inner, g.sequence, m));
  EXPECT_EQ(inner.size(), wf::inner_size(g.n));
  // The clear bytes show which field is wrong. In the encrypted frame, CBC chaining spreads one
  // changed byte over its own block and those after it.
  EXPECT_EQ(inner, from_hex(g.inner_hex));
  EXPECT_EQ(frame, from_hex(g.frame_hex));
}

// Decoding the golden frame gives back the message's fields.
template <class M, class Decode, class Eq>
void expect_round_trip(const std::string& name, const M& m, Decode decode, Eq same) {
  SCOPED_TRACE(name);
  const golden& g = find_golden(name);
  wf::cipher dec(wf::default_keys, wf::direction::decrypt);
  bytes work(4096);
  wf::inner_view v;
  // A failed ASSERT leaves only this helper, so the fields of an unopened frame are not read, and
  // the calling test goes on with the next message.
  ASSERT_EQ(wf::open_frame(dec, from_hex(g.frame_hex), work, v, true), wf::verdict::ok);
  EXPECT_EQ(v.type, uint16_t(M::type));
  EXPECT_EQ(v.sequence, g.sequence);
  const wf::msg_info* info = wf::find_msg(v.type);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(v.n, g.n);
  auto back = decode(v.payload);
  ASSERT_TRUE(back.has_value());
  same(m, *back);
  // One byte short of the layout is refused.
  const size_t layout = info->size;
  // The cut uses the table size and not n: device info has n = 61, and 60 bytes would still decode
  // with a shorter text, while 37 is below its layout of 38.
  EXPECT_FALSE(decode(v.payload.first(layout - 1)).has_value());
}

TEST(WfMessages, EveryMessageTypeMatchesItsGoldenFrame) {
  expect_golden("device_info", sample_device_info(stream_text));
  expect_golden("device_info_no_stream", sample_device_info(""));
  expect_golden("gimbal_status", sample_gimbal_status());
  expect_golden("calibration_reply", sample_calibration_reply());
  expect_golden("command", sample_command());
  expect_golden("query", wf::query_msg{uint16_t(wf::query_selector::system_status)});
  expect_golden("aircraft_status", sample_aircraft_status());
  // 48.2 degrees, 12.75 GiB and one hour; on the wire E2 01, 00 00 4C 41 and 10 0E 00 00.
  expect_golden("system_status", wf::system_status_msg{482, 12.75f, 3600});
  expect_golden("settings", sample_settings());
  expect_golden("stream_address", wf::stream_address_msg{device_addr, stream_text});
}

// With no text n stays 38; 12 bytes of header and CRC make 50, padding to 16-byte blocks makes 64,
// and the 6 clear bytes in front make 70.
TEST(WfMessages, AnEmptyStreamAddressGivesTheShortestDeviceInfo) {
  const golden& g = find_golden("device_info_no_stream");
  EXPECT_EQ(g.n, 38u);
  EXPECT_EQ(wf::inner_size(g.n), 50u);
  EXPECT_EQ(wf::cipher_size(g.n), 64u);
  EXPECT_EQ(from_hex(g.frame_hex).size(), 70u);
}

TEST(WfMessages, EveryGoldenFrameDecodesToItsFields) {
  // In these lambdas a is the sample and b the decoded message. Comparing field by field names the
  // one that differs, but a field added to a struct stays unchecked until it gets a line here.
  expect_round_trip("device_info", sample_device_info(stream_text), wf::decode_device_info, [](auto& a, auto& b) {
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.model_code, b.model_code);
    EXPECT_EQ(a.board_info, b.board_info);
    EXPECT_EQ(a.clock, b.clock);
    EXPECT_EQ(a.fixed, b.fixed);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.stream, b.stream);
  });
  // Floats are compared exactly because their bits are carried unchanged; no arithmetic happens
  // between sample and decoded value.
  expect_round_trip("gimbal_status", sample_gimbal_status(), wf::decode_gimbal_status, [](auto& a, auto& b) {
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.roll_deg, b.roll_deg);
    EXPECT_EQ(a.pitch_deg, b.pitch_deg);
    EXPECT_EQ(a.yaw_deg, b.yaw_deg);
    EXPECT_EQ(a.rangefinder_bits, b.rangefinder_bits);
    EXPECT_EQ(a.target_lon_deg, b.target_lon_deg);
    EXPECT_EQ(a.target_lat_deg, b.target_lat_deg);
    EXPECT_EQ(a.target_alt_m, b.target_alt_m);
    EXPECT_EQ(a.distance_m, b.distance_m);
    EXPECT_EQ(a.system_flags, b.system_flags);
    EXPECT_EQ(a.zoom_x10, b.zoom_x10);
    EXPECT_EQ(a.reply_words, b.reply_words);
    EXPECT_EQ(a.mark, b.mark);
    EXPECT_EQ(a.pip_code, b.pip_code);
    EXPECT_EQ(a.time_zone_h, b.time_zone_h);
    EXPECT_EQ(a.tracking_available, b.tracking_available);
    EXPECT_EQ(a.osd_on, b.osd_on);
    EXPECT_EQ(a.isp_profile, b.isp_profile);
  });
  expect_round_trip("calibration_reply", sample_calibration_reply(), wf::decode_calibration_reply,
                    [](auto& a, auto& b) {
                      EXPECT_EQ(a.answered_sequence, b.answered_sequence);
                      EXPECT_EQ(a.state, b.state);
                    });
  expect_round_trip("command", sample_command(), wf::decode_command, [](auto& a, auto& b) {
    EXPECT_EQ(a.sub, b.sub);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.args, b.args);
    EXPECT_EQ(a.has_angles, b.has_angles);
    EXPECT_EQ(a.roll_word, b.roll_word);
    EXPECT_EQ(a.pitch_word, b.pitch_word);
    EXPECT_EQ(a.yaw_word, b.yaw_word);
    // arg_i16(3) joins args[1] and args[2], since args starts at P2: 0xFE | 0xFF << 8 is 0xFFFE,
    // which as int16 is -2.
    EXPECT_EQ(b.arg_i16(3), -2);  // the zoom speed word at its odd offset
    EXPECT_EQ(b.arg(2), 0);
  });
  expect_round_trip("query", wf::query_msg{11}, wf::decode_query,
                    [](auto& a, auto& b) { EXPECT_EQ(a.selector, b.selector); });
  expect_round_trip("aircraft_status", sample_aircraft_status(), wf::decode_aircraft_status, [](auto& a, auto& b) {
    EXPECT_EQ(a.link, b.link);
    EXPECT_EQ(a.roll_deg, b.roll_deg);
    EXPECT_EQ(a.pitch_deg, b.pitch_deg);
    EXPECT_EQ(a.yaw_deg, b.yaw_deg);
    EXPECT_EQ(a.sbus, b.sbus);
    EXPECT_EQ(a.rates, b.rates);
  });
  expect_round_trip("system_status", wf::system_status_msg{482, 12.75f, 3600}, wf::decode_system_status,
                    [](auto& a, auto& b) {
                      EXPECT_EQ(a.cpu_temp_dc, b.cpu_temp_dc);
                      EXPECT_EQ(a.sd_free_gib, b.sd_free_gib);
                      EXPECT_EQ(a.record_s, b.record_s);
                    });
  // The broadcast copies at P44-51 have no field in settings_msg, so only the comparison with the
  // golden bytes covers them.
  expect_round_trip("settings", sample_settings(), wf::decode_settings, [](auto& a, auto& b) {
    EXPECT_EQ(a.sbus_map, b.sbus_map);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.prefix_bits, b.prefix_bits);
    EXPECT_EQ(a.gateway, b.gateway);
    EXPECT_EQ(a.sbus_reverse, b.sbus_reverse);
    EXPECT_EQ(a.max_digital, b.max_digital);
    EXPECT_EQ(a.max_optical, b.max_optical);
  });
  expect_round_trip("stream_address", wf::stream_address_msg{device_addr, stream_text}, wf::decode_stream_address,
                    [](auto& a, auto& b) {
                      EXPECT_EQ(a.address, b.address);
                      EXPECT_EQ(a.stream, b.stream);
                    });
}

TEST(WfMessages, TheGroundsMessagesMayBeLongerThanTheirLayout) {
  bytes payload(40, 0);
  payload[0] = 0xCE;
  payload[1] = 3;
  payload[30] = 0x99;  // bytes not named are ignored
  auto c = wf::decode_command(payload);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sub, uint8_t(wf::sub_command::calibrate));
  EXPECT_EQ(c->count, 3);
  // The temporary vector lives until the end of this statement, which is enough because query_msg
  // holds its selector by value.
  auto q = wf::decode_query(bytes{21, 0, 7, 7});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->selector, 21);
}

TEST(WfMessages, TheMessageTableHoldsEveryTypeOnce) {
  const uint16_t types[] = {0, 1, 3, 4, 6, 10, 11, 20, 21};
  for (uint16_t t : types) {
    const wf::msg_info* m = wf::find_msg(t);
    ASSERT_NE(m, nullptr) << t;
    EXPECT_EQ(uint16_t(m->type), t);
  }
  // Besides gaps between the types, 256 and 0x0106 have the low bytes of device info and query; a
  // lookup that dropped the high byte would wrongly find those rows.
  for (uint16_t t : {2, 5, 7, 12, 22, 255, 256, 0x0100 | 6}) EXPECT_EQ(wf::find_msg(uint16_t(t)), nullptr) << t;
}

TEST(WfMessages, FieldConversions) {
  struct {
    uint8_t type_code, mode;
  } modes[] = {{17, 1}, {19, 2}, {22, 3}, {32, 4}, {0, 0}, {16, 0}, {28, 0}, {255, 0}};
  // The cast to int makes a failure print a number, as a uint8_t would print as a character.
  for (auto c : modes) EXPECT_EQ(wf::gimbal_mode_code(c.type_code), c.mode) << int(c.type_code);
  // Adding 0.05 before truncating rounds to the nearest tenth: 2.44 becomes 24.9 and gives 24,
  // 2.46 becomes 25.1 and gives 25. Negative zoom ends at 0.
  struct {
    float zoom;
    uint16_t x10;
  } zooms[] = {{1.0f, 10}, {2.5f, 25}, {2.44f, 24}, {2.46f, 25}, {80.0f, 800}, {0.0f, 0}, {-3.0f, 0}};
  for (auto c : zooms) EXPECT_EQ(wf::zoom_x10(c.zoom), c.x10) << c.zoom;
  EXPECT_EQ(wf::broadcast_of({10, 1, 2, 3}), (wf::ipv4{10, 1, 2, 255}));
}

TEST(WfMessages, AStreamTextTooLongForAFrameIsRefusedWhole) {
  // With n = 3038 the frame would take 3062 bytes, which the 4096 of out could hold, so the
  // refusal comes from the payload limit. Nothing is cut to fit.
  wf::device_info_msg m = sample_device_info(std::string(3000, 'x'));
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  bytes out(4096);
  EXPECT_EQ(wf::seal_message(enc, out, 0, m), 0u);
  // n = 38 + 2000 = 2038 still fits, and the cipher that was passed to the refused call seals it.
  m.stream = std::string(2000, 'x');
  EXPECT_EQ(wf::seal_message(enc, out, 0, m), wf::frame_size(2038));
}

}  // namespace
