// Jpgseq: plays the files of a folder as a paced sequence of JPEG pictures. A walker task goes
// through the folder tree in lexical order of names, descending into subfolders; for every
// regular file it sleeps the interval and hands the path over, waiting until GetFrame takes
// it. GetFrame reads the file (at most 1 MiB) into a CMM buffer, reads the picture size from its
// header and decodes it with the hardware JPEG decoder into a new CMM buffer of one NV12
// picture of W64 x H64 (both sides rounded up to 64), answered as a kind-10 frame; ReleaseFrame
// frees that buffer. A ScaleNpu node follows it in the "seq" source.
//
// The walker takes regular files only (a link to a regular file counts) and does not follow
// links to folders, so a link cannot make it loop and no device file or pipe is opened. Files
// that are not JPEG pictures are handed over as well and fail in GetFrame with a header error.
//
// Threads: the walker and GetFrame meet only on a rendezvous hand-over; one picture is handed
// out at a time (GetFrame and ReleaseFrame on the pump's task).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/log_throttle.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/flow/chan.h"
#include "visiond/flow/node_base.h"

namespace node {

constexpr int kJpgseqReadBytes = 1024 * 1024;  // a JPEG file is read up to this length

class Jpgseq final : public SourceNode<> {
 public:
  ~Jpgseq() override;  // ends the walker

  // Waits for the next file and answers its picture; read, header and decoder errors are
  // answered for that file, and the walker goes on with the next one. After Close, the closed
  // error.
  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;

 private:
  friend ax::Result<std::unique_ptr<Jpgseq>> NewJpgseq(const std::string& dir, std::chrono::nanoseconds interval,
                                                       bool loop);
  Jpgseq(std::string dir, std::chrono::nanoseconds interval, bool loop);

  void Unlock() override;  // ends the walk
  void Walk(std::stop_token stop);
  // Hands over every regular file under `dir`; false once the walk must end (stop or close).
  bool WalkFolder(const std::string& dir, std::stop_token stop, bool& any);
  // Logs an entry that cannot be read; the same text again and again (a folder that is gone,
  // played in a loop) at most once a second.
  void Log(const std::string& text);

  const std::string dir_;
  const std::chrono::nanoseconds interval_;
  const bool loop_;

  flow::Chan<std::string> nextCh_{0};  // rendezvous: walker -> GetFrame
  ax::Cmm cmm_{};                      // the file's bytes
  uint8_t* buf_ = nullptr;
  ax::Cmm decodeCmm_{};          // the picture handed out; pump task only
  common::LogThrottle walkLog_;  // walker only
  std::jthread walker_;
};

// The node for the folder `dir`, one picture every `interval`, the folder played again and
// again when `loop`. Allocates the 1 MiB input buffer (its failure is returned) and starts the
// walker.
ax::Result<std::unique_ptr<Jpgseq>> NewJpgseq(const std::string& dir, std::chrono::nanoseconds interval, bool loop);

}  // namespace node
