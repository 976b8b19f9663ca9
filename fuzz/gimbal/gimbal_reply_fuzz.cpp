// mountd's gimbal reply parser on arbitrary bytes: never crashes, and accepts only a buffer
// whose first 26 bytes check to a CRC of 0.
#include <cstdlib>

#include "common/crc16.h"
#include "mountd/gimbal/reply.h"

using namespace mountd::gimbal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gimbal_reply_t r;
  gimbal_reply_check c = parse_gimbal_reply(std::span<const uint8_t>(data, size), r);
  if (c == gimbal_reply_check::good && (size < gimbal_reply_size || common::Crc16Xmodem(data, gimbal_reply_size) != 0))
    abort();
  if (size > 5) gimbal_calibration_result(data[5]);
  return 0;
}
