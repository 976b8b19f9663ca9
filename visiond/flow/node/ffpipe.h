// FFPipe: a source node that runs "./ffmpeg" of the working directory as a child process and
// reads its standard output, in one of two forms:
//   raw         ffmpeg decodes and writes packed NV12 frames of exactly width x height; each
//               GetFrame reads one frame and lays its rows into a common-pool block at the
//               block's stride (the width rounded up to 64) as a kind-0 frame;
//   compressed  ffmpeg copies the elementary stream; each GetFrame is one read of at most 4 MiB
//               into the node's CMM buffer, answered as a kind-4 frame (FFPipe -> NalSpliter).
// The child is started from an argument vector, never through a shell, and is never restarted:
// once it has ended every GetFrame answers an error ("no read").
//
// Threads: Start runs on the start-up task, GetFrame and ReleaseFrame on the pump task; a
// watcher task waits for the child's end. The read end of the pipe is closed only under the
// write lock, which a blocked read holds shared, so no descriptor number is reused under a read:
// the end of the child (end of file on the pipe) is what releases a blocked read, and Close
// ends the child.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"
#include "visiond/ax/ax/url.h"
#include "visiond/flow/node_base.h"

namespace node {

constexpr const char* kFFmpegProgram = "./ffmpeg";
constexpr int kFFPipeChunkBytes = 4 * 1024 * 1024;  // the compressed form's read buffer

class FFPipe final : public SourceNode<> {
 public:
  ~FFPipe() override;  // ends a running child and waits for it

  // Starts "./ffmpeg" "-hide_banner" args... with its standard output piped to the node.
  // Errors: "running" while a child runs; the look-up error when "./ffmpeg" is missing or not
  // executable; the start error of the child.
  ax::Error Start(const std::vector<std::string>& args);

  FrameResult GetFrame(Node* dst) override;
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override;

  bool Running() const { return running_.load(); }
  std::vector<std::string> Options() const;  // the arguments of the last start
  std::chrono::system_clock::time_point StartTime() const;
  bool GetFrameFull() const { return getFrameFull_; }
  // Bytes read per raw frame: width x height x 3 / 2.
  size_t RawFrameBytes() const;

 private:
  friend ax::Result<std::unique_ptr<FFPipe>> NewFFPipe();
  friend ax::Result<std::unique_ptr<FFPipe>> NewFFPipe(int width, int height, ax::AX_IMG_FORMAT_E format);
  FFPipe();
  // Ends the child: a read blocked on its output ends with it.
  void Unlock() override;

  FrameResult GetRawFrame();
  FrameResult GetChunk();

  const std::string ffmpeg_ = kFFmpegProgram;

  // Write-held by Start and the destructor; read-held by GetFrame for the whole read.
  mutable std::shared_mutex lock_;
  int rc_ = -1;  // read end of the child's standard output
  std::vector<std::string> options_;
  std::chrono::system_clock::time_point startTime_{};
  common::Child cmd_;
  std::jthread watcher_;
  std::atomic<bool> running_{false};  // cleared by the watcher without the lock

  // Compressed form.
  ax::Cmm cmm_{};
  uint8_t* buf_ = nullptr;

  // Raw form.
  int width_ = 0;
  int height_ = 0;
  ax::AX_IMG_FORMAT_E imgFormat_ = ax::AX_FORMAT_INVALID;
  bool getFrameFull_ = false;
};

// The compressed form; allocates its 4 MiB CMM buffer (whose failure is returned).
ax::Result<std::unique_ptr<FFPipe>> NewFFPipe();
// The raw form for whole frames of width x height in `format` (NV12 or NV21; both sizes even
// and positive). Allocates nothing.
ax::Result<std::unique_ptr<FFPipe>> NewFFPipe(int width, int height, ax::AX_IMG_FORMAT_E format);

// The input ffmpeg reads for a source: the URL's path for the scheme "file", else the whole
// source text, query included.
std::string FFmpegInput(const ax::Url& url, const std::string& src);

// Argument list A (compressed copy): "-nostdin", "-re", "-stream_loop", "-1", "-i", input, "-c:v", "copy",
// "-an", "-f", format, "-", where format is "h264" for the type "h264" and "hevc" for "h265".
// Any other type is refused ("not support type"); so is an input that begins with "-" (ffmpeg
// would read it as an option or as its standard input).
ax::Result<std::vector<std::string>> FFmpegCopyArgs(const std::string& input, const std::string& type);

// Argument list B (raw frames): "-nostdin", "-re", "-stream_loop", "-1", "-i", input, "-f", "rawvideo",
// "-pix_fmt", "nv12", "-s", "<width>x<height>", "-": ffmpeg scales to the configured size, so
// frames are exactly what the raw form reads whatever the input's size. Refuses an input that
// begins with "-".
ax::Result<std::vector<std::string>> FFmpegRawArgs(const std::string& input, int width, int height);

}  // namespace node
