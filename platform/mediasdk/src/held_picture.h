// A picture a module keeps after the call that handed it over: pictures in pool blocks are kept
// by one more reference on their blocks, any other memory (contiguous buffers the caller reuses)
// is copied. Move-only; the references go with the object. Not thread-safe by itself: one owner.
#pragma once

#include <cstdint>
#include <vector>

#include "ax_global_type.h"
#include "picture.h"

namespace mediasdk {

class HeldPicture {
 public:
  HeldPicture() = default;
  HeldPicture(HeldPicture&& other) noexcept;
  HeldPicture& operator=(HeldPicture&& other) noexcept;
  HeldPicture(const HeldPicture&) = delete;
  HeldPicture& operator=(const HeldPicture&) = delete;
  ~HeldPicture();

  // Statuses of module `mod` as PictureOfFrame answers them, or AX_ERR_NOBUF.
  static AX_S32 Take(const AX_VIDEO_FRAME_T& frame, AX_MOD_ID_E mod, HeldPicture* out);

  bool Empty() const { return pic_.data[0] == nullptr; }
  const Picture& Pic() const { return pic_; }
  uint64_t pts = 0;  // of the frame, microseconds
  uint64_t seq = 0;
  uint64_t userData = 0;

 private:
  void Let();

  Picture pic_;
  AX_VIDEO_FRAME_T refs_{};  // block ids referenced, when held in place
  bool holds_ = false;
  std::vector<uint8_t> copy_;
};

}  // namespace mediasdk
