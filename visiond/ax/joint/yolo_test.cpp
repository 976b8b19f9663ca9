// The YOLO decoders on hand-made tensors (anchor boxes, the sigmoid and distribution forms, the
// zero threshold), the output checks, suppression against OpenCV's NMSBoxes, the mapping into
// source pixels and the two tracker selections.
#include "visiond/ax/joint/yolo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <opencv2/dnn.hpp>

namespace joint {
namespace {

constexpr float kBig = 50;  // a logit whose sigmoid is 1 in float

float Logit(double q) { return static_cast<float>(std::log(q / (1 - q))); }

// YOLOv5 outputs of a w x h model with C classes, every objectness far below any cut.
struct V5Tensors {
  V5Tensors(int w, int h, int classes) : w(w), h(h), per(5 + classes) {
    for (int l = 0; l < kYolo5Levels; ++l) {
      data.emplace_back(static_cast<size_t>(LevelCells(l, w, h)) * kYolo5Anchors * per, 0.0f);
      for (size_t i = 4; i < data.back().size(); i += per) data.back()[i] = -kBig;
    }
    for (auto& d : data) ptrs.push_back(d.data());
  }
  float* Anchor(int level, int x, int y, int a) {
    const int nx = w / (kYoloBaseStride << level);
    return data[level].data() + (static_cast<size_t>(y * nx + x) * kYolo5Anchors + a) * per;
  }
  int w, h, per;
  std::vector<std::vector<float>> data;
  std::vector<const float*> ptrs;
};

TEST(Yolo5Decode, EveryAnchorOfTheTableGivesItsBoxAtTheCellCentre) {
  for (int level = 0; level < kYolo5Levels; ++level) {
    for (int a = 0; a < kYolo5Anchors; ++a) {
      V5Tensors t(640, 640, 2);
      float* r = t.Anchor(level, 5, 3, a);
      r[4] = kBig;
      r[6] = kBig;  // class 1
      BBoxList boxes(static_cast<size_t>(LevelCells(level, 640, 640)) * 3);
      int count = 0;
      yolo5_post_process_sigmoid(t.ptrs, level, 640, 640, 2, 0.5f, count, boxes);
      ASSERT_EQ(count, 1) << level << " " << a;
      const float s = static_cast<float>(kYoloBaseStride << level);
      const float cx = 5.5f * s, cy = 3.5f * s, hw = kYolo5Anchor[level][a][0] / 2, hh = kYolo5Anchor[level][a][1] / 2;
      const BBoxItem& b = get_bbox_item(boxes, 0);
      EXPECT_EQ(b.x0, static_cast<uint16_t>(cx - hw));
      EXPECT_EQ(b.y0, static_cast<uint16_t>(cy - hh));
      EXPECT_EQ(b.x1, static_cast<uint16_t>(cx + hw));
      EXPECT_EQ(b.y1, static_cast<uint16_t>(cy + hh));
      EXPECT_EQ(b.i, 1);
      EXPECT_FLOAT_EQ(b.s, 1.0f);
    }
  }
}

TEST(Yolo5Decode, OffsetsAndSizesGoThroughTheSigmoid) {
  struct Case {
    float q[4];  // sigmoid of x, y, w, h
    float obj, cls;
    float want[4];
  };
  // Level 1, cell (2, 1), anchor 2 (15 x 19), stride 16.
  const Case cases[] = {
      {{0.5f, 0.5f, 0.5f, 0.5f}, 0.9f, 0.9f, {40 - 7.5f, 24 - 9.5f, 40 + 7.5f, 24 + 9.5f}},
      {{0.75f, 0.25f, 0.75f, 0.25f},
       0.9f,
       0.8f,
       {48 - 2.25f * 7.5f, 16 - 0.25f * 9.5f, 48 + 2.25f * 7.5f, 16 + 0.25f * 9.5f}},
      {{0.0001f, 0.9999f, 0.9999f, 0.0001f}, 0.6f, 0.9f, {0, 40 - 0, 0, 0}},  // corners clamped at 0
  };
  for (const Case& c : cases) {
    V5Tensors t(128, 64, 1);
    float* r = t.Anchor(1, 2, 1, 2);
    for (int k = 0; k < 4; ++k) r[k] = Logit(c.q[k]);
    r[4] = Logit(c.obj);
    r[5] = Logit(c.cls);
    BBoxList boxes(100);
    int count = 0;
    yolo5_post_process_sigmoid(t.ptrs, 1, 128, 64, 1, 0.25f, count, boxes);
    ASSERT_EQ(count, 1);
    const float s = 16;
    const float cx = (2 * c.q[0] - 0.5f + 2) * s, cy = (2 * c.q[1] - 0.5f + 1) * s;
    const float hw = std::pow(2 * c.q[2], 2.0f) * 15 / 2, hh = std::pow(2 * c.q[3], 2.0f) * 19 / 2;
    auto corner = [](float v) { return static_cast<uint16_t>(std::max(v, 0.0f)); };
    EXPECT_EQ(boxes[0].x0, corner(cx - hw));
    EXPECT_EQ(boxes[0].y0, corner(cy - hh));
    EXPECT_EQ(boxes[0].x1, corner(cx + hw));
    EXPECT_EQ(boxes[0].y1, corner(cy + hh));
    EXPECT_NEAR(boxes[0].s, c.obj * c.cls, 1e-5);
  }
}

TEST(Yolo5Decode, ThresholdCutsClassTiesAndNaN) {
  V5Tensors t(64, 64, 3);
  float* below = t.Anchor(0, 0, 0, 0);  // score 0.6 x 0.6 = 0.36 < 0.4
  below[4] = Logit(0.6);
  below[5] = Logit(0.6);
  float* tie = t.Anchor(0, 1, 0, 0);  // classes 1 and 2 equal: 1 wins
  tie[4] = kBig;
  tie[5] = 0;
  tie[6] = tie[7] = 3;
  float* nanObj = t.Anchor(0, 2, 0, 0);
  nanObj[4] = std::numeric_limits<float>::quiet_NaN();
  nanObj[5] = kBig;
  float* nanCls = t.Anchor(0, 3, 0, 0);  // a NaN class score never wins
  nanCls[4] = kBig;
  nanCls[5] = std::numeric_limits<float>::quiet_NaN();
  nanCls[6] = kBig;
  nanCls[7] = std::numeric_limits<float>::quiet_NaN();
  float* nanBox = t.Anchor(0, 4, 0, 0);  // NaN offsets give corners at 0
  nanBox[0] = nanBox[2] = std::numeric_limits<float>::quiet_NaN();
  nanBox[4] = kBig;
  nanBox[5] = kBig;
  BBoxList boxes(static_cast<size_t>(LevelCells(0, 64, 64)) * 3);
  int count = 0;
  yolo5_post_process_sigmoid(t.ptrs, 0, 64, 64, 3, 0.4f, count, boxes);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(boxes[0].i, 1);
  EXPECT_EQ(boxes[1].i, 1);
  EXPECT_EQ(boxes[2].x0, 0);
  EXPECT_EQ(boxes[2].x1, 0);
}

TEST(Yolo5Decode, ZeroThresholdKeepsEveryAnchorOfEveryCell) {
  V5Tensors t(640, 640, 1);
  for (auto& d : t.data) std::fill(d.begin(), d.end(), 0.0f);
  int total = 0;
  for (int level = 0; level < kYolo5Levels; ++level) {
    BBoxList boxes(static_cast<size_t>(LevelCells(level, 640, 640)) * 3);
    int count = 0;
    yolo5_post_process_sigmoid(t.ptrs, level, 640, 640, 1, 0.0f, count, boxes);
    EXPECT_EQ(static_cast<size_t>(count), boxes.size());
    total += count;
  }
  EXPECT_EQ(total, 25200);
}

TEST(Yolo5Decode, NoClassesNoBoxes) {
  V5Tensors t(64, 64, 0);
  BBoxList boxes(1000);
  int count = 0;
  yolo5_post_process_sigmoid(t.ptrs, 0, 64, 64, 0, 0.0f, count, boxes);
  EXPECT_EQ(count, 0);
}

// YOLOv8 level tensors: bins all 0 (uniform), class scores 0.
struct V8Tensors {
  V8Tensors(int w, int h, int classes, int levels) : w(w), per(64 + classes) {
    for (int l = 0; l < levels; ++l) data.emplace_back(static_cast<size_t>(LevelCells(l, w, h)) * per, 0.0f);
    for (auto& d : data) ptrs.push_back(d.data());
  }
  float* Cell(int level, int x, int y) {
    const int nx = w / (kYoloBaseStride << level);
    return data[level].data() + static_cast<size_t>(y * nx + x) * per;
  }
  int w, per;
  std::vector<std::vector<float>> data;
  std::vector<const float*> ptrs;
};

TEST(Yolo8Decode, SidesAreTheExpectationOfTheirBins) {
  // Sharp bins at k give k x stride; uniform bins give 7.5 x stride; two equal bins their mean.
  struct Case {
    int bin[4];  // -1: uniform, 100 + k: bins k and k + 1 equal
    float want[4];
  };
  const Case cases[] = {
      {{2, 3, 4, 5}, {2, 3, 4, 5}},
      {{-1, -1, 0, 15}, {7.5f, 7.5f, 0, 15}},
      {{103, 0, 0, 0}, {3.5f, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    V8Tensors t(256, 128, 2, 2);
    float* r = t.Cell(1, 4, 2);  // stride 16: centre (72, 40)
    for (int side = 0; side < 4; ++side) {
      const int b = c.bin[side];
      if (b >= 100)
        r[side * 16 + b - 100] = r[side * 16 + b - 99] = kBig;
      else if (b >= 0)
        r[side * 16 + b] = kBig;
    }
    r[64] = 0.2f;
    r[65] = 0.7f;
    BBoxList boxes(1000);
    int count = 0;
    yolo8_post_process(t.ptrs, 1, 256, 128, 2, 0.5f, count, boxes);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(boxes[0].x0, static_cast<uint16_t>(std::max(72 - 16 * c.want[0], 0.0f)));
    EXPECT_EQ(boxes[0].y0, static_cast<uint16_t>(std::max(40 - 16 * c.want[1], 0.0f)));
    EXPECT_EQ(boxes[0].x1, static_cast<uint16_t>(72 + 16 * c.want[2]));
    EXPECT_EQ(boxes[0].y1, static_cast<uint16_t>(40 + 16 * c.want[3]));
    EXPECT_EQ(boxes[0].i, 1);
    EXPECT_FLOAT_EQ(boxes[0].s, 0.7f);  // no sigmoid
  }
}

TEST(Yolo8Decode, ClassScoresAreReadAsProbabilities) {
  V8Tensors t(64, 64, 2, 1);
  t.Cell(0, 0, 0)[64] = 0.49f;                                    // below
  t.Cell(0, 1, 0)[65] = std::numeric_limits<float>::quiet_NaN();  // never
  t.Cell(0, 2, 0)[64] = t.Cell(0, 2, 0)[65] = 0.8f;               // tie: class 0
  BBoxList boxes(64);
  int count = 0;
  yolo8_post_process(t.ptrs, 0, 64, 64, 2, 0.5f, count, boxes);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(boxes[0].i, 0);
  count = 0;
  yolo8_post_process(t.ptrs, 0, 64, 64, 0, 0.0f, count, boxes);
  EXPECT_EQ(count, 0);  // no classes: no cell qualifies
}

TEST(Yolo8Decode, ExportFormReadsCentreSizeAndClassRows) {
  const int n = 3, classes = 2;
  std::vector<float> out((4 + classes) * n, 0.0f);
  auto at = [&](int row, int k) -> float& { return out[row * n + k]; };
  at(0, 1) = 100;  // candidate 1: centre (100, 50), 40 x 20, class 1 at 0.9
  at(1, 1) = 50;
  at(2, 1) = 40;
  at(3, 1) = 20;
  at(5, 1) = 0.9f;
  at(0, 2) = 5;  // candidate 2: past the left edge
  at(2, 2) = 20;
  at(3, 2) = 2;
  at(4, 2) = 0.6f;
  BBoxList boxes(n);
  int count = 0;
  yolo8_export_post_process(out.data(), n, classes, 0.5f, count, boxes);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(boxes[0].x0, 80);
  EXPECT_EQ(boxes[0].y0, 40);
  EXPECT_EQ(boxes[0].x1, 120);
  EXPECT_EQ(boxes[0].y1, 60);
  EXPECT_EQ(boxes[0].i, 1);
  EXPECT_EQ(boxes[1].x0, 0);
  EXPECT_EQ(boxes[1].x1, 15);
}

// An IO description of outputs with the given shapes.
struct FakeInfo {
  explicit FakeInfo(std::vector<std::vector<AX_S32>> s) : shapes(std::move(s)) {
    for (auto& sh : shapes) {
      AX_JOINT_IOMETA_T m{};
      m.pShape = sh.data();
      m.nShapeSize = static_cast<AX_U8>(sh.size());
      metas.push_back(m);
    }
    info.pOutputs = metas.data();
    info.nOutputSize = static_cast<AX_U32>(metas.size());
  }
  std::vector<std::vector<AX_S32>> shapes;
  std::vector<AX_JOINT_IOMETA_T> metas;
  AX_JOINT_IO_INFO_T info{};
};

TEST(YoloOutputs, TheLayoutIsCheckedAgainstTheDecoderAndTheClassCount) {
  struct Case {
    const char* type;
    std::vector<std::vector<AX_S32>> shapes;
    int classes;
    bool ok;
    YoloForm form;
  };
  const Case cases[] = {
      {"yolov5", {{1, 19200, 85}, {1, 4800, 85}, {1, 1200, 85}}, 80, true, YoloForm::Yolo5Levels},
      {"yolov5", {{1, 80, 80, 255}, {1, 40, 40, 255}, {1, 20, 20, 255}, {1, 7}}, 80, true, YoloForm::Yolo5Levels},
      {"yolov5", {{1, 25200, 85}}, 80, true, YoloForm::Yolo5Joined},
      {"yolov5", {{1, 25200, 85}}, 79, false, {}},
      {"yolov5", {{1, 19200, 85}, {1, 4800, 85}}, 80, false, {}},
      {"yolov5", {{1, 19200, 85}, {1, 4800, 85}, {1, 1199, 85}}, 80, false, {}},
      {"yolov8", {{1, 80, 80, 144}, {1, 40, 40, 144}, {1, 20, 20, 144}}, 80, true, YoloForm::Yolo8Levels},
      {"yolov8", {{1, 84, 8400}}, 80, true, YoloForm::Yolo8Export},
      {"yolov8", {{1, 84, 8400}}, 6, false, {}},
      {"yolov8", {{1, 8400, 84}}, 80, false, {}},
      {"yolov8", {{1, 80, 80, 145}}, 80, false, {}},
      {"YOLOv8", {{1, 84, 8400}}, 80, false, {}},  // the v5 decoder: the tensor does not fit it
      {"yolov8", {{1, 1, 1}}, 0, true, {}},        // no classes: nothing is read
  };
  for (const Case& c : cases) {
    FakeInfo f(c.shapes);
    ax::Result<YoloLayout> l = CheckOutputs(c.type, f.info, 640, 640, c.classes);
    ASSERT_EQ(l.ok(), c.ok) << c.type << " " << c.shapes[0][1] << " " << c.classes;
    if (!c.ok || c.classes == 0) continue;
    EXPECT_EQ(l->Form, c.form);
    size_t room = 0;
    for (const BBoxList& b : l->Lists) room += b.size();
    EXPECT_EQ(room, c.type == std::string("yolov5") ? 25200u : 8400u);
  }
}

ax::XYWHSC Box(int x0, int y0, int x1, int y1, float score, int index = 0) {
  ax::XYWHSC b;
  b.Rect = {x0, y0, x1, y1};
  b.Area = (x1 - x0) * (y1 - y0);
  b.FinalScore = score;
  b.ClassIndex = index;
  return b;
}

TEST(NmsFilter, EqualScoresKeepDecodeOrderAndIdenticalBoxesOverlapOne) {
  ax::DetectResult r;
  r.Boxes = {Box(0, 0, 10, 10, 0.5f, 0), Box(0, 0, 10, 10, 0.5f, 1), Box(100, 0, 110, 10, 0.9f, 2)};
  NmsFilter(r, 0.99f);
  ASSERT_EQ(r.Boxes.size(), 2u);
  EXPECT_EQ(r.Boxes[0].ClassIndex, 2);
  EXPECT_EQ(r.Boxes[1].ClassIndex, 0);
  r.Boxes = {Box(0, 0, 10, 10, 0.5f, 0), Box(0, 0, 10, 10, 0.6f, 1), Box(10, 0, 20, 10, 0.4f, 2)};
  NmsFilter(r, 1.0f);  // nothing is more than 1: all kept, touching boxes included
  ASSERT_EQ(r.Boxes.size(), 3u);
  EXPECT_EQ(r.Boxes[0].ClassIndex, 1);
  NmsFilter(r, 0.0f);  // touching is no overlap
  EXPECT_EQ(r.Boxes.size(), 2u);
}

// The kept indices of both on the same candidates; false when some pair's overlap is so near the
// threshold that a float and a double division may decide it differently.
bool KeepSets(std::mt19937& rng, bool crowded, float thr, std::vector<int>* ours, std::vector<int>* theirs) {
  const int n = std::uniform_int_distribution<int>(1, crowded ? 60 : 300)(rng);
  const int span = crowded ? 40 : 600;
  std::uniform_int_distribution<int> pos(0, span), size(1, crowded ? 30 : 120);
  std::vector<cv::Rect> rects;
  std::vector<float> scores;
  std::set<float> seen;
  std::uniform_real_distribution<float> score(0.001f, 1.0f);
  ax::DetectResult r;
  for (int i = 0; i < n; ++i) {
    cv::Rect rc(pos(rng), pos(rng), size(rng), size(rng));
    float s = score(rng);
    while (!seen.insert(s).second) s = score(rng);
    rects.push_back(rc);
    scores.push_back(s);
    r.Boxes.push_back(Box(rc.x, rc.y, rc.x + rc.width, rc.y + rc.height, s, i));
  }
  for (int i = 0; i < n; ++i) {
    for (int j = i + 1; j < n; ++j) {
      const double inter = (rects[i] & rects[j]).area();
      const double iou = inter / (rects[i].area() + rects[j].area() - inter);
      if (std::abs(iou - thr) < 1e-6) return false;
    }
  }
  cv::dnn::NMSBoxes(rects, scores, 0.0f, thr, *theirs);
  NmsFilter(r, thr);
  ours->clear();
  for (const ax::XYWHSC& b : r.Boxes) ours->push_back(b.ClassIndex);
  return true;
}

TEST(NmsFilter, KeepsWhatOpenCvNmsBoxesKeepsOnRandomSets) {
  std::mt19937 rng(20240611);
  const float thresholds[] = {0.3f, 0.45f, 0.5f, 0.7f};
  int sets = 0;
  while (sets < 10000) {
    const bool crowded = sets % 2 == 1;
    const float thr = thresholds[sets % 4];
    std::vector<int> ours, theirs;
    if (!KeepSets(rng, crowded, thr, &ours, &theirs)) continue;
    ASSERT_EQ(ours, theirs) << "set " << sets << (crowded ? " crowded" : "") << " threshold " << thr;
    ++sets;
  }
}

TEST(Yolo5Driver, LevelsComeInLevelOrderAndBoxesWithoutAreaAreDropped) {
  V5Tensors t(64, 64, 2);
  // (level, x, y, anchor, w and h offsets): equal scores everywhere, so only the order decides.
  struct Put {
    int level, x, y, a;
    float wh;
  };
  const Put puts[] = {
      {2, 1, 1, 2, 0.0f},   // a real box on the coarsest level
      {0, 0, 0, 0, -kBig},  // no width or height
      {1, 2, 2, 1, 0.0f},   // a real box, away from the first
      {1, 3, 3, 0, -kBig},  // none again: NMSBoxes would keep one of the two
      {0, 5, 5, 1, 0.0f},   // a real box on the finest level
  };
  for (const Put& p : puts) {
    float* v = t.Anchor(p.level, p.x, p.y, p.a);
    v[2] = v[3] = p.wh;
    v[4] = kBig;
    v[5] = kBig;
  }
  std::vector<std::vector<AX_S32>> shapes;
  for (int l = 0; l < kYolo5Levels; ++l) shapes.push_back({1, LevelCells(l, 64, 64) * kYolo5Anchors, t.per});
  FakeInfo f(shapes);
  std::vector<AX_JOINT_IO_BUFFER_T> buffers(kYolo5Levels);
  for (int l = 0; l < kYolo5Levels; ++l) buffers[l].pVirAddr = t.data[l].data();
  AX_JOINT_IO_T io{};
  io.pOutputs = buffers.data();
  io.nOutputSize = kYolo5Levels;
  YoloLayout layout = CheckOutputs("yolov5", f.info, 64, 64, 2).value();
  ax::DetectResult r;
  for (int frame = 0; frame < 2; ++frame) {  // the second frame reuses every list
    Yolo5PostProcess(io, layout, 64, 64, 0.5f, 0.45f, {"car", "van"}, r);
    ASSERT_EQ(r.Boxes.size(), 3u) << frame;
    // Level 0 first, then level 1, then level 2.
    EXPECT_EQ(r.Boxes[0].Rect.MinX, 42);  // centre 5.5 x 8, half of anchor width 4
    EXPECT_EQ(r.Boxes[1].Rect.MinX, 32);  // centre 2.5 x 16, half of 15, truncated
    EXPECT_EQ(r.Boxes[2].Rect.MinX, 20);  // centre 1.5 x 32, half of 55, truncated
    for (const ax::XYWHSC& b : r.Boxes) {
      EXPECT_GT(b.Area, 0);
      EXPECT_EQ(b.Area, b.Rect.Dx() * b.Rect.Dy());
      EXPECT_EQ(b.ClassName, "car");
      EXPECT_EQ(b.FinalScore, 1.0f);
    }
  }
}

TEST(GetDetectObjects, ScalesTheInputOntoTheCropAndClipsToIt) {
  ax::DetectResult r;
  r.LetterBoxWidth = 640;
  r.LetterBoxHeight = 640;
  r.Boxes = {Box(0, 0, 64, 32, 0.8f), Box(320, 320, 640, 640, 0.7f), Box(600, 630, 700, 700, 0.6f)};
  r.Boxes[0].ClassName = "car";
  const ax::RGN crop{.X = 100, .Y = 10, .W = 1920, .H = 1080};
  const std::vector<ax::DetectObject> o = GetDetectObjects(r, 0, 0, crop);
  ASSERT_EQ(o.size(), 3u);
  EXPECT_DOUBLE_EQ(o[0].X, 100);  // cut at the model input's left edge: starts at the crop's
  EXPECT_DOUBLE_EQ(o[0].Y, 10);
  EXPECT_DOUBLE_EQ(o[0].W, 192);
  EXPECT_DOUBLE_EQ(o[0].H, 54);
  EXPECT_EQ(o[0].Category, "car");
  EXPECT_DOUBLE_EQ(o[0].Confidence, 0.8f);
  EXPECT_EQ(o[0].Id, 0);
  EXPECT_DOUBLE_EQ(o[1].X, 1060);
  EXPECT_DOUBLE_EQ(o[1].W, 960);
  EXPECT_DOUBLE_EQ(o[1].H, 540);
  // Past the input's right and bottom edges: clipped to the crop region.
  EXPECT_DOUBLE_EQ(o[2].X + o[2].W, 2020);
  EXPECT_DOUBLE_EQ(o[2].Y + o[2].H, 1090);
}

}  // namespace
}  // namespace joint
