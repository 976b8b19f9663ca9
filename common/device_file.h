// Files at device paths (/opt/bin/kvo/..., /mnt/mmc/..., /tmp/..., /sys/class/...). Every path
// given here is a device path: PAYLOAD_ROOT is applied inside (DevicePath). Every descriptor is
// opened close-on-exec, so a program restarting in place leaks none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// At most `max_bytes` of the file; nullopt when it cannot be opened or read.
std::optional<std::string> ReadDeviceFile(std::string_view path, size_t max_bytes = 4 << 20);

// Writes `data` into the file, created anew (an existing file is truncated). Returns 0 or the
// errno value; a short write counts as ENOSPC.
int WriteDeviceFile(std::string_view path, std::string_view data);

// Opens a log file for appending, created when missing, without following a symbolic link in
// its last component (a link planted in /tmp cannot redirect a root process's writes).
// Returns the descriptor, or -1 with errno set.
int OpenAppendLog(std::string_view path);

// Appends `text` to a log file opened as OpenAppendLog does, in one write. Returns 0 or errno.
int AppendDeviceLog(std::string_view path, std::string_view text);

// Whether something exists at the path.
bool DeviceFileExists(std::string_view path);

// Space available to unprivileged users on the file system holding the path, in GiB
// (2^30 bytes); nullopt when the file system cannot be queried.
std::optional<double> FreeSpaceGiB(std::string_view path);

// Whether the block device `device` (for example "/dev/mmcblk1p1") is mounted, by the kernel's
// mount table. Under PAYLOAD_ROOT a PC tree has no block devices: there the device counts as
// mounted when its stand-in node exists in the tree.
bool IsDeviceMounted(std::string_view device);

}  // namespace common
