/*
 * Checks the id parser on short texts, then the whole read from a uid file placed under a test
 * root.
 */
#include "mountd/core/device_serial.h"

#include <gtest/gtest.h>

#include <string>

#include "mountd/testing/fresh_root.h"

using namespace mountd::core;
using namespace mountd::testing;

namespace {

std::string serial_text(const std::array<uint8_t, 16>& s) { return std::string(s.begin(), s.end()); }

TEST(DeviceSerial, IsTheSixteenHexDigitsOfTheChipId) {
  struct Case {
    const char* text;
    const char* want;  // null: no id
  } cases[] = {
      {"0x0123456789abcdef\n", "0123456789ABCDEF"},
      {"ax_uid: 0xDEADBEEF00112233\n", "DEADBEEF00112233"},
      {"chip 0x12\nuid 0xa1b2c3d4e5f60718\n", "A1B2C3D4E5F60718"},
      {"0x0123456789abcde\n", nullptr},    // 15 digits
      {"0x0123456789abcdef0\n", nullptr},  // 17 digits
      {"0123456789abcdef\n", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 16> s{};
    // The return value is checked for the refused texts too; ASSERT stops before the serial of a
    // failed parse is compared.
    ASSERT_EQ(parse_chip_uid(c.text, s), c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(serial_text(s), c.want);
    }
  }
}

TEST(DeviceSerial, ComesFromTheUidFileUnderTheRoot) {
  fresh_root root;
  // Nothing has been written under the root yet, so the read fails; the same call succeeds once
  // the file exists.
  EXPECT_FALSE(read_device_serial());
  root.write(uid_path, "0xfedcba9876543210\n");
  ASSERT_TRUE(read_device_serial());
  EXPECT_EQ(serial_text(sn), "FEDCBA9876543210");
}

}  // namespace
