// Annex-B NAL units: where the start codes of a byte stream put them. Pure; used on the
// encoder's own output to fill the NAL unit table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/codec.h"

namespace mediasdk {

struct NalUnit {
  size_t offset = 0;  // of its start code (three or four bytes)
  size_t length = 0;  // start code included: the units of a stream tile it from the first code
  uint32_t type = 0;  // nal_unit_type
};

// The units of `data` (H.264 or H.265), in order. Bytes before the first start code belong to
// no unit; a start code with no byte after it ends the last unit.
std::vector<NalUnit> ScanNalUnits(const uint8_t* data, size_t size, common::Codec codec);

}  // namespace mediasdk
