// Small utilities of visiond: size and time texts, the dewarp parameter list, the SoC
// temperature, whole-file reads and writes, and a bounded C-string copy. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "visiond/ax/ax/error.h"

namespace ax {

// "%.1f%s" of the count in the largest unit it strictly exceeds: TB (2^40), GB, MB, KB (1024),
// else "Bytes". 1024 gives "1024.0Bytes", 1025 "1.0KB", 2^30 "1024.0MB".
std::string ShowAsHumen(uint64_t bytes);

// "%02d:%02d:%02d\n" of whole hours (not wrapped at 24), minutes and seconds: 3725 gives
// "01:02:05\n".
std::string Seconds2HHMMSS(int seconds);

// The current local time as fourteen digits, year to second ("20240131235959"); photo and
// video file names use it.
std::string GetCurrentTime();

// Splits at every comma and reads each part as a decimal integer into `out`. At the first part
// that is not an integer, `out` holds the integers before it and that error is returned. ""
// is one empty part, which is not an integer.
Error ParseDewarpParams(std::string_view text, std::vector<int>& out);

// The SoC temperature in thousandths of a degree Celsius, read from
// /sys/class/thermal/thermal_zone0/temp (under PAYLOAD_ROOT), newlines trimmed at both ends.
Result<int> GetTemp();

// The whole content of a regular file, opened as common::OpenRegularFile does (a link, FIFO or
// device there is refused without blocking); errors read as "open <path>: <reason>".
Result<std::string> Cat(const std::string& path);

// Replaces `path` with `data` so that a crash leaves either the old or the new content: writes a
// temporary file in the same folder with permission bits `mode`, syncs it, renames it over
// `path` and syncs the folder. On failure the temporary file is removed and `path` is untouched;
// the error names the operation, `path` and the system's reason ("rename /x/c.json: ...").
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Copies `src` and a terminating zero into `dst` of `size` bytes, cutting `src` short when it
// does not fit (nothing is written when `size` is 0).
void Strcpy(char* dst, size_t size, std::string_view src);

template <size_t N>
void Strcpy(char (&dst)[N], std::string_view src) {
  Strcpy(dst, N, src);
}

}  // namespace ax
