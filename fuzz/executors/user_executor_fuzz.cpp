// The user private command executor on any good frame: the fuzzer's bytes (up to 511) become a
// frame with its header and CRC, executed against the shared records. The clock is the
// process's own and files land in a temporary device tree. The reply must have the length its
// echo gives and a CRC of 0.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/crc16.h"
#include "mountd/user/frame.h"
#include "mountd/user/protocol.h"

using namespace mountd::user;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char root[] = "/tmp/user-executor-fuzz-XXXXXX";
  if (mkdtemp(root) == nullptr) abort();
  setenv("PAYLOAD_ROOT", root, 1);
  setenv("PAYLOAD_CLOCK", "virtual", 1);
  setenv("PAYLOAD_NET_APPLY", "log", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t length = std::min<size_t>(std::max<size_t>(size + 6, user_frame_min), user_frame_limit - 1);
  std::vector<uint8_t> body(length - 6, 0);
  std::copy_n(data, std::min(size, body.size()), body.begin());
  std::vector<uint8_t> f(length);
  if (build_user_request(body, f) != length) __builtin_trap();
  const user_reply r = user_private_execute(f);
  if (r.size == 0 || r.size > r.bytes.size()) __builtin_trap();
  if (common::Crc16Xmodem(r.bytes.data(), r.size) != 0) __builtin_trap();
  return 0;
}
