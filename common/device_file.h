// Files at device paths (/opt/bin/kvo/..., /mnt/mmc/..., /tmp/..., /sys/class/...). Every path
// given here is a device path: PAYLOAD_ROOT is applied inside (DevicePath). Every descriptor is
// opened close-on-exec, so a program restarting in place leaks none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Opens a file that lies outside the program's control (logs, configuration, the SD card,
// folders of pictures) at a real path, never at a device path. A link in the last component is
// refused (ELOOP) unless `followLink`, the open never waits on a FIFO or device, and anything but
// a regular file is refused after the open (EINVAL), checked on the open descriptor so a name
// swapped meanwhile cannot slip through. The descriptor is close-on-exec and blocking. Returns
// it, or -1 with errno set.
enum class Links { kRefuse, kFollow };
int OpenRegularFile(const std::string& path, int flags, unsigned mode = 0644, Links links = Links::kRefuse);

// At most `max_bytes` of a regular file at a real path, opened as OpenRegularFile does; nullopt
// when it cannot be opened or read.
std::optional<std::string> ReadRegularFile(const std::string& path, size_t max_bytes = 4 << 20);

// At most `max_bytes` of the file; nullopt when it cannot be opened or read.
std::optional<std::string> ReadDeviceFile(std::string_view path, size_t max_bytes = 4 << 20);

// Writes `data` into the file, created anew with mode 0644 at most (an existing file
// is truncated and keeps its mode; a link or anything but a regular file there is refused). Returns 0 or the errno
// value; a short write counts as ENOSPC.
int WriteDeviceFile(std::string_view path, std::string_view data);

// Opens a log file for appending, created when missing, as OpenRegularFile does (a link planted
// in /tmp cannot redirect a root process's writes, a FIFO cannot hang it). Returns the
// descriptor, or -1 with errno set.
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
