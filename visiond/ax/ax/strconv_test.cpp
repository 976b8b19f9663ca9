/*
 * Table-driven checks of the text-to-number readers and the shortest-text writers. The float and
 * integer cases start from a sentinel that no row expects, so a reader that leaves its output
 * untouched is caught. The writer cases compare exact text, and the last ones show how a 32-bit
 * float is printed through the 64-bit writer.
 */
#include "visiond/ax/ax/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ax {
namespace {

TEST(ParseFloat, ReadsStrictDecimalTextAndAlwaysLeavesAValue) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double value;
    const char* error;  // "" when fine
  } cases[] = {
      {"113.1234567", 113.1234567, ""},
      {"-30.0", -30.0, ""},
      {"+5", 5, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e3", 1000, ""},
      {"2.5E-1", 0.25, ""},
      {"1e-400", 0, ""},  // too small: zero, no error
      {"1e999", kInf, "number \"1e999\" out of range"},
      {"-1e999", -kInf, "number \"-1e999\" out of range"},
      {"x", 0, "invalid number \"x\""},
      {"", 0, "invalid number \"\""},
      {".", 0, "invalid number \".\""},
      {"1e", 0, "invalid number \"1e\""},
      {" 1", 0, "invalid number \" 1\""},
      {"1 ", 0, "invalid number \"1 \""},
      {"inf", 0, "invalid number \"inf\""},
      {"nan", 0, "invalid number \"nan\""},
      {"0x10", 0, "invalid number \"0x10\""},
      {"1,5", 0, "invalid number \"1,5\""},
  };
  for (const auto& c : cases) {
    double v = 12345;
    Error err = ParseFloat(c.text, v);
    // Exact comparison works here: the compiler rounds each literal to the double the reader has
    // to give, and infinity equals itself.
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(err.str(), c.error) << c.text;
  }
}

// -2147483647 - 1 spells the lowest int, because the literal 2147483648 does not fit an int and
// the minus sign would be applied only afterwards.
TEST(ParseInt, ReadsSigned32BitDecimalIntegers) {
  const struct {
    const char* text;
    int value;
    bool fails;
  } cases[] = {
      {"0", 0, false},
      {"-7", -7, false},
      {"+12", 12, false},
      {"2147483647", 2147483647, false},
      {"-2147483648", -2147483647 - 1, false},
      {"2147483648", 2147483647, true},
      {"-99999999999999999999", -2147483647 - 1, true},
      {"", 0, true},
      {"-", 0, true},
      {"1.0", 0, true},
      {"x", 0, true},
      {" 1", 0, true},
  };
  for (const auto& c : cases) {
    int v = 99;
    Error err = ParseInt(c.text, v);
    EXPECT_EQ(v, c.value) << c.text;
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.text;
  }
}

TEST(ParseBool, AcceptsTheUsualWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected value, so a reader that does not write fails the
    // check; the loop for the false words does the same.
    bool v = false;
    EXPECT_FALSE(ParseBool(t, v));
    EXPECT_TRUE(v) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool v = true;
    EXPECT_FALSE(ParseBool(f, v));
    EXPECT_FALSE(v) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", "on"}) {
    bool v = true;
    EXPECT_TRUE(ParseBool(bad, v)) << bad;
  }
}

// Doubles near 123456789012345678 lie 16 apart, so 17 digits are enough to name the stored one and
// a zero fills the last place. Negative zero keeps its sign.
TEST(FormatShortest, WritesTheShortestTextThatReadsBack) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {10240, "10240"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-0.0, "-0"},
      {123456789012345678.0, "123456789012345680"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortest(c.v), c.text);

  EXPECT_EQ(FormatShortest(0.45f), "0.45");
  // Widening 0.45f keeps its binary value, which is not the double nearest to 0.45, so the 64-bit
  // writer needs 17 digits for it. Float32AsShortestDouble gives the double nearest to 0.45
  // instead, and the short text comes back.
  EXPECT_EQ(FormatShortest(static_cast<double>(0.45f)), "0.44999998807907104");
  EXPECT_EQ(FormatShortest(Float32AsShortestDouble(0.45f)), "0.45");
  EXPECT_EQ(FormatShortest(Float32AsShortestDouble(0.1f)), "0.1");
  EXPECT_EQ(FormatShortest(Float32AsShortestDouble(3.4028235e38f)), "3.4028235e+38");
  // NaN does not equal itself, so only isnan can check it.
  EXPECT_TRUE(std::isnan(Float32AsShortestDouble(NAN)));
}

}  // namespace
}  // namespace ax
