#include "visiond/flow/node/gbc.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "common/serial_port.h"

namespace node {
namespace {

constexpr double kDegPerRad = 180.0 / std::numbers::pi;
// A frame the port took only in part is completed within this many waits for room; the line
// drains 40 bytes in under 4 ms at 115200 baud, so a port still full after them is stuck.
constexpr int kCompleteWaits = 5;
constexpr int kCompleteWaitMs = 20;

// The centre of [pos, pos + size) on an axis of `extent` pixels, as -1 .. +1.
double Normalised(int pos, int size, int extent) { return 2.0 * (pos + size / 2.0) / extent - 1.0; }

}  // namespace

GbcAngles GbcTargetAngles(const ax::RGN& box, int width, int height) {
  if (width <= 0 || height <= 0) return {std::nanf(""), std::nanf("")};
  const double h = std::atan(std::tan(kGbcHalfFovHDeg / kDegPerRad) * Normalised(box.X, box.W, width));
  const double v = std::atan(std::tan(kGbcHalfFovVDeg / kDegPerRad) * Normalised(box.Y, box.H, height));
  // Narrowed to 32-bit first, then scaled in 32-bit, as the board's other writer does.
  return {kGbcAngleScale * static_cast<float>(h * kDegPerRad), kGbcAngleScale * static_cast<float>(v * kDegPerRad)};
}

Gbc::Gbc(int width, int height) : SinkNode("Gbc", ax::AX_ID_MIN), width_(width), height_(height) {
  pktTx_.SetVertFov1x(kGbcVertFov1xDeg);
  pktTx_.SetZoomValue(kGbcZoom);
  Publish();
}

Gbc::~Gbc() {
  Close();
  if (writer_.joinable()) writer_.join();
}

std::unique_ptr<Gbc> NewGbc(int width, int height) {
  std::unique_ptr<Gbc> n(new Gbc(width, height));
  const int fd = common::OpenSerialPort(kGbcPort, kGbcBaud);
  if (fd < 0) return n;  // no port: the node stays silent
  n->writing_ = true;
  n->writer_ = std::jthread([p = n.get(), fd] { p->Write(fd); });
  return n;
}

gbc::Frame Gbc::Pkt() const {
  std::lock_guard lock(mu_);
  return pkt_;
}

void Gbc::Publish() {
  const gbc::Frame frame = pktTx_.Marshal();
  std::lock_guard lock(mu_);
  pkt_ = frame;
}

ax::Error Gbc::SendFrame(const ax::NodeFrame& frame) {
  const std::vector<ax::RGN>* regions = ax::RegionsOf(frame);
  if (regions == nullptr) return {};
  // The first usable box: a negative size or angles that are not finite count as no box, so no
  // NaN ever reaches the board.
  const GbcAngles* target = nullptr;
  GbcAngles angles;
  for (const ax::RGN& r : *regions) {
    if (r.W < 0 || r.H < 0) continue;
    angles = GbcTargetAngles(r, width_, height_);
    if (!std::isfinite(angles.h) || !std::isfinite(angles.v)) continue;
    target = &angles;
    break;
  }
  if (target != nullptr) {
    if (!tracking_) {
      pktTx_.SetCmd(gbc::GBC_CMD_TRACK);
      pktTx_.TrackStart();
      tracking_ = true;
    }
    pktTx_.TrackTarget(target->h, target->v);
    Publish();
  } else if (tracking_) {
    tracking_ = false;
    pktTx_.SetCmd(gbc::GBC_CMD_NORMAL);
    pktTx_.TrackStop();  // the angles keep their last values
    Publish();
  }
  return {};
}

Gbc::Sent Gbc::WriteWhole(int fd, const gbc::Frame& frame) {
  // Nothing is written while the port has no room: a backed-up line skips whole frames.
  pollfd room{fd, POLLOUT, 0};
  if (::poll(&room, 1, 0) == 0) return {EAGAIN, 0};
  size_t done = 0;
  int waits = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {errno, done};
    if (done == 0) return {EAGAIN, 0};  // the room went: still nothing on the line
    if (waits++ == kCompleteWaits) return {ETIMEDOUT, done};
    room = {fd, POLLOUT, 0};
    ::poll(&room, 1, kCompleteWaitMs);
  }
  return {0, done};
}

void Gbc::Write(int fd) {
  const std::string& label = Label();
  int skipped = 0;  // frames skipped in a row on a backed-up line
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += kGbcPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late on a busy machine: no burst to catch up
    if (!Sleep(next - now)) break;
    const Sent sent = WriteWhole(fd, Pkt());
    if (sent.err == 0) {
      if (skipped > 0) LOGF("[%s] %s takes frames again after %d skipped", label.c_str(), kGbcPort, skipped);
      skipped = 0;
      continue;
    }
    if (sent.err == EAGAIN) {
      if (skipped++ == 0) LOGF("[%s] %s is backed up: frames skipped until it drains", label.c_str(), kGbcPort);
      continue;
    }
    if (sent.bytes > 0) {
      LOGF("[%s] write to %s failed: %s after %zu of %zu bytes; no more frames", label.c_str(), kGbcPort,
           strerror(sent.err), sent.bytes, gbc::kFrameSize);
    } else {
      LOGF("[%s] write to %s failed: %s; no more frames", label.c_str(), kGbcPort, strerror(sent.err));
    }
    break;
  }
  ::close(fd);
  writing_ = false;
}

}  // namespace node
