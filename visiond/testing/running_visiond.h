// The fixture of the tests that drive a running visiond as its clients do: visiond in a user,
// network and mount namespace of its own (unshare -rnm), loopback only, with a small tmpfs as
// its SD card under the test's PAYLOAD_ROOT, the camera API on 127.0.0.1:18080 and RTSP on
// 18554; clients enter the same namespaces with nsenter (Inside).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/run.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace visiond::testing {

inline constexpr const char* kServerJson = R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 18554}})";
inline constexpr const char* kBase = "http://127.0.0.1:18080";

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class NamespacedVisiond : public ::testing::Test {
 protected:
  // Writes the streaming server's file and `config` as config.json into the test's folder,
  // starts visiond on an SD card of `sdCardMiB` and waits until `ready` (or visiond's end).
  void StartVisiond(const char* config, int sdCardMiB, const std::function<bool()>& ready) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(dir_.path() / "root/mnt/mmc");
    std::ofstream(dir_.path() / "streamserver.json") << kServerJson;
    std::ofstream(dir_.path() / "config.json") << config;
    const std::string script = "cd '" + dir_.path().string() +
                               "' && ip link set lo up && mount -t tmpfs -o size=" + std::to_string(sdCardMiB) +
                               "M tmpfs root/mnt/mmc && export PAYLOAD_ROOT=\"$PWD/root\" "
                               "VISIOND_API_ADDR=127.0.0.1:18080 && exec '" VISIOND_PROGRAM "' >out.txt 2>err.txt";
    std::string error;
    ASSERT_TRUE(visiond_.Start({"unshare", "-rnm", "sh", "-c", script}, {}, &error)) << error;
    ASSERT_TRUE(testkit::WaitFor([&] { return ready() || !visiond_.Running(); }, 60s)) << Log();
    ASSERT_TRUE(visiond_.Running()) << Log();
  }

  std::string Log() const { return ReadFile(dir_.path() / "err.txt"); }

  // argv run inside visiond's namespaces.
  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(visiond_.pid()), "-U",
                                    "-n",      "-m", "--preserve-credentials"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
  }

  testkit::TempDir dir_;
  testkit::Process visiond_;
};

}  // namespace visiond::testing
