// Free space on the SD card. A path counts only when it is itself a mount point (listed in
// /proc/mounts), so a card that failed to mount never reports the free space of the root file
// system underneath. Absolute paths are device paths: they are looked up and measured under
// PAYLOAD_ROOT (common::DevicePath); /proc/mounts is the running system's own. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "visiond/ax/ax/error.h"

namespace ax {

struct SdCard {
  std::string path;  // mount point; visiond makes one for "/mnt/mmc/"

  // Free bytes that GetFreeSpace reports for `path`, 0 on any error.
  uint64_t Size() const;
};

// Bytes available to unprivileged users on the file system mounted at `path` (available blocks
// times the fragment size, as df reports them). A path that is not a mount point gives 0 and
// "not mount"; an unreadable mount table or a failing statistics call gives 0 and that error.
Result<uint64_t> GetFreeSpace(const std::string& path);

// Whether the cleaned path ("/mnt/mmc/" becomes "/mnt/mmc") is a mount point of the running
// system. Fails when /proc/mounts cannot be read.
Result<bool> isMounted(const std::string& path);

}  // namespace ax
