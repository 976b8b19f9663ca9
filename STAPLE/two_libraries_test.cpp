// libblendtrack and libscaletrack carry the same feature code under the same names: loaded into one
// process, each must still give what it gives alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "STAPLE/staple_test_support.hpp"
#include "STAPLE/two_libraries_run.hpp"

namespace {

std::string RunAlone(const char* probe, const std::filesystem::path& out) {
  const staple_test::RunResult r = staple_test::Run({probe, out.string()});
  EXPECT_EQ(0, r.status) << probe;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TwoLibraries, InOneProcessEachTracksAsItDoesAlone) {
  staple_test::TempWorkingDirectory cwd;
  std::string alone = RunAlone(BLENDTRACK_PROBE, cwd.path() / "staple.txt");
  ASSERT_NE("", alone);
#ifdef HAVE_SCALETRACK
  alone += RunAlone(SCALETRACK_PROBE, cwd.path() / "fdsst.txt");
#endif
  testing::internal::CaptureStdout();
  const std::string together = two_libraries::Run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(alone, together);
#ifndef HAVE_SCALETRACK
  GTEST_LOG_(INFO) << "libscaletrack not built: only libblendtrack compared";
#endif
}

}  // namespace
