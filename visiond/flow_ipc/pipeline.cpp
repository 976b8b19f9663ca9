/*
 * Carries out one channel's operations on nodes that were built beforehand and are held in parts_;
 * where a needed node is null, the operation answers an error. Setters that keep a Config value
 * hold settingsMu_, compare, call the device and update the Config only after success. A photo
 * goes from the primary stage through the shared JPEG encoder to a tagged copy, which SavePhoto
 * can write out. The background tasks use the nodes and the Config through `this`, so they have to
 * end before the nodes are closed.
 */
#include "visiond/flow_ipc/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "common/codec.h"
#include "common/log.h"
#include "common/settings.h"
#include "visiond/ax/ax/exif.h"
#include "visiond/ax/ax/util.h"
#include "visiond/flow/node/vin.h"
#include "visiond/flow/pace.h"
#include "visiond/flow_ipc/hot_balance.h"

namespace flow_ipc {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshPeriod = 100ms;
constexpr auto kPicStateHold = 200ms;
// Bounds one grab, so Takephoto(3) waits about 300 ms at most for frames, with the photo lock
// held.
constexpr int kPhotoGrabTimeoutMs = 100;

// NoNode("recordNode") reads "recordNode == nil".
ax::Error NoNode(const char* name) { return ax::Errorf("%s == nil", name); }
ax::Error NotSupport() { return ax::Error("not support"); }

}  // namespace

// Leaves nodes_ empty, so a second call does nothing; ~Pipeline relies on this, as the destructor
// of PipelineNodes calls Clear again.
void PipelineNodes::Clear() {
  // End every node's hand-overs and workers (a sensor's capture included) before the nodes go,
  // the last built first.
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) (*it)->Close();
  // Then destroyed in the same order: a node's tasks (joined in its destructor) may still use the
  // nodes built before it, as the picture-in-picture feeder uses its input stages. A sensor input
  // is taken down first, so its pipe number is free for the next pipeline.
  while (!nodes_.empty()) {
    // The cast gives null for every node that is not a sensor input, and those are simply
    // destroyed.
    if (auto* vin = dynamic_cast<node::Vin*>(nodes_.back().get())) vin->Destory();
    nodes_.pop_back();
  }
}

// Only the addresses of `jenc` and `uavInfo` are kept, so both must outlive the pipeline; the
// Config is shared.
Pipeline::Pipeline(std::shared_ptr<ax::SharedConfig> config, PipelineParts parts, node::Venc& jenc,
                   ax::SharedUavInfo& uavInfo)
    : parts_(std::move(parts)), jencNode_(&jenc), uavInfo_(&uavInfo), config_(std::move(config)) {}

Pipeline::~Pipeline() {
  // Assigning an empty jthread requests a stop and joins the old task. Refresh and hot balance
  // reach into parts_, so both must be gone before the nodes are cleared.
  refresher_ = {};
  hotBalance_ = {};
  {
    // Takephoto assigns picTimer_ under this mutex too. The timer task never takes it, so joining
    // while holding it cannot deadlock.
    std::lock_guard lock(picTimerMu_);
    picTimer_ = {};
  }
  // Only tests take pipelines down.
  parts_.nodes.Clear();
}

void Pipeline::Start() {
  // The loop sleeps before it refreshes, so the information node gets its first values 100 ms
  // after Start.
  refresher_ = std::jthread([this](std::stop_token stop) {
    while (flow::SleepFor(stop, kRefreshPeriod)) Refresh();
  });
  RunHotBalance();
}

void Pipeline::Refresh() {
  if (parts_.infoNode == nullptr) return;
  // A picture-in-picture channel shows the zooms of its two channels, first chn0's, then chn1's.
  auto show = [this](const ax::Config& c) {
    // The overlay shows the combined factor: digital 2 with optical 3 gives 6.
    const double zoom = c.DigitalZoom * c.OpticalZoom;
    if (c.IsIr) {
      parts_.infoNode->SetIRZoom(zoom);
    } else {
      parts_.infoNode->SetEOZoom(zoom);
    }
  };
  // With zoomConfigs filled, the channel's own Config is not shown; each listed one goes to the IR
  // or the EO setter by its own IsIr.
  if (parts_.zoomConfigs.empty()) {
    show(config_->Get());
  } else {
    for (const auto& from : parts_.zoomConfigs) show(from->Get());
  }
  parts_.infoNode->SetPicState(picState_.load());
  if (parts_.recordNode != nullptr) {
    const node::RecordingTime t = parts_.recordNode->IsRunning();
    parts_.infoNode->SetRecState(t.running, t.seconds);
  }
}

// Recording and publishing.

ax::Error Pipeline::StartRecord() {
  // Under the setters' lock: a recording never begins between a format change's recorder stop
  // and its encoder change, with a track of the old size.
  std::lock_guard lock(settingsMu_);
  return StartRecordLocked();
}

// Separate from StartRecord because ConfigEncoders calls it with settingsMu_ already held, and
// locking a std::mutex twice in one thread is not allowed.
ax::Error Pipeline::StartRecordLocked() {
  if (parts_.recordNode == nullptr) return NoNode("recordNode");
  if (parts_.dvrVencNode == nullptr) return NoNode("vencNode");
  // Decoding can only begin at an IDR picture, so one is asked for now instead of waiting for the
  // encoder's next regular one.
  parts_.dvrVencNode->RequestIDR();
  return parts_.recordNode->Start(config_->Get(), std::string(kVideoPrefix) + ax::GetCurrentTime() + ".mp4");
}

ax::Error Pipeline::StopRecord() {
  if (parts_.recordNode == nullptr) return NoNode("recordNode");
  return parts_.recordNode->Stop();
}

ax::Result<int> Pipeline::IsRecording() {
  if (parts_.recordNode == nullptr) return NoNode("recordNode");
  return parts_.recordNode->IsRunning().seconds;
}

ax::Error Pipeline::StartPublish(const std::string& url) {
  if (parts_.rtspNode == nullptr) return NoNode("rtspNode");
  if (parts_.vencNode == nullptr) return NoNode("vencNode");
  parts_.vencNode->RequestIDR();
  // The publisher gets the shared Config record itself, while the recorder's Start is given a
  // snapshot.
  return parts_.rtspNode->Start(config_, url);
}

// Photo.

ax::Result<std::vector<uint8_t>> Pipeline::Takephoto(int tries) {
  // Locals are destroyed in reverse order: the frame goes back to the stage, then the indicator
  // timer is armed, and the photo lock is released last. The next photo therefore starts after all
  // of that.
  std::unique_lock photoLock(lock_);
  if (parts_.primaryIvpsNode == nullptr) return ax::Error("primaryIvpsNode == nil");
  if (tries < 1) return ax::Errorf("take photo: %d tries grab no frame", tries);

  // The indicator goes off 200 ms after the photo that switched it on has returned.
  bool setPic = false;
  // exchange answers the old value, so only the photo that turned the indicator on arms the timer.
  // If one photo returns at 0 ms and another starts at 150 ms, the second arms nothing and the
  // first one's timer still ends at 200 ms.
  if (!picState_.exchange(true)) setPic = true;
  struct PicTimer {
    Pipeline* p;
    bool armed;
    ~PicTimer() {
      if (!armed) return;
      std::lock_guard lock(p->picTimerMu_);
      // The assignment stops and joins the previous timer. That one has already cleared picState_,
      // otherwise this photo would not be armed, so the join is short and no old timer can clear
      // the new state.
      p->picTimer_ = std::jthread([pl = p](std::stop_token stop) {
        flow::SleepFor(stop, kPicStateHold);
        pl->picState_.store(false);
      });
    }
  } timer{this, setPic};

  node::FrameResult got;
  for (int i = 0; i < tries; ++i) {
    got = parts_.primaryIvpsNode->GetFrameTimeout(kPhotoGrabTimeoutMs);
    if (got.frame && !got.err) break;
    // A frame that came with an error is still held and must be given back before the next try;
    // the reset also makes the check after the loop see a failure.
    if (got.frame) parts_.primaryIvpsNode->ReleaseFrame(*got.frame);
    got.frame.reset();
    LOGF("take photo: grab %d of %d: %s", i + 1, tries, got.err.c_str());
  }
  if (!got.frame) return got.err;
  // Gives the frame back on success and on every error of Encode, and only after Encode has
  // finished reading it.
  struct Release {
    node::Ivps* ivps;
    const ax::NodeFrame& frame;
    ~Release() { ivps->ReleaseFrame(frame); }
  } release{parts_.primaryIvpsNode, *got.frame};
  return Encode(*got.frame);
}

ax::Result<std::vector<uint8_t>> Pipeline::Encode(const ax::NodeFrame& frame) {
  std::unique_lock jpegLock = jencNode_->Lock();  // process-wide: resize to tagged copy
  // The encoder is shared by all channels, so its size may be that of another channel's last photo
  // and is set each time.
  if (ax::Error err = jencNode_->Config("size", {frame.Width, frame.Height})) return err;
  if (ax::Error err = jencNode_->SendFrame(frame)) return err;
  node::FrameResult pic = jencNode_->GetFrame(nullptr);
  if (pic.err) return pic.err;
  // A negative size must be caught here: cast to size_t below, -1 would become a huge length.
  if (!pic.frame || pic.frame->Frame == nullptr || pic.frame->Size <= 0) return ax::Error("jpeg encoder: no picture");
  // Only a view of the encoder's own output. The tagged copy has to be made before jpegLock is
  // released, since another channel's photo may then reuse the encoder.
  std::span<const uint8_t> bytes(static_cast<const uint8_t*>(pic.frame->Frame), static_cast<size_t>(pic.frame->Size));
  const ax::LensInfo lens = lensInfo_.Get();
  const double digitalZoom = config_->Read([](const ax::Config& c) { return c.DigitalZoom; });
  return ax::SetExif(bytes, uavInfo_->Get(), std::chrono::system_clock::now(), lens.FNumber, lens.FocalLength,
                     digitalZoom);
}

// Setters.

ax::Error Pipeline::ConfigEncoders(const std::string& keyword, const std::vector<node::VencArg>& args,
                                   const std::vector<node::VencArg>& undo, bool formatChange) {
  // Example: a size change from 1920x1080 to 1280x720 while recording. The stream encoder takes
  // 1280x720, the recorder stops, and the record encoder refuses. Both encoders then get 1920x1080
  // back, a new recording starts, and the refusal is returned, so the caller leaves the Config
  // alone. Had the stream encoder refused, the recording would have run on untouched. After a
  // success the recording stays ended until StartRecord is called.
  if (parts_.vencNode == nullptr && parts_.dvrVencNode == nullptr) return NoNode("vencNode");
  // No packet of a new size or codec may land in a file begun with the old one, so a running
  // recording ends just before the record encoder changes: by then the stream encoder, asked
  // first, has taken the change.
  const bool recording = formatChange && parts_.recordNode != nullptr && parts_.recordNode->IsRunning().running;
  bool recorderStopped = false;
  std::vector<node::Venc*> asked;
  for (node::Venc* v : {parts_.vencNode, parts_.dvrVencNode}) {
    if (v == nullptr) continue;
    if (recording && v == parts_.dvrVencNode && !recorderStopped) {
      parts_.recordNode->Stop();
      recorderStopped = true;
    }
    // Listed before its Config call, so that the undo loop reaches the encoder that refuses as
    // well.
    asked.push_back(v);
    if (ax::Error err = v->Config(keyword, args)) {
      // The Config keeps the old value: so must every encoder asked, the refusing one included
      // (it may have taken part of the change), and each goes on receiving.
      for (node::Venc* d : asked) {
        // A failed undo is only logged; the caller gets the first refusal, which is the cause.
        if (ax::Error back = d->Config(keyword, undo))
          LOGF("%s: undo on an encoder: %s", keyword.c_str(), back.c_str());
      }
      if (recorderStopped) {
        // config_ still holds the old values here, because setters update it after this method
        // succeeds, so the new file matches the restored encoders.
        if (ax::Error again = StartRecordLocked())
          LOGF("%s refused: the recording could not start again: %s", keyword.c_str(), again.c_str());
      }
      return err;
    }
  }
  // Reached with a running recorder but no record encoder in the loop to trigger the stop.
  if (recording && !recorderStopped) parts_.recordNode->Stop();
  return {};
}

// To be called after config_ is updated, since the publisher was started with that shared record.
void Pipeline::AfterFormatChange() {
  if (parts_.rtspNode != nullptr) parts_.rtspNode->ReStart();
}

ax::Error Pipeline::SetSize(int width, int height) {
  std::lock_guard lock(settingsMu_);
  const ax::Config c = config_->Get();
  // Leaving here keeps a repeated request from ending the recording and restarting the stream for
  // nothing.
  if (c.Width == width && c.Height == height) return {};
  // The encoders judge the size; a refusal changes nothing.
  if (ax::Error err = ConfigEncoders("size", {width, height}, {c.Width, c.Height}, true)) return err;
  // Both fields change in one Update, so a reader never gets the new width with the old height.
  config_->Update([&](ax::Config& r) {
    r.Width = width;
    r.Height = height;
  });
  AfterFormatChange();
  return {};
}

ax::Error Pipeline::SetType(const std::string& type) {
  std::lock_guard lock(settingsMu_);
  const ax::Config c = config_->Get();
  if (c.Type == type) return {};
  // ConfigEncoders checks this too, but here it comes before the codec test: a channel without
  // encoders answers "vencNode == nil" even for an unknown codec.
  if (parts_.vencNode == nullptr && parts_.dvrVencNode == nullptr) return NoNode("vencNode");
  // The publisher and the recorder carry H.264 and H.265 only: any other codec would leave the
  // channel without its stream or its files.
  const std::optional<common::Codec> codec = common::CodecFromName(type);
  if (!codec || !common::IsAnnexB(*codec)) return ax::Errorf("type \"%s\": h264 or h265 only", type.c_str());
  // From h264 to h265, args carry "h265" and undo carries "h264"; `c` is the snapshot taken before
  // the change in both.
  if (ax::Error err = ConfigEncoders("type", {c, type}, {c, c.Type}, true)) return err;
  config_->Update([&](ax::Config& r) { r.Type = type; });
  AfterFormatChange();
  return {};
}

ax::Error Pipeline::SetBitrate(int bitrate) {
  std::lock_guard lock(settingsMu_);
  const ax::Config c = config_->Get();
  if (c.Bitrate == bitrate) return {};
  if (bitrate <= 0) return ax::Errorf("bitrate %d: must be above 0", bitrate);
  // No format change: a running recording goes on and the publisher is not restarted.
  if (ax::Error err = ConfigEncoders("bitrate", {c, bitrate}, {c, c.Bitrate}, false)) return err;
  config_->Update([&](ax::Config& r) { r.Bitrate = bitrate; });
  return {};
}

ax::Error Pipeline::SetFps(int fps) {
  std::lock_guard lock(settingsMu_);
  const ax::Config c = config_->Get();
  if (c.Framerate == fps) return {};
  if (fps <= 0) return ax::Errorf("fps %d: must be above 0", fps);
  if (ax::Error err = ConfigEncoders("fps", {c, fps}, {c, c.Framerate}, false)) return err;
  config_->Update([&](ax::Config& r) { r.Framerate = fps; });
  return {};
}

ax::Error Pipeline::SetRc(const std::string& mode) {
  std::lock_guard lock(settingsMu_);
  const ax::Config c = config_->Get();
  // Plain text comparison: "vbr" to "VBR" counts as a change and goes to the encoders.
  if (c.RcMode == mode) return {};
  if (ax::Error err = ConfigEncoders("rc", {c, mode}, {c, c.RcMode}, false)) return err;
  config_->Update([&](ax::Config& r) { r.RcMode = mode; });
  return {};
}

// The source processor setters share one shape: compare, call, record.
#define VISIOND_SRC_SETTER(Name, Field, Type, Call)                                     \
  ax::Error Pipeline::Name(Type value) {                                                \
    std::lock_guard lock(settingsMu_);                                                  \
    if (config_->Read([](const ax::Config& c) { return c.Field; }) == value) return {}; \
    if (parts_.srcProcessorNode == nullptr) return NoNode("srcProcessorNode");          \
    if (ax::Error err = parts_.srcProcessorNode->Call(value)) return err;               \
    config_->Update([&](ax::Config& r) { r.Field = value; });                           \
    return {};                                                                          \
  }
// Arguments are the setter, its Config field, the value type and the node's method; SetNightMode
// pairs the field Night with the method NightMode. As the comparison comes first, a value already
// set succeeds even without a source processor.
VISIOND_SRC_SETTER(SetUpsideDown, UpsideDown, bool, UpsideDown)
VISIOND_SRC_SETTER(SetNightMode, Night, bool, NightMode)
VISIOND_SRC_SETTER(SetDewarp, Dewarp, bool, Dewarp)
#undef VISIOND_SRC_SETTER

ax::Error Pipeline::SetZoom(double factor) {
  std::lock_guard lock(settingsMu_);
  // NaN is unequal to everything, itself included, so it cannot leave here and reaches the check
  // below.
  if (config_->Read([](const ax::Config& c) { return c.DigitalZoom; }) == factor) return {};
  // A factor of 1 or less shows the whole picture; only a non-number has no meaning.
  if (!std::isfinite(factor)) return ax::Errorf("zoom %g: not a number", factor);
  if (parts_.srcProcessorNode == nullptr) return NoNode("srcProcessorNode");
  if (ax::Error err = parts_.srcProcessorNode->Zoom(factor)) return err;
  config_->Update([&](ax::Config& r) { r.DigitalZoom = factor; });
  return {};
}

ax::Error Pipeline::SetInfoOsd(bool on) {
  std::lock_guard lock(settingsMu_);
  if (config_->Read([](const ax::Config& c) { return c.InfoOsd; }) == on) return {};
  if (parts_.primaryIvpsNode == nullptr) return NoNode("primaryIvpsNode");
  // Only the filter is switched; the information and overlay nodes stay built and linked.
  if (ax::Error err = on ? parts_.primaryIvpsNode->ConfigFilter(parts_.infoOsdFilter, "enable")
                         : parts_.primaryIvpsNode->ConfigFilter(parts_.infoOsdFilter, "disable")) {
    return err;
  }
  config_->Update([&](ax::Config& r) { r.InfoOsd = on; });
  return {};
}

ax::Error Pipeline::SetPipMode(int mode) {
  std::lock_guard lock(settingsMu_);
  if (config_->Read([](const ax::Config& c) { return c.PipMode; }) == mode) return {};
  if (parts_.pipNode == nullptr) return ax::Error("node pip chn");
  if (ax::Error err = parts_.pipNode->SetMode(mode)) return err;
  config_->Update([&](ax::Config& r) { r.PipMode = mode; });
  return {};
}

// Passed straight to the source processor without a Config comparison or update, so a repeated
// value is sent again.
ax::Error Pipeline::SetSnsFps(int fps) {
  if (parts_.srcProcessorNode == nullptr) return NotSupport();
  return parts_.srcProcessorNode->SetFramerate(fps);
}

ax::Error Pipeline::SetIntegrationTime(int value) {
  if (parts_.srcProcessorNode == nullptr) return NotSupport();
  return parts_.srcProcessorNode->SetIntegrationTime(value);
}

// Tracking and detection: a pipeline without the node answers which is missing.

ax::Error Pipeline::StartTracking(double x, double y, int w, int h) {
  if (parts_.trackerNode == nullptr) return NoNode("trackerNode");
  return parts_.trackerNode->StartTracking(x, y, w, h);
}

ax::Error Pipeline::StopTracking() {
  if (parts_.trackerNode == nullptr) return NoNode("trackerNode");
  return parts_.trackerNode->StopTracking();
}

ax::Error Pipeline::RegisterTracking(std::shared_ptr<node::TextQueue> queue) {
  if (parts_.trackerNode == nullptr) return NoNode("trackerNode");
  return parts_.trackerNode->RegisterTracking(std::move(queue));
}

ax::Error Pipeline::StartDetect() {
  if (parts_.detecterNode == nullptr) return NoNode("detecterNode");
  // The node's call returns nothing, so success here means only that the detector exists and was
  // told.
  parts_.detecterNode->StartDetect();
  return {};
}

ax::Error Pipeline::StopDetect() {
  if (parts_.detecterNode == nullptr) return NoNode("detecterNode");
  parts_.detecterNode->StopDetect();
  return {};
}

// Reports, temperature and lens.

ax::Error Pipeline::RegisterReportAE(std::shared_ptr<node::TextQueue> queue, int freq) {
  if (parts_.srcProcessorNode == nullptr) return NoNode("srcProcessorNode");
  return parts_.srcProcessorNode->RegisterReportAE(std::move(queue), freq);
}

ax::Error Pipeline::RegisterReportAF(std::shared_ptr<node::TextQueue> queue, int freq, int x, int y, int w, int h,
                                     int hN, int vN, bool raw) {
  if (parts_.srcProcessorNode == nullptr) return NoNode("srcProcessorNode");
  return parts_.srcProcessorNode->RegisterReportAF(std::move(queue), freq, x, y, w, h, hN, vN, raw);
}

ax::Error Pipeline::UnRegisterReportAF() {
  if (parts_.srcProcessorNode == nullptr) return NoNode("srcProcessorNode");
  return parts_.srcProcessorNode->UnRegisterReportAF();
}

ax::Error Pipeline::UnRegisterReportAF(const std::shared_ptr<node::TextQueue>& queue) {
  if (parts_.srcProcessorNode == nullptr) return NoNode("srcProcessorNode");
  return parts_.srcProcessorNode->UnRegisterReportAF(queue);
}

ax::Result<int> Pipeline::GetSnsTemp() {
  if (parts_.srcProcessorNode == nullptr) return NotSupport();
  return parts_.srcProcessorNode->GetSnsTemp();
}

ax::Error Pipeline::ParseLensInfo(const std::string& line) {
  // The parse result comes back through Update. On an error the Config keeps its optical zoom;
  // otherwise the new one is copied there, where Refresh reads it for the overlay. The two records
  // are locked one after the other, never nested.
  ax::Error err = lensInfo_.Update([&](ax::LensInfo& l) { return l.Parse(line); });
  if (err) return err;
  const double zoom = lensInfo_.Read([](const ax::LensInfo& l) { return l.OpticalZoom; });
  config_->Update([&](ax::Config& c) { c.OpticalZoom = zoom; });
  return {};
}

// Hot balance.

void Pipeline::RunHotBalance() {
  // Read once, at Start: enabling it in the Config later does not start the task.
  if (!config_->Read([](const ax::Config& c) { return c.HotBalance.Enable; })) return;
  hotBalance_ = std::jthread([this](std::stop_token stop) {
    // The qualified name is needed, because inside the class the member RunHotBalance hides the
    // free function.
    if (ax::Error err = flow_ipc::RunHotBalance(stop, parts_.srcProcessorNode, config_)) {
      LOGF("hot balance: %s; hot balance ends for this channel", err.c_str());
    }
  });
}

// Photo files.

ax::Result<std::string> SavePhoto(const std::vector<uint8_t>& jpeg) {
  const std::string stem = std::string(kPhotoPrefix) + ax::GetCurrentTime();
  // A temporary name of this photo's own, then a rename that refuses an existing name, so two
  // photos never take the same one (the SD card's FAT file system has no hard links).
  const std::string tmpOwn = common::DevicePath(stem) + ".part." + std::to_string(getpid()) + "." +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  int fd = ::open(tmpOwn.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return ax::Errorf("open %s: %s", tmpOwn.c_str(), std::strerror(errno));
  size_t done = 0;
  // write may take only part: of 5000 bytes it may store 4096, and the next round sends the other
  // 904 from offset 4096. A call interrupted by a signal is repeated.
  while (done < jpeg.size()) {
    ssize_t n = ::write(fd, jpeg.data() + done, jpeg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, as close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmpOwn.c_str());
      return ax::Errorf("write %s: %s", tmpOwn.c_str(), std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpOwn.c_str());
    return ax::Errorf("sync %s: %s", tmpOwn.c_str(), std::strerror(e));
  }
  constexpr int kMaxSuffix = 1000;
  for (int i = 0; i < kMaxSuffix; ++i) {
    // Tries stem.jpg, then stem_1.jpg up to stem_999.jpg.
    const std::string name = i == 0 ? stem + ".jpg" : stem + "_" + std::to_string(i) + ".jpg";
    // Checking for the name and taking it are one step in the kernel, so another writer cannot
    // slip in between. EEXIST moves on to the next suffix; any other error would repeat for every
    // name, so it ends the search.
    if (::renameat2(AT_FDCWD, tmpOwn.c_str(), AT_FDCWD, common::DevicePath(name).c_str(), RENAME_NOREPLACE) == 0) {
      return name;
    }
    if (errno != EEXIST) {
      const int e = errno;
      ::unlink(tmpOwn.c_str());
      return ax::Errorf("rename %s: %s", name.c_str(), std::strerror(e));
    }
  }
  ::unlink(tmpOwn.c_str());
  return ax::Errorf("%s: no free photo name", stem.c_str());
}

}  // namespace flow_ipc
