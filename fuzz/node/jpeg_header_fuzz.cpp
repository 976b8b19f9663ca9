// JPEG frame-header reading on arbitrary bytes: never crash or read past the bytes; a size it
// answers is positive and within the limit.
#include <cstdlib>

#include "visiond/flow/node/jpeg_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ax::Result<node::JpegSize> got = node::ReadJpegHeader(std::span<const uint8_t>(data, size));
  if (got.ok() &&
      (got->width <= 0 || got->height <= 0 || got->width > node::kJpegMaxSide || got->height > node::kJpegMaxSide)) {
    abort();
  }
  return 0;
}
