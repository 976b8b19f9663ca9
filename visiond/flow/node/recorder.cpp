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
#include "visiond/flow/byte_pool.h"

namespace node {
namespace {

constexpr mode_t kFileMode = 0644;  // readable by the card's readers, written by us alone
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

// One recording's file. `mu` guards the muxer and the time base: only SendFrame writes.
struct Recorder::Recording {
  std::string label;
  std::string path;
  int fd = -1;
  std::unique_ptr<mp4::Muxer> muxer;
  uint32_t trackId = 0;
  std::mutex mu;
  uint64_t pts = 0;  // PTS of the first packet written
  bool waitForKeyframe = true;

  ~Recording() {
    if (std::string err = muxer->WriteTrailer(); !err.empty()) {
      LOGF("[%s] %s: %s", label.c_str(), path.c_str(), err.c_str());
    }
    muxer.reset();
    if (close(fd) != 0) LOGF("[%s] close %s: %s", label.c_str(), path.c_str(), std::strerror(errno));
  }
};

Recorder::Recorder() : SinkNode("Recorder", ax::AX_ID_MIN) {}

Recorder::~Recorder() { Stop(); }

std::unique_ptr<Recorder> NewRecorder() { return std::make_unique<Recorder>(); }

ax::Error Recorder::ReleaseFrame(const ax::NodeFrame& frame) { return ReleasePooledBytes(frame); }

ax::Error Recorder::Start(const ax::Config& config, const std::string& path) {
  const std::optional<common::Codec> codec = common::CodecFromName(config.Type);
  if (!codec || !common::IsAnnexB(*codec)) return ax::Error("not support type");
  Stop();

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
  auto recording = std::make_shared<Recording>();
  recording->label = Label();
  recording->path = opened;
  recording->fd = fd;
  recording->muxer = std::move(muxer);
  recording->trackId = track;
  std::shared_ptr<Recording> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::move(recording_);  // a Start on another task meanwhile: its file ends here
    recording_ = std::move(recording);
    filePath_ = opened;
    startTimeNs_ = SteadyNs();
    running_ = true;
  }
  return {};
}

ax::Error Recorder::Stop() {
  std::shared_ptr<Recording> finished;
  {
    std::lock_guard lock(mu_);
    finished = std::move(recording_);
    running_ = false;
  }
  return {};  // the file is finished as `finished` goes, here or after a write under way
}

ax::Error Recorder::SendFrame(const ax::NodeFrame& frame) {
  std::shared_ptr<Recording> r;
  {
    std::lock_guard lock(mu_);
    r = recording_;
  }
  if (!r) return {};
  std::lock_guard lock(r->mu);
  // The first packet is a key frame; it sets the time base only once it was taken, so a
  // refused one leaves the node waiting for the next.
  const bool first = r->waitForKeyframe;
  if (first && !frame.Keyframe) return {};
  const uint64_t base = first ? frame.PTS : r->pts;
  // Signed: a packet stamped before the first (a clock stepping back) gets a negative stamp,
  // which the time line behind replaces.
  const int64_t ms =
      (static_cast<int64_t>(frame.PTS) - static_cast<int64_t>(base)) / static_cast<int64_t>(kMicrosPerMs);
  const std::string err = r->muxer->WriteSample(r->trackId, PacketBytes(frame), ms, ms, frame.Keyframe);
  if (!err.empty()) return ax::Error(err);
  if (first) {
    r->waitForKeyframe = false;
    r->pts = base;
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
