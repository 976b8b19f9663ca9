// Lexical clean-up of path texts (no file system access), by two rules: CleanPath resolves the
// path as a file name ("." and ".." parts, doubled and trailing separators), CollapseSlashes
// only merges doubled separators and drops a trailing one, keeping every part as given (the
// recorder's target, where a ".." must reach the open call as the user wrote it). Pure,
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The shortest equivalent path: "/mnt/./mmc//x/../" -> "/mnt/mmc", "" -> ".", "/.." -> "/";
// leading ".." of a relative path stay.
std::string CleanPath(std::string_view path);

// Runs of '/' become one and a trailing '/' goes ("/" stays): "/mnt//mmc/" -> "/mnt/mmc".
std::string CollapseSlashes(std::string_view path);

}  // namespace common
