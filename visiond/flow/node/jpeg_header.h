// The picture size in a JPEG file's frame header, read before the picture is decoded into a
// buffer sized from it.
//
//   offset  size  field
//   0       2     FF D8            start of image
//   then segments up to the frame header:
//           1+    FF               (fill FF bytes may precede the marker byte)
//           1     marker           D0-D7 and 01 stand alone; C0-C3, C5-C7, C9-CB, CD-CF: SOFn
//           2     length           big-endian, counts itself
//   SOFn payload:
//           1     precision        bits per sample
//           2     height           lines, big-endian (0: given later by a DNL marker)
//           2     width            samples per line, big-endian
//           1     components
//
// The segments are walked by common/jpeg_markers.h. Pure code, no I/O; thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "visiond/ax/ax/error.h"

namespace node {

constexpr int kJpegMaxSide = 8192;  // the largest width or height the JPEG source takes

struct JpegSize {
  int width = 0;
  int height = 0;
};

// Reads the size from the first frame header. Fails ("JPEG header: ...") on a missing start of
// image, a segment that runs past the bytes, a scan or the end of the image before any frame
// header, a size of 0 on a side, or a side above kJpegMaxSide.
ax::Result<JpegSize> ReadJpegHeader(std::span<const uint8_t> bytes);

}  // namespace node
