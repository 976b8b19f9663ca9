// The wf receive path as mountd and reflasher run it: the whole input as one received frame
// (encrypted, then also taken as a clear inner frame, as the serial twin sees it), and every
// accepted frame through its message decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "protocols/wf/wf_frame.h"
#include "protocols/wf/wf_messages.h"

namespace {

constexpr wf::keys fuzz_keys = {};

void decode(const wf::inner_view& v) {
  switch (v.type) {
    case 0:
      (void)wf::decode_device_info(v.payload);
      break;
    case 1:
      (void)wf::decode_gimbal_status(v.payload);
      break;
    case 3:
      (void)wf::decode_calibration_reply(v.payload);
      break;
    case 4:
      (void)wf::decode_command(v.payload);
      break;
    case 6:
      (void)wf::decode_query(v.payload);
      break;
    case 10:
      (void)wf::decode_aircraft_status(v.payload);
      break;
    case 11:
      (void)wf::decode_system_status(v.payload);
      break;
    case 20:
      (void)wf::decode_settings(v.payload);
      break;
    case 21:
      (void)wf::decode_stream_address(v.payload);
      break;
    default:
      (void)wf::find_msg(v.type);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wf::cipher dec(fuzz_keys, wf::direction::decrypt);
  std::span<const uint8_t> in(data, size);
  // Exactly as large as the largest accepted frame, so ASan sees any write past it.
  std::vector<uint8_t> work(wf::cipher_size(wf::max_payload_size));
  wf::inner_view v;
  if (wf::open_frame(dec, in, work, v) == wf::verdict::ok) decode(v);
  if (wf::open_frame(dec, in, work, v, true) == wf::verdict::ok) decode(v);
  // The clear form; a copy of exactly the input's size catches reads past the end.
  std::vector<uint8_t> clear(in.begin(), in.end());
  if (wf::parse_inner(clear, v) == wf::verdict::ok) decode(v);
  return 0;
}
