// A payload tree of the test's own: a temporary folder set as PAYLOAD_ROOT for the record's life,
// so every device path the code under test opens lies in it. The settings are read again when it
// is set and again when the value from before comes back. The environment belongs to the whole
// process: make and drop these records from the test's thread while no other thread reads the
// settings (before the code under test starts its threads, after they have ended).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "testing/temp_dir.h"

namespace testkit {

// One of the programs' settings (an environment variable) set to `value`, or unset with none,
// for the record's life; the value from before (or its absence) comes back at the end.
class Setting {
 public:
  Setting(std::string name, std::optional<std::string> value);
  ~Setting();
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

class PayloadRoot {
 public:
  // A fresh tree holding the device folders `folders` ("/dev", "/mnt/mmc"). Throws when no
  // temporary folder can be made (the test fails in its fixture).
  explicit PayloadRoot(std::initializer_list<std::string_view> folders = {});
  PayloadRoot(const PayloadRoot&) = delete;
  PayloadRoot& operator=(const PayloadRoot&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  // The tree's folder, as a string.
  std::string dir() const { return dir_.path().string(); }
  // Where a device path lies in the tree: "/dev/ttyS3" -> "<tree>/dev/ttyS3".
  std::string path(std::string_view devicePath) const;

  // Writes a whole file at a device path, making its folders.
  void write(std::string_view devicePath, std::string_view content) const;
  void mkdir(std::string_view devicePath) const;
  bool exists(std::string_view devicePath) const;
  // The file at a device path; empty when it cannot be read.
  std::string read(std::string_view devicePath) const;
  // A pseudo-terminal whose slave is linked at a device path ("/dev/ttyS3"), its folder made: a
  // serial line the code under test opens as its port. The master's descriptor (close-on-exec),
  // which the caller closes; -1 when it could not be made.
  int serialLine(std::string_view devicePath) const;

 private:
  TempDir dir_;
  Setting setting_;
};

}  // namespace testkit
