// libblendtrack and libscaletrack carry the same feature code under the same names: linked into
// one program, each must still give what it gives alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/run.h"
#include "testing/temp_dir.h"
#include "tests/trackers/two_libraries_run.hpp"

namespace {

std::string RunAlone(const char* probe, const std::filesystem::path& out) {
  const testkit::RunResult r = testkit::Run({probe, out.string()});
  EXPECT_EQ(0, r.status) << probe << ": " << r.err;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TwoLibraries, InOneProcessEachTracksAsItDoesAlone) {
  testkit::WorkDir cwd;  // libblendtrack writes its debug picture into the working directory
  std::string alone = RunAlone(BLENDTRACK_PROBE, cwd.path() / "staple.txt");
  ASSERT_NE("", alone);
  const std::string fdsst = RunAlone(SCALETRACK_PROBE, cwd.path() / "fdsst.txt");
  ASSERT_NE("", fdsst);
  alone += fdsst;
  testing::internal::CaptureStdout();  // libblendtrack prints a timing line per track
  const std::string together = two_libraries::Run();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(alone, together);
}

}  // namespace
