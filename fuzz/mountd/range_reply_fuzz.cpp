// The rangefinder reply check on arbitrary payloads: never reads outside them; what it accepts
// is 3 to 64 bytes whose check holds, and carries a distance only when bytes 3-4 lie before the
// check byte.
#include <cstdlib>

#include "common/byte_cursor.h"
#include "mountd/rangefinder/frame.h"

using namespace mountd::rangefinder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> payload(data, size);
  const auto r = range_parse_reply(payload);
  if (!r) return 0;
  if (size < range_reply_min || size > range_reply_max) abort();
  if (unsigned{common::Sum8(payload.subspan(1, size - 2))} + data[size - 1] != 256) abort();
  if (r->type != data[1]) abort();
  if (r->byte3.has_value() != (size >= 5)) abort();
  if (r->distance.has_value() != (size >= 6)) abort();
  if (r->distance && *r->distance != (data[3] << 8 | data[4])) abort();
  return 0;
}
