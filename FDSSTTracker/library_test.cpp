// libscaletrack.so as a program loads it: its exported symbols and the libraries it needs. (Its
// results beside libblendtrack in one program are checked in tests/trackers/.)
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run.h"

namespace {

// Output lines of a program run on one of our own build products.
std::vector<std::string> Lines(const std::vector<std::string>& argv) {
  const testkit::RunResult r = testkit::Run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

const std::string kScaletrack = SCALETRACK_PATH;

}  // namespace

TEST(ScaletrackLibrary, ExportsExactlyTheFourFunctions) {
  std::set<std::string> names;
  for (const std::string& line : Lines({"nm", "-D", "--defined-only", kScaletrack})) {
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
  for (const std::string& line : Lines({"objdump", "-p", kScaletrack})) {
    std::smatch m;
    static const std::regex entry("^\\s*NEEDED\\s+(\\S+)$");
    if (std::regex_match(line, m, entry)) needed.push_back(m[1]);
  }
  ASSERT_FALSE(needed.empty());
  for (const std::string& lib : needed) EXPECT_TRUE(std::regex_match(lib, allowed)) << lib;
  EXPECT_NE(needed.end(), std::find(needed.begin(), needed.end(), "libopencv_core.so.406"));
}
