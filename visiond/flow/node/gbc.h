// Gbc: the gimbal-board node. It steers the gimbal towards the tracked object without mountd:
// the first box of every region list becomes the horizontal and vertical target angles of the
// gimbal command frame (visiond/gbc), and a writer task of its own sends the current frame to
// the gimbal board's serial port every 20 ms. It never reads from the port.
//
// Angles: the box centre maps to -1 at the left (top) edge and +1 at the right (bottom) edge of
// the width x height source frame, then h = atan(tan(54.7 deg) x cx), v = atan(tan(30.2 deg) x
// cy), sent as 0.3 x degrees. States of the frame:
//
//   start     command 0, TargetValid clear, angles 0      construction
//   tracking  command 6, TargetValid set, latest angles   a list with a usable box
//   released  command 4, TargetValid clear, last angles   an empty list after tracking
//
// The trigger counter rises only on the moves into tracking and into released. A box with a
// negative size, or one whose angles are not finite (a frame of no size), counts as no box.
//
// The port ("/dev/ttyS3", a device path, 115200 8N1) is also mountd's default gimbal and lens
// port; nothing arbitrates between writers, so only one may be configured to use it. A port
// that does not open leaves the node silent; a failing write is logged once and ends the
// writes. Either way SendFrame keeps updating the frame.
//
// Threads: SendFrame runs on the task of the link in front; the writer reads the frame bytes,
// which are replaced whole under a lock, never changed in place. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "protocols/gbc/gbc.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/node_base.h"

namespace node {

constexpr const char* kGbcPort = "/dev/ttyS3";
constexpr int kGbcBaud = 115200;
constexpr std::chrono::milliseconds kGbcPeriod{20};
constexpr double kGbcHalfFovHDeg = 54.7;  // the angle that the picture's right edge maps to
constexpr double kGbcHalfFovVDeg = 30.2;  // the angle that the picture's bottom edge maps to
constexpr float kGbcAngleScale = 0.3f;
constexpr int kGbcVertFov1xDeg = 50;
constexpr double kGbcZoom = 1.0;

// The target angles in degrees of the box (X, Y, W, H) in a width x height frame, as sent
// (0.3 x the angle, in 32-bit). Not finite for a frame of no size.
struct GbcAngles {
  float h = 0;
  float v = 0;
};
GbcAngles GbcTargetAngles(const ax::RGN& box, int width, int height);

class Gbc final : public SinkNode<> {
 public:
  ~Gbc() override;  // ends the writer

  // Takes a kind-11 region list (Algorithms above); other kinds are ignored. No error.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  // The frame bytes the writer sends now.
  gbc::Frame Pkt() const;
  // Whether the writer task runs (false when the port did not open or a write failed).
  bool Writing() const { return writing_.load(); }

 private:
  friend std::unique_ptr<Gbc> NewGbc(int width, int height);
  Gbc(int width, int height);

  struct Sent {
    int err = 0;       // 0: the whole frame went out; EAGAIN: none of it (the line is backed up)
    size_t bytes = 0;  // what went out
  };

  void Write(int fd);
  // One whole frame onto the port: a short write is completed within a few waits for room; a
  // port without room takes none of it.
  Sent WriteWhole(int fd, const gbc::Frame& frame);
  void Publish();  // pkt_ = Marshal of the packet

  const int width_;
  const int height_;
  gbc::PktTx pktTx_;       // SendFrame's task only
  bool tracking_ = false;  // SendFrame's task only
  mutable std::mutex mu_;
  gbc::Frame pkt_{};  // guarded by mu_: replaced whole
  std::atomic<bool> writing_{false};
  std::jthread writer_;
};

// The node for regions given in a width x height frame; starts the writer on kGbcPort.
std::unique_ptr<Gbc> NewGbc(int width, int height);

}  // namespace node
