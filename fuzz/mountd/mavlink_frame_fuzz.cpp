// The MAVLink parser on arbitrary bytes: never reads outside its buffer; every message it gives
// is known, repacks to a frame the parser takes back, and decodes without reading past its view.
#include <cstdlib>
#include <vector>

#include "mountd/mavlink/frame.h"

using namespace mountd::mavlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mav_parser p;
  mav_message m;
  for (size_t i = 0; i < size; ++i) {
    if (!p.feed(data[i], m)) continue;
    const mav_msg_info* info = mav_find(m.msgid);
    if (!info) abort();
    const auto v = m.view();
    // Repack what we know of it; a frame from a newer peer may carry more than we know.
    std::vector<uint8_t> f(mav_max_frame);
    const size_t n = mav_pack(m.sysid, m.compid, m.seq, m.msgid, v, f);
    if (n == 0) abort();
    mav_parser again;
    mav_message back;
    bool got = false;
    for (size_t k = 0; k < n; ++k) got = again.feed(f[k], back) || got;
    if (!got || back.msgid != m.msgid) abort();
    mav_command_long_t cl;
    mav_decode(v, cl);
    mav_autopilot_state_for_gimbal_device_t ap;
    mav_decode(v, ap);
    mav_rc_channels_t rc;
    mav_decode(v, rc);
  }
  return 0;
}
