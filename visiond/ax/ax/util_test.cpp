#include "visiond/ax/ax/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "testing/payload_root.h"
#include "testing/temp_dir.h"

namespace ax {
namespace {

namespace fs = std::filesystem;

TEST(ShowAsHumen, ScalesToTheLargestUnitStrictlyExceeded) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0Bytes"},
      {1024, "1024.0Bytes"},
      {1025, "1.0KB"},
      {1536, "1.5KB"},
      {uint64_t{1} << 20, "1024.0KB"},
      {uint64_t{1} << 30, "1024.0MB"},
      {(uint64_t{1} << 30) * 3 / 2, "1.5GB"},
      {(uint64_t{1} << 40) + 1, "1.0TB"},
      {UINT64_MAX, "16777216.0TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowAsHumen(c.bytes), c.text) << c.bytes;
}

TEST(Seconds2HHMMSS, WritesHoursBeyondADayAndEndsWithANewline) {
  EXPECT_EQ(Seconds2HHMMSS(3725), "01:02:05\n");
  EXPECT_EQ(Seconds2HHMMSS(360000), "100:00:00\n");
  EXPECT_EQ(Seconds2HHMMSS(0), "00:00:00\n");
  EXPECT_EQ(Seconds2HHMMSS(59), "00:00:59\n");
}

TEST(GetCurrentTime, IsFourteenDigitsOfTheLocalTime) {
  auto stamp = [] {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return std::string(text);
  };
  std::string before = stamp();
  std::string got = GetCurrentTime();
  std::string after = stamp();
  ASSERT_EQ(got.size(), 14u);
  EXPECT_EQ(got.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

TEST(ParseDewarpParams, ReturnsTheIntegersBeforeTheFirstBadPart) {
  std::vector<int> v;
  EXPECT_FALSE(ParseDewarpParams("0,0,0,0,0,0", v));
  EXPECT_EQ(v, std::vector<int>(6, 0));
  EXPECT_FALSE(ParseDewarpParams("-5,12,+3", v));
  EXPECT_EQ(v, (std::vector<int>{-5, 12, 3}));
  EXPECT_EQ(ParseDewarpParams("1,2,x", v).str(), "invalid integer \"x\"");
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ParseDewarpParams("", v));
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(ParseDewarpParams("1,,2", v));
  EXPECT_EQ(v, (std::vector<int>{1}));
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  testkit::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FilesTest, GetTempReadsTheThermalZoneUnderThePayloadRoot) {
  testkit::PayloadRoot root;
  fs::path zone = root.path("/sys/class/thermal/thermal_zone0");
  const struct {
    const char* content;  // nullptr: no file
    int value;
    bool fails;
  } cases[] = {
      {"45000\n", 45000, false},
      {"\n-1500\n\n", -1500, false},
      {"45000", 45000, false},
      {"abc\n", 0, true},
      {"", 0, true},
      {"45 000\n", 0, true},
      {nullptr, 0, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(zone);
    if (c.content) {
      fs::create_directories(zone);
      std::ofstream(zone / "temp") << c.content;
    }
    Result<int> t = GetTemp();
    EXPECT_EQ(!t.ok(), c.fails) << (c.content ? c.content : "(none)");
    EXPECT_EQ(t.value_or(0), c.value);
  }
}

TEST_F(FilesTest, CatReadsWholeFilesAndNamesTheFileInErrors) {
  std::string big(100000, 'x');
  std::ofstream(dir_ / "big") << big;
  EXPECT_EQ(Cat((dir_ / "big").string()).value(), big);
  Result<std::string> missing = Cat((dir_ / "none").string());
  EXPECT_EQ(missing.error().str(), "open " + (dir_ / "none").string() + ": No such file or directory");
  EXPECT_FALSE(Cat(dir_.string()).ok());  // a folder
}

TEST_F(FilesTest, WriteFileAtomicReplacesTheWholeFile) {
  std::string path = (dir_ / "f.json").string();
  ASSERT_FALSE(WriteFileAtomic(path, "first, longer text", 0644));
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(Cat(path).value(), "second");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Renaming over a folder fails: the folder stays and no temporary file is left.
  fs::create_directory(dir_ / "d");
  std::ofstream(dir_ / "d" / "inside") << "x";
  Error err = WriteFileAtomic((dir_ / "d").string(), "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str().rfind("rename " + (dir_ / "d").string() + ": ", 0), 0u) << err.str();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST(Strcpy, CopiesWithATerminatingZeroAndNeverOverruns) {
  char name[32];
  Strcpy(name, "anonymous");
  EXPECT_STREQ(name, "anonymous");
  char small[4] = {'a', 'b', 'c', 'd'};
  Strcpy(small, "toolong");
  EXPECT_STREQ(small, "too");
  char untouched = 'q';
  Strcpy(&untouched, 0, "x");
  EXPECT_EQ(untouched, 'q');
}

}  // namespace
}  // namespace ax
