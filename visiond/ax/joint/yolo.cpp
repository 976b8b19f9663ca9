/*
 * Turns a model's raw output buffers into scored boxes and then into objects in frame coordinates.
 * CheckOutputs runs once per model: it recognises the output form and sizes one box list per
 * level, and the decoders then read the buffers without further bounds checks. For each frame a
 * post-process call finds the level buffers, decodes them into those lists, drops empty boxes,
 * suppresses overlaps and fills the result. The letterbox size and class count must be the same in
 * the check and in decoding. The lists in the layout and the per-thread scratch are overwritten by
 * each call, so one layout must not serve two calls at once.
 */
#include "visiond/ax/joint/yolo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace joint {
namespace {

constexpr int kYolo5Fixed = 5;  // x, y, w, h, objectness
constexpr int kYolo8Sides = 4;
// With 16 bins a side this is 64, so the class scores of a cell start at value 64.
constexpr int kYolo8Fixed = kYolo8Sides * kYolo8Bins;
// 32767 squared is 1073676289, and twice that is 2147352578, just below the int limit of
// 2147483647.
constexpr float kCornerMax = 32767;  // keeps every area and sum of two areas within an int

inline float Sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// A corner as stored: clamped below at 0 (NaN too) and at the 16-bit range, truncated.
inline uint16_t Corner(float v) {
  if (!(v > 0)) return 0;
  // The clamp has to come before the cast, because converting a float outside the target's range
  // is undefined. 12.9 becomes 12 and 40000 becomes 32767.
  return v < kCornerMax ? static_cast<uint16_t>(v) : static_cast<uint16_t>(kCornerMax);
}

// The index of the largest of n values `step` apart, the lower index on ties; NaN never wins;
// -1 when every value is NaN or n is 0.
inline int BestClass(const float* v, int n, size_t step = 1) {
  int best = -1;
  float top = 0;
  for (int c = 0; c < n; ++c) {
    const float s = v[c * step];
    // The first value that is not NaN seeds the search, so raw scores that are all negative still
    // give a winner. For {NaN, 0.2, 0.7, 0.7} the answer is 2.
    if (best < 0 ? !std::isnan(s) : s > top) {
      best = c;
      top = s;
    }
  }
  return best;
}

// `count` comes from the caller, so a negative value is refused before it is cast to an unsigned
// index.
inline bool Room(int count, const BBoxList& boxes) { return count >= 0 && static_cast<size_t>(count) < boxes.size(); }

// The expectation of a side's 16 bins after softmax, in bins.
inline float Distance(const float* bins) {
  // Subtracting the largest bin makes the biggest term exp(0) = 1, so the exponentials cannot
  // overflow and the sum cannot be zero. If bins 3 and 4 share the top and the rest are far lower,
  // the answer is 3.5, which is 28 pixels at stride 8.
  float top = bins[0];
  for (int k = 1; k < kYolo8Bins; ++k) top = std::max(top, bins[k]);
  float sum = 0, weighted = 0;
  for (int k = 0; k < kYolo8Bins; ++k) {
    const float e = std::exp(bins[k] - top);
    sum += e;
    weighted += static_cast<float>(k) * e;
  }
  return weighted / sum;
}

// A missing shape, or a dimension that is zero or negative, makes the whole count 0. {1, 10, 1600}
// gives 16000.
size_t Elements(const AX_JOINT_IOMETA_T& m) {
  if (m.pShape == nullptr || m.nShapeSize == 0) return 0;
  size_t n = 1;
  for (int i = 0; i < m.nShapeSize; ++i) n *= m.pShape[i] > 0 ? static_cast<size_t>(m.pShape[i]) : 0;
  return n;
}

// The buffers the levels are read from.
std::vector<const float*> LevelBuffers(const AX_JOINT_IO_T& io, const YoloLayout& layout) {
  std::vector<const float*> out;
  // The joined form keeps its levels back to back in one tensor. The offsets count floats, not
  // bytes, as the pointer is already typed.
  if (layout.Form == YoloForm::Yolo5Joined) {
    const float* base = static_cast<const float*>(io.pOutputs[0].pVirAddr);
    for (size_t off : layout.LevelOffset) out.push_back(base + off);
    return out;
  }
  for (int i = 0; i < layout.Levels; ++i) out.push_back(static_cast<const float*>(io.pOutputs[i].pVirAddr));
  return out;
}

// Suppression works on compact copies: rectangles, areas and (score, index) sort keys, so the
// sort and the overlap walk never move the full box records.
struct SortKey {
  float score;
  uint32_t index;
};

// `rects`, `areas` and `classes` share one index, which `SortKey::index` refers to. Sorting
// reorders only `keys`, so that index stays valid. The three kept lists run parallel to each other
// in a separate order.
struct Candidates {
  std::vector<ax::IntRect> rects;
  std::vector<int> areas;
  std::vector<SortKey> keys;
  std::vector<uint16_t> classes;  // the driver's only
  std::vector<SortKey> kept;      // in kept order
  std::vector<ax::IntRect> keptRects;
  std::vector<int> keptAreas;

  // Empties the inputs but keeps their capacity for the next frame. The kept lists are not touched
  // here because Suppress resets them itself.
  void Clear() {
    rects.clear();
    areas.clear();
    keys.clear();
    classes.clear();
  }
  // The index is taken before the rectangle is pushed, so it names the slot about to be filled.
  // NaN becomes minus infinity because a NaN in the comparison would break the strict ordering
  // std::sort requires.
  void Add(const ax::IntRect& r, int area, float score) {
    keys.push_back(
        {std::isnan(score) ? -std::numeric_limits<float>::infinity() : score, static_cast<uint32_t>(rects.size())});
    rects.push_back(r);
    areas.push_back(area);
  }
};

// Highest score first, candidate order among equal scores (as a stable sort by score); a NaN
// score sorts as the lowest.
void Suppress(Candidates& c, float nmsThreshold) {
  std::sort(c.keys.begin(), c.keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.score > b.score || (a.score == b.score && a.index < b.index);
  });
  c.kept.clear();
  c.keptRects.clear();
  c.keptAreas.clear();
  // Greedy pass: each candidate is compared only with boxes already kept, which score at least as
  // high. Classes are not consulted, so a box can suppress one of another class.
  for (const SortKey& key : c.keys) {
    const ax::IntRect r = c.rects[key.index];
    const int64_t area = c.areas[key.index];
    bool keep = true;
    for (size_t k = 0; k < c.keptRects.size(); ++k) {
      const ax::IntRect& q = c.keptRects[k];
      // Widened to 64 bits because NmsFilter passes in rectangles that did not go through Corner,
      // whose extents may be larger.
      const int64_t iw = static_cast<int64_t>(std::min(r.MaxX, q.MaxX)) - std::max(r.MinX, q.MinX);
      const int64_t ih = static_cast<int64_t>(std::min(r.MaxY, q.MaxY)) - std::max(r.MinY, q.MinY);
      if (iw <= 0 || ih <= 0) continue;
      const int64_t inter = iw * ih;
      // Intersection over union. Two 10 x 10 boxes shifted by 5 share 50 of 150, or 0.33, and both
      // survive a threshold of 0.45; shifted by 2 they share 80 of 120, or 0.67, and the lower one
      // goes. An overlap equal to the threshold is kept.
      const float overlap = static_cast<float>(inter) / static_cast<float>(area + c.keptAreas[k] - inter);
      if (overlap > nmsThreshold) {
        keep = false;
        break;
      }
    }
    if (!keep) continue;
    c.kept.push_back(key);
    c.keptRects.push_back(r);
    c.keptAreas.push_back(static_cast<int>(area));
  }
}

// Reused frame after frame by the detector's task (and by any caller of NmsFilter on its own).
Candidates& Scratch() {
  // One instance per thread needs no lock, but the next suppression on the same thread overwrites
  // it, so callers copy out what they need before returning.
  thread_local Candidates c;
  return c;
}

// Every level decoded in level order on the caller's task: a thread per level per frame cost
// more than the levels' share of the rows. Boxes without area are dropped here: no overlap can
// suppress them and they describe no object.
template <class DecodeLevel>
void Drive(YoloLayout& layout, float nmsThreshold, const std::vector<std::string>& classes, ax::DetectResult& result,
           DecodeLevel&& decode) {
  Candidates& c = Scratch();
  c.Clear();
  for (int level = 0; level < layout.Levels; ++level) {
    BBoxList& list = layout.Lists[static_cast<size_t>(level)];
    int count = 0;
    decode(level, count, list);
    for (int k = 0; k < count; ++k) {
      const BBoxItem& b = list[static_cast<size_t>(k)];
      // Corners are put in order first, so a box decoded with a negative size still has a positive
      // width and height.
      const ax::IntRect r{std::min(b.x0, b.x1), std::min(b.y0, b.y1), std::max(b.x0, b.x1), std::max(b.y0, b.y1)};
      const int area = r.Dx() * r.Dy();
      // Truncation can empty a small box: sides at 3.2 and 3.9 both become 3.
      if (area == 0) continue;
      c.Add(r, area, b.s);
      // Add does not store the class, so it must be pushed right after it, and only for boxes that
      // were added, or the indices drift apart.
      c.classes.push_back(b.i);
    }
  }
  Suppress(c, nmsThreshold);
  result.Boxes.resize(c.kept.size());
  for (size_t k = 0; k < c.kept.size(); ++k) {
    const uint32_t i = c.kept[k].index;
    ax::XYWHSC& x = result.Boxes[k];
    // The resized vector may still hold boxes from an earlier frame, so each record is reset
    // before it is filled.
    x = ax::XYWHSC{};
    x.Rect = c.rects[i];
    x.ClassIndex = c.classes[i];
    // A class index beyond the name list leaves the name empty, and the box is still reported.
    if (c.classes[i] < classes.size()) x.ClassName = classes[c.classes[i]];
    x.FinalScore = c.kept[k].score;
    x.Area = c.areas[i];
  }
}

}  // namespace

// The stride doubles with each level: a 640 x 640 input gives 80 * 80 = 6400, 40 * 40 = 1600 and
// 20 * 20 = 400 cells. Integer division leaves out partial cells at the right and bottom edges.
int LevelCells(int level, int letterBoxWidth, int letterBoxHeight) {
  const int stride = kYoloBaseStride << level;
  return (letterBoxWidth / stride) * (letterBoxHeight / stride);
}

// Appends from the caller's `count` onwards and advances it, so it must be set before the call. An
// unusable level or class count leaves it unchanged, and a full list ends decoding early with the
// boxes found so far.
BBoxList& yolo5_post_process_sigmoid(std::span<const float* const> outputs, int level, int letterBoxWidth,
                                     int letterBoxHeight, int classCount, float prob, int& count, BBoxList& boxes) {
  if (level < 0 || level >= kYolo5Levels || static_cast<size_t>(level) >= outputs.size() || classCount <= 0) {
    return boxes;
  }
  const int stride = kYoloBaseStride << level;
  const int nx = letterBoxWidth / stride, ny = letterBoxHeight / stride;
  const size_t per = static_cast<size_t>(kYolo5Fixed + classCount);
  // The threshold is turned into a raw value so that most cells can be rejected without an
  // exponential. For 0.25 it is -ln(3), about -1.10. This loses nothing above the threshold, as
  // the class factor is at most 1 and cannot raise the score.
  const float cut = static_cast<float>(-std::log(1.0 / static_cast<double>(prob) - 1.0));
  const float* p = outputs[static_cast<size_t>(level)];
  const float fs = static_cast<float>(stride);
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      // The pointer advances in the loop header, so every `continue` still moves on to the next
      // anchor's record.
      for (int a = 0; a < kYolo5Anchors; ++a, p += per) {
        if (!(p[4] >= cut)) continue;  // below the threshold's logit, or NaN
        const int cls = BestClass(p + kYolo5Fixed, classCount);
        if (cls < 0) continue;
        const float score = Sigmoid(p[4]) * Sigmoid(p[kYolo5Fixed + cls]);
        // Objectness alone may pass while the product fails: 0.5 * 0.4 = 0.2 is rejected at 0.25.
        if (!(score >= prob)) continue;
        if (!Room(count, boxes)) return boxes;
        // The centre may lie from half a cell before the cell to half a cell past it. A raw 0
        // gives 0.5, so column 10 at stride 8 lands on 84.
        const float cx = (2 * Sigmoid(p[0]) - 0.5f + static_cast<float>(x)) * fs;
        const float cy = (2 * Sigmoid(p[1]) - 0.5f + static_cast<float>(y)) * fs;
        // The squared factor runs from 0 to 4 and a raw 0 gives exactly 1, the anchor's own size.
        // Halving it gives the distance from centre to edge.
        const float w2 = 2 * Sigmoid(p[2]), h2 = 2 * Sigmoid(p[3]);
        const float hw = w2 * w2 * kYolo5Anchor[level][a][0] / 2;
        const float hh = h2 * h2 * kYolo5Anchor[level][a][1] / 2;
        boxes[static_cast<size_t>(count++)] = {
            Corner(cx - hw), Corner(cy - hh), Corner(cx + hw), Corner(cy + hh), static_cast<uint16_t>(cls), score};
      }
    }
  }
  return boxes;
}

BBoxList& yolo8_post_process(std::span<const float* const> outputs, int level, int letterBoxWidth, int letterBoxHeight,
                             int classCount, float prob, int& count, BBoxList& boxes) {
  // The upper bound on the level keeps the shift below within an int.
  if (level < 0 || level >= 16 || static_cast<size_t>(level) >= outputs.size() || classCount <= 0) return boxes;
  const int stride = kYoloBaseStride << level;
  const int nx = letterBoxWidth / stride, ny = letterBoxHeight / stride;
  const size_t per = static_cast<size_t>(kYolo8Fixed + classCount);
  const float* p = outputs[static_cast<size_t>(level)];
  const float fs = static_cast<float>(stride);
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x, p += per) {
      const int cls = BestClass(p + kYolo8Fixed, classCount);
      if (cls < 0) continue;
      // The class value is compared as it stands, with no sigmoid, so the model must already
      // output probabilities here.
      const float score = p[kYolo8Fixed + cls];
      if (!(score >= prob)) continue;
      if (!Room(count, boxes)) return boxes;
      // Distances are measured from the middle of the cell. In column 10 at stride 8 the centre is
      // 84, and a left distance of 2.5 bins puts the edge at 84 - 20 = 64.
      const float cx = (static_cast<float>(x) + 0.5f) * fs, cy = (static_cast<float>(y) + 0.5f) * fs;
      const float l = fs * Distance(p), t = fs * Distance(p + kYolo8Bins);
      const float r = fs * Distance(p + 2 * kYolo8Bins), b = fs * Distance(p + 3 * kYolo8Bins);
      boxes[static_cast<size_t>(count++)] = {
          Corner(cx - l), Corner(cy - t), Corner(cx + r), Corner(cy + b), static_cast<uint16_t>(cls), score};
    }
  }
  return boxes;
}

// The tensor is stored by value kind, not by candidate: value v of candidate k sits at v * n + k.
// With n = 1600, class 2 of candidate 5 is at (4 + 2) * 1600 + 5 = 9605. Boxes are already in
// input pixels, so no stride is applied.
BBoxList& yolo8_export_post_process(const float* output, int candidates, int classCount, float prob, int& count,
                                    BBoxList& boxes) {
  if (classCount <= 0 || candidates <= 0) return boxes;
  const size_t n = static_cast<size_t>(candidates);
  for (size_t k = 0; k < n; ++k) {
    const int cls = BestClass(output + kYolo8Sides * n + k, classCount, n);
    if (cls < 0) continue;
    const float score = output[(kYolo8Sides + static_cast<size_t>(cls)) * n + k];
    if (!(score >= prob)) continue;
    if (!Room(count, boxes)) return boxes;
    const float cx = output[k], cy = output[n + k], hw = output[2 * n + k] / 2, hh = output[3 * n + k] / 2;
    boxes[static_cast<size_t>(count++)] = {
        Corner(cx - hw), Corner(cy - hh), Corner(cx + hw), Corner(cy + hh), static_cast<uint16_t>(cls), score};
  }
  return boxes;
}

// A negative index becomes a huge unsigned one, so it throws std::out_of_range just as an index
// past the end does.
const BBoxItem& get_bbox_item(const BBoxList& boxes, int index) { return boxes.at(static_cast<size_t>(index)); }

// Any type other than "yolov8" is checked as yolov5. The returned layout fits only the letterbox
// size and class count given here.
ax::Result<YoloLayout> CheckOutputs(const std::string& modelType, const AX_JOINT_IO_INFO_T& info, int letterBoxWidth,
                                    int letterBoxHeight, int classCount) {
  const bool v8 = modelType == "yolov8";
  const char* name = v8 ? "yolov8" : "yolov5";
  const int outputs = static_cast<int>(info.nOutputSize);
  if (outputs < 1 || info.pOutputs == nullptr) return ax::Errorf("%s: the model has no outputs", name);
  if (letterBoxWidth < 1 || letterBoxHeight < 1)
    return ax::Errorf("%s: model input %dx%d", name, letterBoxWidth, letterBoxHeight);
  YoloLayout layout;
  if (classCount <= 0) return layout;  // nothing is read: no box is reported
  auto elements = [&](int i) { return Elements(info.pOutputs[i]); };
  // Levels are matched by total element count, so the order of dimensions within a tensor is not
  // examined. Extra outputs beyond `levels` are tolerated.
  auto levelsFit = [&](int levels, size_t perCell) {
    if (outputs < levels) return false;
    for (int i = 0; i < levels; ++i) {
      if (elements(i) != static_cast<size_t>(LevelCells(i, letterBoxWidth, letterBoxHeight)) * perCell) return false;
    }
    return true;
  };
  if (!v8) {
    const size_t per = static_cast<size_t>(kYolo5Fixed + classCount);
    // Running total that gives each level's start in a joined tensor. For 640 x 640 and 6 classes
    // the levels hold 211200, 52800 and 13200 values, so they start at 0, 211200 and 264000, and
    // the total is 277200.
    size_t joined = 0;
    for (int i = 0; i < kYolo5Levels; ++i) {
      layout.LevelOffset.push_back(joined);
      joined += static_cast<size_t>(LevelCells(i, letterBoxWidth, letterBoxHeight)) * kYolo5Anchors * per;
    }
    if (levelsFit(kYolo5Levels, kYolo5Anchors * per)) {
      layout.Form = YoloForm::Yolo5Levels;
      layout.LevelOffset.clear();
    } else if (outputs == 1 && elements(0) == joined) {
      layout.Form = YoloForm::Yolo5Joined;
    } else {
      return ax::Errorf(
          "yolov5: the model's outputs do not hold 3 levels of %dx%d cells x 3 anchors x %zu values "
          "(%d classes)",
          letterBoxWidth / kYoloBaseStride, letterBoxHeight / kYoloBaseStride, per, classCount);
    }
    layout.Levels = kYolo5Levels;
    // One slot for every anchor of every cell, so a decode that starts at count 0 cannot run out
    // of room.
    for (int i = 0; i < kYolo5Levels; ++i) {
      layout.Lists.emplace_back(static_cast<size_t>(LevelCells(i, letterBoxWidth, letterBoxHeight)) * kYolo5Anchors);
    }
    return layout;
  }
  const size_t per = static_cast<size_t>(kYolo8Fixed + classCount);
  const AX_JOINT_IOMETA_T& first = info.pOutputs[0];
  // Tried before the export form. A single {1, 10, 1600} tensor holds 16000 values, not the 6400 *
  // 70 one level would need at 640 x 640, so it falls through to the next check.
  if (levelsFit(outputs, per)) {
    layout.Form = YoloForm::Yolo8Levels;
    layout.Levels = outputs;
    for (int i = 0; i < outputs; ++i) {
      layout.Lists.emplace_back(static_cast<size_t>(LevelCells(i, letterBoxWidth, letterBoxHeight)));
    }
    return layout;
  }
  // Dimensions are compared by position because the decoder depends on their order; a transposed 1
  // x N x 10 tensor is refused.
  if (outputs == 1 && first.nShapeSize == 3 && first.pShape[0] == 1 && first.pShape[1] == kYolo8Sides + classCount &&
      first.pShape[2] > 0) {
    layout.Form = YoloForm::Yolo8Export;
    layout.Levels = 1;
    layout.Candidates = first.pShape[2];
    layout.Lists.emplace_back(static_cast<size_t>(layout.Candidates));
    return layout;
  }
  return ax::Errorf(
      "yolov8: the model's outputs are neither levels of cells x %zu values nor one 1 x %d x N "
      "tensor (%d classes)",
      per, kYolo8Sides + classCount, classCount);
}

// Buffer addresses are looked up on each call, so they follow the IO record given. The layout is
// taken by mutable reference because its lists receive the decoded boxes.
void Yolo5PostProcess(const AX_JOINT_IO_T& io, YoloLayout& layout, int letterBoxWidth, int letterBoxHeight,
                      float probThreshold, float nmsThreshold, const std::vector<std::string>& classes,
                      ax::DetectResult& result) {
  const std::vector<const float*> buffers = LevelBuffers(io, layout);
  const int classCount = static_cast<int>(classes.size());
  Drive(layout, nmsThreshold, classes, result, [&](int level, int& count, BBoxList& boxes) {
    yolo5_post_process_sigmoid(buffers, level, letterBoxWidth, letterBoxHeight, classCount, probThreshold, count,
                               boxes);
  });
}

void Yolo8PostProcess(const AX_JOINT_IO_T& io, YoloLayout& layout, int letterBoxWidth, int letterBoxHeight,
                      float probThreshold, float nmsThreshold, const std::vector<std::string>& classes,
                      ax::DetectResult& result) {
  const std::vector<const float*> buffers = LevelBuffers(io, layout);
  const int classCount = static_cast<int>(classes.size());
  Drive(layout, nmsThreshold, classes, result, [&](int level, int& count, BBoxList& boxes) {
    // The export form has a single level, so the level number is not needed and buffer 0 holds
    // everything.
    if (layout.Form == YoloForm::Yolo8Export) {
      yolo8_export_post_process(buffers[0], layout.Candidates, classCount, probThreshold, count, boxes);
    } else {
      yolo8_post_process(buffers, level, letterBoxWidth, letterBoxHeight, classCount, probThreshold, count, boxes);
    }
  });
}

// Uses the stored area and score of each box instead of recomputing them, and leaves the result
// ordered by falling score. Unlike the decoding path it does not drop boxes without area.
void NmsFilter(ax::DetectResult& result, float nmsThreshold) {
  Candidates& c = Scratch();
  c.Clear();
  for (const ax::XYWHSC& b : result.Boxes) c.Add(b.Rect, b.Area, b.FinalScore);
  Suppress(c, nmsThreshold);
  std::vector<ax::XYWHSC> kept;
  kept.reserve(c.kept.size());
  // Moving out is fine because an index occurs at most once among the kept keys.
  for (const SortKey& k : c.kept) kept.push_back(std::move(result.Boxes[k.index]));
  result.Boxes = std::move(kept);
}

// The two unnamed sizes are ignored; the scale comes from the crop and the letterbox size in the
// result, which the caller must have set. Each axis is scaled on its own, with no padding
// subtracted. For a crop at x 100, 1280 wide, and a 640-wide input the scale is 2, so a box from
// 50 to 90 becomes x 200, width 80.
std::vector<ax::DetectObject> GetDetectObjects(const ax::DetectResult& result, int, int, const ax::RGN& crop) {
  std::vector<ax::DetectObject> out;
  if (result.LetterBoxWidth <= 0 || result.LetterBoxHeight <= 0) return out;
  const double sx = static_cast<double>(crop.W) / result.LetterBoxWidth;
  const double sy = static_cast<double>(crop.H) / result.LetterBoxHeight;
  const double right = std::max(0, crop.X + crop.W), bottom = std::max(0, crop.Y + crop.H);
  out.reserve(result.Boxes.size());
  for (const ax::XYWHSC& b : result.Boxes) {
    ax::DetectObject o;
    o.X = std::max(crop.X + b.Rect.MinX * sx, 0.0);
    o.Y = std::max(crop.Y + b.Rect.MinY * sy, 0.0);
    o.W = std::max((b.Rect.MaxX - b.Rect.MinX) * sx, 0.0);
    o.H = std::max((b.Rect.MaxY - b.Rect.MinY) * sy, 0.0);
    // Kept inside the frame the crop shows, so no consumer draws or reads past it.
    o.X = std::min(o.X, right);
    o.Y = std::min(o.Y, bottom);
    // Limited after X and Y, so the remaining space cannot be negative. With the right edge at
    // 1380, an object at 1370 and 80 wide is cut to 10.
    o.W = std::min(o.W, right - o.X);
    o.H = std::min(o.H, bottom - o.Y);
    o.Confidence = b.FinalScore;
    o.Category = b.ClassName;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace joint
