/*
 * Parses parameter sets far enough to tell whether their fields are present and in range, and
 * rebuilds a start-code stream from those that pass. WellFormedParameterSets splits its input into
 * NAL units and puts each to WellFormedParameterSet, which loads the payload into a Bits reader
 * and picks the parser for its type. The parsers read strictly in bitstream order, since a field's
 * position depends on those before it. A failed read sticks in the reader, so they can run on and
 * ask ok() at the end.
 */
#include "libs/mp4/parameter_sets.h"

#include <algorithm>
#include <cstddef>

namespace mp4 {
namespace {

using videopacket::Codec;

// Bits of a NAL unit's payload with the emulation prevention bytes taken out. Reading past the
// end fails the reader for good; every read then answers 0.
class Bits {
 public:
  Bits(std::span<const uint8_t> nal, size_t headerBytes) {
    int zeros = 0;
    for (size_t i = headerBytes; i < nal.size(); ++i) {
      const uint8_t b = nal[i];
      // A 3 after two zero bytes was only inserted to avoid a false start code: 00 00 03 01
      // becomes 00 00 01. The count restarts after it, so 00 00 03 00 00 03 loses both.
      if (zeros >= 2 && b == 3) {
        zeros = 0;
        continue;
      }
      zeros = b == 0 ? zeros + 1 : 0;
      rbsp_.push_back(b);
    }
  }
  bool ok() const { return ok_; }
  size_t left() const { return rbsp_.size() * 8 - pos_; }

  // The first bit read is the highest, so the bits 101 give 5. `n` may be 0, which gives 0, and
  // must not exceed 32.
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | Bit();
    return v;
  }
  bool Flag() { return Bit() != 0; }
  void Skip(size_t n) {
    // Compared with what is left before adding, so a large `n` can neither wrap `pos_` nor move it
    // past the end.
    if (n > left()) {
      Fail();
      return;
    }
    pos_ += n;
  }
  // ue(v), failed above `max`.
  uint32_t Ue(uint32_t max) {
    int zeros = 0;
    while (ok_ && Bit() == 0) {
      // More than 31 leading zeros would give a value beyond 32 bits; the limit also ends the loop
      // early on a run of zeros.
      if (++zeros > 31) {
        Fail();
        return 0;
      }
    }
    // The loop has already consumed the 1 that ends the prefix. For 00101 there are two zeros,
    // then U(2) reads 01, giving 4 - 1 + 1 = 4.
    const uint64_t v = (uint64_t{1} << zeros) - 1 + U(zeros);
    if (v > max) Fail();
    return ok_ ? static_cast<uint32_t>(v) : 0;
  }
  // se(v), failed outside [lo, hi].
  int32_t Se(int32_t lo, int32_t hi) {
    const uint32_t k = Ue(0xFFFFFFFEu);
    // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2.
    const int64_t v = k & 1 ? (int64_t{k} + 1) / 2 : -(int64_t{k} / 2);
    if (v < lo || v > hi) Fail();
    return ok_ ? static_cast<int32_t>(v) : 0;
  }
  void Fail() {
    ok_ = false;
    // Moving to the end makes left() 0, so later reads and skips fail too and cannot pick up stray
    // bits.
    pos_ = rbsp_.size() * 8;
  }

 private:
  uint32_t Bit() {
    if (!ok_ || pos_ >= rbsp_.size() * 8) {
      Fail();
      return 0;
    }
    const uint32_t b = rbsp_[pos_ / 8] >> (7 - pos_ % 8) & 1;
    ++pos_;
    return b;
  }

  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Upper bound for picture sides and window offsets; the H.264 parser divides it by 16 because it
// reads sides in macroblocks.
constexpr uint32_t kMaxSide = 16384;
// The largest number Ue can produce, from 31 zeros: (2^31 - 1) + (2^31 - 1). As a bound it rejects
// nothing by range.
constexpr uint32_t kAny = 0xFFFFFFFEu;

// ---- H.265 ----

void ProfileTierLevel(Bits& b, uint32_t maxSubLayersMinus1) {
  b.Skip(88);  // general profile space, tier, profile, compatibility and constraint flags
  b.Skip(8);   // general_level_idc
  // All the presence flags come before any sub-layer data, so they have to be remembered. Both
  // callers limit the count to 6, which fits the arrays.
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profile[i] = b.Flag();
    level[i] = b.Flag();
  }
  // Pads the flag pairs to eight entries: with 2 sub-layers, 4 bits were read and 12 more are
  // skipped, 16 in all.
  if (maxSubLayersMinus1 > 0) b.Skip(2 * (8 - maxSubLayersMinus1));
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profile[i]) b.Skip(88);
    if (level[i]) b.Skip(8);
  }
}

void SubLayerHrd(Bits& b, uint32_t cpbCntMinus1, bool subPic) {
  for (uint32_t i = 0; i <= cpbCntMinus1; ++i) {
    b.Ue(kAny);  // bit_rate_value_minus1
    b.Ue(kAny);  // cpb_size_value_minus1
    if (subPic) {
      b.Ue(kAny);
      b.Ue(kAny);
    }
    b.Skip(1);  // cbr_flag
  }
}

void HrdH265(Bits& b, uint32_t maxSubLayersMinus1) {
  const bool nal = b.Flag();
  const bool vcl = b.Flag();
  bool subPic = false;
  if (nal || vcl) {
    subPic = b.Flag();
    if (subPic) b.Skip(8 + 5 + 1 + 5);
    b.Skip(4 + 4);
    if (subPic) b.Skip(4);
    b.Skip(5 + 5 + 5);
  }
  for (uint32_t i = 0; i <= maxSubLayersMinus1 && b.ok(); ++i) {
    const bool general = b.Flag();
    // A fixed general rate implies a fixed rate within the sequence, so in that case the second
    // flag is not in the stream.
    const bool withinCvs = general ? true : b.Flag();
    bool lowDelay = false;
    if (withinCvs) {
      b.Ue(2047);  // elemental_duration_in_tc_minus1
    } else {
      lowDelay = b.Flag();
    }
    // With low delay the count is absent and 0 stands for a single entry. After a failed read Ue
    // also gives 0, which keeps the loops short.
    const uint32_t cpbCntMinus1 = lowDelay ? 0 : b.Ue(31);
    if (nal) SubLayerHrd(b, cpbCntMinus1, subPic);
    if (vcl) SubLayerHrd(b, cpbCntMinus1, subPic);
  }
}

void VuiH265(Bits& b, uint32_t maxSubLayersMinus1) {
  // The 8-bit code is read only when the flag is set; code 255 means that an explicit ratio of two
  // 16-bit numbers follows.
  if (b.Flag() && b.U(8) == 255) b.Skip(32);  // aspect ratio, SAR
  if (b.Flag()) b.Skip(1);                     // overscan
  if (b.Flag()) {                              // video signal type
    b.Skip(4);
    if (b.Flag()) b.Skip(24);
  }
  if (b.Flag()) {  // chroma sample locations
    b.Ue(5);
    b.Ue(5);
  }
  b.Skip(3);       // neutral chroma, field sequence, frame field info
  if (b.Flag()) {  // default display window
    for (int i = 0; i < 4; ++i) b.Ue(kMaxSide);
  }
  if (b.Flag()) {  // timing
    b.Skip(64);
    if (b.Flag()) b.Ue(kAny);
    if (b.Flag()) HrdH265(b, maxSubLayersMinus1);
  }
  if (b.Flag()) {  // bitstream restriction
    b.Skip(3);
    b.Ue(4095);
    b.Ue(16);
    b.Ue(16);
    b.Ue(15);
    b.Ue(15);
  }
}

void ScalingListData(Bits& b) {
  for (int sizeId = 0; sizeId < 4 && b.ok(); ++sizeId) {
    // The largest size has only matrices 0 and 3, hence the step of 3; its reference delta counts
    // in those steps, so matrix 3 may refer back by 1 at most.
    for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      if (!b.Flag()) {
        b.Ue(static_cast<uint32_t>(sizeId == 3 ? matrixId / 3 : matrixId));  // pred_matrix_id_delta
        continue;
      }
      // Gives 16, 64, 64 and 64 coefficients: larger matrices send only 64 values, with a separate
      // DC value read first.
      const int coefs = std::min(64, 1 << (4 + (sizeId << 1)));
      if (sizeId > 1) b.Se(-7, 247);
      for (int i = 0; i < coefs; ++i) b.Se(-128, 127);
    }
  }
}

bool SpsH265(Bits& b) {
  b.Skip(4);  // sps_video_parameter_set_id
  const uint32_t maxSubLayersMinus1 = b.U(3);
  if (maxSubLayersMinus1 > 6) return false;
  b.Skip(1);
  ProfileTierLevel(b, maxSubLayersMinus1);
  b.Ue(15);  // sps_seq_parameter_set_id
  if (b.Ue(3) == 3) b.Skip(1);
  const uint32_t width = b.Ue(kMaxSide);
  const uint32_t height = b.Ue(kMaxSide);
  if (b.ok() && (width == 0 || height == 0)) return false;
  if (b.Flag()) {
    for (int i = 0; i < 4; ++i) b.Ue(kMaxSide);
  }
  b.Ue(8);
  b.Ue(8);
  const uint32_t log2MaxPocLsb = b.Ue(12) + 4;
  const bool orderingForAll = b.Flag();
  // Without the flag only the highest sub-layer has an entry, so the loop runs once.
  for (uint32_t i = orderingForAll ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    const uint32_t dpb = b.Ue(15);
    // Pictures held for reordering cannot outnumber the decoded picture buffer, so the value just
    // read is the bound.
    b.Ue(dpb);   // sps_max_num_reorder_pics
    b.Ue(kAny);  // sps_max_latency_increase_plus1
  }
  for (int i = 0; i < 4; ++i) b.Ue(3);  // coding and transform block sizes
  b.Ue(4);
  b.Ue(4);
  if (b.Flag() && b.Flag()) ScalingListData(b);
  b.Skip(2);       // amp, sample adaptive offset
  if (b.Flag()) {  // pcm
    b.Skip(8);
    b.Ue(2);
    b.Ue(3);
    b.Skip(1);
  }
  const uint32_t sets = b.Ue(64);
  uint32_t deltaPocs[65] = {};
  for (uint32_t i = 0; i < sets && b.ok(); ++i) {
    if (i != 0 && b.Flag()) {  // predicted from the set before
      b.Skip(1);
      b.Ue(32767);
      uint32_t n = 0;
      // A predicted set walks every picture of the previous set plus one. With 2 pictures before,
      // 3 entries are read and up to 3 are kept; an entry is dropped only when both of its flags
      // are 0.
      for (uint32_t j = 0; j <= deltaPocs[i - 1] && b.ok(); ++j) {
        const bool used = b.Flag();
        if (used || b.Flag()) ++n;
      }
      if (n > 16) return false;
      deltaPocs[i] = n;
    } else {
      const uint32_t negative = b.Ue(16);
      // Both counts together stay within 16, and `negative` is at most 16, so the subtraction
      // cannot wrap.
      const uint32_t positive = b.Ue(16 - negative);
      for (uint32_t j = 0; j < negative + positive && b.ok(); ++j) {
        b.Ue(32767);
        b.Skip(1);
      }
      deltaPocs[i] = negative + positive;
    }
  }
  if (b.Flag()) {  // long-term reference pictures
    const uint32_t n = b.Ue(32);
    // Each entry is a picture order count of `log2MaxPocLsb` bits and one flag, 9 bits when the
    // length is 8.
    for (uint32_t i = 0; i < n && b.ok(); ++i) b.Skip(log2MaxPocLsb + 1);
  }
  b.Skip(2);  // temporal MVP, strong intra smoothing
  if (b.Flag()) VuiH265(b, maxSubLayersMinus1);
  return b.ok();
}

bool VpsH265(Bits& b) {
  b.Skip(4 + 1 + 1 + 6);
  const uint32_t maxSubLayersMinus1 = b.U(3);
  if (maxSubLayersMinus1 > 6) return false;
  b.Skip(1);
  if (b.U(16) != 0xFFFF) return false;  // vps_reserved_0xffff_16bits
  ProfileTierLevel(b, maxSubLayersMinus1);
  return b.ok();
}

bool PpsH265(Bits& b) {
  b.Ue(63);
  b.Ue(15);
  b.Skip(7);
  b.Ue(14);
  b.Ue(14);
  b.Se(-62, 25);
  b.Skip(2);
  if (b.Flag()) b.Ue(3);
  b.Se(-12, 12);
  b.Se(-12, 12);
  // Parsing ends here, so later PPS fields are not checked.
  b.Skip(6);  // through tiles and entropy coding sync
  return b.ok();
}

// ---- H.264 ----

void ScalingList264(Bits& b, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && b.ok(); ++j) {
    // A next scale of 0 ends the reading, and the remaining positions consume no bits. Adding 256
    // keeps the remainder from going negative: 8 with a delta of -10 gives 254.
    if (next != 0) next = (last + b.Se(-128, 127) + 256) % 256;
    last = next == 0 ? last : next;
  }
}

void Hrd264(Bits& b) {
  const uint32_t cpbCntMinus1 = b.Ue(31);
  b.Skip(8);
  for (uint32_t i = 0; i <= cpbCntMinus1 && b.ok(); ++i) {
    b.Ue(kAny);
    b.Ue(kAny);
    b.Skip(1);
  }
  b.Skip(20);
}

void Vui264(Bits& b) {
  if (b.Flag() && b.U(8) == 255) b.Skip(32);
  if (b.Flag()) b.Skip(1);
  if (b.Flag()) {
    b.Skip(4);
    if (b.Flag()) b.Skip(24);
  }
  if (b.Flag()) {
    b.Ue(5);
    b.Ue(5);
  }
  if (b.Flag()) b.Skip(65);
  const bool nal = b.Flag();
  if (nal) Hrd264(b);
  const bool vcl = b.Flag();
  if (vcl) Hrd264(b);
  // This one flag is shared by both HRD blocks and is present if either of them is.
  if (nal || vcl) b.Skip(1);
  b.Skip(1);  // pic_struct_present_flag
  if (b.Flag()) {
    b.Skip(1);
    b.Ue(16);
    b.Ue(16);
    b.Ue(16);
    b.Ue(16);
    b.Ue(16);
    b.Ue(16);
  }
}

bool Sps264(Bits& b) {
  const uint32_t profile = b.U(8);
  b.Skip(16);
  b.Ue(31);
  constexpr uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  // These profiles carry chroma format, bit depths and scaling lists at this point. Reading them
  // for another profile, or missing them here, would shift every later field.
  if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
    const uint32_t chroma = b.Ue(3);
    if (chroma == 3) b.Skip(1);
    b.Ue(6);
    b.Ue(6);
    b.Skip(1);
    if (b.Flag()) {
      // 4:4:4 video has 12 lists and other formats 8; the first six are 4x4 with 16 entries, the
      // rest 8x8 with 64.
      for (int i = 0; i < (chroma == 3 ? 12 : 8) && b.ok(); ++i) {
        if (b.Flag()) ScalingList264(b, i < 6 ? 16 : 64);
      }
    }
  }
  b.Ue(12);
  const uint32_t pocType = b.Ue(2);
  if (pocType == 0) {
    b.Ue(12);
  } else if (pocType == 1) {
    b.Skip(1);
    // These limits span everything Se can return, so only running out of bits or too long a prefix
    // fails here.
    b.Se(INT32_MIN + 1, INT32_MAX);
    b.Se(INT32_MIN + 1, INT32_MAX);
    const uint32_t cycle = b.Ue(255);
    for (uint32_t i = 0; i < cycle && b.ok(); ++i) b.Se(INT32_MIN + 1, INT32_MAX);
  }
  b.Ue(16);
  b.Skip(1);
  // The stream holds the side in macroblocks minus one, so 1023 stands for 16384 pixels.
  b.Ue(kMaxSide / 16 - 1);
  b.Ue(kMaxSide / 16 - 1);
  if (!b.Flag()) b.Skip(1);
  b.Skip(1);
  if (b.Flag()) {
    for (int i = 0; i < 4; ++i) b.Ue(kMaxSide);
  }
  if (b.Flag()) Vui264(b);
  return b.ok();
}

// Only the two ids are checked; the rest of an H.264 PPS is accepted unread.
bool Pps264(Bits& b) {
  b.Ue(255);
  b.Ue(31);
  return b.ok();
}

}  // namespace

bool WellFormedParameterSet(std::span<const uint8_t> nal, Codec codec) {
  const int type = videopacket::NalType(nal, codec);
  if (codec == Codec::kH264) {
    // The NAL header, one byte in H.264 and two in H.265, is left out of the payload. A unit that
    // is no parameter set of its codec counts as not well formed.
    Bits b(nal, 1);
    if (type == 7) return Sps264(b);
    if (type == 8) return Pps264(b);
    return false;
  }
  Bits b(nal, 2);
  if (type == 32) return VpsH265(b);
  if (type == 33) return SpsH265(b);
  if (type == 34) return PpsH265(b);
  return false;
}

std::vector<uint8_t> WellFormedParameterSets(std::span<const uint8_t> sets, Codec codec, std::vector<int>* dropped) {
  std::vector<uint8_t> out;
  for (const videopacket::Nal& n : videopacket::FindNals(sets, codec)) {
    const std::span<const uint8_t> nal = sets.subspan(n.offset, n.size);
    if (!WellFormedParameterSet(nal, codec)) {
      // Types are appended in input order without clearing the list, and `dropped` must not be
      // null once a unit is rejected.
      dropped->push_back(n.type);
      continue;
    }
    // Kept units get a four-byte start code whatever they had before. If none passes, the result
    // is empty.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace mp4
