#include "visiond/ax/ax/url.h"

#include <gtest/gtest.h>

namespace ax {
namespace {

TEST(ParseUrl, SplitsSourceUrlsIntoTheirParts) {
  const struct {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* opaque;
  } cases[] = {
      {"vin://imx415", "vin", "imx415", "", "", ""},
      {"VIN://imx415", "vin", "imx415", "", "", ""},
      {"pip://?chn0=0&chn1=1", "pip", "", "", "chn0=0&chn1=1", ""},
      {"copy://?chn=2", "copy", "", "", "chn=2", ""},
      {"dummy://", "dummy", "", "", "", ""},
      {"seq:///mnt/mmc/seq?fps=25", "seq", "", "/mnt/mmc/seq", "fps=25", ""},
      {"rtsp://user:pw@10.0.0.2:554/live/ch%201?tcp", "rtsp", "10.0.0.2:554", "/live/ch 1", "tcp", ""},
      {"rtsp://[fe80::1]:8554/x", "rtsp", "[fe80::1]:8554", "/x", "", ""},
      {"/mnt/mmc/a.mp4", "", "", "/mnt/mmc/a.mp4", "", ""},
      {"a.mp4", "", "", "a.mp4", "", ""},
      {"", "", "", "", "", ""},
      {"dummy:", "dummy", "", "", "", ""},
      {"mailto:x@y", "mailto", "", "", "", "x@y"},
      {"/get_config?chn=-1", "", "", "/get_config", "chn=-1", ""},
      {"1abc", "", "", "1abc", "", ""},
  };
  for (const auto& c : cases) {
    Result<Url> u = ParseUrl(c.raw);
    ASSERT_TRUE(u.ok()) << c.raw << ": " << u.error().str();
    EXPECT_EQ(u->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->Host, c.host) << c.raw;
    EXPECT_EQ(u->Path, c.path) << c.raw;
    EXPECT_EQ(u->RawQuery, c.query) << c.raw;
    EXPECT_EQ(u->Opaque, c.opaque) << c.raw;
  }
}

TEST(ParseUrl, HostPortAndUserAreSeparated) {
  Url u = ParseUrl("rtsp://admin:s%40cret@cam.local:554/live#frag%21").value();
  EXPECT_EQ(u.Hostname(), "cam.local");
  EXPECT_EQ(u.Port(), "554");
  EXPECT_TRUE(u.HasUser);
  EXPECT_EQ(u.User, "admin:s@cret");
  EXPECT_EQ(u.Fragment, "frag!");
  Url v6 = ParseUrl("rtsp://[::1]/x").value();
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "");
}

TEST(ParseUrl, RefusesTextThatIsNotAUrl) {
  const struct {
    const char* raw;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"vin://imx%zz", "parse \"vin://imx%zz\": invalid URL escape \"%zz\""},
      {"seq:///a%2", "parse \"seq:///a%2\": invalid URL escape \"%2\""},
      {"vin://a\x01", "invalid control character in URL"},
      {"rtsp://h:port/x", "invalid port \":port\" after host"},
      {"rtsp://bad host/", "invalid character \" \" in host name"},
      {"rtsp://[::1/x", "missing ']' in host"},
      {"a:b", ""},  // a scheme "a" with opaque "b" is fine
      {"1a:b", "first path segment in URL cannot contain colon"},
      {"rtsp://u{}@h/", "invalid userinfo"},
  };
  for (const auto& c : cases) {
    Result<Url> u = ParseUrl(c.raw);
    if (*c.error == '\0') {
      EXPECT_TRUE(u.ok()) << c.raw;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.raw;
    EXPECT_NE(u.error().str().find(c.error), std::string::npos) << u.error().str();
  }
}

TEST(ParseQuery, DecodesPairsAndSkipsBrokenOnes) {
  QueryValues q = ParseQuery("a=1&b=x%20y+z&a=2&flag&&bad=%zz&semi=1;2&=v&k%3D=%26");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y z");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_EQ(q.Get("flag"), "");
  EXPECT_FALSE(q.Has("bad"));
  EXPECT_FALSE(q.Has("semi"));
  EXPECT_EQ(q.Get(""), "v");
  EXPECT_EQ(q.Get("k="), "&");
  EXPECT_EQ(q.Get("missing"), "");
  EXPECT_FALSE(q.Has("missing"));
}

}  // namespace
}  // namespace ax
