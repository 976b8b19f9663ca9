#include "visiond/flow/node/ffpipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/codec.h"
#include "common/log.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"

namespace node {
namespace {

// A larger pipe means fewer reads per 3 MB frame; the kernel's limit for a user may refuse it.
constexpr int kPipeBytes = 1 << 20;

ax::Error NoRead() { return ax::Error("no read"); }

// Reads exactly `size` bytes. EOF when the child's output ended before the first byte,
// "unexpected EOF" when it ended within them.
ax::Error ReadFull(int fd, uint8_t* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, dst + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ax::Errorf("read: %s", std::strerror(errno));
    if (n == 0) return ax::Error(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(n);
  }
  return {};
}

ax::Error RefuseOptionLikeInput(const std::string& input) {
  if (!input.empty() && input[0] == '-') return ax::Errorf("source %s: must not begin with \"-\"", input.c_str());
  return {};
}

}  // namespace

FFPipe::FFPipe() : SourceNode("FFPipe", ax::AX_ID_MIN) {}

FFPipe::~FFPipe() {
  Close();
  if (watcher_.joinable()) watcher_.join();
  std::unique_lock lock(lock_);  // a read still blocked ends with the child's output
  if (rc_ >= 0) close(rc_);
  if (buf_) sys::MemFree(cmm_);
}

ax::Result<std::unique_ptr<FFPipe>> NewFFPipe() {
  std::unique_ptr<FFPipe> n(new FFPipe());
  ax::Result<ax::Cmm> cmm = sys::MemAlloc(kFFPipeChunkBytes);
  if (!cmm.ok()) return cmm.error();
  n->cmm_ = *cmm;
  n->buf_ = static_cast<uint8_t*>(cmm->VirAddr);
  return n;
}

ax::Result<std::unique_ptr<FFPipe>> NewFFPipe(int width, int height, ax::AX_IMG_FORMAT_E format) {
  if (format != ax::AX_FORMAT_YUV420_SEMIPLANAR && format != ax::AX_FORMAT_YUV420_SEMIPLANAR_VU) {
    return ax::Errorf("FFPipe: raw frames in format %d are not supported", static_cast<int>(format));
  }
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) {
    return ax::Errorf("FFPipe: raw frame size %dx%d is not even and positive", width, height);
  }
  std::unique_ptr<FFPipe> n(new FFPipe());
  n->width_ = width;
  n->height_ = height;
  n->imgFormat_ = format;
  n->getFrameFull_ = true;
  return n;
}

void FFPipe::Unlock() { cmd_.Signal(SIGKILL); }

ax::Error FFPipe::Start(const std::vector<std::string>& args) {
  std::unique_lock lock(lock_);
  if (Closed()) return ClosedError();
  if (running_) return ax::Error("running");
  if (int e = common::LookUpProgram(ffmpeg_)) return ax::Errorf("look up %s: %s", ffmpeg_.c_str(), std::strerror(e));

  // An earlier child has ended: its watcher is done, and no read runs while we hold the lock.
  if (watcher_.joinable()) watcher_.join();
  if (rc_ >= 0) {
    close(rc_);
    rc_ = -1;
  }

  std::vector<std::string> argv{"-hide_banner"};
  argv.insert(argv.end(), args.begin(), args.end());
  int fd = -1;
  if (int e = cmd_.Spawn(ffmpeg_, argv, fd)) return ax::Errorf("start %s: %s", ffmpeg_.c_str(), std::strerror(e));
  fcntl(fd, F_SETPIPE_SZ, kPipeBytes);

  rc_ = fd;
  options_ = args;
  startTime_ = std::chrono::system_clock::now();
  running_ = true;
  watcher_ = std::jthread([this] {
    const int status = cmd_.Wait();
    running_ = false;  // the pipe stays open until no read can use it (see the class comment)
    LOGF("[%s] %s ended (%s); the source yields no more frames", Label().c_str(), ffmpeg_.c_str(),
         common::WaitStatusText(status).c_str());
  });
  return {};
}

std::vector<std::string> FFPipe::Options() const {
  std::shared_lock lock(lock_);
  return options_;
}

std::chrono::system_clock::time_point FFPipe::StartTime() const {
  std::shared_lock lock(lock_);
  return startTime_;
}

size_t FFPipe::RawFrameBytes() const { return static_cast<size_t>(width_) * static_cast<size_t>(height_) * 3 / 2; }

FrameResult FFPipe::GetFrame(Node*) { return getFrameFull_ ? GetRawFrame() : GetChunk(); }

FrameResult FFPipe::GetRawFrame() {
  std::shared_lock lock(lock_);
  if (!running_) return NoRead();
  ax::Result<ax::NodeFrame> got = pool::GetVideoFrame(width_, height_, imgFormat_, -1);
  if (!got.ok()) return got.error();
  ax::NodeFrame frame = std::move(got).value();
  const AX_VIDEO_FRAME_T* vf = sys::VideoFrameOf(frame);
  const size_t stride = vf->u32PicStride[0];
  const size_t width = static_cast<size_t>(width_);
  auto* dst = static_cast<uint8_t*>(frame.Blk.VirAddr);

  // ffmpeg writes packed rows; the block keeps each at its stride, the chroma plane from row
  // `height` on. Read packed into the block's start, then move the rows out from the last one
  // back, so no row is overwritten before it has moved.
  if (ax::Error err = ReadFull(rc_, dst, RawFrameBytes())) {
    pool::ReleaseBlock(frame.Blk);
    return err;
  }
  if (stride != width) {
    const size_t rows = static_cast<size_t>(height_) * 3 / 2;
    for (size_t r = rows - 1; r > 0; --r) std::memmove(dst + r * stride, dst + r * width, width);
  }
  frame.Width = width_;
  frame.Height = height_;
  frame.Format = imgFormat_;
  frame.Stride = static_cast<int>(stride);
  frame.FrameWidth = static_cast<int>(stride);
  frame.FrameHeight = height_;
  frame.Size = frame.Blk.Size;
  return frame;
}

FrameResult FFPipe::GetChunk() {
  std::shared_lock lock(lock_);
  if (!running_) return NoRead();
  ssize_t n;
  do {
    n = read(rc_, buf_, kFFPipeChunkBytes);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return NoRead();
  ax::NodeFrame frame;
  frame.Type = ax::NodeFrameBytes;
  frame.Frame = buf_;
  frame.Size = static_cast<int>(n);
  return frame;
}

ax::Error FFPipe::ReleaseFrame(const ax::NodeFrame& frame) {
  if (!getFrameFull_) return {};  // the next read reuses the buffer
  return pool::ReleaseBlock(frame.Blk);
}

std::string FFmpegInput(const ax::Url& url, const std::string& src) { return url.Scheme == "file" ? url.Path : src; }

ax::Result<std::vector<std::string>> FFmpegCopyArgs(const std::string& input, const std::string& type) {
  if (ax::Error err = RefuseOptionLikeInput(input)) return err;
  const std::optional<common::Codec> codec = common::CodecFromName(type);
  if (!codec || !common::IsAnnexB(*codec)) return ax::Error("not support type");
  const std::string format(common::CodecStreamFormat(*codec));
  return std::vector<std::string>{"-nostdin", "-re", "-stream_loop", "-1", "-i", input, "-c:v", "copy", "-an", "-f", format, "-"};
}

ax::Result<std::vector<std::string>> FFmpegRawArgs(const std::string& input, int width, int height) {
  if (ax::Error err = RefuseOptionLikeInput(input)) return err;
  return std::vector<std::string>{"-nostdin",
                                  "-re",
                                  "-stream_loop",
                                  "-1",
                                  "-i",
                                  input,
                                  "-f",
                                  "rawvideo",
                                  "-pix_fmt",
                                  "nv12",
                                  "-s",
                                  std::to_string(width) + "x" + std::to_string(height),
                                  "-"};
}

}  // namespace node
