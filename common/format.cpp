/*
 * Formats twice: once to measure, once to write into a string of that size.
 */
#include "common/format.h"

#include <cstdio>

namespace common {

std::string Vsprintf(const char* fmt, va_list args) {
  va_list copy;
  // Measuring uses up its argument list, so it works on a copy.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n), '\0');
  vsnprintf(text.data(), text.size() + 1, fmt, args);
  return text;
}

std::string Sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = Vsprintf(fmt, args);
  va_end(args);
  return text;
}

}  // namespace common
