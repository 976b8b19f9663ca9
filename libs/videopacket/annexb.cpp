#include "libs/videopacket/annexb.h"

namespace videopacket {
namespace {

constexpr int kH264Idr = 5;
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH265IrapFirst = 16;
constexpr int kH265IrapLast = 21;
constexpr int kH265Vps = 32;
constexpr int kH265Pps = 34;

// A unit with the place where its start code (and any zero bytes before it) begins.
struct Located {
  size_t begin = 0;
  Nal nal;
};

// Position of the next 00 00 01 at or after `from`, or data.size().
size_t NextStartCode(std::span<const uint8_t> data, size_t from) { return common::FindStartCode(data, from); }

std::vector<Located> Locate(std::span<const uint8_t> data, Codec codec) {
  std::vector<Located> units;
  size_t code = NextStartCode(data, 0);
  size_t begin = code;
  while (begin > 0 && data[begin - 1] == 0) --begin;  // a four-byte code at the very start
  while (code < data.size()) {
    const size_t start = code + 3;
    const size_t next = NextStartCode(data, start);
    size_t end = next;
    while (end > start && data[end - 1] == 0) --end;  // trailing zeros and a four-byte code's lead
    if (end > start) {
      Nal nal{start, end - start, NalType(data.subspan(start, end - start), codec)};
      units.push_back({begin, nal});
    }
    begin = end;
    code = next;
  }
  return units;
}

// True when a VCL unit is the first slice of its picture: first_mb_in_slice == 0 for H.264
// (ue(v) of 0 is a single 1 bit), first_slice_segment_in_pic_flag for H.265.
bool StartsPicture(std::span<const uint8_t> data, const Nal& nal, Codec codec) {
  const size_t header = codec == Codec::kH264 ? 1 : 2;
  if (nal.size <= header) return false;
  return (data[nal.offset + header] & 0x80) != 0;
}

// Non-VCL units that may only appear before the first slice of an access unit.
bool OpensAccessUnit(int type, Codec codec) {
  if (codec == Codec::kH264) return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
  return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

}  // namespace

bool IsVcl(int type, Codec codec) {
  if (codec == Codec::kH264) return type >= 1 && type <= 5;
  return type >= 0 && type <= 31;
}

bool IsKeyNal(int type, Codec codec) {
  if (codec == Codec::kH264) return type == kH264Idr;
  return type >= kH265IrapFirst && type <= kH265IrapLast;
}

bool IsParameterSet(int type, Codec codec) {
  if (codec == Codec::kH264) return type == kH264Sps || type == kH264Pps;
  return type >= kH265Vps && type <= kH265Pps;
}

std::vector<Nal> FindNals(std::span<const uint8_t> data, Codec codec) {
  std::vector<Nal> nals;
  for (const Located& unit : Locate(data, codec)) nals.push_back(unit.nal);
  return nals;
}

AccessUnitHead ReadHead(std::span<const uint8_t> au, Codec codec) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  AccessUnitHead head;
  for (size_t code = NextStartCode(au, 0); code < au.size();) {
    const size_t start = code + 3;
    // Two zero bytes are no header (a header's first or second byte is never zero): padding or
    // the next start code, so an empty unit.
    const bool empty = start + 1 < au.size() && au[start] == 0 && au[start + 1] == 0;
    const int type = empty ? -1 : NalType(au.subspan(start), codec);
    if (IsVcl(type, codec)) {
      head.picture = true;
      head.key = IsKeyNal(type, codec);
      break;
    }
    const size_t next = NextStartCode(au, start);
    size_t end = next;
    while (end > start && au[end - 1] == 0) --end;
    if (end > start && IsParameterSet(type, codec)) {
      head.parameterSets.insert(head.parameterSets.end(), std::begin(kStartCode), std::end(kStartCode));
      head.parameterSets.insert(head.parameterSets.end(), au.begin() + static_cast<std::ptrdiff_t>(start),
                                au.begin() + static_cast<std::ptrdiff_t>(end));
    }
    code = next;
  }
  return head;
}

bool IsKeyFrame(std::span<const uint8_t> au, Codec codec) { return ReadHead(au, codec).key; }

std::vector<uint8_t> ParameterSets(std::span<const uint8_t> au, Codec codec) {
  return ReadHead(au, codec).parameterSets;
}

std::vector<std::span<const uint8_t>> SplitAccessUnits(std::span<const uint8_t> stream, Codec codec) {
  std::vector<std::span<const uint8_t>> units;
  const std::vector<Located> nals = Locate(stream, codec);
  size_t auBegin = 0;
  bool seenPicture = false;
  bool open = false;
  for (const Located& unit : nals) {
    const int type = unit.nal.type;
    const bool vcl = IsVcl(type, codec);
    const bool boundary =
        seenPicture && ((vcl && StartsPicture(stream, unit.nal, codec)) || (!vcl && OpensAccessUnit(type, codec)));
    if (boundary) {
      units.push_back(stream.subspan(auBegin, unit.begin - auBegin));
      seenPicture = false;
    }
    if (boundary || !open) auBegin = unit.begin;
    open = true;
    seenPicture = seenPicture || vcl;
  }
  if (open) units.push_back(stream.subspan(auBegin));
  return units;
}

}  // namespace videopacket
