// The lens reply parser on arbitrary bytes: it never reads outside its buffer, keeps its length
// within the buffer, and every decoded position comes from a 7-byte message of nibbles.
#include <cstdlib>

#include "mountd/lens/frame.h"

using namespace mountd::lens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lens_reply_parser p;
  uint32_t positions = 0, ends = 0;
  for (size_t i = 0; i < size; ++i) {
    lens_reply r;
    lens_msg m = lens_parse_byte(p, data[i], r);
    if (p.len > p.buf.size()) abort();
    if (m == lens_msg::position) {
      ++positions;
      if (i < 6 || data[i] != lens_terminator || data[i - 6] != lens_msg_start) abort();
      if (r.position > 0x1FFF || r.kind < 0x50 || r.kind > 0x52) abort();
    }
    if (m != lens_msg::none) ++ends;
  }
  if (p.garbled + p.other + positions != ends) abort();
  // A whole buffer as one message as well.
  lens_reply r;
  lens_decode_msg({data, size}, r);
  return 0;
}
