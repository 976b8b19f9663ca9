// visiond's streaming server start-up: where its configuration file is looked for, and that the
// process ends when there is none or when the run loop returns.
#include "visiond/flow_ipc/stream_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLoopbackAnyPort = R"({"listen": "127.0.0.1", "rtsp": {"port": 0}})";

class NewStreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  void Write(const std::filesystem::path& relative, const std::string& text) {
    std::filesystem::create_directories((dir_.path() / relative).parent_path());
    std::ofstream(dir_.path() / relative) << text;
  }

  // Starts the server in the scratch folder (or `cwd` below it), says which file it read, and
  // ends its run loop: the process must then end with the loop's error.
  [[noreturn]] void ServeThenQuit(const std::filesystem::path& cwd) {
    if (chdir((dir_.path() / cwd).c_str()) != 0) std::_Exit(3);
    streamserver::Server& server = flow_ipc::NewStreamServer();
    std::fprintf(stderr, "read %s, rtsp %s\n", server.configPath().c_str(), server.RtspPort() > 0 ? "bound" : "off");
    server.Quit();
    std::this_thread::sleep_for(30s);
    std::_Exit(4);  // the run loop's end did not end the process
  }

  testkit::TempDir dir_;
};

TEST_F(NewStreamServerTest, WithoutAConfigurationFileTheProcessEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        if (chdir(dir_.path().c_str()) != 0) std::_Exit(3);
        flow_ipc::NewStreamServer();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1),
      "no configuration file \\(looked for streamserver.json, conf/streamserver.json, ../conf/streamserver.json\\)");
}

TEST_F(NewStreamServerTest, TheWorkingDirectoryIsLookedAtFirstAndTheRunLoopsEndEndsTheProcess) {
  Write("streamserver.json", kLoopbackAnyPort);
  Write("conf/streamserver.json", R"({"rtsp": {"enabled": false}})");
  EXPECT_EXIT(ServeThenQuit("."), ::testing::ExitedWithCode(1),
              "read streamserver.json, rtsp bound.*stream server: run loop stopped");
}

TEST_F(NewStreamServerTest, TheFileIsFoundInConfAndInTheParentsConf) {
  Write("conf/streamserver.json", kLoopbackAnyPort);
  EXPECT_EXIT(ServeThenQuit("."), ::testing::ExitedWithCode(1), "read conf/streamserver.json, rtsp bound");
  std::filesystem::create_directories(dir_.path() / "bin");
  EXPECT_EXIT(ServeThenQuit("bin"), ::testing::ExitedWithCode(1), "read ../conf/streamserver.json, rtsp bound");
}

TEST_F(NewStreamServerTest, AnUnusableFileEndsTheProcessWithItsError) {
  Write("streamserver.json", R"({"rtsp": {"port": "x"}})");
  EXPECT_EXIT(ServeThenQuit("."), ::testing::ExitedWithCode(1), "\"rtsp.port\" must be a port number");
}

}  // namespace
