/*
 * Finds out whether a path is a mount point and how much space is free there. isMounted reads the
 * whole mount table and compares the decoded second field of each line with the cleaned device
 * path. GetFreeSpace asks isMounted first and calls statvfs only after a match, and SdCard::Size
 * reduces its result to a plain number.
 */
#include "visiond/ax/ax/sdcard.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/path.h"
#include "common/settings.h"
#include "visiond/ax/ax/util.h"

namespace ax {
namespace {

constexpr const char* kMountTable = "/proc/mounts";

// Mount points in /proc/mounts write blank, tab, newline and backslash as octal escapes.
std::string DecodeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 255. A backslash without
    // three such digits after it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The second field of a mount table line, decoded.
bool MountPointOf(std::string_view line, std::string& out) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  std::string_view rest = line.substr(first + 1);
  // The field is cut out before decoding. Decoded first, a blank inside the mount point's name
  // would end the field early.
  out = DecodeMountField(rest.substr(0, rest.find(' ')));
  return true;
}

}  // namespace

Result<bool> isMounted(const std::string& path) {
  std::string want = common::CleanPath(common::DevicePath(common::CleanPath(path)));
  Result<std::string> table = Cat(kMountTable);
  if (!table.ok()) return table.error();
  std::string_view text = table.value();
  std::string point;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the loop
    // would read the same line forever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (MountPointOf(line, point) && point == want) return true;
  }
  return false;
}

Result<uint64_t> GetFreeSpace(const std::string& path) {
  Result<bool> mounted = isMounted(path);
  if (!mounted.ok()) return mounted.error();
  // statvfs also succeeds on a plain folder and reports the file system that contains it, so this
  // check has to come first.
  if (!mounted.value()) return Error("not mount");
  std::string real = common::DevicePath(common::CleanPath(path));
  struct statvfs st {};
  if (statvfs(real.c_str(), &st) != 0) return Errorf("statfs %s: %s", real.c_str(), std::strerror(errno));
  // f_bavail counts in units of f_frsize; f_bsize serves only where the fragment size is reported
  // as 0.
  uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  return static_cast<uint64_t>(st.f_bavail) * unit;
}

// A full card and a failed reading both give 0 here; callers that must tell them apart need
// GetFreeSpace.
uint64_t SdCard::Size() const { return GetFreeSpace(path).value_or(0); }

}  // namespace ax
