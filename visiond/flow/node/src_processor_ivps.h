// SrcProcessorIvps: the first stage of a pipeline, one IVPS group behind the source that
// applies the dewarp (filter 0), the digital zoom (filter 1) and, for sources other than the
// image sensor, the upside-down turn (filter 2). It hands the capture controls of a sensor
// source to its Vin and produces the AE and AF report streams.
//
// Thread-safe: the filter changes are made one at a time under the node's lock; each report
// producer runs on a task of its own and offers its items without waiting.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "visiond/flow/chan.h"
#include "visiond/flow/node/ivps.h"
#include "visiond/flow/node/vin.h"
#include "visiond/flow/node_base.h"

namespace node {

class SrcProcessorIvps;

// The node and the error of the first step that failed (no step is undone).
struct SrcProcessorIvpsMade {
  std::unique_ptr<SrcProcessorIvps> node;
  ax::Error err;
};

class SrcProcessorIvps final : public NodeBase<SrcProcessor> {
 public:
  static constexpr int kDewarpFilterId = 0;
  static constexpr int kZoomFilterId = 1;
  static constexpr int kUpsideDownFilterId = 2;

  ~SrcProcessorIvps() override;  // stops the report producers

  int GetGrpId() const override { return ivps_->GetGrpId(); }
  FrameResult GetFrame(Node* dst) override;  // waits without limit
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  ax::Error SendFrame(const ax::NodeFrame& frame) override;

  ax::Error Dewarp(bool on) override;
  // Above 1: the centre 1/factor of the picture, scaled to the full size; 1 or less: off.
  ax::Error Zoom(double factor) override;
  // With a sensor source the sensor turns (mirror and flip); otherwise filter 2 does.
  ax::Error UpsideDown(bool on) override;
  ax::Error NightMode(bool on) override;
  ax::Error SetFramerate(int fps) override;
  ax::Error SetIntegrationTime(int value) override;
  ax::Result<int> GetSnsTemp() override;
  ax::Result<int> GetFixFramerateMode() override;
  ax::Error SetFixFramerateMode(int mode) override;

  // One AE report line ("%d\n", lux) every 1 s / freq, offered without waiting. The producer
  // ends, closing the queue, at the first item not taken or the first read error.
  ax::Error RegisterReportAE(std::shared_ptr<TextQueue> queue, int freq) override;
  // Replaces the AF report stream (the previous queue is closed): one line "%llu,%llu,%llu\n"
  // of the V, H1, H2 averages, or with raw 24 bytes per zone, every 1 s / freq over the window
  // (x, y, w, h) cut into hN x vN zones. A producer offers only to its own queue and ends,
  // closing it, at the first item not taken, the first read error, or when its registration is
  // replaced or withdrawn.
  ax::Error RegisterReportAF(std::shared_ptr<TextQueue> queue, int freq, int x, int y, int w, int h, int hN, int vN,
                             bool raw) override;
  // Ends whatever AF stream is registered.
  ax::Error UnRegisterReportAF() override;
  // Ends the AF stream only while `queue` is the registered one; the queue is closed either way.
  ax::Error UnRegisterReportAF(const std::shared_ptr<TextQueue>& queue) override;

  Ivps& IvpsNode() { return *ivps_; }
  Vin* VinNode() { return vin_; }

 private:
  friend SrcProcessorIvpsMade NewSrcProcessorIvps(Node&, int, int, const std::array<int, 6>&, int, bool);

  // Report producers: each on its own task; finished ones are joined when the next starts.
  class Producers {
   public:
    ~Producers();
    void Start(std::function<void(std::stop_token)> body);

   private:
    struct Task {
      std::jthread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::vector<Task> tasks_;
  };

  explicit SrcProcessorIvps(Vin* vin);
  void Unlock() override;  // closes the group's node
  ax::Error Filter(int filter, const std::string& keyword, const std::vector<ivps::FilterArg>& args = {});
  void RunAe(std::stop_token stop, std::shared_ptr<TextQueue> queue, int freq);
  void RunAf(std::stop_token stop, uint64_t token, std::shared_ptr<TextQueue> queue, int freq, bool raw);

  Vin* vin_ = nullptr;  // the source when it is a sensor input
  std::unique_ptr<Ivps> ivps_;
  std::mutex filterMu_;  // one filter change at a time
  std::mutex afMu_;      // one AF registration at a time
  flow::Registration<TextQueue> afReg_;
  Producers producers_;  // last: stopped first
};

// The group for pictures of width x height (NV12, output frames from `poolId`): filter 0
// dewarps (geometric engine), filter 1 zooms (on the geometric engine with zoomUseGDC), filter
// 2 turns by 180 degrees unless the source is a Vin (the sensor turns instead).
SrcProcessorIvpsMade NewSrcProcessorIvps(Node& src, int width, int height, const std::array<int, 6>& dewarp, int poolId,
                                         bool zoomUseGDC);

}  // namespace node
