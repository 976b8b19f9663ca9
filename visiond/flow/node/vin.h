// Vin: the source node of a "vin://" pipeline. It brings up one image sensor, its MIPI receiver,
// one capture device and pipe (all numbered by the pipe) and the ISP, runs the ISP's 3A loop on
// a task of its own, and puts out the YUV frames of capture-pipe channel 1, which reach the
// source processor by a hardware link. The capture controls reach the sensor driver one at a
// time under the node's lock; everything else is thread-safe as the SDK is.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "visiond/ax/sensor/sensor.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"

namespace node {

class Vin final : public NodeBase<> {
 public:
  ~Vin() override;  // stops the ISP run task; the pipe itself stays up (see Destory)

  int GetChnId() const override { return kChn; }
  int GetGrpId() const override { return pipeId_; }
  // A kind-2 frame of channel 1 (waits without limit), with its Width and Height.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;
  ax::Error SendFrame(const ax::NodeFrame& frame) override;  // into the pipe as if captured

  // The capture controls, through the sensor driver on the pipe ("sns == nil" without one).
  ax::Error MirrorFlip(bool mirror, bool flip);
  ax::Error SetFramerate(int fps);
  ax::Error SetIntegrationTime(int value);
  ax::Result<int> GetSnsTemp();

  // Stops the ISP run task (waiting until it takes the signal), then takes the pipe down:
  // stream off, device, pipe, AE and AWB, ISP, sensor clock, sensor, pipe; the pipe number is
  // free again afterwards. Nothing calls it while visiond runs.
  void Destory();

  int PipeId() const { return pipeId_; }
  const std::shared_ptr<sensor::Sensor>& Sensor() const { return sns_; }

 private:
  friend ax::Result<std::unique_ptr<Vin>> NewVin(std::shared_ptr<sensor::Sensor>, const std::string&);
  static constexpr int kChn = 1;

  explicit Vin(std::shared_ptr<sensor::Sensor> sns);
  // Stops the ISP run task and the stream, which ends a waiting GetFrame; Destory can still
  // take the pipe down.
  void Unlock() override;
  ax::Error BringUp(int pipe, const std::string& tuningFile);
  void RunIsp(std::stop_token stop);
  void StopIsp();

  std::shared_ptr<sensor::Sensor> sns_;
  int pipeId_ = -1;
  int devId_ = -1;    // always the pipe
  int mipiId_ = -1;   // always the pipe
  std::mutex snsMu_;  // one driver call at a time
  flow::Chan<int> stopCh_{0};
  std::jthread ispTask_;
  bool destroyed_ = false;
};

// Brings the sensor's pipe up under the lowest free pipe number (the number is taken only when
// all went well); a failing step undoes the steps done, the last first, and its error comes
// back. An empty tuning file path loads no tuning.
ax::Result<std::unique_ptr<Vin>> NewVin(std::shared_ptr<sensor::Sensor> sns, const std::string& tuningFile);

}  // namespace node
