// The serial twin's collector: the fuzzer's bytes cut into deliveries of varying size (the first
// byte of each piece gives its length), every collected frame checked as an inner frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mountd/wf/twin.h"
#include "protocols/wf/wf_frame.h"

using namespace mountd::wf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wf_twin_parser p;
  std::span<const uint8_t> rest(data, size);
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest.size() - 1, rest[0]);
    p.feed(rest.subspan(1, n), [](std::span<const uint8_t> f) {
      wf::inner_view v;
      if (wf::parse_inner(f, v) == wf::verdict::ok && v.bytes.size() != f.size()) __builtin_trap();
    });
    rest = rest.subspan(1 + n);
  }
  return 0;
}
