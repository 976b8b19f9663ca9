// Test helpers of the file, network and JPEG-folder sources: a working directory of the test's
// own with "./ffmpeg" linked to Debian's ffmpeg, test clips made by ffmpeg (kept between test
// programs), reference frames read from an ffmpeg child, and PSNR.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ax_test.h"
#include "common/child.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/flow.h"

namespace source_test {

constexpr const char* kSystemFFmpeg = "/usr/bin/ffmpeg";

// A fresh SDK with what the sources use: the system, the NPU (the scaler behind a JPEG folder),
// common pools for 1080p frames and the decoder.
inline void SdkUp() {
  AX_TEST_Reset();
  ASSERT_FALSE(sys::Init());
  ASSERT_FALSE(npu::Init());
  ASSERT_FALSE(pool::SetConfig(1920, 1080));
  ASSERT_FALSE(pool::Init());
  ASSERT_FALSE(vdec::Init());
}

// A test with that SDK; pumps a test started are ended and joined after it.
class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkUp(); }
  void TearDown() override {
    flow::StopPumps();
    flow::JoinPumps();
    AX_TEST_Reset();
  }
};

// A fresh folder made the working directory for the test's life; with `linkFFmpeg` it holds
// "./ffmpeg" as a link to Debian's ffmpeg. Each test case runs as a process of its own, so the
// change of directory touches no other test.
class WorkDir {
 public:
  explicit WorkDir(bool linkFFmpeg = true) : previous_(std::filesystem::current_path()) {
    std::string templ = (std::filesystem::temp_directory_path() / "visiond_src_XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << errno;
    path_ = templ;
    std::filesystem::current_path(path_);
    if (linkFFmpeg) std::filesystem::create_symlink(kSystemFFmpeg, path_ / "ffmpeg");
  }
  ~WorkDir() {
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // Where the test program was started (the build folder), for files kept between runs.
  const std::filesystem::path& previous() const { return previous_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Runs Debian's ffmpeg with `args` to its end, its output thrown away; true on exit status 0.
inline bool RunFFmpeg(const std::vector<std::string>& args) {
  common::Child child;
  int fd = -1;
  std::vector<std::string> all{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  if (child.Spawn(kSystemFFmpeg, all, fd) != 0) return false;
  char sink[4096];
  while (read(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
  const int status = child.Wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test clip of testsrc2 at `size` ("1280x720"), 30 fps, `seconds` long, encoded with `codec`
// ("libx264" or "libx265") with a key frame every 30 frames and no B-frames, in `dir`; the
// extension picks the container ("mp4", or the elementary streams "h264", which then carries
// access unit delimiters, and "hevc"). The clip is made once and kept there; the name says how
// it was made.
inline std::string Clip(const std::filesystem::path& dir, const std::string& size, double seconds,
                        const std::string& codec, const std::string& ext = "mp4") {
  char name[160];
  snprintf(name, sizeof name, "testsrc2_%s_%gs_%s.%s", size.c_str(), seconds, codec.c_str(), ext.c_str());
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  if (std::filesystem::exists(path)) return path.string();
  const std::string partial = path.string() + "." + std::to_string(getpid()) + ".part." + ext;
  std::vector<std::string> args{"-f",       "lavfi",
                                "-i",       "testsrc2=size=" + size + ":rate=30",
                                "-t",       std::to_string(seconds),
                                "-c:v",     codec,
                                "-preset",  "ultrafast",
                                "-g",       "30",
                                "-bf",      "0",
                                "-pix_fmt", "yuv420p"};
  if (codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
  if (ext == "h264") args.insert(args.end(), {"-bsf:v", "h264_metadata=aud=insert"});
  args.push_back(partial);
  EXPECT_TRUE(RunFFmpeg(args)) << "making " << name;
  std::filesystem::rename(partial, path);  // atomic: test programs running beside see it whole
  return path.string();
}

// Packed NV12 frames, scaled to outWidth x outHeight, read one by one from an ffmpeg child
// reading `input` (ffmpeg's input options and "-i" with its input).
class SourceFrames {
 public:
  SourceFrames(const std::vector<std::string>& input, int outWidth, int outHeight, int frames)
      : bytes_(static_cast<size_t>(outWidth) * outHeight * 3 / 2) {
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                             std::to_string(outWidth) + "x" + std::to_string(outHeight), "-"});
    EXPECT_EQ(child_.Spawn(kSystemFFmpeg, args, fd_), 0);
  }
  // The frames of testsrc2 made at `size`: the source a test clip was encoded from.
  SourceFrames(const std::string& size, int outWidth, int outHeight, int frames)
      : SourceFrames({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30"}, outWidth, outHeight, frames) {}
  ~SourceFrames() {
    child_.Signal(SIGKILL);
    if (fd_ >= 0) close(fd_);
    child_.Wait();
  }
  // The next frame; empty at the end.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> frame(bytes_);
    size_t got = 0;
    while (got < bytes_) {
      const ssize_t n = read(fd_, frame.data() + got, bytes_ - got);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    return frame;
  }

 private:
  size_t bytes_;
  common::Child child_;
  int fd_ = -1;
};

// PSNR in dB of an NV12 picture laid at `stride` (rows of luma, then rows of chroma) against a
// packed reference of width x height.
inline double Psnr(const uint8_t* pic, size_t stride, const uint8_t* ref, int width, int height) {
  double sum = 0;
  const size_t rows = static_cast<size_t>(height) * 3 / 2;
  for (size_t r = 0; r < rows; ++r) {
    const uint8_t* a = pic + r * stride;
    const uint8_t* b = ref + r * static_cast<size_t>(width);
    for (int x = 0; x < width; ++x) {
      const double d = static_cast<double>(a[x]) - b[x];
      sum += d * d;
    }
  }
  const double mse = sum / (static_cast<double>(rows) * width);
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace source_test
