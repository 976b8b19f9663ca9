// The external tracker's reply parser on arbitrary bytes in arbitrary pieces: never reads
// outside its buffer; every frame it gives starts 91 EC, is as long as its length byte says and
// has a good sum; cutting the same bytes into other pieces gives the same frames; the message
// readers accept only frames long enough for their fields.
#include <cstdlib>
#include <vector>

#include "common/byte_cursor.h"
#include "mountd/ext_tracker/frame.h"

using namespace mountd::ext_tracker;

namespace {

std::vector<std::vector<uint8_t>> parse(const uint8_t* data, size_t size, size_t piece) {
  track_reply_parser p;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = piece < size - at ? piece : size - at;
    p.feed(std::span<const uint8_t>(data + at, n),
           [&](std::span<const uint8_t> f) { out.emplace_back(f.begin(), f.end()); });
  }
  return out;
}

void check(const std::vector<uint8_t>& f) {
  if (f.size() < track_frame_min || f.size() > track_frame_max) abort();
  if (f[0] != 0x91 || f[1] != 0xEC || f[2] != f.size()) abort();
  if (common::Sum8(std::span<const uint8_t>(f).first(f.size() - 1)) != f.back()) abort();
  const size_t n = f.size();
  if (track_parse_target(f) && (f[3] != track_msg_target || n < 10)) abort();
  if (track_parse_status(f) && (f[3] != track_msg_status || n < 10)) abort();
  if (track_parse_ack(f) && (f[3] != track_msg_ack || n < 7)) abort();
  if (track_parse_stream(f) && (f[3] != track_msg_stream || n < 9)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const auto a = parse(data + 1, size - 1, piece);
  const auto b = parse(data + 1, size - 1, size);
  if (a != b) abort();
  for (const auto& f : a) check(f);
  return 0;
}
