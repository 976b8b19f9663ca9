// A small secret file that nobody but its owner may read or write. What "nobody but its owner"
// means differs between the systems: the check and the read live here, in one source per
// system (private_file_posix.cpp, private_file_windows.cpp).
#pragma once

#include <cstddef>
#include <string>

namespace wf {

enum class private_file_status {
  read,     // taken: `text` holds the file
  missing,  // no file at the path
  refused,  // there is something, but not a regular file that only its owner may use
};

// Reads at most max_bytes + 1 bytes (so the caller sees an over-long file) of the regular file
// at `path`. A link, FIFO or device is refused without being followed or waited on, and so is
// a file others may read or write. `error` says why, never what the file holds.
private_file_status read_private_file(const std::string& path, size_t max_bytes, std::string& text, std::string& error);

}  // namespace wf
