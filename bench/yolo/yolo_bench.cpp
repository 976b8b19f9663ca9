// Decode + suppression of a YOLOv8 1x84x8400 and a YOLOv5 1x25200x85 tensor (80 classes) at
// confidence 0.25 and 0.001, beside cv::dnn::NMSBoxes on the candidates the decoder found (ratio
// printed: ours / NMSBoxes); then one detector frame at 1080p with a 640 x 640 model: the IVPS
// stage to the model's input, the run, and the decoding, each timed apart.
// Run by hand: build/default/bench/yolo/yolo_bench
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include <opencv2/dnn.hpp>

#include "ax_test.h"
#include "testing/pictures.h"
#include "testing/ratio_reporter.h"
#include "testing/temp_dir.h"
#include "visiond/ax/ivps/ivps.h"
#include "visiond/ax/joint/joint.h"
#include "visiond/ax/joint/testing/colour_model.h"
#include "visiond/ax/joint/yolo.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace {

// Measures YOLO post-processing on synthetic tensors, then a whole detector frame on a small
// generated model. Ours times decoding with suppression, while Reference decodes once outside the
// timing and times only NMSBoxes on the resulting candidates, then checks that both keep the same
// boxes. They share the tensors from Get, which are built once with a fixed seed.
// DetectorFrame1080p sets up the SDK itself, splits each iteration into three timed stages and
// resets the SDK at the end.
constexpr int kInput = 640;
constexpr int kClasses = 80;
constexpr float kNms = 0.45f;

// Gives "class0" to "class79", one name per class column of the tensors.
std::vector<std::string> Names() {
  std::vector<std::string> n;
  for (int i = 0; i < kClasses; ++i) n.push_back("class" + std::to_string(i));
  return n;
}

// A tensor with an output description, as the runtime would hand it over.
struct Tensor {
  // The SDK structs below hold raw pointers into this vector, into shape and into each other. A
  // Tensor must therefore not be copied, moved or resized once filled, which is why it lives
  // behind a unique_ptr.
  std::vector<float> data;
  std::vector<AX_S32> shape;
  AX_JOINT_IOMETA_T meta{};
  AX_JOINT_IO_INFO_T info{};
  AX_JOINT_IO_BUFFER_T buffer{};
  AX_JOINT_IO_T io{};
  joint::YoloLayout layout;
  bool v8 = false;
};

// YOLOv8 export form: boxes anywhere, class probabilities mostly small (u^6), as a real scene's.
// YOLOv5 joined form: raw values, objectness logits mostly far below zero.
std::unique_ptr<Tensor> MakeTensor(bool v8) {
  auto t = std::make_unique<Tensor>();
  t->v8 = v8;
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(0, 1);
  std::normal_distribution<float> n(0, 1);
  if (v8) {
    // A 640 x 640 input at strides 8, 16 and 32 has 80 * 80 + 40 * 40 + 20 * 20 = 8400 cells, with
    // one candidate each.
    const int cand = 8400;
    // Attributes come first: attribute a of candidate k is at a * 8400 + k. Class 3 of candidate
    // 10 is attribute 7, so it is at 58810.
    t->shape = {1, 4 + kClasses, cand};
    t->data.resize(static_cast<size_t>(4 + kClasses) * cand);
    for (int k = 0; k < cand; ++k) {
      t->data[k] = u(rng) * kInput;
      t->data[cand + k] = u(rng) * kInput;
      t->data[2 * cand + k] = 10 + u(rng) * 190;
      t->data[3 * cand + k] = 10 + u(rng) * 190;
      // A draw of 0.5 becomes 0.016, and about one in five lands above 0.25. With 80 classes,
      // nearly every candidate still has some class above that threshold, so suppression has a
      // heavy load even at 0.25.
      for (int c = 0; c < kClasses; ++c) t->data[static_cast<size_t>(4 + c) * cand + k] = std::pow(u(rng), 6.0f);
    }
  } else {
    // Here the candidates come first, three anchors for each of the 8400 cells, and the 85 values
    // of one candidate lie together.
    t->shape = {1, 25200, 5 + kClasses};
    t->data.resize(static_cast<size_t>(25200) * (5 + kClasses));
    for (size_t i = 0; i < t->data.size(); ++i) {
      // The field within the candidate's row: 0 to 3 are the box, 4 the objectness and 5 onwards
      // the classes. Index 90 is field 5 of candidate 1.
      const size_t f = i % (5 + kClasses);
      // These are logits, before the sigmoid. An objectness of 0.25 is a logit of about -1.1,
      // which roughly 5% of rows exceed; 0.001 is about -6.9, which some 60% exceed. The lower
      // threshold therefore lets far more candidates through.
      t->data[i] = f < 4 ? n(rng) : f == 4 ? -6 + 3 * n(rng) : -4 + 2 * n(rng);
    }
  }
  // The pointers are taken only after shape and data have their final size, as a later resize
  // could leave them dangling.
  t->meta.pShape = t->shape.data();
  t->meta.nShapeSize = 3;
  t->info.pOutputs = &t->meta;
  t->info.nOutputSize = 1;
  t->buffer.pVirAddr = t->data.data();
  t->io.pOutputs = &t->buffer;
  t->io.nOutputSize = 1;
  // Needs the filled-in description above. The layout it returns is reused by every decode, so
  // this check stays outside the timing.
  t->layout = joint::CheckOutputs(v8 ? "yolov8" : "yolov5", t->info, kInput, kInput, kClasses).value();
  return t;
}

// The first call builds both tensors. Callers fetch theirs before the timed loop, so generation is
// never measured.
Tensor& Get(bool v8) {
  static std::unique_ptr<Tensor> t5 = MakeTensor(false), t8 = MakeTensor(true);
  return v8 ? *t8 : *t5;
}

// Used for the timed runs and for Reference's comparison, so both go through the same call with
// the same thresholds.
void Decode(Tensor& t, float prob, ax::DetectResult& r) {
  static const std::vector<std::string> names = Names();
  if (t.v8) {
    joint::Yolo8PostProcess(t.io, t.layout, kInput, kInput, prob, kNms, names, r);
  } else {
    joint::Yolo5PostProcess(t.io, t.layout, kInput, kInput, prob, kNms, names, r);
  }
}

void Ours(benchmark::State& state, bool v8, float prob) {
  Tensor& t = Get(v8);
  ax::DetectResult r;
  r.LetterBoxWidth = r.LetterBoxHeight = kInput;
  for (auto _ : state) {
    Decode(t, prob, r);
    benchmark::DoNotOptimize(r.Boxes.data());
  }
  state.counters["kept"] = static_cast<double>(r.Boxes.size());
}

// NMSBoxes alone on the candidates the decoder found (decoded once, outside the timing).
void Reference(benchmark::State& state, bool v8, float prob) {
  Tensor& t = Get(v8);
  ax::DetectResult all;  // the candidates: decoded with a threshold that suppresses nothing
  static const std::vector<std::string> names = Names();
  if (v8) {
    // Overlap as intersection over union cannot exceed 1, so a limit of 2 keeps every candidate
    // that passes the confidence threshold.
    joint::Yolo8PostProcess(t.io, t.layout, kInput, kInput, prob, 2.0f, names, all);
  } else {
    joint::Yolo5PostProcess(t.io, t.layout, kInput, kInput, prob, 2.0f, names, all);
  }
  std::vector<cv::Rect> rects;
  std::vector<float> scores;
  // Rectangles and scores are added in the order of all.Boxes, so an index returned in keep refers
  // to the same candidate in both vectors.
  for (const ax::XYWHSC& b : all.Boxes) {
    rects.emplace_back(b.Rect.MinX, b.Rect.MinY, b.Rect.Dx(), b.Rect.Dy());
    scores.push_back(b.FinalScore);
  }
  std::vector<int> keep;
  for (auto _ : state) {
    cv::dnn::NMSBoxes(rects, scores, prob, kNms, keep);
    benchmark::DoNotOptimize(keep.data());
  }
  state.counters["candidates"] = static_cast<double>(rects.size());
  state.counters["kept"] = static_cast<double>(keep.size());
  // Ours on the same tensor: the same boxes, in the same order (1) or not (0).
  ax::DetectResult ours;
  Decode(t, prob, ours);
  // The sizes are compared first because the loop indexes ours.Boxes up to keep.size(); it stops
  // at the first difference.
  bool same = ours.Boxes.size() == keep.size();
  for (size_t k = 0; same && k < keep.size(); ++k) {
    const ax::XYWHSC& b = ours.Boxes[k];
    const cv::Rect& r = rects[static_cast<size_t>(keep[k])];
    // Exact equality is intended, even for the scores: both sides come from decoding the same
    // tensor, so no tolerance is needed.
    same = b.Rect.MinX == r.x && b.Rect.MinY == r.y && b.Rect.Dx() == r.width && b.Rect.Dy() == r.height &&
           b.FinalScore == scores[static_cast<size_t>(keep[k])];
  }
  state.counters["same_keep"] = same ? 1 : 0;
}

// BENCHMARK takes a function of the state alone, so these wrappers fix the arguments. The part
// after the prefix must be the same in both members of a pair, as main pairs them by "Ours" and
// "NmsBoxes".
void Ours_V8Conf025(benchmark::State& s) { Ours(s, true, 0.25f); }
void NmsBoxes_V8Conf025(benchmark::State& s) { Reference(s, true, 0.25f); }
void Ours_V8Conf0001(benchmark::State& s) { Ours(s, true, 0.001f); }
void NmsBoxes_V8Conf0001(benchmark::State& s) { Reference(s, true, 0.001f); }
void Ours_V5Conf025(benchmark::State& s) { Ours(s, false, 0.25f); }
void NmsBoxes_V5Conf025(benchmark::State& s) { Reference(s, false, 0.25f); }
void Ours_V5Conf0001(benchmark::State& s) { Ours(s, false, 0.001f); }
void NmsBoxes_V5Conf0001(benchmark::State& s) { Reference(s, false, 0.001f); }

BENCHMARK(Ours_V8Conf025)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(NmsBoxes_V8Conf025)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_V8Conf0001)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(NmsBoxes_V8Conf0001)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_V5Conf025)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(NmsBoxes_V5Conf025)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_V5Conf0001)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(NmsBoxes_V5Conf0001)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One detector frame: a 1080p NV12 scene through an IVPS group to 640 x 640 B,G,R (the
// detection branch's stage), the colour model run on it, its outputs decoded and mapped.
void DetectorFrame1080p(benchmark::State& state, const std::string& form) {
  static testkit::TempDir dir("yolo_bench");
  const std::string model = dir.file(form + ".onnx");
  // The call returns an error text, so an empty string means the model was written.
  if (!testkit::MakeColourModel(model, form).empty()) return state.SkipWithError("no model");
  AX_TEST_Reset();
  sys::Init();
  ivps::Init();
  joint::Init();
  ax::PoolConfig config{
      .Width = 1920, .WidthStride = 1920, .Height = 1080, .BlkCnt = 3, .PixelFmt = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  // The source picture holds one of the three blocks for the whole run, leaving two.
  const int poolId = pool::CreatePool(config).value();
  ivps::CreateGroup(0);
  ivps::SetPipelineAttrDefault(0, 1, poolId);
  ivps::StartGroup(0);
  ivps::EnableChn(0, 0);
  ivps::ConfigFilter(0, 2, "enable", {640, 640});
  ivps::ConfigFilter(0, 2, "format", {static_cast<int>(ax::AX_FORMAT_BGR888)});
  ax::NodeFrame src = pool::GetVideoFrame(1920, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR, poolId).value();
  const std::vector<uint8_t> nv12 = testkit::pictures::ToNv12(testkit::pictures::Scene(1920, 1080), 1920);
  // The picture's pitch equals the pool's 1920-byte stride, so all 3110400 bytes go over in one
  // copy. It is filled once and sent again in each iteration.
  std::memcpy(src.Blk.VirAddr, nv12.data(), nv12.size());

  // Each step needs the one before: the handle gives the tensor description and the context, and
  // the description sizes the input and output buffers.
  AX_JOINT_HANDLE h = joint::CreateHandle(model).value();
  const joint::IOInfo info = joint::GetIOInfo(h).value();
  AX_JOINT_EXECUTION_CONTEXT ctx = joint::CreateExecutionContextV2(h).value();
  AX_JOINT_IO_T* io = joint::CreateIo(*info.Info).value();
  const bool v8 = form == "v8";
  // The class count is that of the generated colour model, not kClasses.
  joint::YoloLayout layout =
      joint::CheckOutputs(v8 ? "yolov8" : "yolov5", *info.Info, 640, 640, testkit::kColourClasses.size()).value();
  ax::DetectResult result;
  result.LetterBoxWidth = result.LetterBoxHeight = 640;
  const ax::RGN crop{.X = 0, .Y = 0, .W = 1920, .H = 1080};

  using Clock = std::chrono::steady_clock;
  double pre = 0, run = 0, decode = 0;
  size_t objects = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (ax::Error err = ivps::SendFrame(0, src)) return state.SkipWithError(err.c_str());
    ax::Result<ivps::ChnFrame> out = ivps::GetChnFrameTimeout(0, -1);
    if (!out.ok()) return state.SkipWithError(out.error().c_str());
    // Taken once the converted picture is out, so the first stage covers both the send and the
    // wait for the result.
    const auto t1 = Clock::now();
    ax::NodeFrame picture;
    picture.Type = ax::NodeFrameVideo;
    // Only points at the channel's frame, which is why that frame is released after the run and
    // not before.
    picture.Frame = &out->Frame;
    if (ax::Error err = joint::Run(h, ctx, *io, picture)) return state.SkipWithError(err.c_str());
    const auto t2 = Clock::now();
    if (v8) {
      joint::Yolo8PostProcess(*io, layout, 640, 640, 0.25f, kNms, testkit::kColourClasses, result);
    } else {
      joint::Yolo5PostProcess(*io, layout, 640, 640, 0.25f, kNms, testkit::kColourClasses, result);
    }
    // Mapping the boxes back to the 1920 x 1080 source counts as part of decoding. The crop is the
    // whole picture, and the count reported is that of the last iteration.
    objects = joint::GetDetectObjects(result, 0, 0, crop).size();
    const auto t3 = Clock::now();
    // Comes after t3, so it falls in no stage, though the iteration's total time includes it.
    // Without it, frames would pile up unreturned.
    ivps::ReleaseChnFrame(0, out->Frame);
    pre += std::chrono::duration<double, std::milli>(t1 - t0).count();
    run += std::chrono::duration<double, std::milli>(t2 - t1).count();
    decode += std::chrono::duration<double, std::milli>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  // The sums become averages per frame in milliseconds.
  state.counters["pre_ms"] = pre / n;
  state.counters["infer_ms"] = run / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["objects"] = static_cast<double>(objects);
  pool::ReleaseBlock(src.Blk);
  AX_TEST_Reset();
}

void Detector_FrameV8(benchmark::State& s) { DetectorFrame1080p(s, "v8"); }
void Detector_FrameV5(benchmark::State& s) { DetectorFrame1080p(s, "v5"); }
// These names begin with neither of the reporter's prefixes, so they stand alone without a ratio.
BENCHMARK(Detector_FrameV8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Detector_FrameV5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("Ours", "NmsBoxes", "decode+nms / NMSBoxes");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
