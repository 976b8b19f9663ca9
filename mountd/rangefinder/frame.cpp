#include "mountd/rangefinder/frame.h"

#include "common/byte_cursor.h"

namespace mountd::rangefinder {

namespace {

struct request_bytes {
  std::array<uint8_t, 5> bytes;
  size_t size;
};

// Indexed by range_request_kind.
constexpr std::array<request_bytes, 6> request_table = {{
    {{0x9E, 0x92, 0x00, 0x00, 0x01}, 5},  // configure
    {{0xBE, 0x92}, 2},                    // query
    {{0x83, 0x40}, 2},                    // switch_on
    {{0x84}, 1},                          // switch_off
    {{0xC0}, 1},                          // poll
    {{}, 0},                              // empty
}};
static_assert(request_table.size() == static_cast<size_t>(range_request_kind::empty) + 1);

// The reply's check: the 8-bit sum of the body plus the check byte, as a whole number.
constexpr unsigned reply_check_total = 256;

}  // namespace

range_request range_build_request(range_request_kind kind) {
  const request_bytes& r = request_table[static_cast<size_t>(kind)];
  const std::span<const uint8_t> body(r.bytes.data(), r.size);
  range_request out;
  common::ByteWriter w(out.bytes);
  w.U8(range_request_head);
  if (!body.empty()) w.Bytes(body);  // an empty span may carry no pointer for memcpy
  w.U8(common::NegSum8(body));
  out.size = w.pos();
  return out;
}

std::optional<range_reply> range_parse_reply(std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  if (n < range_reply_min || n > range_reply_max) return std::nullopt;
  const unsigned sum = common::Sum8(payload.subspan(1, n - 2));
  if (sum + payload[n - 1] != reply_check_total) return std::nullopt;
  range_reply r;
  common::ByteReader in(payload.first(n - 1));  // the data stops before the check byte
  in.Skip(1);
  r.type = in.U8();
  in.Skip(1);
  const uint8_t b3 = in.U8();
  if (!in.ok()) return r;
  r.byte3 = b3;
  const uint8_t b4 = in.U8();
  if (in.ok()) r.distance = static_cast<uint16_t>(b3 << 8 | b4);
  return r;
}

}  // namespace mountd::rangefinder
