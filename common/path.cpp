/*
 * Rewrites path texts in one pass from left to right. CleanPath keeps a stack of parts that a ".."
 * pops, then joins what is left; CollapseSlashes copies single characters and so never looks at
 * parts.
 */
#include "common/path.h"

#include <vector>

namespace common {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." of a relative path, which cannot be resolved
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The first dotdots entries are kept ".." parts, which a further ".." must not pop:
      // "a/../.." pops "a", then keeps one. Under a root there is nothing above, so "/../a" drops
      // it.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        dotdots++;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string CollapseSlashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  // The size test keeps a lone "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace common
