// The video codecs of the payload and their names, in one table: configuration texts ("h264",
// "h265", "jpeg", "mjpeg"), the decoder's aliases ("avc", "hevc") and ffmpeg's names of the
// elementary streams. Pure, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

enum class Codec : uint8_t { kH264, kH265, kJpeg, kMjpeg };

// The codec of a configuration text: "h264", "h265", "jpeg", "mjpeg"; nothing for any other.
std::optional<Codec> CodecFromName(std::string_view name);
// As CodecFromName, also taking the aliases "avc" (H.264) and "hevc" (H.265).
std::optional<Codec> CodecFromNameOrAlias(std::string_view name);

// The configuration text of a codec ("h264", "h265", "jpeg", "mjpeg").
std::string_view CodecName(Codec codec);
// ffmpeg's format name of the codec's elementary stream ("h264", "hevc", "mjpeg", "mjpeg").
std::string_view CodecStreamFormat(Codec codec);
// H.264 and H.265: NAL units in an Annex-B byte stream.
bool IsAnnexB(Codec codec);

}  // namespace common
