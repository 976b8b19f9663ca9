// Annex-B video packets (H.264 and H.265 byte streams): NAL units behind start codes, grouped
// into access units. Pure functions over bytes; they never read outside the buffer they are
// given, whatever it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/annexb.h"
#include "common/codec.h"

namespace videopacket {

// kH264 or kH265 (any other codec reads as H.265).
using Codec = common::Codec;

// One NAL unit inside a buffer: `offset` is the first byte of its header (after the start code),
// `size` its length without start code and trailing zero bytes, `type` the nal_unit_type.
struct Nal {
  size_t offset = 0;
  size_t size = 0;
  int type = 0;
};

// The NAL units of an Annex-B buffer in order. Bytes before the first start code are not part of
// any unit; empty units (two start codes in a row) are skipped.
std::vector<Nal> FindNals(std::span<const uint8_t> data, Codec codec);

// The nal_unit_type of a unit's first header byte(s); -1 when the unit is too short.
using common::NalType;

bool IsVcl(int type, Codec codec);
// An IDR picture (H.264 type 5) or an IRAP picture (H.265 types 16 to 21).
bool IsKeyNal(int type, Codec codec);
// SPS and PPS, and for H.265 also the VPS.
bool IsParameterSet(int type, Codec codec);

// What the head of an access unit says: it is read up to the first slice of its picture, so the
// picture's data (most of the bytes) is never scanned.
struct AccessUnitHead {
  bool picture = false;  // a slice was found
  bool key = false;      // the picture is a key picture
  // The parameter sets before the picture, each behind a four-byte start code; empty when none.
  std::vector<uint8_t> parameterSets;
};
AccessUnitHead ReadHead(std::span<const uint8_t> au, Codec codec);

// True when the access unit holds a key picture.
bool IsKeyFrame(std::span<const uint8_t> au, Codec codec);

// The parameter sets of an access unit (see AccessUnitHead).
std::vector<uint8_t> ParameterSets(std::span<const uint8_t> au, Codec codec);

// Splits a whole byte stream into access units (each a view into `stream`, start codes
// included). A unit begins at an access unit delimiter, parameter set or SEI that follows a
// picture, or at the first slice of a new picture.
std::vector<std::span<const uint8_t>> SplitAccessUnits(std::span<const uint8_t> stream, Codec codec);

}  // namespace videopacket
