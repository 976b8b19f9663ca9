#include "nal.h"

#include <span>

#include "common/annexb.h"

namespace mediasdk {

std::vector<NalUnit> ScanNalUnits(const uint8_t* data, size_t size, common::Codec codec) {
  std::vector<NalUnit> units;
  if (data == nullptr) return units;
  const std::span<const uint8_t> bytes(data, size);
  size_t code = common::FindStartCode(bytes);
  while (code < size) {
    // A four-byte code is the three-byte one with a zero in front.
    const size_t begin = (code > 0 && data[code - 1] == 0) ? code - 1 : code;
    const size_t header = code + common::kStartCodeBytes;
    const size_t next = common::FindStartCode(bytes, header);
    size_t end = next;
    if (next < size && next > header && data[next - 1] == 0) end = next - 1;
    if (header < size) {
      NalUnit u;
      u.offset = begin;
      u.length = end - begin;
      // One header byte is enough here: an H.265 unit cut to one byte still has its type.
      u.type =
          static_cast<uint32_t>(codec == common::Codec::kH264 ? (data[header] & 0x1F) : ((data[header] >> 1) & 0x3F));
      units.push_back(u);
    }
    code = next;
  }
  return units;
}

}  // namespace mediasdk
