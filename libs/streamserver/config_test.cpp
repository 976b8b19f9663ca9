/*
 * Feeds JSON literals to ParseConfig and compares the resulting Config fields, or the exact error
 * text, so a changed default or message must be changed here as well. Only the file search test
 * touches the disk, inside a temporary directory, and it checks which path is chosen, not what the
 * file holds.
 */
#include "libs/streamserver/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace streamserver {
namespace {

TEST(StreamServerConfig, EmptyObjectGivesTheDefaults) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig("{}", &c, &error)) << error;
  EXPECT_EQ(c.listenAddress, "0.0.0.0");
  EXPECT_TRUE(c.rtspEnabled);
  EXPECT_EQ(c.rtspPort, 554);
  EXPECT_TRUE(c.rtspUdp);
  EXPECT_TRUE(c.rtspTcp);
  EXPECT_EQ(c.rtspTcpSendBufferBytes, 0);
  EXPECT_EQ(c.clientQueueBytes, 8u * 1024 * 1024);
  EXPECT_TRUE(c.unavailable.empty());
}

TEST(StreamServerConfig, ReadsEveryKey) {
  Config c;
  std::string error;
  // "tcp" is left out of an "rtsp" object that is present, so its default must survive a partly
  // filled object; the unknown key "other" must not fail the parse.
  ASSERT_TRUE(ParseConfig(
      R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 0, "udp": false, "tcp_send_buffer_kib": 64},
                              "client_queue_kib": 1024, "rtmp": {"enabled": true, "port": 1935},
                              "hls": {"enabled": false}, "http_flv": {"enabled": true}, "other": 1})",
      &c, &error))
      << error;
  EXPECT_EQ(c.listenAddress, "127.0.0.1");
  EXPECT_EQ(c.rtspPort, 0);
  EXPECT_FALSE(c.rtspUdp);
  EXPECT_TRUE(c.rtspTcp);
  // The file gives KiB and the field holds bytes: 64 becomes 65536.
  EXPECT_EQ(c.rtspTcpSendBufferBytes, 64 * 1024);
  EXPECT_EQ(c.clientQueueBytes, 1024u * 1024);
  // "hls" is present but disabled, so it is not listed.
  EXPECT_EQ(c.unavailable, (std::vector<std::string>{"rtmp", "http_flv"}));
}

TEST(StreamServerConfig, RejectsValuesOfTheWrongKindNamingTheKey) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"listen": 5})", "\"listen\" must be an address"},
      {R"({"listen": ""})", "\"listen\" must be an address"},
      {R"({"rtsp": 554})", "\"rtsp\" must be an object"},
      {R"({"rtsp": {"port": 65536}})", "\"rtsp.port\" must be a port number"},
      {R"({"rtsp": {"port": -1}})", "\"rtsp.port\" must be a port number"},
      {R"({"rtsp": {"port": "554"}})", "\"rtsp.port\" must be a port number"},
      {R"({"rtsp": {"enabled": 1}})", "\"rtsp.enabled\" must be true or false"},
      {R"({"rtsp": {"tcp_send_buffer_kib": -4}})",
       "\"rtsp.tcp_send_buffer_kib\" must be a size in KiB from 0 to 65536"},
      {R"({"rtsp": {"udp": false, "tcp": false}})", "\"rtsp\" must be on over udp, tcp or both"},
      {R"({"client_queue_kib": 1})", "\"client_queue_kib\" must be a size in KiB from 64 to 1048576"},
      {R"({"hls": true})", "\"hls\" must be an object with \"enabled\""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the printed text
  // tells which row it was.
  for (const auto& c : cases) {
    Config config;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

TEST(StreamServerConfig, TakesTheFirstFileOfTheSearchList) {
  testkit::TempDir dir;
  const std::string second = (dir.path() / "conf.json").string();
  const std::string third = (dir.path() / "other.json").string();
  std::ofstream(second) << "{}";
  std::ofstream(third) << "{}";
  // This path exists but is a directory, so a search testing for existence alone would wrongly
  // stop here.
  std::filesystem::create_directory(dir.path() / "folder.json");
  // The missing path and the directory are passed over; both remaining files qualify, and the
  // earlier one wins.
  EXPECT_EQ(
      FindConfigFile({(dir.path() / "missing.json").string(), (dir.path() / "folder.json").string(), second, third}),
      second);
  EXPECT_EQ(FindConfigFile({(dir.path() / "missing.json").string()}), "");
  EXPECT_EQ(DefaultConfigSearch(),
            (std::vector<std::string>{"streamserver.json", "conf/streamserver.json", "../conf/streamserver.json"}));
}

}  // namespace
}  // namespace streamserver
