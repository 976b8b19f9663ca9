// Reading the stand-in SDK's call log in tests: what came after a call, which of some calls
// were made, whether one was. Header only; tests only.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "ax_test.h"

namespace testkit::calls {

// The calls after the last call of `function` (none when it was not called).
inline std::vector<std::string> After(const std::string& function) {
  const std::vector<std::string> log = AX_TEST_CallLog();
  for (size_t i = log.size(); i-- > 0;) {
    if (log[i] == function) return std::vector<std::string>(log.begin() + static_cast<long>(i) + 1, log.end());
  }
  return {};
}

// The calls of the log that are among `names`, in order.
inline std::vector<std::string> Among(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& c : AX_TEST_CallLog()) {
    if (std::find(names.begin(), names.end(), c) != names.end()) out.push_back(c);
  }
  return out;
}

inline bool Called(const std::string& function) { return !Among({function}).empty(); }

}  // namespace testkit::calls
