// Bytes as the parameter sets of a key frame, for both codecs; what is kept must again be
// well formed, unit by unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "libs/mp4/parameter_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  for (videopacket::Codec codec : {videopacket::Codec::kH264, videopacket::Codec::kH265}) {
    (void)mp4::WellFormedParameterSet(bytes, codec);
    std::vector<int> dropped;
    const std::vector<uint8_t> kept = mp4::WellFormedParameterSets(bytes, codec, &dropped);
    for (const videopacket::Nal& n : videopacket::FindNals(kept, codec)) {
      if (!mp4::WellFormedParameterSet(std::span<const uint8_t>(kept).subspan(n.offset, n.size), codec)) abort();
    }
  }
  return 0;
}
