// The user private frame parser and request decoder on arbitrary bytes: never read outside the
// buffer; every frame given has the length its header says (6 .. 511) and a CRC of 0; decoding
// it and building a reply for it stay in bounds.
#include <cstdlib>

#include "mountd/mux/frame.h"
#include "mountd/user/frame.h"

using namespace mountd::mux;
using namespace mountd::user;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bulk feed agrees with the byte feed.
  {
    user_frame_parser one, bulk;
    uint64_t frames = 0, rejected = 0;
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
      user_feed r;
      rest = rest.subspan(bulk.feed_some(rest, r));
      frames += r == user_feed::frame;
      rejected += r == user_feed::rejected;
    }
    for (size_t i = 0; i < size; ++i) one.feed(data[i]);
    if (one.frames() != frames || one.rejected() != rejected || bulk.frames() != frames) abort();
  }
  user_frame_parser p;
  for (size_t i = 0; i < size; ++i) {
    if (p.feed(data[i]) != user_feed::frame) continue;
    const auto f = p.frame();
    if (f.size() < user_frame_min || f.size() >= user_frame_limit) abort();
    if ((f[2] | (f[3] << 8)) != static_cast<int>(f.size())) abort();
    if (f[0] != 0xA8 || f[1] != 0xE5 || CalculateCrc16(f) != 0) abort();
    const user_request q = decode_user_request(f);
    if (q.length != f.size()) abort();
    user_reply_head h;
    user_reply_block b;
    b.type = q.reply_select != 0 ? q.reply_select : q.block_type;
    b.total_zoom = static_cast<float>(q.enc_bitrate) / 3.0f;
    uint8_t out[user_reply_max];
    const size_t n = build_user_reply(h, b, q.cmd, q.p8(70), out);
    if (n != user_reply_length(q.cmd) || CalculateCrc16(out, n) != 0) abort();
  }
  return 0;
}
