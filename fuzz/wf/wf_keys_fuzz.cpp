// The wf key file reader's text parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocols/wf/wf_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wf::keys k;
  std::string error;
  (void)wf::parse_keys(std::string(reinterpret_cast<const char*>(data), size), k, error);
  return 0;
}
