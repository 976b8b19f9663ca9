// Venc: one encoder channel of the SDK. Pictures come in by SendFrame (scaled on the NPU first
// when their size is not the encoder's) and encoded packets leave by GetFrame as type-4 frames
// in the node's own stream buffer. Size, codec, bit rate, frame rate and rate control change in
// place through Config.
//
// Threads: SendFrame runs on the pump in front, GetFrame on the pump behind, Config and
// RequestIDR on API tasks; they may overlap. A size change racing a picture already on its way
// costs that picture (the encoder refuses the old size and the pump logs it). A node driven as
// one unit by several tasks (the shared JPEG encoder: size change, send and get of one photo)
// is held with Lock for that unit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/venc/venc.h"
#include "visiond/flow/node_base.h"

namespace node {

// Arguments of Config: "size" (width, height), "type" (config, codec text), "bitrate"
// (config, kbit/s), "fps" (config, frames a second), "rc" (config, "cbr" or variable).
using VencArg = std::variant<int, std::string, ax::Config>;

class Venc final : public NodeBase<> {
 public:
  ~Venc() override;  // frees the NPU image; the channel lives for the process unless closed

  int GetGrpId() const override { return vencChn_; }
  // Waits for the next packet: a type-4 frame at the start of the stream buffer with Size, PTS
  // (monotonic microseconds: the picture's capture stamp, or when the packet was taken for a
  // picture without one), Keyframe and the offsets and lengths of its NAL
  // units. Its bytes are valid until the next GetFrame. A channel that fails at once is not asked
  // again before the fail-fast pause (flow/pace.h).
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }
  // Encodes one picture (kind 0, or an NPU image), waiting while the encoder's input is full.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  // Asks for an IDR picture at once; the SDK's answer is not examined.
  void RequestIDR();
  // One live change (table above). The callers write the new value into their Config only after
  // this answered no error. An unknown keyword does nothing and answers no error; arguments of
  // the wrong kind or count are refused.
  ax::Error Config(const std::string& keyword, const std::vector<VencArg>& args);

  // Holds the node for one unit of work of one task.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(unitMu_); }

  int Width() const;
  int Height() const;
  int VencChn() const { return vencChn_; }
  // The stream buffer's size: 1 MiB at first, larger once a longer packet came.
  size_t BufferBytes() const { return buf_.size(); }
  // Whether an NPU image for scaling is held (made on the first picture of another size).
  bool HasScaleImage() const;

 private:
  friend ax::Result<std::unique_ptr<Venc>> NewVenc(const ax::Config&, bool);
  explicit Venc(const ax::Config& cfg);
  // Stops receiving and destroys the channel, which ends a waiting SendFrame and GetFrame; the
  // channel number stays taken.
  void Unlock() override;
  ax::Error Resize(const std::vector<VencArg>& args);
  uint64_t PacketStamp(const venc::Packet& p);

  int vencChn_ = -1;
  std::vector<uint8_t> buf_;  // the GetFrame task's only
  uint64_t lastPts_ = 0;      // the GetFrame task's only: the last packet's PTS

  mutable std::mutex sizeMu_;  // width_ and height_
  int width_;
  int height_;

  mutable std::mutex sendMu_;           // one SendFrame at a time; guards frame_
  std::optional<ax::NodeFrame> frame_;  // NV12 NPU image of the encoder's size
  std::mutex unitMu_;                   // Lock
};

// Brings an encoder channel up under the lowest free encoder channel number (taken only when all
// went well): the channel from the configuration (link passed on to the SDK; the callers pass
// false), then receiving without limit. A failing step undoes the one before.
ax::Result<std::unique_ptr<Venc>> NewVenc(const ax::Config& cfg, bool link);

}  // namespace node
