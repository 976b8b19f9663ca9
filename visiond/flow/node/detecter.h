// Detecter: runs the configured YOLO model on every picture it is sent and hands on one list of
// detected objects per picture (kind 8, layer 0), in source-frame pixels, highest score first.
// A stopped detector (StopDetect) hands on an empty list per picture, so the overlay clears and
// the trackers see nothing. Its output waits in a hand-over point of one frame: a slow consumer
// holds it back. Once a second it logs its label and the pictures handled since the last line.
//
// SendFrame runs on the feeding link's task, GetFrame on the draining link's; StartDetect and
// StopDetect on any task.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "visiond/ax/ax/config.h"
#include "visiond/ax/joint/joint.h"
#include "visiond/ax/joint/yolo.h"
#include "visiond/flow/node_base.h"

namespace node {

class Detecter final : public PassThroughNode<> {
 public:
  ~Detecter() override;

  // One detection step. The picture must be a kind-0 or kind-3 frame of the model's input size,
  // format and a line stride of its width; any other frame is refused with an error (and an
  // empty list handed on), as is a failing run.
  ax::Error SendFrame(const ax::NodeFrame& frame) override;
  ax::Error ReleaseFrame(const ax::NodeFrame&) override { return {}; }

  void StartDetect() { running_.store(true); }
  void StopDetect() { running_.store(false); }
  bool Running() const { return running_.load(); }

  int LetterBoxWidth() const { return letterBoxWidth_; }
  int LetterBoxHeight() const { return letterBoxHeight_; }
  ax::AX_IMG_FORMAT_E ImageFormat() const { return imageFormat_; }

 private:
  friend ax::Result<std::unique_ptr<Detecter>> NewDetecter(int width, int height, const ax::RGN& crop,
                                                           const ax::DetectConfig& config);
  Detecter(int width, int height, const ax::RGN& crop, const ax::DetectConfig& config);

  ax::Error CheckInput(const ax::NodeFrame& frame) const;
  ax::Error Detect(const ax::NodeFrame& frame, std::vector<ax::DetectObject>& objects);
  void Unlock() override;

  AX_JOINT_HANDLE handle_ = nullptr;
  AX_JOINT_EXECUTION_CONTEXT context_ = nullptr;
  AX_JOINT_IO_T* io_ = nullptr;
  const AX_JOINT_IO_INFO_T* info_ = nullptr;
  ax::RGN crop_;
  float probThreshold_, nmsThreshold_;
  std::string modelType_;
  std::vector<std::string> classes_;
  int letterBoxWidth_ = 0, letterBoxHeight_ = 0;
  ax::AX_IMG_FORMAT_E imageFormat_ = ax::AX_FORMAT_INVALID;
  joint::YoloLayout layout_;
  ax::DetectResult result_;
  std::atomic<int> fps_{0};
  std::atomic<bool> running_{true};
  std::jthread stats_;
};

// Builds the detector for pictures of a width x height source, the model showing `crop` of it:
// loads the model named by config.Model, reads its input, makes its context and buffers and
// checks its outputs against the decoder and the class count. The first failing step ends the
// construction with its error.
ax::Result<std::unique_ptr<Detecter>> NewDetecter(int width, int height, const ax::RGN& crop,
                                                  const ax::DetectConfig& config);

}  // namespace node
