// reflasher's discovery as it reads datagrams: every byte through the frame collector, every
// collected frame through the device-info check. Datagram bounds do not matter: the collector
// keeps its state from one datagram to the next.
#include <cstddef>
#include <cstdint>

#include "protocols/wf/wf_keys.h"
#include "reflasher/frame_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static wf::cipher decrypt(wf::default_keys, wf::direction::decrypt);
  reflasher::FrameScanner scanner;
  for (size_t i = 0; i < size; ++i) {
    if (scanner.feed(data[i]) != reflasher::FrameScanner::Event::frame) continue;
    const auto frame = scanner.frame();
    if (frame.size() > reflasher::FrameScanner::kMaxFrameBytes) __builtin_trap();
    (void)reflasher::deviceInfoModelCode(decrypt, frame);
  }
  return 0;
}
