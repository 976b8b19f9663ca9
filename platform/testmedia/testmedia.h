// Test and benchmark support for the media facilities: running real peers (ffmpeg, ffprobe)
// with a time limit, and small Annex-B streams made by ffmpeg once per build tree and split into
// access units.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/videopacket/annexb.h"

namespace testmedia {

struct RunResult {
  int status = -1;  // exit status; -1 when it could not start, was killed or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH, no shell) with standard input from /dev/null, capturing both
// outputs; a program still running after `timeout` is killed.
RunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// A fresh folder under the system's temporary folder, removed with its contents at scope end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct StreamSpec {
  videopacket::Codec codec = videopacket::Codec::kH264;
  int width = 640;
  int height = 360;
  int fps = 30;
  int gop = 30;  // frames from one key frame to the next
  double seconds = 3;
  int qp = -1;    // constant quantiser (0 = lossless); -1: the encoder default
  int noise = 0;  // strength of a fixed noise pattern over the picture (0 to 100): large key frames
};

// One encoded access unit, start codes included.
struct AccessUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
};

// The stream of `want` from testsrc2, encoded without B-frames, split into access units. It is
// made once and kept in the build tree, so parallel test programs share it. Empty with `error`
// set when ffmpeg failed.
std::vector<AccessUnit> Stream(const StreamSpec& want, std::string* error);

// Milliseconds of frame `index` at `fps`, rounded: 0, 33, 67, 100... at 30 fps.
int64_t FrameStampMs(int64_t index, int fps);

}  // namespace testmedia
