// The wf command executor on any checked inner frame: queries, settings
// writes, commands and calibration, on either carrier. Network changes and resets run into a
// hook that does nothing, network commands are only logged, the clock is the process's own and
// files land in a temporary device tree. An answer must fit its buffer and open again.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "mountd/wf/service.h"
#include "protocols/wf/wf_frame.h"
#include "protocols/wf/wf_keys.h"

using namespace mountd::wf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/wf-executor-fuzz-XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  setenv("PAYLOAD_ROOT", root, 1);
  setenv("PAYLOAD_CLOCK", "virtual", 1);
  setenv("PAYLOAD_NET_APPLY", "log", 1);
  wf_restart_hook = [] {};
  wf_net_step_wait_ms = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0: the carrier; byte 1: the message type (the first four values pick the types with
  // handlers, so the fuzzer reaches them at once); the rest: the payload, framed with a good CRC.
  if (size < 2 || size - 2 > wf::max_payload_size) return 0;
  static wf_command_memory_t memory[2];
  static constexpr uint8_t kTypes[] = {4, 6, 20, 0};
  const wf_carrier carrier = data[0] & 1 ? wf_carrier::tcp : wf_carrier::udp;
  const uint8_t type = data[1] < 4 ? kTypes[data[1]] : data[1];
  std::array<uint8_t, wf::max_frame_size> inner{};
  const size_t n = wf::build_inner(inner, 1, type, {data + 2, size - 2});
  wf::inner_view frame;
  if (n == 0 || wf::parse_inner(std::span<const uint8_t>(inner).first(n), frame) != wf::verdict::ok) __builtin_trap();
  wf::cipher enc(wf::default_keys, wf::direction::encrypt);
  std::array<uint8_t, wf::max_frame_size> out{};
  const wf_outcome o = wf_handle_frame(carrier, memory[data[0] & 1], frame, 1, enc, out);
  if (o.answer_size > out.size()) __builtin_trap();
  if (o.answer_size > 0) {
    wf::cipher dec(wf::default_keys, wf::direction::decrypt);
    std::array<uint8_t, wf::max_frame_size> work{};
    wf::inner_view answer;
    if (wf::open_frame(dec, std::span<const uint8_t>(out).first(o.answer_size), work, answer, true) != wf::verdict::ok)
      __builtin_trap();
  }
  return 0;
}
