// Whether an image tracker's box still holds the target it was started on, judged each frame
// from the tracker frame and the library's box alone (the libraries say nothing about it).
//
// A box is doubtful in a frame when any of these holds:
//   - no box: not a finite box of positive size;
//   - outside: less than half of its area lies inside the frame;
//   - scale: it is more than kMaxGrowth times as wide or as tall as the box last seen with the
//     target, or less than 1/kMaxGrowth of it (the scale of a target does not jump while it is
//     out of sight), or wider than half the frame or taller than half the frame when its start
//     box was not;
//   - appearance: its content no longer looks like the target. The measure is the normalised
//     correlation (zero mean, unit norm, over every channel) of the box's picture (the box grown
//     about its centre to kMinJudgedPx a side when smaller, so that a target of a few pixels, as
//     CMT's 256 x 144 frame shows a vehicle, is judged with some ground about it) sampled on a
//     kGridCells x kGridCells grid, each cell the mean of kCellSamples x kCellSamples pixels, with
//     the target's appearance: the grid of the start box, blended towards the current grid by
//     kAppearanceBlend in each frame whose score reaches kConfidentScore (so lighting and pose may
//     change slowly). Below kMinScore the box is doubtful. A flat grid (spread under kFlatSpread
//     levels) correlates with nothing: two flat grids match when their means are within
//     kFlatMeanTolerance, a flat and a textured one never.
// The box last seen with the target is the one of the last frame judged without doubt.
//
// Used from one thread (the node's feeding task).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "visiond/ax/ax/types.h"

namespace node {

// Plane 0 of a kind-0 tracker frame: packed B,G,R for format 65, else the 8-bit luma plane.
struct PictureView {
  const uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  int strideBytes = 0;
  int channels = 1;
};
// None when the frame carries no picture of its size.
std::optional<PictureView> PictureOf(const ax::NodeFrame& frame);

enum class Doubt { kNone, kNoBox, kOutside, kScale, kAppearance };
const char* DoubtName(Doubt d);

class TargetJudge {
 public:
  static constexpr int kGridCells = 16;
  static constexpr int kCellSamples = 3;
  static constexpr double kMinScore = 0.5;
  static constexpr double kConfidentScore = 0.6;
  static constexpr double kAppearanceBlend = 0.1;
  static constexpr double kMaxGrowth = 2.0;
  static constexpr double kFlatSpread = 3.0;
  static constexpr double kFlatMeanTolerance = 12.0;
  static constexpr double kMinJudgedPx = 16.0;
  static constexpr double kMinStartScore = 0.3;

  // Keeps the target's appearance and size from the start box on the start frame. Without a
  // picture the first judged frame gives the appearance instead.
  void Start(const std::optional<PictureView>& picture, const ax::DetectObject& box);
  // The doubt about `box` in this frame (kNone when it holds the target).
  Doubt Judge(const std::optional<PictureView>& picture, const ax::DetectObject& box);
  // The appearance score of the last judged frame (1 when it was not measured).
  double LastScore() const { return lastScore_; }

 private:
  std::vector<float> grid_;        // scratch: the grid of the box judged
  std::vector<float> appearance_;  // the target's grid; empty until taken
  std::vector<float> start_;       // the grid at the start
  ax::DetectObject seen_;          // the box last seen with the target
  double startW_ = 0, startH_ = 0;
  double lastScore_ = 1;
};

}  // namespace node
