/*
 * Keeps a picture either by a reference on its pool blocks or by a packed copy. Take tries the
 * reference first and falls back to the copy; moves hand the reference over, and Let gives it back
 * once.
 */
#include "held_picture.h"

#include <optional>
#include <utility>

#include "core.h"
#include "memory.h"

namespace mediasdk {

HeldPicture::HeldPicture(HeldPicture&& other) noexcept { *this = std::move(other); }

HeldPicture& HeldPicture::operator=(HeldPicture&& other) noexcept {
  if (this == &other) return *this;
  Let();
  pic_ = std::exchange(other.pic_, Picture{});
  refs_ = other.refs_;
  holds_ = std::exchange(other.holds_, false);
  // Moving the vector keeps its buffer, so pic_ still points at the right bytes.
  copy_ = std::move(other.copy_);
  pts = other.pts;
  seq = other.seq;
  userData = other.userData;
  return *this;
}

HeldPicture::~HeldPicture() { Let(); }

void HeldPicture::Let() {
  if (holds_) Memory::Get().Drop(refs_);
  holds_ = false;
  copy_.clear();
  pic_ = Picture{};
}

AX_S32 HeldPicture::Take(const AX_VIDEO_FRAME_T& frame, AX_MOD_ID_E mod, HeldPicture* out) {
  Picture p;
  if (AX_S32 s = PictureOfFrame(frame, mod, &p)) return s;
  HeldPicture h;
  h.pts = frame.u64PTS;
  h.seq = frame.u64SeqNum;
  h.userData = frame.u64UserData;
  // True when the chroma plane does not directly follow the luma: at step 1920 and height 1080 it
  // is false if plane 1 starts 2073600 bytes in.
  const bool plane1 = p.SemiPlanar() && p.data[1] != p.data[0] + p.step[0] * p.height;
  const std::optional<MemSpan> m0 = Memory::Get().ByVirt(p.data[0]);
  const std::optional<MemSpan> m1 = plane1 ? Memory::Get().ByVirt(p.data[1]) : std::nullopt;
  if (m0 && m0->blk != 0 && (!plane1 || (m1 && m1->blk != 0))) {
    h.refs_.u32BlkId[0] = m0->blk;
    h.refs_.u32BlkId[1] = plane1 ? m1->blk : 0;
    // A refused hold falls through to the copy.
    if (Memory::Get().Hold(h.refs_) == AX_SUCCESS) {
      h.holds_ = true;
      h.pic_ = p;
      *out = std::move(h);
      return AX_SUCCESS;
    }
  }
  // Memory outside the pools may be reused by its owner once the call returns.
  h.copy_.resize(ImageBytes(p.format, static_cast<uint32_t>(p.width), static_cast<uint32_t>(p.height)));
  h.pic_ = LayOut(p.format, p.width, p.height, p.width, h.copy_.data());
  Copy(p, h.pic_);
  *out = std::move(h);
  return AX_SUCCESS;
}

}  // namespace mediasdk
