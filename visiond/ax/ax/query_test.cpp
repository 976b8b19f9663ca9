/*
 * Exercises the typed readers from raw query text through to the value and the `usedDefault` flag.
 * The default's type picks the overload, so literals such as 1.0 and 0 matter: changing one to the
 * other would test a different parser.
 */
#include "visiond/ax/ax/query.h"

#include <gtest/gtest.h>

namespace ax {
namespace {

QueryValues Q(const char* raw) { return ParseQuery(raw); }

TEST(GetQueryParam, ReadsTheFirstValueByTheTypeOfTheDefault) {
  auto zoom = GetQueryParam(Q("zoom=abc"), "zoom", 1.0);
  EXPECT_EQ(zoom.value, 1.0);
  EXPECT_TRUE(zoom.usedDefault);

  auto chn = GetQueryParam(Q("chn="), "chn", 0);
  EXPECT_EQ(chn.value, 0);
  EXPECT_TRUE(chn.usedDefault);

  auto upside = GetQueryParam(Q("upsidedown=T"), "upsidedown", false);
  EXPECT_TRUE(upside.value);
  EXPECT_FALSE(upside.usedDefault);

  auto first = GetQueryParam(Q("chn=2&chn=3"), "chn", 0);
  EXPECT_EQ(first.value, 2);
  EXPECT_FALSE(first.usedDefault);

  auto neg = GetQueryParam(Q("chn=-1"), "chn", 0);
  EXPECT_EQ(neg.value, -1);

  auto exp = GetQueryParam(Q("z=2.5e1"), "z", 1.0);
  EXPECT_EQ(exp.value, 25.0);
  EXPECT_FALSE(exp.usedDefault);
}

TEST(GetQueryParam, UnreadableValuesGiveTheDefault) {
  const char* ints[] = {"n=1.5", "n=x", "n=99999999999", "n= 1", "other=1"};
  // Covers a fraction, letters, overflow, a leading blank and a missing key. The default 7 differs
  // from the 0 and the clamped limit that ParseInt writes on failure, so a leak of either would
  // show.
  for (const char* raw : ints) {
    auto v = GetQueryParam(Q(raw), "n", 7);
    EXPECT_EQ(v.value, 7) << raw;
    EXPECT_TRUE(v.usedDefault) << raw;
  }
  // strtod alone would accept "nan", "inf" and "0x1p3"; the syntax check before it refuses them.
  // "1e999" passes that check and fails as out of range.
  const char* floats[] = {"f=nan", "f=inf", "f=1e999", "f=0x1p3", "f="};
  for (const char* raw : floats) {
    auto v = GetQueryParam(Q(raw), "f", 1.5);
    EXPECT_EQ(v.value, 1.5) << raw;
    EXPECT_TRUE(v.usedDefault) << raw;
  }
  // The default is true because ParseBool writes false on failure; a false default could not tell
  // the two apart.
  auto b = GetQueryParam(Q("b=yes"), "b", true);
  EXPECT_TRUE(b.value);
  EXPECT_TRUE(b.usedDefault);
}

TEST(GetQueryParam, TextDefaultsAndUrls) {
  auto name = GetQueryParam(Q("path=live%2Fch0"), "path", "none");
  EXPECT_EQ(name.value, "live/ch0");
  EXPECT_FALSE(name.usedDefault);
  auto missing = GetQueryParam(Q(""), "path", "none");
  EXPECT_EQ(missing.value, "none");
  EXPECT_TRUE(missing.usedDefault);

  Url src = ParseUrl("pip://?chn0=0&chn1=1").value();
  EXPECT_EQ(GetQueryParam(src, "chn1", -1).value, 1);
  // A std::string default goes through the Url template and converts to the string_view overload.
  EXPECT_EQ(GetQueryParam(src, "mode", std::string("a")).value, "a");
}

}  // namespace
}  // namespace ax
