// The Annex-B scanner on arbitrary bytes, as both codecs: never read outside the buffer; units lie
// inside it in order, and the access units tile it from the first unit to the end.
#include <cstdlib>

#include "libs/videopacket/annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (videopacket::Codec codec : {videopacket::Codec::kH264, videopacket::Codec::kH265}) {
    size_t end = 0;
    for (const videopacket::Nal& nal : videopacket::FindNals(bytes, codec)) {
      if (nal.offset < end || nal.size == 0 || nal.offset + nal.size > size) abort();
      end = nal.offset + nal.size;
    }
    const auto units = videopacket::SplitAccessUnits(bytes, codec);
    for (size_t i = 0; i + 1 < units.size(); ++i) {
      if (units[i].data() + units[i].size() != units[i + 1].data()) abort();
    }
    if (!units.empty() && units.back().data() + units.back().size() != data + size) abort();
    videopacket::ParameterSets(bytes, codec);
    videopacket::IsKeyFrame(bytes, codec);
  }
  return 0;
}
