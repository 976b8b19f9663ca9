#include "visiond/flow/node/venc.h"

#include "common/codec.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/sys/views.h"
#include "visiond/ax/venc/venc.h"
#include "visiond/flow/id_set.h"
#include "visiond/flow/undo.h"

namespace node {
namespace {

constexpr size_t kStreamBufferBytes = size_t{1} << 20;
constexpr int kRecvWithoutLimit = -1;
// A picture's own stamp older than this when its packet is taken is not a capture stamp of this
// clock (a file's presentation times, an image made here without one). Far above any encoding
// delay, a busy machine's included: a file's times lie hours behind the monotonic clock.
constexpr uint64_t kCaptureAgeLimitUs = 10'000'000;

ax::AX_MOD_ID_E ModIdOf(const std::string& type) {
  const std::optional<common::Codec> codec = common::CodecFromName(type);
  return codec && !common::IsAnnexB(*codec) ? ax::AX_ID_JENC : ax::AX_ID_VENC;  // JPEG and MJPEG
}

// The arguments of a keyword that takes the pipeline's configuration and one value.
template <class V>
const V* ConfigAndValue(const std::vector<VencArg>& args, const ax::Config** cfg) {
  if (args.size() != 2) return nullptr;
  *cfg = std::get_if<ax::Config>(&args[0]);
  const V* v = std::get_if<V>(&args[1]);
  return *cfg != nullptr ? v : nullptr;
}

ax::Error WrongArgs(const char* keyword) { return ax::Errorf("[Venc] config \"%s\": wrong arguments", keyword); }

using Change = ax::Error (*)(int chn, const ax::Config& cfg, const VencArg& value);

// The keywords that take (configuration, value); "size" is the node's own (it keeps the size).
struct Keyword {
  const char* name;
  bool text;  // the value is a text, else an int
  Change change;
};
constexpr Keyword kKeywords[] = {
    {"type", true,
     [](int chn, const ax::Config& cfg, const VencArg& v) {
       return venc::SetType(chn, cfg, std::get<std::string>(v));
     }},
    {"bitrate", false,
     [](int chn, const ax::Config& cfg, const VencArg& v) { return venc::SetBitrate(chn, cfg, std::get<int>(v)); }},
    {"fps", false,
     [](int chn, const ax::Config& cfg, const VencArg& v) { return venc::SetFps(chn, cfg, std::get<int>(v)); }},
    {"rc", true,
     [](int chn, const ax::Config& cfg, const VencArg& v) { return venc::SetRc(chn, cfg, std::get<std::string>(v)); }},
};

}  // namespace

Venc::Venc(const ax::Config& cfg)
    : NodeBase("Venc", ModIdOf(cfg.Type)), buf_(kStreamBufferBytes), width_(cfg.Width), height_(cfg.Height) {}

Venc::~Venc() {
  std::lock_guard lock(sendMu_);
  if (frame_) {
    if (const AX_NPU_CV_Image* image = sys::NpuImageOf(*frame_)) npu::FreeCvImage(*image);
  }
}

ax::Result<std::unique_ptr<Venc>> NewVenc(const ax::Config& cfg, bool link) {
  std::unique_ptr<Venc> node(new Venc(cfg));
  ax::Result<int> chn = VencChnIds().Take([&](int c) {
    UndoStack undo;
    if (ax::Error err = venc::CreateChn(c, link, cfg)) return err;
    undo.Push([c] { venc::DestroyChn(c); });
    if (ax::Error err = venc::StartRecvFrame(c, kRecvWithoutLimit)) return err;
    undo.Dismiss();
    return ax::Error();
  });
  if (!chn.ok()) return chn.error();
  node->vencChn_ = *chn;
  return node;
}

void Venc::Unlock() {
  venc::StopRecvFrame(vencChn_);
  venc::DestroyChn(vencChn_);
}

FrameResult Venc::GetFrame(Node*) {
  if (Closed()) return ClosedError();
  ax::Result<venc::Packet> p = WaitWithoutLimit([&] { return venc::GetStream(vencChn_, buf_); });
  if (!p.ok()) return p.error();
  ax::NodeFrame f;
  f.Type = ax::NodeFrameBytes;
  f.Frame = buf_.data();
  f.Size = p->Len;
  f.PTS = PacketStamp(*p);
  f.Keyframe = p->Keyframe;
  f.Offsets = std::move(p->Offsets);
  f.Lens = std::move(p->Lens);
  return f;
}

uint64_t Venc::PacketStamp(const venc::Packet& p) {
  // The picture's capture stamp, so the stream's time stamps step as the pictures were taken and
  // not as the encoder happened to finish them; the time the packet was taken when the picture
  // has no stamp of the same clock.
  const uint64_t capture = p.CapturePTS;
  const bool own = capture != 0 && capture <= p.PTS && p.PTS - capture <= kCaptureAgeLimitUs && capture > lastPts_;
  const uint64_t pts = own ? capture : p.PTS;
  lastPts_ = pts;
  return pts;
}

ax::Error Venc::SendFrame(const ax::NodeFrame& frame) {
  if (Closed()) return ClosedError();
  std::lock_guard lock(sendMu_);
  int w = 0, h = 0;
  {
    std::lock_guard size(sizeMu_);
    w = width_;
    h = height_;
  }
  if (frame.Width == w && frame.Height == h) return venc::SendFrame(vencChn_, frame);

  if (frame_ && (frame_->Width != w || frame_->Height != h)) {
    if (const AX_NPU_CV_Image* image = sys::NpuImageOf(*frame_)) {
      if (ax::Error err = npu::FreeCvImage(*image)) return err;
    }
    frame_.reset();
  }
  if (!frame_) {
    ax::Result<ax::NodeFrame> made = npu::GenCvImage(w, h, ax::AX_FORMAT_YUV420_SEMIPLANAR);
    if (!made.ok()) return made.error();
    frame_ = std::move(*made);
  }
  if (ax::Error err = npu::Scale(frame, *frame_, false)) return err;
  return venc::SendFrame(vencChn_, *frame_);
}

void Venc::RequestIDR() { venc::RequestIDR(vencChn_); }

ax::Error Venc::Resize(const std::vector<VencArg>& args) {
  const int* w = args.size() == 2 ? std::get_if<int>(&args[0]) : nullptr;
  const int* h = args.size() == 2 ? std::get_if<int>(&args[1]) : nullptr;
  if (w == nullptr || h == nullptr) return WrongArgs("size");
  // Held across the change so that SendFrame never sees the new size before the encoder has it.
  std::lock_guard size(sizeMu_);
  if (ax::Error err = venc::SetSize(vencChn_, *w, *h)) return err;
  width_ = *w;
  height_ = *h;
  return {};
}

ax::Error Venc::Config(const std::string& keyword, const std::vector<VencArg>& args) {
  if (keyword == "size") return Resize(args);
  for (const Keyword& k : kKeywords) {
    if (keyword != k.name) continue;
    const ax::Config* cfg = nullptr;
    const bool fits =
        k.text ? ConfigAndValue<std::string>(args, &cfg) != nullptr : ConfigAndValue<int>(args, &cfg) != nullptr;
    if (!fits) return WrongArgs(k.name);
    return k.change(vencChn_, *cfg, args[1]);
  }
  return {};
}

int Venc::Width() const {
  std::lock_guard lock(sizeMu_);
  return width_;
}

int Venc::Height() const {
  std::lock_guard lock(sizeMu_);
  return height_;
}

bool Venc::HasScaleImage() const {
  std::lock_guard lock(sendMu_);
  return frame_.has_value();
}

}  // namespace node
