#include "visiond/flow/node/rtsp_record_local.h"

#include "common/codec.h"
#include "common/log.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow/byte_pool.h"

namespace node {
namespace {

constexpr auto kRestartDelay = std::chrono::seconds(1);
constexpr uint64_t kMicrosPerMs = 1000;

}  // namespace

RtspRecordLocal::RtspRecordLocal(streamserver::Server& server)
    : SinkNode("RtspRecordLocal", ax::AX_ID_MIN), streamServer_(server) {}

RtspRecordLocal::~RtspRecordLocal() {
  std::lock_guard lock(mu_);
  StopLocked();
}

std::unique_ptr<RtspRecordLocal> NewRtspRecordLocal(streamserver::Server& server) {
  return std::make_unique<RtspRecordLocal>(server);
}

ax::Error RtspRecordLocal::ReleaseFrame(const ax::NodeFrame& frame) { return ReleasePooledBytes(frame); }

ax::Error RtspRecordLocal::SendFrame(const ax::NodeFrame& frame) {
  std::lock_guard lock(mu_);
  if (!running_ || !session_) return {};
  // The first packet is a key frame; it sets the time base only once it was taken, so a
  // refused one leaves the node waiting for the next.
  const bool first = waitForKeyframe_;
  if (first && !frame.Keyframe) return {};
  const uint64_t base = first ? frame.PTS : pts_;
  // Signed: a packet stamped before the first (a clock stepping back) gets a negative stamp,
  // which the time line behind replaces.
  const int64_t ms =
      (static_cast<int64_t>(frame.PTS) - static_cast<int64_t>(base)) / static_cast<int64_t>(kMicrosPerMs);
  const std::string err = session_->WriteVideo(payloadType_, ms, PacketBytes(frame));
  if (!err.empty()) return ax::Error(err);
  if (first) {
    waitForKeyframe_ = false;
    pts_ = base;
  }
  ++packets_;
  lastStampMs_ = ms;
  return {};
}

ax::Error RtspRecordLocal::Start(std::shared_ptr<const ax::SharedConfig> config, const std::string& url) {
  std::lock_guard lock(mu_);
  StopLocked();  // a pending delayed start is obsolete, and so is a running session
  config_ = std::move(config);
  url_ = url;
  return StartLocked();
}

ax::Error RtspRecordLocal::StartLocked() {
  if (!config_) return ax::Error("[RtspRecordLocal] no configuration");
  const std::string type = config_->Read([](const ax::Config& c) { return c.Type; });
  const std::optional<common::Codec> codec = common::CodecFromName(type);
  if (!codec || !common::IsAnnexB(*codec)) return ax::Error("not support type");
  const int payloadType = *codec == common::Codec::kH264 ? streamserver::kPayloadH264 : streamserver::kPayloadH265;
  ax::Result<ax::Url> parsed = ax::ParseUrl(url_);
  if (!parsed.ok()) return parsed.error();
  const std::string name = parsed->Path.empty() ? std::string() : parsed->Path.substr(1);
  std::string error;
  session_ = streamServer_.OpenSession(name, &error);
  if (!session_) return ax::Error(error);
  payloadType_ = payloadType;
  pts_ = 0;
  packets_ = 0;
  lastStampMs_ = -1;
  waitForKeyframe_ = true;
  running_ = true;
  return {};
}

void RtspRecordLocal::StopLocked() {
  running_ = false;
  if (session_) {
    session_->Dispose();
    session_.reset();
  }
  ++generation_;
  restartCv_.notify_all();
}

ax::Error RtspRecordLocal::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
  return {};
}

void RtspRecordLocal::ReStart() {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    StopLocked();
    const uint64_t generation = generation_;
    previous = std::move(restart_);
    restart_ = std::jthread([this, generation](std::stop_token stop) { DelayedStart(stop, generation); });
  }
  // The earlier timer saw its start cancelled; it is joined outside the lock it needs to end.
}

void RtspRecordLocal::DelayedStart(std::stop_token stop, uint64_t generation) {
  std::unique_lock lock(mu_);
  restartCv_.wait_for(lock, stop, kRestartDelay, [&] { return generation_ != generation; });
  if (stop.stop_requested() || generation_ != generation) return;
  if (ax::Error err = StartLocked()) LOGF("[%s] restart: %s", Label().c_str(), err.c_str());
}

PublishStats RtspRecordLocal::Stats() const {
  std::lock_guard lock(mu_);
  PublishStats stats{running_, running_ && waitForKeyframe_, packets_, lastStampMs_};
  if (session_) {
    const streamserver::SessionStats s = session_->Stats();
    stats.clients = s.clients;
    stats.droppedPackets = s.droppedPackets;
  }
  return stats;
}

}  // namespace node
