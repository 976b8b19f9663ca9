// What the HDMI and picture-in-picture tests share: NV12 test pictures on common-pool blocks,
// the pictures read back, the stand-in video output's dump folder, PSNR over parts of a picture.
// Header only; tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/pictures.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"

namespace visiond::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The one test wait, under the name the pipeline tests use.
using testkit::WaitFor;

// A picture as NV12 on a block of the common pools (a kind-0 frame with its size set) and what
// the NV12 holds back in BGR. The block is the test's: give it back with Release.
struct Picture {
  ax::NodeFrame frame;
  cv::Mat bgr;

  void Release() {
    if (frame.Blk.Id != 0) pool::ReleaseBlock(frame.Blk);
    frame.Blk = {};
  }
};

inline Picture MakePicture(const cv::Mat& src) {
  const int w = src.cols, h = src.rows;
  Picture p;
  ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(w, h, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  EXPECT_TRUE(f.ok()) << f.error().str();
  if (!f.ok()) return p;
  p.frame = *f;
  p.frame.Width = w;
  p.frame.Height = h;
  p.frame.Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(p.frame);
  const int stride = static_cast<int>(v->u32PicStride[0]);
  const std::vector<uint8_t> nv12 = testkit::pictures::ToNv12(src, stride);
  std::memcpy(p.frame.Blk.VirAddr, nv12.data(), nv12.size());
  p.bgr = testkit::pictures::FromNv12(nv12.data(), w, h, stride);
  return p;
}

// The picture of a kind-0 frame in BGR.
inline cv::Mat BgrOf(const ax::NodeFrame& f) {
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(f);
  return testkit::pictures::FromNv12(reinterpret_cast<const uint8_t*>(v->u64VirAddr[0]), static_cast<int>(v->u32Width),
                                     static_cast<int>(v->u32Height), static_cast<int>(v->u32PicStride[0]))
      .clone();
}

// PSNR of `a` against `b` over the pixels inside `r` (inside) or outside it.
inline double RegionPsnr(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r, bool inside) {
  cv::Mat mask(a.size(), CV_8U, cv::Scalar(inside ? 0 : 255));
  mask(r & cv::Rect(0, 0, a.cols, a.rows)).setTo(inside ? 255 : 0);
  cv::Mat d;
  cv::absdiff(a, b, d);
  d.convertTo(d, CV_64FC3);
  d = d.mul(d);
  const double n = cv::countNonZero(mask) * 3.0;
  const cv::Scalar s = cv::sum(d.setTo(0, ~mask));
  const double mse = (s[0] + s[1] + s[2]) / std::max(n, 1.0);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// `src` fitted into w x h with its aspect kept, centred on black: what the NPU's letterbox does.
inline cv::Mat Letterbox(const cv::Mat& src, int w, int h) {
  const double scale = std::min(static_cast<double>(w) / src.cols, static_cast<double>(h) / src.rows);
  const int nw = std::min(w, static_cast<int>(std::lround(src.cols * scale)));
  const int nh = std::min(h, static_cast<int>(std::lround(src.rows * scale)));
  cv::Mat out(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Mat scaled;
  cv::resize(src, scaled, {nw, nh}, 0, 0, cv::INTER_AREA);
  scaled.copyTo(out(cv::Rect((w - nw) / 2, (h - nh) / 2, nw, nh)));
  return out;
}

// The folder that receives every composed video-output picture ("vo_layer<L>_<n>.png"). The
// stand-in reads its setting once a process, so the folder is one for the whole program: a fresh
// one below the program's scratch root, never one an earlier process of the same id left behind.
inline const fs::path& DumpDir() {
  static const fs::path dir = [] {
    fs::path d = testkit::ScratchRoot() / "vo-dump";
    fs::create_directories(d);
    setenv("MEDIASDK_VO_DUMP_DIR", d.c_str(), 1);
    setenv("MEDIASDK_VO_DUMP_EVERY", "1", 1);
    return d;
  }();
  return dir;
}

inline void ClearDumps() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(DumpDir(), ec)) fs::remove(e.path(), ec);
}

// The layer's dumps in composition order.
inline std::vector<fs::path> Dumps(int layer) {
  const std::string prefix = "vo_layer" + std::to_string(layer) + "_";
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(DumpDir(), ec)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The composition number of a dump ("vo_layer<L>_<n>.png").
inline uint64_t DumpNumber(const fs::path& dump) {
  const std::string name = dump.stem().string();
  return std::strtoull(name.c_str() + name.rfind('_') + 1, nullptr, 10);
}

// A complete dump of the layer composed wholly after the call (empty when none came in time).
// The composition under way at the call may have begun before a frame just sent, and the newest
// file may still be being written: so the picture is one begun after the call, read once a later
// one exists (the compositor writes one at a time). Older dumps are removed.
inline cv::Mat NextDump(int layer) {
  std::optional<uint64_t> first;  // compositions from this one on began after the call
  std::error_code ec;
  const std::vector<fs::path> before = Dumps(layer);
  if (!before.empty()) first = DumpNumber(before.back()) + 2;
  for (const fs::path& p : before) fs::remove(p, ec);
  fs::path picked;
  const bool found = testkit::WaitFor(
      [&] {
        const std::vector<fs::path> d = Dumps(layer);
        if (d.empty()) return false;
        if (!first) first = DumpNumber(d.front()) + 1;
        for (const fs::path& p : d) {
          if (DumpNumber(p) >= *first && DumpNumber(p) < DumpNumber(d.back())) {
            picked = p;
            return true;
          }
        }
        return false;
      },
      60s);
  return found ? cv::imread(picked.string(), cv::IMREAD_COLOR) : cv::Mat();
}

}  // namespace visiond::testing
