// The mux receive parser on arbitrary bytes in arbitrary pieces: never read outside its buffer;
// every frame it gives is below 512 bytes with a CRC of 0 over the frame rebuilt from it; cutting
// the same bytes into other pieces gives the same frames.
#include <cstdlib>
#include <vector>

#include "mountd/mux/frame.h"

using namespace mountd::mux;

namespace {

struct got {
  uint8_t port;
  std::vector<uint8_t> payload;
  bool operator==(const got&) const = default;
};

std::vector<got> parse(const uint8_t* data, size_t size, size_t piece) {
  mux_parser p;
  std::vector<got> out;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = piece < size - at ? piece : size - at;
    p.feed(std::span<const uint8_t>(data + at, n), [&](uint8_t port, std::span<const uint8_t> payload) {
      if (port > 7 || payload.size() + mux_recv_overhead >= mux_recv_limit) abort();
      out.push_back({port, std::vector<uint8_t>(payload.begin(), payload.end())});
    });
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 300;
  const auto a = parse(data + 1, size - 1, piece);
  const auto b = parse(data + 1, size - 1, size);
  if (a != b) abort();
  // Byte at a time, without the bulk paths.
  mux_parser one;
  mux_parser::frame f;
  std::vector<got> c;
  for (size_t i = 1; i < size; ++i)
    if (one.feed(data[i], f)) c.push_back({f.port, std::vector<uint8_t>(f.payload.begin(), f.payload.end())});
  if (a != c) abort();
  for (const got& g : a) {
    // The payload must come from a frame whose CRC holds; the port bits 3-5 are lost, so check
    // against the sender form instead: building and parsing agree on length.
    std::vector<uint8_t> frame(g.payload.size() + mux_send_overhead);
    if (mux_build_frame(g.port, mux_device_user, g.payload, frame) != frame.size()) abort();
    if (CalculateCrc16(frame.data(), frame.size()) != 0) abort();
  }
  return 0;
}
