/*
 * Answers questions about codecs from one constant table: lookups by text scan its rows, lookups
 * by codec index it directly. Two compile-time checks tie the number and order of rows to the
 * enum, which the indexing relies on. The returned views point at string literals and so stay
 * valid for the whole run.
 */
#include "common/codec.h"

#include <array>

namespace common {
namespace {

struct CodecRow {
  Codec codec;
  std::string_view name;
  std::string_view alias;         // what the decoder also takes; empty when none
  std::string_view streamFormat;  // ffmpeg's -f of the elementary stream
  bool annexB;
};

constexpr std::array<CodecRow, 4> kCodecs = {{
    {Codec::kH264, "h264", "avc", "h264", true},
    {Codec::kH265, "h265", "hevc", "hevc", true},
    {Codec::kJpeg, "jpeg", "", "mjpeg", false},
    {Codec::kMjpeg, "mjpeg", "", "mjpeg", false},
}};
static_assert(kCodecs.size() == static_cast<size_t>(Codec::kMjpeg) + 1);

constexpr bool RowsInEnumOrder() {
  for (size_t i = 0; i < kCodecs.size(); ++i) {
    if (static_cast<size_t>(kCodecs[i].codec) != i) return false;
  }
  return true;
}
static_assert(RowsInEnumOrder(), "kCodecs is indexed by Codec");

// A value outside the enum gets row 0 (h264) instead of reading past the table.
const CodecRow& Row(Codec codec) {
  const auto i = static_cast<size_t>(codec);
  return kCodecs[i < kCodecs.size() ? i : 0];
}

}  // namespace

std::optional<Codec> CodecFromName(std::string_view name) {
  for (const CodecRow& r : kCodecs) {
    if (name == r.name) return r.codec;
  }
  return std::nullopt;
}

std::optional<Codec> CodecFromNameOrAlias(std::string_view name) {
  for (const CodecRow& r : kCodecs) {
    // Without the emptiness check, an empty name would match the empty alias of the jpeg row.
    if (name == r.name || (!r.alias.empty() && name == r.alias)) return r.codec;
  }
  return std::nullopt;
}

std::string_view CodecName(Codec codec) { return Row(codec).name; }

std::string_view CodecStreamFormat(Codec codec) { return Row(codec).streamFormat; }

bool IsAnnexB(Codec codec) { return Row(codec).annexB; }

}  // namespace common
