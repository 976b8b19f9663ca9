// A source node for tests and benchmarks: NV12 pictures (kind 0, on blocks of the common pools)
// of a noise texture panning a few pixels a picture under a moving bright square, paced at a
// frame rate, like a camera behind an IVPS stage. Enough detail that a constant bit rate is
// actually spent. Header only; tests and benchmarks only. Thread-safe.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/node_base.h"

namespace visiond::testing {

class PatternSource final : public node::SourceNode<> {
 public:
  // `limit` pictures at most; past it GetFrame waits until Close.
  PatternSource(int width, int height, int fps, uint64_t limit = std::numeric_limits<uint64_t>::max())
      : SourceNode("PatternSource", ax::AX_ID_MIN),
        w_(width),
        h_(height),
        interval_(std::chrono::microseconds(1'000'000 / fps)),
        limit_(limit),
        tw_(width + kPan),
        th_(height + kPan),
        texture_(static_cast<size_t>(tw_) * th_) {
    std::mt19937 rng(7);
    for (uint8_t& p : texture_) p = static_cast<uint8_t>(rng());
    // A little smoothing, so the encoder sees texture rather than pure noise.
    for (int y = 0; y < th_; ++y) {
      for (int x = 1; x < tw_; ++x) {
        uint8_t& p = texture_[static_cast<size_t>(y) * tw_ + x];
        p = static_cast<uint8_t>((p + texture_[static_cast<size_t>(y) * tw_ + x - 1]) / 2);
      }
    }
  }
  ~PatternSource() override { Close(); }

  node::FrameResult GetFrame(node::Node*) override {
    std::unique_lock lock(mu_);
    if (delivered_ >= limit_) {
      cv_.wait(lock, [&] { return closed_; });
      return {};
    }
    const auto now = std::chrono::steady_clock::now();
    if (delivered_ == 0 || now > due_ + interval_) due_ = now;  // held back: no burst afterwards
    cv_.wait_until(lock, due_, [&] { return closed_; });
    if (closed_) return {};
    due_ += interval_;
    const uint64_t t = delivered_;
    lock.unlock();
    ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(w_, h_, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
    if (!f.ok()) return f.error();
    Paint(*f, t);
    f->Width = w_;
    f->Height = h_;
    f->Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
    ++delivered_;
    return std::move(*f);
  }
  ax::Error ReleaseFrame(const ax::NodeFrame& frame) override { return pool::ReleaseBlock(frame.Blk); }
  ax::Error SendFrame(const ax::NodeFrame&) override { return ax::Error("PatternSource takes no frames"); }

  uint64_t Delivered() const { return delivered_; }

 private:
  // Close ends a waiting GetFrame; later ones give no frame.
  void Unlock() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  static constexpr int kPan = 256;

  void Paint(const ax::NodeFrame& f, uint64_t t) const {
    const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(f);
    const int stride = static_cast<int>(v->u32PicStride[0]);
    auto* y = static_cast<uint8_t*>(f.Blk.VirAddr);
    const int ox = static_cast<int>((3 * t) % kPan), oy = static_cast<int>(t % kPan);
    for (int row = 0; row < h_; ++row) {
      std::memcpy(y + static_cast<size_t>(row) * stride, &texture_[static_cast<size_t>(row + oy) * tw_ + ox], w_);
    }
    const int side = std::max(8, h_ / 6);
    const int sx = static_cast<int>((7 * t) % static_cast<uint64_t>(std::max(1, w_ - side)));
    for (int row = h_ / 3; row < std::min(h_, h_ / 3 + side); ++row) {
      std::memset(y + static_cast<size_t>(row) * stride + sx, 235, side);
    }
    uint8_t* uv = y + static_cast<size_t>(stride) * h_;
    for (int row = 0; row < h_ / 2; ++row) {
      uint8_t* line = uv + static_cast<size_t>(row) * stride;
      for (int x = 0; x < w_ / 2; ++x) {
        line[2 * x] = static_cast<uint8_t>(96 + (x + row + t) % 64);
        line[2 * x + 1] = static_cast<uint8_t>(160 - (x + t) % 64);
      }
    }
  }

  const int w_, h_;
  const std::chrono::microseconds interval_;
  const uint64_t limit_;
  const int tw_, th_;
  std::vector<uint8_t> texture_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point due_;
  bool closed_ = false;
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace visiond::testing
