/*
 * Tests the CRC, the device path prefix, the settings and the log line format. Settings come from
 * environment variables and change only on a reload, so these tests set a variable, call
 * ReloadSettings and then look. The environment is shared by the whole process, which is why they
 * clear or restore what they set and reload once more at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/crc16.h"
#include "common/log.h"
#include "common/settings.h"

namespace {

TEST(Crc16Xmodem, MatchesTheCatalogueCheckValue) {
  const std::string check = "123456789";
  EXPECT_EQ(common::Crc16Xmodem(check.data(), check.size()), 0x31C3);
}

// The third argument is the CRC so far, so 4 bytes followed by the other 5 must give the same
// value as all 9 at once.
TEST(Crc16Xmodem, ContinuesAcrossPiecesAndLeavesZeroOverAFrameWithItsCrc) {
  const std::string check = "123456789";
  uint16_t crc = common::Crc16Xmodem(check.data(), 4);
  crc = common::Crc16Xmodem(check.data() + 4, check.size() - 4, crc);
  EXPECT_EQ(crc, 0x31C3);
  // Big-endian CRC appended: the check over the whole frame is 0.
  std::string framed = check + "\x31\xC3";
  EXPECT_EQ(common::Crc16Xmodem(framed.data(), framed.size()), 0);
  EXPECT_EQ(common::Crc16Xmodem(nullptr, 0), 0);
}

// An empty root or a bare slash leaves the path as it is, a trailing slash on the root is not
// doubled, and a relative path gets no prefix.
TEST(DevicePath, PrefixesAbsolutePathsWithTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"", "/dev/ttyS3", "/dev/ttyS3"},
      {"/tmp/r", "/dev/ttyS3", "/tmp/r/dev/ttyS3"},
      {"/tmp/r/", "/opt/bin/kvo/kvo_config.json", "/tmp/r/opt/bin/kvo/kvo_config.json"},
      {"/tmp/r", "config.json", "config.json"},
      {"/", "/mnt/mmc", "/mnt/mmc"},
  };
  for (const Case& c : cases) {
    setenv("PAYLOAD_ROOT", c.root, 1);
    common::ReloadSettings();
    EXPECT_EQ(common::DevicePath(c.path), c.want) << c.root << " " << c.path;
  }
  unsetenv("PAYLOAD_ROOT");
  common::ReloadSettings();
}

TEST(Settings, DefaultsAreTheDevicesOwn) {
  // Variables inherited from the caller's environment would hide the defaults, so they are cleared
  // first.
  for (const char* name : {"PAYLOAD_ROOT", "PAYLOAD_CLOCK", "PAYLOAD_NET_APPLY", "VISIOND_API_ADDR", "MOUNTD_VISIOND_URL"})
    unsetenv(name);
  common::ReloadSettings();
  const common::Settings& s = common::GetSettings();
  EXPECT_EQ(s.root, "");
  EXPECT_FALSE(s.virtualClock);
  EXPECT_FALSE(s.netApplyLog);
  EXPECT_EQ(s.apiAddr, ":80");
  EXPECT_EQ(s.visiondUrl, "localhost/");

  setenv("PAYLOAD_CLOCK", "virtual", 1);
  setenv("PAYLOAD_NET_APPLY", "log", 1);
  setenv("VISIOND_API_ADDR", "127.0.0.1:8080", 1);
  common::ReloadSettings();
  EXPECT_TRUE(common::GetSettings().virtualClock);
  EXPECT_TRUE(common::GetSettings().netApplyLog);
  EXPECT_EQ(common::GetSettings().apiAddr, "127.0.0.1:8080");
  for (const char* name : {"PAYLOAD_CLOCK", "PAYLOAD_NET_APPLY", "VISIOND_API_ADDR"}) unsetenv(name);
  common::ReloadSettings();
}

TEST(Settings, TheStandInPaceIsAWholeNumberFromOneToAThousandAndOneOtherwise) {
  const char* was = std::getenv("PAYLOAD_STANDIN_PACE");  // set for runs under an emulator
  // Copied because the later setenv and unsetenv calls may invalidate the pointer getenv returned.
  const std::string kept = was ? was : "";
  const std::pair<const char*, int> cases[] = {
      {nullptr, 1}, {"", 1}, {"4", 4}, {"1000", 1000}, {"1", 1}, {"0", 1}, {"-3", 1}, {"1001", 1}, {"4x", 1}, {"x", 1},
  };
  for (auto [text, want] : cases) {
    // A null text stands for an unset variable, a separate case from one set to the empty string.
    if (text) {
      setenv("PAYLOAD_STANDIN_PACE", text, 1);
    } else {
      unsetenv("PAYLOAD_STANDIN_PACE");
    }
    common::ReloadSettings();
    EXPECT_EQ(common::GetSettings().standInPace, want) << (text ? text : "unset");
  }
  // An unset variable and an empty one are told apart here too, so later tests in this process see
  // the environment as it was.
  if (was) {
    setenv("PAYLOAD_STANDIN_PACE", kept.c_str(), 1);
  } else {
    unsetenv("PAYLOAD_STANDIN_PACE");
  }
  common::ReloadSettings();
}

TEST(Log, WritesTimeFileLineAndMessageOnOneLine) {
  testing::internal::CaptureStderr();
  LOGF("[%s => %s] %s", "Ivps", "Venc", "IVPS 0x5");
  std::string out = testing::internal::GetCapturedStderr();
  // "HH:MM:SS.uuuuuu common_test.cpp:NN: [Ivps => Venc] IVPS 0x5\n"
  ASSERT_GE(out.size(), 16u);
  // The digits depend on when the test runs, so only the separators are checked. The 16 characters
  // required above cover the time stamp (15) and the space after it.
  EXPECT_EQ(out[2], ':');
  EXPECT_EQ(out[5], ':');
  EXPECT_EQ(out[8], '.');
  EXPECT_NE(out.find(" common_test.cpp:"), std::string::npos);
  EXPECT_NE(out.find(": [Ivps => Venc] IVPS 0x5\n"), std::string::npos);
  // The message itself has no slash, so one found here would mean the source file was logged with
  // its directory.
  EXPECT_EQ(out.find('/'), std::string::npos);
  EXPECT_EQ(out.back(), '\n');
}

}  // namespace
