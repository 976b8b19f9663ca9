// Test helper: a private PAYLOAD_ROOT tree with a virtual clock and fresh shared records for one
// test, removed afterwards. Used from one thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/settings.h"
#include "mountd/net_info.h"
#include "mountd/payload.h"
#include "testing/temp_dir.h"

class test_root {
 public:
  test_root() {
    dir_ = scratch_.path().string();
    setenv("PAYLOAD_ROOT", dir_.c_str(), 1);
    setenv("PAYLOAD_CLOCK", "virtual", 1);  // tests never move the machine's clock
    common::ReloadSettings();
    common::ResetVirtualClock();
    reset_shared_state();
    reset_net_info();
    std::filesystem::create_directories(dir_ + "/tmp");
    std::filesystem::create_directories(dir_ + "/opt/bin/kvo/ipc");
  }
  ~test_root() {
    unsetenv("PAYLOAD_ROOT");
    common::ReloadSettings();
    common::ResetVirtualClock();
  }
  test_root(const test_root&) = delete;
  test_root& operator=(const test_root&) = delete;

  const std::string& dir() const { return dir_; }
  // Where a device path lies in the tree.
  std::string path(std::string_view device_path) const { return dir_ + std::string(device_path); }

  void write(std::string_view device_path, std::string_view content) const {
    std::filesystem::path p = path(device_path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void mkdir(std::string_view device_path) const { std::filesystem::create_directories(path(device_path)); }
  bool exists(std::string_view device_path) const { return std::filesystem::exists(path(device_path)); }
  std::string read(std::string_view device_path) const {
    std::ifstream in(path(device_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  testkit::TempDir scratch_{"mountd"};
  std::string dir_;
};
