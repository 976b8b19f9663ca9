// The monospaced TrueType font of the overlay, compiled into the program from the build
// machine's DejaVu Sans Mono (generated at build time).
#pragma once

#include <cstddef>

namespace osd {

extern const unsigned char kMonoFontData[];
extern const size_t kMonoFontSize;

}  // namespace osd
