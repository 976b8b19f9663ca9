// libscaletrack.so as a program loads it: its exported symbols, the libraries it needs, and its
// results beside libblendtrack.so in one process (both carry the fHOG code under the same names).
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bench/common/tracking_sequence.h"

namespace {

// Output lines of a command run on one of our own build products.
std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return lines;
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    lines.push_back(line);
  }
  pclose(p);
  return lines;
}

const std::string kScaletrack = SCALETRACK_PATH;
const std::string kBlendtrack = BLENDTRACK_PATH;  // empty while libblendtrack is not built

struct Box {
  int32_t x, y, width, height;
};
using Create = void* (*)();
using Start = void (*)(void*, const unsigned char*, int, int, int, int, int, int);
using Track = Box (*)(void*, const unsigned char*, int, int);
using Release = void (*)(void*);

// One library's four functions, looked up by their exported names.
struct Library {
  Create create = nullptr;
  Start start = nullptr;
  Track track = nullptr;
  Release release = nullptr;
};

bool Load(const std::string& path, const std::string& prefix, Library& lib) {
  // RTLD_GLOBAL: the second library resolves against the first, as when a program links both.
  void* so = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!so) return false;
  lib.create = reinterpret_cast<Create>(dlsym(so, (prefix + "_create").c_str()));
  lib.start = reinterpret_cast<Start>(dlsym(so, (prefix + "_start").c_str()));
  lib.track = reinterpret_cast<Track>(dlsym(so, (prefix + "_track").c_str()));
  lib.release = reinterpret_cast<Release>(dlsym(so, (prefix + "_release").c_str()));
  return lib.create && lib.start && lib.track && lib.release;
}

// The boxes of one library over the sequence: fDSST on grey frames, Staple on B, G, R frames.
std::vector<int32_t> Run(const Library& lib, bool colour) {
  tracking_sequence::Options options;
  options.frame = cv::Size(320, 240);
  options.frames = 12;
  options.target = cv::Size2d(48, 40);
  options.path = cv::Point2d(60, 30);
  const tracking_sequence::Sequence seq(options);
  std::vector<int32_t> out;
  void* h = lib.create();
  cv::Mat img;
  for (int i = 0; i < seq.size(); ++i) {
    if (colour)
      seq.render(i, img);
    else
      seq.renderGrey(i, img);
    if (i == 0) {
      const cv::Rect b = seq.startBox(0);
      lib.start(h, img.data, img.cols, img.rows, b.x, b.y, b.width, b.height);
      continue;
    }
    const Box b = lib.track(h, img.data, img.cols, img.rows);
    out.insert(out.end(), {b.x, b.y, b.width, b.height});
  }
  lib.release(h);
  return out;
}

// What a fresh process that loads the libraries in order gives for each of them, in that order.
// Each run is its own process, so "alone" really is alone.
std::vector<std::vector<int32_t>> InProcess(const std::vector<std::pair<std::string, std::string>>& libs) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The Staple library prints a timing line per track.
    FILE* null = fopen("/dev/null", "w");
    if (null) dup2(fileno(null), STDOUT_FILENO);
    std::vector<Library> loaded(libs.size());
    for (size_t i = 0; i < libs.size(); ++i)
      if (!Load(libs[i].first, libs[i].second, loaded[i])) _exit(2);
    for (size_t i = 0; i < libs.size(); ++i) {
      const std::vector<int32_t> boxes = Run(loaded[i], libs[i].second == "stapletracker");
      const uint32_t n = static_cast<uint32_t>(boxes.size());
      if (write(fds[1], &n, sizeof n) != sizeof n) _exit(3);
      const ssize_t bytes = static_cast<ssize_t>(n * sizeof(int32_t));
      if (write(fds[1], boxes.data(), bytes) != bytes) _exit(3);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<std::vector<int32_t>> results;
  uint32_t n = 0;
  while (read(fds[0], &n, sizeof n) == sizeof n) {
    std::vector<int32_t> boxes(n);
    const ssize_t bytes = static_cast<ssize_t>(n * sizeof(int32_t));
    if (read(fds[0], boxes.data(), bytes) != bytes) break;
    results.push_back(boxes);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return results;
}

}  // namespace

TEST(ScaletrackLibrary, ExportsExactlyTheFourFunctions) {
  std::set<std::string> names;
  for (const std::string& line : Lines("nm -D --defined-only '" + kScaletrack + "'")) {
    const size_t at = line.find_last_of(' ');
    if (at != std::string::npos) names.insert(line.substr(at + 1));
  }
  EXPECT_EQ((std::set<std::string>{"fdssttracker_create", "fdssttracker_release", "fdssttracker_start",
                                   "fdssttracker_track"}),
            names);
}

TEST(ScaletrackLibrary, NeedsOnlyOpenCvCoreAndImgprocAndTheRunTime) {
  // Sanitizer builds add their run-time libraries.
  const std::regex allowed(
      "lib(opencv_core|opencv_imgproc|c|stdc\\+\\+|gcc_s|m|dl|rt|pthread|asan|ubsan|tsan)\\.so(\\.[0-9]+)*|"
      "ld-linux.*\\.so(\\.[0-9]+)*");
  std::vector<std::string> needed;
  for (const std::string& line : Lines("objdump -p '" + kScaletrack + "'")) {
    std::smatch m;
    static const std::regex entry("^\\s*NEEDED\\s+(\\S+)$");
    if (std::regex_match(line, m, entry)) needed.push_back(m[1]);
  }
  ASSERT_FALSE(needed.empty());
  for (const std::string& lib : needed) EXPECT_TRUE(std::regex_match(lib, allowed)) << lib;
  EXPECT_NE(needed.end(), std::find(needed.begin(), needed.end(), "libopencv_core.so.406"));
}

TEST(ScaletrackLibrary, GivesTheSameResultsBesideLibblendtrack) {
  const std::pair<std::string, std::string> scale{kScaletrack, "fdssttracker"};
  const auto alone = InProcess({scale});
  ASSERT_EQ(1u, alone.size());
  ASSERT_EQ(11u * 4, alone[0].size());
  EXPECT_GT(alone[0][2], 0);  // a real box, not the zero one
  if (kBlendtrack.empty()) GTEST_SKIP() << "libblendtrack.so is not built";
  const std::pair<std::string, std::string> blend{kBlendtrack, "stapletracker"};
  const auto blendAlone = InProcess({blend});
  ASSERT_EQ(1u, blendAlone.size());
  ASSERT_EQ(11u * 4, blendAlone[0].size());
  EXPECT_GT(blendAlone[0][2], 0);
  const auto scaleFirst = InProcess({scale, blend});
  const auto blendFirst = InProcess({blend, scale});
  ASSERT_EQ(2u, scaleFirst.size());
  ASSERT_EQ(2u, blendFirst.size());
  EXPECT_EQ(alone[0], scaleFirst[0]);
  EXPECT_EQ(blendAlone[0], scaleFirst[1]);
  EXPECT_EQ(blendAlone[0], blendFirst[0]);
  EXPECT_EQ(alone[0], blendFirst[1]);
}
