// The configuration file reader on arbitrary text: never crash; a list that decodes and can
// be written reads back from its own text to the same text.
#include <cstdlib>
#include <string_view>

#include "visiond/ax/ax/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ax::Result<std::vector<ax::Config>> list = ax::DecodeConfigs(text);
  if (!list.ok()) return 0;
  ax::Configs live = ax::MakeConfigs(list.value());
  for (ax::JsonStyle style : {ax::JsonStyle::File, ax::JsonStyle::Compact}) {
    ax::Result<std::string> written = ax::MarshalConfigs(live, style);
    if (!written.ok()) continue;  // a Src that is not a URL
    ax::Result<std::vector<ax::Config>> back = ax::DecodeConfigs(written.value());
    if (!back.ok()) abort();
    if (ax::MarshalConfigs(ax::MakeConfigs(back.value()), style).value() != written.value()) abort();
  }
  return 0;
}
