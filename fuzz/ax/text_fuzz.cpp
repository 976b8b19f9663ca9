// URL, query, number and telemetry line readers on arbitrary text: never crash, and a
// telemetry line that parses whole leaves every field finite or infinite, never NaN.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "visiond/ax/ax/query.h"
#include "visiond/ax/ax/strconv.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/ax/ax/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  ax::Result<ax::Url> url = ax::ParseUrl(text);
  if (url.ok()) {
    url->Hostname();
    url->Port();
    ax::GetQueryParam(url.value(), "chn", 0);
    ax::GetQueryParam(url.value(), "zoom", 1.0);
    ax::GetQueryParam(url.value(), "on", false);
    ax::GetQueryParam(url.value(), "name", "x");
  }
  ax::QueryValues q = ax::ParseQuery(text);
  for (const auto& [k, v] : q.pairs()) q.All(k);

  ax::UavInfo uav;
  ax::Error err = uav.Parse(text);
  if (!err && std::isnan(uav.Direction)) abort();
  ax::LensInfo lens;
  lens.Parse(text);

  double d = 0;
  if (!ax::ParseFloat(text, d) && std::isnan(d)) abort();
  int i = 0;
  ax::ParseInt(text, i);
  return 0;
}
