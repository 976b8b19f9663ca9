// NAL unit cutting on arbitrary bytes in arbitrary pieces, in a small working area: never
// crash; every unit starts with a start code, is longer than 5 bytes and fits the area; the
// same bytes fed whole into a large area give the same units when no unit was too long.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "visiond/flow/node/nal_scanner.h"

namespace {

using Units = std::vector<std::vector<uint8_t>>;

Units Cut(const uint8_t* data, size_t size, size_t areaBytes, size_t piece, uint64_t* oversized) {
  std::vector<uint8_t> area(areaBytes);
  node::NalScanner scanner(area);
  Units units;
  for (size_t at = 0; at < size;) {
    const size_t n = piece < size - at ? piece : size - at;
    size_t fed = 0;
    while (fed < n) {
      fed += scanner.Feed(std::span<const uint8_t>(data + at + fed, n - fed));
      while (auto u = scanner.Next()) {
        if (u->size() < node::kNalMinUnitBytes || u->size() > areaBytes) abort();
        if ((*u)[0] != 0 || (*u)[1] != 0 || (*u)[2] != 1) abort();
        units.emplace_back(u->begin(), u->end());
      }
    }
    at += n;
  }
  *oversized = scanner.Oversized();
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 64;
  uint64_t smallOver = 0, wholeOver = 0;
  const Units small = Cut(data + 1, size - 1, 64, piece, &smallOver);
  const Units whole = Cut(data + 1, size - 1, size + 8, size, &wholeOver);
  if (wholeOver != 0) abort();
  if (smallOver == 0 && small != whole) abort();
  return 0;
}
