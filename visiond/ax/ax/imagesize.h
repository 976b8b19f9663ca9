// Buffer sizes of SDK pictures, by the SDK's own image-size rule. All arithmetic is unsigned
// 32-bit, as the SDK does it.
#pragma once

#include <cstdint>

#include "visiond/ax/ax/types.h"

namespace ax {

// Bytes of a picture of `height` lines of `lineWidth` pixels in `format`:
//   1, 2 (YUV 4:2:0):   h*w*3/2                  compressed: + h*96
//   16 / 17 / 18 / 19:  h*16*ceil(w/k), k = 16 / 12 / 10 / 9 pixels per 16-byte unit
//                                                compressed: + h*32
//   20 (raw 16-bit):    h*16*ceil(w/8) + h*w/64  compressed: + (h/8)*32 + h*32
//   any other:          h*w*2
// Capture frames pass their own line stride as `lineWidth`.
uint32_t ImageBufferSize(uint32_t lineWidth, uint32_t height, AX_IMG_FORMAT_E format, bool compressed);

// ImageBufferSize with the width first rounded up to a multiple of 64, the stride of pool
// frames: 3840 x 2160 in format 1 gives 12441600, in format 18 13271040. Used by the pool
// wrapper for its block sizes.
int CalculateBufferSize(int width, int height, AX_IMG_FORMAT_E format, bool compressed);

}  // namespace ax
