// The driver of one sensor model, built once per model into libsns_<model>.so (SNS_MODEL names
// the model, SNS_OBJ the exported table "gSns" + model + "Obj"). The sensor sees the synthetic
// scene, or the video file named by PAYLOAD_SENSOR_SOURCE when it is set at stream on; its
// exposure scales the brightness (the integration time against 20 ms, at most one frame
// period), mirror and flip turn the picture, the frame rate paces the pipe, and a frame counter
// is drawn over the synthetic scene in its bottom-left corner, where visiond's information overlay
// leaves the picture free; with PAYLOAD_SENSOR_STAMP=1 the capture time is drawn as a block code
// (stamp.h) for latency measurements. With PAYLOAD_SENSOR_TRUTH naming a file at stream on, every
// frame of the synthetic scene appends one line there: the capture time as the stamp carries it
// (microseconds modulo 2^48), the frame number, then each vehicle's body box as it lies in the
// picture delivered, "x,y,w,h" (0,0,0,0 while out of the picture), so a test that reads the stamp
// of a decoded frame finds where the vehicles were. The temperature climbs while the sensor streams.
//
// One state per pipe, each guarded by its own lock; the pictures of a pipe are rendered on its
// producer's thread only, outside the lock.
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "ax_sensor_struct.h"
#include "scene.h"
#include "stamp.h"

#ifndef SNS_MODEL
#error "SNS_MODEL names the sensor model this driver is built for"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Model {
  std::string_view name;
  AX_S32 chipId;
  AX_U32 width, height;  // the array
  float maxFps;
};

constexpr Model kModels[] = {
    {"gc4653", 0x4653, 2560, 1440, 60},  {"gc5603", 0x5603, 2944, 1664, 30},    {"imx327", 0x0327, 1920, 1080, 60},
    {"imx334", 0x0334, 3840, 2160, 60},  {"imx415", 0x0415, 3864, 2164, 60},    {"imx464", 0x0464, 2688, 1520, 60},
    {"imx678", 0x0678, 3840, 2160, 60},  {"os04a10", 0x530441, 2688, 1520, 60}, {"os08a20", 0x530841, 3840, 2160, 60},
    {"sc200ai", 0xCB1C, 1920, 1080, 60},
};
static_assert(std::size(kModels) == 10);

constexpr const Model& ThisModel() {
  for (const Model& m : kModels) {
    if (m.name == SNS_MODEL) return m;
  }
  throw "unknown sensor model";  // a build error: constant evaluation fails
}
constexpr Model kModel = ThisModel();
// This sensor reads its lines out right to left unless told to mirror.
constexpr bool kMirroredReadout = kModel.name == "os04a10";

constexpr float kPowerOnFps = 30;
constexpr AX_U32 kPowerOnIntTimeUs = 20000;  // the exposure at which the scene shows as made
constexpr AX_U32 kMinIntTimeUs = 10;
constexpr float kMaxGain = 16;
constexpr int kTemperatureColdC = 32;
constexpr double kTemperatureRiseC = 20;
constexpr double kTemperatureTimeSec = 180;
constexpr double kBlackLuma = 16;

AX_S32 Fault(AX_U32 code) { return static_cast<AX_S32>(0x80000000u | (AX_U32{AX_ID_SNS} << 16) | code); }
constexpr AX_U32 kBadParam = 0x0A, kNullPtr = 0x0B, kNotReady = 0x14;

struct PipeState {
  std::mutex mu;
  bool inited = false;
  AX_SNS_ATTR_T mode{};
  float fps = kPowerOnFps;
  AX_SNS_MIRRORFLIP_TYPE_E mirrorFlip = AX_SNS_MF_NORMAL;
  AX_U32 intTimeUs = kPowerOnIntTimeUs;  // as asked; the effective time is capped by the frame
  AX_U8 bus = 0;
  bool streaming = false;
  Clock::time_point streamStart{};
  std::string source;     // PAYLOAD_SENSOR_SOURCE at stream on
  bool stamp = false;     // PAYLOAD_SENSOR_STAMP=1 at stream on: the capture time drawn (stamp.h)
  std::string truthPath;  // PAYLOAD_SENSOR_TRUTH at stream on: where the vehicles' boxes go

  // The producer's own.
  sensors::Scene scene;
  std::unique_ptr<sensors::VideoFile> video;
  std::string videoPath;
  cv::Mat scratchY, scratchUV;
  std::unique_ptr<FILE, int (*)(FILE*)> truth{nullptr, std::fclose};
  std::string truthOpen;  // the path `truth` was opened for
  std::vector<cv::Rect> boxes;
};

std::array<PipeState, AX_SNS_MAX_PIPE_NUM>& Pipes() {
  static auto* pipes = new std::array<PipeState, AX_SNS_MAX_PIPE_NUM>;  // lives for the process
  return *pipes;
}

PipeState* Pipe(AX_U8 pipe) { return pipe < AX_SNS_MAX_PIPE_NUM ? &Pipes()[pipe] : nullptr; }

AX_U32 EffectiveIntTime(const PipeState& s) {
  const auto framePeriod = static_cast<AX_U32>(1e6 / s.fps);
  return std::max(kMinIntTimeUs, std::min(s.intTimeUs, framePeriod));
}

void PowerOn(PipeState& s) {
  s.fps = kPowerOnFps;
  s.mirrorFlip = AX_SNS_MF_NORMAL;
  s.intTimeUs = kPowerOnIntTimeUs;
  s.mode = AX_SNS_ATTR_T{};
  s.mode.nWidth = kModel.width;
  s.mode.nHeight = kModel.height;
  s.mode.nFrameRate = static_cast<AX_U32>(kPowerOnFps);
  s.mode.eSnsMode = AX_SNS_LINEAR_MODE;
}

void SensorInit(AX_U8 pipe) {
  if (PipeState* s = Pipe(pipe)) {
    std::lock_guard lock(s->mu);
    PowerOn(*s);
    s->inited = true;
  }
}

void SensorExit(AX_U8 pipe) {
  if (PipeState* s = Pipe(pipe)) {
    std::lock_guard lock(s->mu);
    s->inited = false;
    s->streaming = false;
  }
}

AX_S32 SensorReset(AX_U8 pipe) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  std::lock_guard lock(s->mu);
  const AX_SNS_ATTR_T mode = s->mode;
  PowerOn(*s);
  if (s->inited) s->mode = mode;  // the mode survives a reset; exposure and orientation do not
  return AX_SUCCESS;
}

AX_S32 ChipId(AX_U8 pipe, AX_S32* id) {
  if (Pipe(pipe) == nullptr) return Fault(kBadParam);
  if (id == nullptr) return Fault(kNullPtr);
  *id = kModel.chipId;
  return AX_SUCCESS;
}

AX_S32 SetBusInfo(AX_U8 pipe, AX_U8 bus) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  std::lock_guard lock(s->mu);
  s->bus = bus;
  return AX_SUCCESS;
}

AX_S32 SetMode(AX_U8 pipe, const AX_SNS_ATTR_T* attr) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (attr == nullptr) return Fault(kNullPtr);
  if (attr->nWidth == 0 || attr->nHeight == 0 || attr->nWidth > kModel.width || attr->nHeight > kModel.height ||
      attr->nFrameRate == 0 || attr->nFrameRate > kModel.maxFps) {
    return Fault(kBadParam);
  }
  std::lock_guard lock(s->mu);
  s->mode = *attr;
  s->fps = static_cast<float>(attr->nFrameRate);
  return AX_SUCCESS;
}

AX_S32 GetMode(AX_U8 pipe, AX_SNS_ATTR_T* attr) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (attr == nullptr) return Fault(kNullPtr);
  std::lock_guard lock(s->mu);
  *attr = s->mode;
  return AX_SUCCESS;
}

AX_S32 StreamingCtrl(AX_U8 pipe, AX_BOOL on) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  std::lock_guard lock(s->mu);
  if (!s->inited) return Fault(kNotReady);
  s->streaming = on != AX_FALSE;
  if (s->streaming) {
    s->streamStart = Clock::now();
    const char* source = std::getenv("PAYLOAD_SENSOR_SOURCE");
    s->source = source != nullptr ? source : "";
    const char* stamp = std::getenv("PAYLOAD_SENSOR_STAMP");
    s->stamp = stamp != nullptr && std::string_view(stamp) == "1";
    const char* truth = std::getenv("PAYLOAD_SENSOR_TRUTH");
    s->truthPath = truth != nullptr ? truth : "";
  }
  return AX_SUCCESS;
}

AX_S32 MirrorFlip(AX_U8 pipe, AX_SNS_MIRRORFLIP_TYPE_E mode) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr || mode < AX_SNS_MF_NORMAL || mode > AX_SNS_MF_MIRROR_FLIP) return Fault(kBadParam);
  std::lock_guard lock(s->mu);
  s->mirrorFlip = mode;
  return AX_SUCCESS;
}

void FillParams(const PipeState& s, AX_SNS_PARAMS_T* p) {
  *p = AX_SNS_PARAMS_T{};
  p->sns_dev_attr.nWidth = s.mode.nWidth;
  p->sns_dev_attr.nHeight = s.mode.nHeight;
  p->sns_dev_attr.fFrameRate = s.fps;
  p->sns_dev_attr.fMaxFrameRate = kModel.maxFps;
  p->sns_ae_limit.nMinIntTime = kMinIntTimeUs;
  p->sns_ae_limit.nMaxIntTime = static_cast<AX_U32>(1e6 / s.fps);
  p->sns_ae_limit.fMinGain = 1;
  p->sns_ae_limit.fMaxGain = kMaxGain;
  p->sns_ae_param.nIntTime = EffectiveIntTime(s);
  p->sns_ae_param.fAGain = 1;
  p->sns_ae_param.fDGain = 1;
}

AX_S32 GetParams(AX_U8 pipe, AX_SNS_PARAMS_T* params) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (params == nullptr) return Fault(kNullPtr);
  std::lock_guard lock(s->mu);
  FillParams(*s, params);
  return AX_SUCCESS;
}

AX_S32 SetFps(AX_U8 pipe, AX_F32 fps, AX_SNS_PARAMS_T* params) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (params == nullptr) return Fault(kNullPtr);
  if (!(fps >= 1 && fps <= kModel.maxFps)) return Fault(kBadParam);
  std::lock_guard lock(s->mu);
  s->fps = fps;
  return AX_SUCCESS;
}

AX_S32 GetTemperature(AX_U8 pipe, AX_S32* celsius) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (celsius == nullptr) return Fault(kNullPtr);
  std::lock_guard lock(s->mu);
  double t = kTemperatureColdC;
  if (s->streaming) {
    const double sec = std::chrono::duration<double>(Clock::now() - s->streamStart).count();
    t += kTemperatureRiseC * (1 - std::exp(-sec / kTemperatureTimeSec)) * s->fps / kPowerOnFps;
  }
  *celsius = static_cast<AX_S32>(std::lround(t));
  return AX_SUCCESS;
}

AX_S32 GetIntegrationTime(AX_U8 pipe, AX_SNS_AE_SHUTTER_CFG_T* cfg) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (cfg == nullptr) return Fault(kNullPtr);
  std::lock_guard lock(s->mu);
  *cfg = AX_SNS_AE_SHUTTER_CFG_T{};
  cfg->nIntTime[0] = EffectiveIntTime(*s);
  cfg->nHdrRatio[0] = 1;
  return AX_SUCCESS;
}

AX_S32 SetIntegrationTime(AX_U8 pipe, const AX_SNS_AE_SHUTTER_CFG_T* cfg) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (cfg == nullptr) return Fault(kNullPtr);
  if (cfg->nIntTime[0] == 0) return Fault(kBadParam);
  std::lock_guard lock(s->mu);
  s->intTimeUs = cfg->nIntTime[0];
  return AX_SUCCESS;
}

void DrawCounter(uint64_t seq, cv::Mat& luma, cv::Mat& chroma) {
  char text[32];
  std::snprintf(text, sizeof text, "FRAME %06llu", static_cast<unsigned long long>(seq));
  const double scale = std::max(0.35, luma.rows / 720.0);
  const int thick = std::max(1, luma.rows / 540);
  int base = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thick, &base);
  const int pad = std::max(2, luma.rows / 120);
  // The bottom-left corner: visiond's overlay puts its texts at the top and down the left middle.
  const int boxH = size.height + base + 2 * pad;
  cv::Rect box(pad, luma.rows - pad - boxH, size.width + 2 * pad, boxH);
  box &= cv::Rect(0, 0, luma.cols, luma.rows);
  box.x &= ~1;
  box.y &= ~1;
  luma(box).setTo(cv::Scalar(24));
  chroma(cv::Rect(box.x / 2, box.y / 2, box.width / 2, box.height / 2)).setTo(cv::Scalar(128, 128));
  cv::putText(luma, text, cv::Point(box.x + pad, box.y + pad + size.height), cv::FONT_HERSHEY_SIMPLEX, scale,
              cv::Scalar(235), thick, cv::LINE_AA);
}

// One line of the truth file (the header above); the file is opened on the first frame after
// its path changed and a failure to open it is reported once.
void WriteTruth(PipeState& s, const std::string& path, uint64_t stampUs, uint64_t seq, bool mirror, bool flip, int w,
                int h) {
  if (s.truthOpen != path) {
    s.truthOpen = path;
    s.truth.reset(std::fopen(path.c_str(), "a"));
    if (!s.truth)
      std::fprintf(stderr, "sensor %s: cannot open %s: %s\n", SNS_MODEL, path.c_str(), std::strerror(errno));
  }
  if (!s.truth) return;
  std::string line = std::to_string(stampUs) + " " + std::to_string(seq);
  for (cv::Rect b : s.boxes) {
    if (b.empty()) b = cv::Rect();
    if (mirror && !b.empty()) b.x = w - b.x - b.width;
    if (flip && !b.empty()) b.y = h - b.y - b.height;
    line += " " + std::to_string(b.x) + "," + std::to_string(b.y) + "," + std::to_string(b.width) + "," +
            std::to_string(b.height);
  }
  line += "\n";
  std::fputs(line.c_str(), s.truth.get());
  std::fflush(s.truth.get());
}

AX_S32 CaptureImage(AX_U8 pipe, const AX_SNS_IMAGE_T* img) {
  PipeState* s = Pipe(pipe);
  if (s == nullptr) return Fault(kBadParam);
  if (img == nullptr || img->pLuma == nullptr || img->pChroma == nullptr) return Fault(kNullPtr);
  if (img->nWidth < 2 || img->nHeight < 2 || img->nWidth % 2 != 0 || img->nHeight % 2 != 0 ||
      img->nStride < img->nWidth) {
    return Fault(kBadParam);
  }
  AX_SNS_MIRRORFLIP_TYPE_E mirrorFlip;
  double gain = 1;
  std::string source;
  bool stamp = false;
  std::string truthPath;
  {
    std::lock_guard lock(s->mu);
    if (!s->streaming) return Fault(kNotReady);
    stamp = s->stamp;
    truthPath = s->truthPath;
    mirrorFlip = s->mirrorFlip;
    gain = static_cast<double>(EffectiveIntTime(*s)) / kPowerOnIntTimeUs;
    source = s->source;
  }
  const int w = static_cast<int>(img->nWidth), h = static_cast<int>(img->nHeight);
  cv::Mat outY(h, w, CV_8UC1, img->pLuma, img->nStride);
  cv::Mat outUV(h / 2, w / 2, CV_8UC2, img->pChroma, img->nStride);

  try {
    // The picture as the lens forms it; turned afterwards as the sensor reads it out.
    const bool mirror = ((mirrorFlip & AX_SNS_MF_MIRROR) != 0) != kMirroredReadout;
    const bool flip = (mirrorFlip & AX_SNS_MF_FLIP) != 0;
    const bool turned = mirror || flip;
    if (turned) {
      s->scratchY.create(h, w, CV_8UC1);
      s->scratchUV.create(h / 2, w / 2, CV_8UC2);
    }
    cv::Mat& y = turned ? s->scratchY : outY;
    cv::Mat& uv = turned ? s->scratchUV : outUV;
    if (source != s->videoPath) {
      s->video = source.empty() ? nullptr : std::make_unique<sensors::VideoFile>(source);
      s->videoPath = source;
    }
    const bool fromFile = s->video && s->video->Next(y, uv);
    if (!fromFile) s->scene.Render(img->nTimeUs / 1e6, y, uv, truthPath.empty() ? nullptr : &s->boxes);
    if (turned) {
      const int code = mirror && flip ? -1 : mirror ? 1 : 0;  // OpenCV: 1 about the vertical axis
      cv::flip(y, outY, code);
      cv::flip(uv, outUV, code);
    }
    if (std::abs(gain - 1) > 1e-3) {
      cv::Mat lut(1, 256, CV_8UC1);
      for (int v = 0; v < 256; ++v)
        lut.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(kBlackLuma + (v - kBlackLuma) * gain);
      cv::LUT(outY, lut, outY);
    }
    if (!fromFile) DrawCounter(img->nSeqNum, outY, outUV);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nowUs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    if (stamp && w >= sensors::stamp::kWidth + sensors::stamp::kMargin &&
        h >= sensors::stamp::kHeight + sensors::stamp::kMargin) {
      sensors::stamp::Draw(img->pLuma, img->nStride, w, h, nowUs);
    }
    if (!fromFile && !truthPath.empty())
      WriteTruth(*s, truthPath, nowUs & sensors::stamp::kMask, img->nSeqNum, mirror, flip, w, h);
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "sensor %s pipe %d: %s\n", SNS_MODEL, pipe, e.what());
    return Fault(kBadParam);
  }
  return AX_SUCCESS;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) AX_SENSOR_REGISTER_FUNC_T SNS_OBJ = {
    .pfn_sensor_init = SensorInit,
    .pfn_sensor_exit = SensorExit,
    .pfn_sensor_reset = SensorReset,
    .pfn_sensor_chipid = ChipId,
    .pfn_sensor_set_bus_info = SetBusInfo,
    .pfn_sensor_set_mode = SetMode,
    .pfn_sensor_get_mode = GetMode,
    .pfn_sensor_streaming_ctrl = StreamingCtrl,
    .pfn_sensor_mirror_flip = MirrorFlip,
    .pfn_sensor_get_params = GetParams,
    .pfn_sensor_set_fps = SetFps,
    .pfn_sensor_get_temperature_info = GetTemperature,
    .pfn_sensor_get_integration_time = GetIntegrationTime,
    .pfn_sensor_set_integration_time = SetIntegrationTime,
    .pfn_sensor_capture = CaptureImage,
};

}  // extern "C"
