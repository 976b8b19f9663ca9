/*
 * Reads a comma-separated telemetry line into a record of doubles. Both Parse methods hand their
 * record and a table of member pointers to ParseLine, which splits the line, compares the number
 * of parts with the table and lets ParseFloat write straight into the fields.
 */
#include "visiond/ax/ax/telemetry.h"

#include <span>
#include <string>
#include <vector>

#include "visiond/ax/ax/strconv.h"

namespace ax {
namespace {

// Part i of the line goes to entry i, so swapping two entries still compiles but sends numbers to
// the wrong fields.
constexpr double UavInfo::*kUavFields[] = {
    &UavInfo::Longitude,
    &UavInfo::Latitude,
    &UavInfo::Altitude,
    &UavInfo::Rng,
    &UavInfo::Pitch,
    &UavInfo::Yaw,
    &UavInfo::Roll,
    &UavInfo::Direction,
    &UavInfo::TargetLongitude,
    &UavInfo::TargetLatitude,
    &UavInfo::TargetAltitude,
};
static_assert(std::size(kUavFields) == 11);

constexpr double LensInfo::*kLensFields[] = {&LensInfo::OpticalZoom, &LensInfo::FNumber, &LensInfo::FocalLength};
static_assert(std::size(kLensFields) == 3);

// Gives one part more than there are commas: an empty line gives one empty part. The parts are
// views into the caller's text.
std::vector<std::string_view> SplitCommas(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t comma = line.find(',');
    parts.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    line = line.substr(comma + 1);
  }
}

template <class R>
Error ParseLine(R& record, std::span<double R::*const> fields, std::string_view line, const char* what) {
  std::vector<std::string_view> parts = SplitCommas(line);
  // Has to come before the first ParseFloat, which already changes the record.
  if (parts.size() != fields.size()) return Errorf("invalid %s, %.*s", what, int(line.size()), line.data());
  for (size_t i = 0; i < parts.size(); i++) {
    if (Error err = ParseFloat(parts[i], record.*fields[i])) return err;
  }
  return {};
}

}  // namespace

Error UavInfo::Parse(std::string_view line) {
  return ParseLine(*this, std::span<double UavInfo::*const>(kUavFields), line, "uav info");
}

Error LensInfo::Parse(std::string_view line) {
  return ParseLine(*this, std::span<double LensInfo::*const>(kLensFields), line, "lens info");
}

}  // namespace ax
