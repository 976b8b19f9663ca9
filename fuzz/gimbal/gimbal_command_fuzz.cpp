// The board stand-in's command frame parser on arbitrary bytes: never crashes, and every frame
// it takes marshals back to the same 40 bytes.
#include <cstdlib>
#include <cstring>

#include "platform/gimbal/command_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gbc::PktTx p;
  if (gimbal_board::DecodeCommandFrame(std::span<const uint8_t>(data, size), p)) {
    gbc::Frame f = p.Marshal();
    if (std::memcmp(f.data(), data, f.size()) != 0) abort();
  }
  gimbal_board::CommandParser parser;
  uint64_t frames = 0;
  for (size_t i = 0; i < size; ++i) frames += parser.Feed(data[i], p) ? 1 : 0;
  if (frames != parser.counts().good || frames > size / gbc::kFrameSize) abort();
  return 0;
}
