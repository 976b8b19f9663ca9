#include "visiond/flow/node/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/codec.h"
#include "common/format.h"
#include "common/log.h"
#include "common/path.h"
#include "common/settings.h"
#include "visiond/flow/node/byte_pool.h"

namespace node {
namespace {

constexpr mode_t kFileMode = 0666;
constexpr uint64_t kMicrosPerMs = 1000;
// Names tried after the one asked for: "_1" to "_999" before the extension.
constexpr int kMaxSuffix = 999;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The name with "_n" before its extension (the last dot of the last component).
std::string WithSuffix(const std::string& path, int n) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const size_t at = hasExt ? dot : path.size();
  return path.substr(0, at) + common::Sprintf("_%d", n) + path.substr(at);
}

// Creates a new file at the path, or at the first free suffixed name; never opens an existing
// one. The descriptor, and in `opened` the path used; -1 with errno set on failure.
int CreateNew(const std::string& path, std::string* opened) {
  for (int n = 0; n <= kMaxSuffix; ++n) {
    const std::string candidate = n == 0 ? path : WithSuffix(path, n);
    const int fd = open(common::DevicePath(candidate).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      *opened = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

Recorder::Recorder() : SinkNode("Recorder", ax::AX_ID_MIN) {}

Recorder::~Recorder() {
  std::lock_guard lock(mu_);
  FinishLocked();
}

std::unique_ptr<Recorder> NewRecorder() { return std::make_unique<Recorder>(); }

ax::Error Recorder::ReleaseFrame(const ax::NodeFrame& frame) { return ReleasePooledBytes(frame); }

ax::Error Recorder::Start(const ax::Config& config, const std::string& path) {
  const std::optional<common::Codec> codec = common::CodecFromName(config.Type);
  if (!codec || !common::IsAnnexB(*codec)) return ax::Error("not support type");
  std::lock_guard lock(mu_);
  FinishLocked();

  std::string opened;
  const int fd = CreateNew(common::CollapseSlashes(path), &opened);
  if (fd < 0) return ax::Errorf("open %s: %s", common::CollapseSlashes(path).c_str(), std::strerror(errno));
  std::string error;
  std::unique_ptr<mp4::Muxer> muxer = mp4::Muxer::Create(fd, mp4::Options{}, &error);
  uint32_t track = 0;
  if (muxer) track = muxer->AddVideoTrack(*codec, config.Width, config.Height, &error);
  if (!muxer || track == 0) {
    close(fd);  // the muxer never closes the descriptor it was given
    return ax::Error(error);
  }
  f_ = fd;
  muxer_ = std::move(muxer);
  trackId_ = track;
  filePath_ = opened;
  pts_ = 0;
  waitForKeyframe_ = true;
  startTimeNs_ = SteadyNs();
  running_ = true;
  return {};
}

void Recorder::FinishLocked() {
  if (!running_) return;
  running_ = false;
  if (std::string err = muxer_->WriteTrailer(); !err.empty()) {
    LOGF("[%s] %s: %s", Label().c_str(), filePath_.c_str(), err.c_str());
  }
  muxer_.reset();
  if (close(f_) != 0) LOGF("[%s] close %s: %s", Label().c_str(), filePath_.c_str(), std::strerror(errno));
  f_ = -1;
}

ax::Error Recorder::Stop() {
  std::lock_guard lock(mu_);
  FinishLocked();
  return {};
}

ax::Error Recorder::SendFrame(const ax::NodeFrame& frame) {
  std::lock_guard lock(mu_);
  if (!running_) return {};
  // The first packet is a key frame; it sets the time base only once it was taken, so a
  // refused one leaves the node waiting for the next.
  const bool first = waitForKeyframe_;
  if (first && !frame.Keyframe) return {};
  const uint64_t base = first ? frame.PTS : pts_;
  // Signed: a packet stamped before the first (a clock stepping back) gets a negative stamp,
  // which the time line behind replaces.
  const int64_t ms =
      (static_cast<int64_t>(frame.PTS) - static_cast<int64_t>(base)) / static_cast<int64_t>(kMicrosPerMs);
  const std::string err = muxer_->WriteSample(trackId_, PacketBytes(frame), ms, ms, frame.Keyframe);
  if (!err.empty()) return ax::Error(err);
  if (first) {
    waitForKeyframe_ = false;
    pts_ = base;
  }
  return {};
}

RecordingTime Recorder::IsRunning() const {
  if (!running_) return {};
  const int64_t elapsedNs = SteadyNs() - startTimeNs_.load();
  return {true, static_cast<int>(elapsedNs / 1'000'000'000) + 1};
}

std::string Recorder::FilePath() const {
  std::lock_guard lock(mu_);
  return filePath_;
}

}  // namespace node
