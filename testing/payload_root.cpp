/*
 * Points PAYLOAD_ROOT at a temporary folder and reaches files in it by device path. The folder is
 * made before the setting, so a failure there throws with the environment untouched, and the old
 * value returns before the folder's record is destroyed. Settings are reloaded after each change
 * to the environment.
 */
#include "testing/payload_root.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "common/settings.h"

namespace testkit {
namespace {

// The tree's folder; without one the test stops here, before any device path could fall through
// to this machine's own.
std::string TreeOf(const TempDir& dir) {
  if (!dir.ok()) throw std::runtime_error("no temporary folder for the payload tree");
  return dir.path().string();
}

}  // namespace

Setting::Setting(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because changing the variable can invalidate getenv's pointer. An empty value
  // still counts as set.
  if (const char* before = getenv(name_.c_str())) previous_ = before;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  common::ReloadSettings();
}

Setting::~Setting() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  common::ReloadSettings();
}

PayloadRoot::PayloadRoot(std::initializer_list<std::string_view> folders)
    : dir_("root"), setting_("PAYLOAD_ROOT", TreeOf(dir_)) {
  for (std::string_view folder : folders) mkdir(folder);
}

// Joined as strings: the filesystem's / operator would drop the tree before an absolute path such
// as "/dev/ttyS3".
std::string PayloadRoot::path(std::string_view devicePath) const { return dir() + std::string(devicePath); }

void PayloadRoot::write(std::string_view devicePath, std::string_view content) const {
  const std::filesystem::path p = path(devicePath);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void PayloadRoot::mkdir(std::string_view devicePath) const { std::filesystem::create_directories(path(devicePath)); }

bool PayloadRoot::exists(std::string_view devicePath) const { return std::filesystem::exists(path(devicePath)); }

std::string PayloadRoot::read(std::string_view devicePath) const {
  std::ifstream in(path(devicePath), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int PayloadRoot::serialLine(std::string_view devicePath) const {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  const std::filesystem::path link = path(devicePath);
  std::error_code ec;
  std::filesystem::create_directories(link.parent_path(), ec);
  // The slave must be granted and unlocked before it can be opened. symlink replaces nothing, so a
  // second line at the same path fails; a folder that could not be made also ends here, since ec
  // is not checked.
  if (grantpt(master) != 0 || unlockpt(master) != 0 || symlink(ptsname(master), link.c_str()) != 0) {
    close(master);
    return -1;
  }
  return master;
}

}  // namespace testkit
