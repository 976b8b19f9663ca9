/*
 * Runs a YOLO model on each picture and queues one list of objects for the link behind.
 * NewDetecter does the steps that can fail and starts the log thread last; SendFrame then checks
 * the picture, runs the model, decodes its outputs and hands the list on, even an empty one. The
 * model's buffers and the result are reused from call to call without a lock, so pictures must
 * come one at a time; the running switch and the picture count are atomic.
 */
#include "visiond/flow/node/detecter.h"

#include <chrono>

#include "common/log.h"
#include "visiond/ax/sys/views.h"

namespace node {
namespace {

constexpr const char* kLabel = "Detecter";
constexpr size_t kOutputFrames = 1;
constexpr std::chrono::seconds kStatsPeriod{1};
constexpr int kDetectorRgnIndex = 0;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Detecter::Detecter(int /*width*/, int /*height*/, const ax::RGN& crop, const ax::DetectConfig& config)
    : PassThroughNode<>(kLabel, ax::AX_ID_MIN, kOutputFrames),
      crop_(crop),
      probThreshold_(config.ProbThreshold),
      nmsThreshold_(config.NmsThreshold),
      modelType_(config.ModelType),
      classes_(config.Classes.value_or(std::vector<std::string>{})) {}

// Close must run while the object is whole: stats_ joins its thread as it is destroyed, and that
// thread's loop ends only once Sleep sees the node closed. In a half-built node stats_ holds no
// thread and the stop request does nothing.
Detecter::~Detecter() { Close(); }

void Detecter::Unlock() {
  stats_.request_stop();
  PassThroughNode<>::Unlock();
}

ax::Result<std::unique_ptr<Detecter>> NewDetecter(int width, int height, const ax::RGN& crop,
                                                  const ax::DetectConfig& config) {
  std::unique_ptr<Detecter> d(new Detecter(width, height, crop, config));
  ax::Result<AX_JOINT_HANDLE> handle = joint::CreateHandle(config.Model);
  if (!handle.ok()) return handle.error();
  d->handle_ = *handle;
  ax::Result<joint::IOInfo> info = joint::GetIOInfo(d->handle_);
  if (!info.ok()) return info.error();
  d->info_ = info->Info;
  d->letterBoxWidth_ = info->Width;
  d->letterBoxHeight_ = info->Height;
  d->imageFormat_ = info->Format;
  ax::Result<joint::YoloLayout> layout = joint::CheckOutputs(d->modelType_, *d->info_, d->letterBoxWidth_,
                                                             d->letterBoxHeight_, static_cast<int>(d->classes_.size()));
  if (!layout.ok()) return layout.error();
  d->layout_ = std::move(*layout);
  if (d->classes_.empty()) LOGF("[%s] no class names configured: nothing will be detected", kLabel);
  ax::Result<AX_JOINT_EXECUTION_CONTEXT> context = joint::CreateExecutionContextV2(d->handle_);
  if (!context.ok()) return context.error();
  d->context_ = *context;
  ax::Result<AX_JOINT_IO_T*> io = joint::CreateIo(*d->info_);
  if (!io.ok()) return io.error();
  d->io_ = *io;
  d->result_.LetterBoxWidth = d->letterBoxWidth_;
  d->result_.LetterBoxHeight = d->letterBoxHeight_;
  d->result_.SrcWidth = width;
  d->result_.SrcHeight = height;
  // The raw pointer stays good when the unique_ptr is moved out to the caller, since the object
  // itself does not move. exchange reads and zeroes fps_ in one step, so no picture counted
  // meanwhile is lost.
  Detecter* self = d.get();
  d->stats_ = std::jthread([self](std::stop_token) {
    while (self->Sleep(kStatsPeriod)) LOGF("%s %d", self->Label().c_str(), self->fps_.exchange(0));
  });
  return d;
}

ax::Error Detecter::CheckInput(const ax::NodeFrame& frame) const {
  int w = 0, h = 0, stride = 0;
  ax::AX_IMG_FORMAT_E format = ax::AX_FORMAT_INVALID;
  if (frame.Type == ax::NodeFrameVideo) {
    const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(frame);
    if (v == nullptr) return ax::Errorf("[%s] video frame without its record", kLabel);
    w = static_cast<int>(v->u32Width);
    h = static_cast<int>(v->u32Height);
    stride = static_cast<int>(v->u32PicStride[0]);
    format = static_cast<ax::AX_IMG_FORMAT_E>(v->enImgFormat);
  } else if (frame.Type == ax::NodeFrameNpuImage) {
    const AX_NPU_CV_Image* image = sys::NpuImageOf(frame);
    if (image == nullptr) return ax::Errorf("[%s] NPU image frame without its record", kLabel);
    w = static_cast<int>(image->nWidth);
    h = static_cast<int>(image->nHeight);
    // An NPU image may leave its stride at 0, which is read as its width.
    stride = image->tStride.nW != 0 ? static_cast<int>(image->tStride.nW) : w;
    format = static_cast<ax::AX_IMG_FORMAT_E>(sys::FormatOfDtype(image->eDtype));
  } else {
    return ax::Errorf("[%s] frame kind %d not accepted", kLabel, static_cast<int>(frame.Type));
  }
  // Lines must be unpadded: for a 640 wide model, a 640 wide picture with a stride of 704 is
  // refused.
  if (w != letterBoxWidth_ || h != letterBoxHeight_ || format != imageFormat_ || stride != w) {
    return ax::Errorf("[%s] picture %dx%d (stride %d) format %d does not fit the model's %dx%d format %d", kLabel, w, h,
                      stride, static_cast<int>(format), letterBoxWidth_, letterBoxHeight_,
                      static_cast<int>(imageFormat_));
  }
  return {};
}

ax::Error Detecter::Detect(const ax::NodeFrame& frame, std::vector<ax::DetectObject>& objects) {
  if (ax::Error e = CheckInput(frame)) return e;
  if (ax::Error e = joint::Run(handle_, context_, *io_, frame)) return e;
  // The match is exact; any other type, an empty one included, is decoded as YOLOv5.
  if (modelType_ == "yolov8") {
    joint::Yolo8PostProcess(*io_, layout_, letterBoxWidth_, letterBoxHeight_, probThreshold_, nmsThreshold_, classes_,
                            result_);
  } else {
    joint::Yolo5PostProcess(*io_, layout_, letterBoxWidth_, letterBoxHeight_, probThreshold_, nmsThreshold_, classes_,
                            result_);
  }
  objects = joint::GetDetectObjects(result_, 0, 0, crop_);
  return {};
}

ax::Error Detecter::SendFrame(const ax::NodeFrame& frame) {
  std::vector<ax::DetectObject> objects;
  ax::Error err;
  if (running_.load()) err = Detect(frame, objects);
  fps_.fetch_add(1);
  // The switch is read again because StopDetect may come during the run; objects found meanwhile
  // must not go out.
  if (!running_.load()) objects.clear();
  ax::NodeFrame out = ax::MakeObjectsFrame(std::move(objects), kDetectorRgnIndex);
  out.Timestamp = NowUs();
  // The closed error wins over a detection error, which is answered only after the empty list has
  // been handed on.
  if (ax::Error e = HandOn(std::move(out))) return e;
  return err;
}

}  // namespace node
