/*
 * Finds frames in a byte stream by matching the sync, reading the length and counting bytes up to
 * it, then opens a finished frame and takes the model code from its device-info payload.
 */
#include "reflasher/frame_scanner.h"

#include <algorithm>

#include "protocols/wf/wf_messages.h"

namespace reflasher {

FrameScanner::Event FrameScanner::feed(uint8_t byte) {
  if (state_ < 4) {
    if (byte == wf::frame_sync[state_]) {
      ++state_;
    } else {
      state_ = byte == wf::frame_sync[0] ? 1 : 0;  // 5B may begin the sync again
    }
    if (state_ == 4) {
      std::copy(wf::frame_sync.begin(), wf::frame_sync.end(), buffer_.begin());
      count_ = wf::frame_sync.size();
      expected_ = 100;
    }
    return Event::none;
  }
  buffer_[count_++] = byte;
  if (count_ == wf::frame_header_size) {
    // Low byte first: 74 00 gives 116. A length out of range is still reported as Event::length,
    // but the search for a sync starts over.
    expected_ = size_t(buffer_[4]) | size_t(buffer_[5]) << 8;
    // A length short of the header and one cipher block could never be reached or checked.
    if (expected_ > kMaxFrameBytes || expected_ < wf::min_frame_size) state_ = 0;
    return Event::length;
  }
  if (count_ == expected_) {
    // The buffer is left as it is, so frame() stays valid until the next complete sync overwrites
    // it.
    state_ = 0;
    return Event::frame;
  }
  return Event::none;
}

std::optional<char> deviceInfoModelCode(wf::cipher& decrypt, std::span<const uint8_t> frame) {
  std::array<uint8_t, FrameScanner::kBufferBytes> work;
  wf::inner_view view;
  if (wf::open_frame(decrypt, frame, work, view, /*require_sync=*/true) != wf::verdict::ok) return std::nullopt;
  if (view.type != uint16_t(wf::msg_type::device_info)) return std::nullopt;
  const auto info = wf::decode_device_info(view.payload);
  if (!info) return std::nullopt;
  return char(info->model_code);
}

}  // namespace reflasher
