/*
 * Checks ordinary conversions, an empty result and a 5002-character one.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Sprintf, FormatsLikePrintfIntoAString) {
  // The double nearest 1.005 lies slightly below it, hence 1.00.
  EXPECT_EQ(Sprintf("%s %d 0x%X %.2f", "a", -3, 255u, 1.005), "a -3 0xFF 1.00");
  EXPECT_EQ(Sprintf("%s", ""), "");
  std::string big(5000, 'x');
  EXPECT_EQ(Sprintf("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
}  // namespace common
