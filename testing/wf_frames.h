// wf frames for tests, made and opened by the wf codec's own builders and parser (for frames
// built apart from our code, see tests/peers/wf_client.py and mountd/testing/wf_peers.h): a sealed
// message, a clear inner frame, an opened answer, and the site key pair the end-to-end tests
// give mountd in its key file. Header-only; link the wf codec. Used from one thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "protocols/wf/wf_frame.h"
#include "protocols/wf/wf_keys.h"
#include "protocols/wf/wf_messages.h"

namespace testkit {

// A whole encrypted wf frame of message `m`; empty when it cannot be sealed.
template <class M>
std::vector<uint8_t> WfSealed(const M& m, uint16_t sequence = 1, const wf::keys& k = wf::default_keys) {
  wf::cipher enc(k, wf::direction::encrypt);
  std::vector<uint8_t> out(wf::max_frame_size);
  out.resize(wf::seal_message(enc, out, sequence, m));
  return out;
}

// A clear inner frame of `type` around `payload` (the serial twin's form).
inline std::vector<uint8_t> WfInner(uint16_t sequence, uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(wf::inner_size(payload.size()));
  out.resize(wf::build_inner(out, sequence, type, payload));
  return out;
}

// A received wf frame opened with `k`, the sync bytes required; `view` points into this object.
class WfOpened {
 public:
  explicit WfOpened(std::span<const uint8_t> frame, const wf::keys& k = wf::default_keys) {
    wf::cipher dec(k, wf::direction::decrypt);
    verdict = wf::open_frame(dec, frame, work_, view, true);
  }
  WfOpened(const WfOpened&) = delete;
  WfOpened& operator=(const WfOpened&) = delete;

  bool ok() const { return verdict == wf::verdict::ok; }
  // The message type, -1 when the frame did not open.
  int type() const { return ok() ? view.type : -1; }

  wf::verdict verdict;
  wf::inner_view view;

 private:
  std::array<uint8_t, wf::max_frame_size> work_{};
};

// Lower-case hex digits of the bytes.
inline std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  char two[3];
  for (uint8_t v : b) {
    snprintf(two, sizeof two, "%02x", v);
    s += two;
  }
  return s;
}

// A site's own key pair, not the built-in one, as the end-to-end tests give it to mountd.
constexpr wf::keys kWfSiteKeys = {
    {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
    {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0},
};

// The text of a key file holding `k` ("key = <hex>", "iv = <hex>").
inline std::string WfKeyFileText(const wf::keys& k) { return "key = " + Hex(k.key) + "\niv = " + Hex(k.iv) + "\n"; }

}  // namespace testkit
