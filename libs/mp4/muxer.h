// MP4 muxer for the recorder: one H.264 or H.265 video track from Annex-B access units with
// millisecond time stamps, written through a file descriptor the caller opened and keeps.
//
// Fragmented output (the default) begins with an empty movie box and cuts a fragment at every key
// frame, and also once a fragment spans `maxFragmentMs` without one; each fragment reaches the
// descriptor as soon as it is cut. A file whose writer died (kill -9, power loss) therefore opens
// and decodes up to its last whole fragment. Plain output needs a seekable descriptor and is
// readable only once `WriteTrailer` has run.
//
// Nothing is written before the first sample, which must be a key frame carrying its parameter
// sets (they become the track's decoder configuration). Key frames are marked as sync samples.
// Stamps are kept on a steady time line (see videopacket::Timeline), so a wall clock set during
// a recording leaves no gap of years or step back in the file.
//
// Errors are texts beginning with "mp4: "; an empty text means success. Not thread-safe: one
// owner drives it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/codec.h"

namespace mp4 {

// kH264 or kH265; the muxer refuses other codecs.
using Codec = common::Codec;

struct Options {
  bool fragmented = true;
  int64_t maxFragmentMs = 1000;
};

class Muxer {
 public:
  // A muxer writing at `fd`'s current position. The descriptor is borrowed: it is never closed
  // here, also not when creation fails (nullptr and `error` set).
  static std::unique_ptr<Muxer> Create(int fd, const Options& options, std::string* error);
  ~Muxer();
  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  // Adds the one video track; returns its id (1), or 0 with `error` set.
  uint32_t AddVideoTrack(Codec codec, int width, int height, std::string* error);

  // Writes one access unit (start codes before each NAL unit) with presentation and decoding
  // times in milliseconds. The bytes are not kept after the call.
  [[nodiscard]] std::string WriteSample(uint32_t trackId, std::span<const uint8_t> accessUnit, int64_t ptsMs,
                                        int64_t dtsMs, bool keyframe);

  // Cuts the last fragment and writes the index; later writes fail. A muxer that never got a
  // sample writes nothing.
  [[nodiscard]] std::string WriteTrailer();

  // Samples written so far.
  uint64_t Samples() const;

 private:
  struct Impl;
  explicit Muxer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mp4
