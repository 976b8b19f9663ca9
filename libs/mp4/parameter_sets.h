// Checks of the parameter sets that become a track's decoder configuration. libavformat reads
// the H.264 SPS and the H.265 VPS, SPS and PPS when it writes the file's header, and trusts
// their counts: one malformed set (a flipped bit in a loop count) makes it loop for minutes. So
// every set is read first with a bounded reader, each count and size held to the range the
// coding standard allows, and only well-formed sets are handed over.
// Pure functions over bytes; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "libs/videopacket/annexb.h"

namespace mp4 {

// Whether one parameter-set NAL unit (its header first, emulation prevention bytes in place) is
// well formed, as far as the decoder configuration reads it. Units of other types are not.
bool WellFormedParameterSet(std::span<const uint8_t> nal, videopacket::Codec codec);

// The well-formed units of Annex-B parameter sets, each behind a four-byte start code, in
// order; the NAL types of the units left out are added to `dropped`.
std::vector<uint8_t> WellFormedParameterSets(std::span<const uint8_t> sets, videopacket::Codec codec,
                                             std::vector<int>* dropped);

}  // namespace mp4
