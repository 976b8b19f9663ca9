/*
 * Builds error values from formatted text; Sdk uses a fixed 64-byte buffer, so a long module
 * prefix is cut, not overrun.
 */
#include "common/error.h"

#include <cstdarg>
#include <cstdio>

#include "common/format.h"

namespace common {

Error Error::Sdk(const char* module, int32_t status) {
  char text[64];
  snprintf(text, sizeof text, "%s 0x%X", module, static_cast<uint32_t>(status));
  return Error(text);
}

Error Errorf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = common::Vsprintf(fmt, args);
  va_end(args);
  return Error(std::move(text));
}

}  // namespace common
