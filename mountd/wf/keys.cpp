/*
 * Fills the process-wide key and iv once at start-up and hands them out as a pair. load_wf_keys
 * tries wf_key_path, turns to the legacy path only when the first file is missing, and has
 * save_site_keys copy a key file found there to the new place. Until it has run, both arrays hold
 * the built-in pair, so it must come before the first frame is sealed or opened with wf_keys.
 */
#include "mountd/wf/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/device_file.h"
#include "common/log.h"
#include "common/settings.h"
#include "protocols/wf/wf_keys.h"

namespace mountd::wf {

std::array<uint8_t, 16> key = ::wf::default_keys.key;
std::array<uint8_t, 16> iv = ::wf::default_keys.iv;

namespace {

std::string hex16(const std::array<uint8_t, 16>& v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += digits[b >> 4];
    s += digits[b & 0x0F];
  }
  return s;
}

// Writes the pair to wf_key_path, created owner-only and never over an existing file.
bool save_site_keys(const ::wf::keys& k) {
  const std::string path = common::DevicePath(wf_key_path);
  const std::string dir = path.substr(0, path.rfind('/'));
  // An existing directory is accepted. mkdir makes one level only, so the parent of the directory
  // must already be there.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = common::OpenRegularFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  std::string text = "key = " + hex16(k.key) + "\niv = " + hex16(k.iv) + "\n";
  // A short write counts as failure, and success is reported only after fsync.
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  std::fill(text.begin(), text.end(), '\0');
  close(fd);
  // A partial file left here would be found at the next start in place of the legacy one, which
  // would then no longer be looked at.
  if (!ok) unlink(path.c_str());
  return ok;
}

}  // namespace

void load_wf_keys() {
  const char* shown = wf_key_path;
  ::wf::key_load k = ::wf::load_keys(common::DevicePath(wf_key_path));
  if (k.source == ::wf::key_source::missing) {
    ::wf::key_load legacy = ::wf::load_keys(common::DevicePath(wf_legacy_key_path));
    // A refused legacy file replaces k too, so that the log below names that file and its error;
    // only an accepted one is copied.
    if (legacy.source != ::wf::key_source::missing) {
      k = legacy;
      shown = wf_legacy_key_path;
    }
    if (legacy.source == ::wf::key_source::file) {
      if (save_site_keys(legacy.value))
        LOGF("wf: key copied from %s to %s, where upgrades keep it", wf_legacy_key_path, wf_key_path);
      else
        LOGF("wf: error: cannot copy the key to %s: %s", wf_key_path, strerror(errno));
    }
  }
  key = k.value.key;
  iv = k.value.iv;
  switch (k.source) {
    case ::wf::key_source::file:
      LOGF("wf: key and vector read from %s", shown);
      break;
    case ::wf::key_source::missing:
      LOGF("wf: no %s, using the built-in key and vector", wf_key_path);
      break;
    case ::wf::key_source::refused:
      // An error at every start: the built-in pair is in every copy of the firmware and of
      // reflasher, so anyone holding one can command the payload.
      LOGF("wf: error: %s refused (%s); the built-in key is in use", shown, k.error.c_str());
      break;
  }
}

::wf::keys wf_keys() { return ::wf::keys{key, iv}; }

}  // namespace mountd::wf
