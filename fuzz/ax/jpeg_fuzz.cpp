// JPEG segment codec and EXIF tagging on arbitrary bytes: never crash; what parses writes out
// as bytes that parse again to the same segments; tagging either fails cleanly or gives a
// JPEG that parses.
#include <cstdlib>
#include <ctime>

#include "visiond/ax/ax/exif.h"
#include "visiond/ax/ax/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  ax::Result<ax::Jpeg> jpeg = ax::ParseJpeg(bytes);
  if (!jpeg.ok()) return 0;
  ax::Result<std::vector<uint8_t>> written = ax::WriteJpeg(jpeg.value());
  if (!written.ok()) abort();  // parsed payloads always fit their length field
  ax::Result<ax::Jpeg> again = ax::ParseJpeg(written.value());
  if (!again.ok() || ax::WriteJpeg(again.value()).value() != written.value()) abort();

  ax::UavInfo uav;
  uav.Longitude = -122.5, uav.Latitude = 31.2345, uav.Direction = -30;
  std::tm when{};
  when.tm_year = 124, when.tm_mday = 1;
  ax::Result<std::vector<uint8_t>> tagged = ax::SetExif(bytes, uav, when, 1.8, 4.8, 2);
  if (tagged.ok() && !ax::ParseJpeg(tagged.value()).ok()) abort();
  return 0;
}
