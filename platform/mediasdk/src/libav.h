// What the encoder and the decoder share of libavcodec: its log kept to errors, its error texts,
// and input buffers of the layout it requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mediasdk {

void QuietLibav();  // once per process; thread-safe
std::string AvError(int code);

// A copy of bytes for libavcodec's parsers and decoders, which read ahead in wide words and may
// touch up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end of any buffer they are given:
// those bytes exist here and are zero. Movable; one owner.
class PaddedBytes {
 public:
  PaddedBytes() = default;
  PaddedBytes(const uint8_t* data, size_t size);

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }  // without the padding
  bool empty() const { return size_ == 0; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

}  // namespace mediasdk
