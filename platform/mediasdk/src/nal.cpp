#include "nal.h"

namespace mediasdk {
namespace {

// Position of the next 00 00 01 at or after `from`, or `size`.
size_t NextStartCode(const uint8_t* d, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (d[i + 2] > 1) {
      i += 2;  // none of the three bytes can begin a code ending before i + 3
      continue;
    }
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
  }
  return size;
}

}  // namespace

std::vector<NalUnit> ScanNalUnits(const uint8_t* data, size_t size, NalSyntax syntax) {
  std::vector<NalUnit> units;
  if (data == nullptr) return units;
  size_t code = NextStartCode(data, size, 0);
  while (code < size) {
    // A four-byte code is the three-byte one with a zero in front.
    const size_t begin = (code > 0 && data[code - 1] == 0) ? code - 1 : code;
    const size_t header = code + 3;
    size_t next = NextStartCode(data, size, header);
    size_t end = next;
    if (next < size && next > header && data[next - 1] == 0) end = next - 1;
    if (header < size) {
      NalUnit u;
      u.offset = begin;
      u.length = end - begin;
      u.type = syntax == NalSyntax::kH264 ? (data[header] & 0x1F) : ((data[header] >> 1) & 0x3F);
      units.push_back(u);
    }
    code = next;
  }
  return units;
}

}  // namespace mediasdk
