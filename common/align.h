// Rounding of sizes and strides to an alignment. Every tier that lays out pictures (the SDK
// stand-in, the media wrappers, the nodes) rounds line strides and block sizes the same way.
// Pure, thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace common {

// Line strides of SDK pictures are multiples of 64 pixels.
constexpr uint32_t kLineAlignPixels = 64;

// `v` rounded up to a multiple of `align` (a power of two or not), in T's own arithmetic: for
// unsigned 32-bit values that is the SDK's wrap-around rule. `v` >= 0 and `align` > 0.
template <std::integral T>
constexpr T AlignUp(T v, std::type_identity_t<T> align) {
  const T rest = v % align;
  return rest == 0 ? v : static_cast<T>(v - rest + align);
}

// The line stride of a picture `widthPixels` wide: the width rounded up to kLineAlignPixels.
template <std::integral T>
constexpr T LineStride(T widthPixels) {
  return AlignUp(widthPixels, static_cast<T>(kLineAlignPixels));
}

}  // namespace common
