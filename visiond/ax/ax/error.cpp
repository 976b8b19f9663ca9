/*
 * Builds error values from a module name with a status code, or from a printf-style format.
 */
#include "visiond/ax/ax/error.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ax {

Error Error::Sdk(const char* module, int32_t status) {
  char text[64];
  // The cast prints a negative status as its bit pattern: -1 gives 0xFFFFFFFF.
  snprintf(text, sizeof text, "%s 0x%X", module, static_cast<uint32_t>(status));
  return Error(text);
}

Error Errorf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  // The measuring pass uses up its argument list, so it gets a copy and the writing pass keeps the
  // original.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, args);
    text.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return Error(std::move(text));
}

}  // namespace ax
