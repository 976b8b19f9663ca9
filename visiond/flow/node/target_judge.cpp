/*
 * Decides frame by frame whether a tracker's box still shows its target, by comparing small grids
 * of averaged pixels. A frame first becomes a view of its pixels, which the judge reads during the
 * call and does not keep. Starting stores the reference grid and box size; each judgement then
 * runs the cheap geometric tests before sampling and correlating. Only a box that passes every
 * test updates the remembered box, so doubtful frames leave the reference as it was.
 */
#include "visiond/flow/node/target_judge.h"

#include <algorithm>
#include <cmath>

#include "visiond/ax/sys/views.h"

namespace node {
namespace {

constexpr double kMinInside = 0.5;  // share of the box's area that must lie in the frame

// The finiteness tests keep NaN and infinity out of the arithmetic below, and the positive size
// keeps InsideShare from dividing by zero.
bool HasSize(const ax::DetectObject& b) {
  return std::isfinite(b.X) && std::isfinite(b.Y) && std::isfinite(b.W) && std::isfinite(b.H) && b.W > 0 && b.H > 0;
}

double InsideShare(const ax::DetectObject& b, int width, int height) {
  // Each overlap is held at zero on its own: for a box past both a side and the bottom, two
  // negative overlaps would multiply into a positive area.
  const double w = std::max(0.0, std::min(b.X + b.W, static_cast<double>(width)) - std::max(b.X, 0.0));
  const double h = std::max(0.0, std::min(b.Y + b.H, static_cast<double>(height)) - std::max(b.Y, 0.0));
  return w * h / (b.W * b.H);
}

// The region whose picture is compared: the box, grown about its centre to at least
// kMinJudgedPx a side, so a target of a few pixels is judged with some ground around it.
ax::DetectObject JudgedRegion(const ax::DetectObject& box) {
  ax::DetectObject r = box;
  if (r.W < TargetJudge::kMinJudgedPx) {
    // The shift by half the added width keeps the centre: a box at X 100, 10 wide, becomes X 97,
    // 16 wide.
    r.X -= (TargetJudge::kMinJudgedPx - r.W) / 2;
    r.W = TargetJudge::kMinJudgedPx;
  }
  if (r.H < TargetJudge::kMinJudgedPx) {
    r.Y -= (TargetJudge::kMinJudgedPx - r.H) / 2;
    r.H = TargetJudge::kMinJudgedPx;
  }
  return r;
}

// The box's picture on the grid: per cell and channel the mean of the cell's samples, each the
// nearest pixel, the frame's edge standing in for what lies beyond it.
void Sample(const PictureView& p, const ax::DetectObject& box, std::vector<float>& out) {
  const ax::DetectObject b = JudgedRegion(box);
  constexpr int G = TargetJudge::kGridCells, S = TargetJudge::kCellSamples;
  // The cells are summed in place, so a buffer reused from the last frame must be zeroed here.
  out.assign(static_cast<size_t>(G) * G * p.channels, 0.0f);
  const double step = 1.0 / (G * S);
  // Clamping happens while the value is still a double, since converting one beyond int's range is
  // undefined.
  auto at = [](double v, int size) { return static_cast<int>(std::clamp(std::floor(v), 0.0, size - 1.0)); };
  for (int gy = 0; gy < G; ++gy) {
    for (int gx = 0; gx < G; ++gx) {
      float* cell = &out[(static_cast<size_t>(gy) * G + gx) * p.channels];
      for (int sy = 0; sy < S; ++sy) {
        // Samples sit at the middle of 48 equal steps down the box, whatever its size: at height
        // 96 the first lies 1 pixel below the top and the next 2 further.
        const int y = at(b.Y + b.H * ((gy * S + sy + 0.5) * step), p.height);
        const uint8_t* row = p.pixels + static_cast<size_t>(y) * p.strideBytes;
        for (int sx = 0; sx < S; ++sx) {
          const int x = at(b.X + b.W * ((gx * S + sx + 0.5) * step), p.width);
          const uint8_t* px = row + static_cast<size_t>(x) * p.channels;
          for (int c = 0; c < p.channels; ++c) cell[c] += px[c];
        }
      }
      for (int c = 0; c < p.channels; ++c) cell[c] /= S * S;
    }
  }
}

// The spread is the population standard deviation; `v` must not be empty, which Score checks
// first.
void MeanSpread(const std::vector<float>& v, double& mean, double& spread) {
  double sum = 0, sq = 0;
  for (float x : v) sum += x;
  mean = sum / v.size();
  for (float x : v) sq += (x - mean) * (x - mean);
  spread = std::sqrt(sq / v.size());
}

double Score(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double ma, sa, mb, sb;
  MeanSpread(a, ma, sa);
  MeanSpread(b, mb, sb);
  const bool flatA = sa < TargetJudge::kFlatSpread, flatB = sb < TargetJudge::kFlatSpread;
  // Flat grids are settled here because the correlation below divides by both spreads, which may
  // be zero.
  if (flatA || flatB) return flatA && flatB && std::fabs(ma - mb) <= TargetJudge::kFlatMeanTolerance ? 1 : 0;
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += (a[i] - ma) * (b[i] - mb);
  return dot / (a.size() * sa * sb);
}

}  // namespace

std::optional<PictureView> PictureOf(const ax::NodeFrame& frame) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
  if (v == nullptr || v->u64VirAddr[0] == 0 || frame.Width <= 0 || frame.Height <= 0) return std::nullopt;
  // Negative sizes have already been turned away, so the unsigned conversions cannot wrap.
  if (static_cast<uint32_t>(frame.Width) > v->u32Width || static_cast<uint32_t>(frame.Height) > v->u32Height) {
    return std::nullopt;
  }
  PictureView p;
  p.channels = v->enImgFormat == AX_FORMAT_BGR888 ? 3 : 1;
  const uint32_t stride = v->u32PicStride[0] != 0 ? v->u32PicStride[0] : v->u32Width;  // in pixels
  if (stride < static_cast<uint32_t>(frame.Width)) return std::nullopt;
  // The view borrows the frame's memory, so it must not be used after that memory is released or
  // unmapped.
  p.pixels = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(v->u64VirAddr[0]));
  p.width = frame.Width;
  p.height = frame.Height;
  // The stride counts pixels, so a BGR row of 1280 pixels steps 3840 bytes.
  p.strideBytes = static_cast<int>(stride) * p.channels;
  return p;
}

const char* DoubtName(Doubt d) {
  switch (d) {
    case Doubt::kNone:
      return "none";
    case Doubt::kNoBox:
      return "no box";
    case Doubt::kOutside:
      return "outside the picture";
    case Doubt::kScale:
      return "scale";
    case Doubt::kAppearance:
      return "appearance";
  }
  return "?";
}

void TargetJudge::Start(const std::optional<PictureView>& picture, const ax::DetectObject& box) {
  appearance_.clear();
  seen_ = box;
  startW_ = box.W;
  startH_ = box.H;
  lastScore_ = 1;
  // Without a picture or a usable box the appearance stays empty, which tells Judge to take its
  // first grid as the reference.
  if (picture && HasSize(box)) Sample(*picture, box, appearance_);
  start_ = appearance_;
}

Doubt TargetJudge::Judge(const std::optional<PictureView>& picture, const ax::DetectObject& box) {
  lastScore_ = 1;
  if (!HasSize(box)) return Doubt::kNoBox;
  if (!picture) return Doubt::kNoBox;
  if (InsideShare(box, picture->width, picture->height) < kMinInside) return Doubt::kOutside;
  if (HasSize(seen_)) {
    // After a box 60 wide, widths from 30 to 120 pass.
    if (box.W > kMaxGrowth * seen_.W || box.H > kMaxGrowth * seen_.H || box.W * kMaxGrowth < seen_.W ||
        box.H * kMaxGrowth < seen_.H) {
      return Doubt::kScale;
    }
  }
  // Slow growth passes the test above in every frame, so this one bounds the total. A target that
  // started wider than half the frame may keep its start width but not exceed it.
  if ((box.W > picture->width / 2.0 && box.W > startW_) || (box.H > picture->height / 2.0 && box.H > startH_)) {
    return Doubt::kScale;
  }
  Sample(*picture, box, grid_);
  if (appearance_.size() != grid_.size()) {  // none yet, or the picture changed its kind
    // Both references are replaced together, so they keep equal sizes and the two scores below
    // compare like with like.
    appearance_ = grid_;
    start_ = grid_;
    seen_ = box;
    return Doubt::kNone;
  }
  lastScore_ = Score(appearance_, grid_);
  if (lastScore_ < kMinScore) return Doubt::kAppearance;
  // The blended appearance can follow a box that slides off its target slowly; the start's holds.
  const double fromStart = Score(start_, grid_);
  if (fromStart < kMinStartScore) {
    // LastScore then reports the measure that caused the doubt.
    lastScore_ = fromStart;
    return Doubt::kAppearance;
  }
  if (lastScore_ >= kConfidentScore) {
    for (size_t i = 0; i < grid_.size(); ++i) {
      // A cell at 100 that now reads 120 moves to 102. Scores from kMinScore up to kConfidentScore
      // accept the box but leave the appearance alone.
      appearance_[i] += static_cast<float>(kAppearanceBlend * (grid_[i] - appearance_[i]));
    }
  }
  seen_ = box;
  return Doubt::kNone;
}

}  // namespace node
