/*
 * Sets libav's log level, turns its error codes into text and copies input into buffers with a
 * zeroed tail.
 */
#include "libav.h"

#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace mediasdk {

void QuietLibav() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

PaddedBytes::PaddedBytes(const uint8_t* data, size_t size)
    : bytes_(size + AV_INPUT_BUFFER_PADDING_SIZE, 0), size_(size) {
  // An empty input may come with a null pointer, which memcpy does not allow.
  if (size > 0) std::memcpy(bytes_.data(), data, size);
}

}  // namespace mediasdk
