// The two telemetry lines mountd streams to visiond and the records they fill.
//
// UAV info line: eleven decimal numbers joined by single commas, in the field order of UavInfo
// ("113.1234567,22.7654321,120.5,35.0,-30.0,45.0,0.0,90.0,113.1240000,22.7660000,5.0").
// Lens info line: three numbers, OpticalZoom,FNumber,FocalLength ("10.0,1.6,48.0"). The line
// ending is not part of the line.
//
// `Parse` applies a line in place: a wrong count of parts leaves the record unchanged; a bad
// number stops parsing there, with the fields before it updated, the bad field holding what the
// number reader left (0 for malformed text, +-infinity beyond range) and the fields after it
// unchanged. The records are plain values; the shared ones live in a `common::Guarded`
// (common/guarded.h):
//   SharedUavInfo uav;  Error err = uav.Update([&](UavInfo& u) { return u.Parse(line); });
#pragma once

#include <string_view>

#include "common/guarded.h"
#include "visiond/ax/ax/error.h"

namespace ax {

struct UavInfo {
  double Longitude = 0;  // degrees, east positive
  double Latitude = 0;   // degrees, north positive
  double Altitude = 0;   // metres above sea level
  double Rng = 0;        // metres, laser range to the target
  double Pitch = 0;      // degrees, gimbal attitude
  double Yaw = 0;
  double Roll = 0;
  double Direction = 0;  // degrees; photos carry it as image direction and destination bearing
  double TargetLongitude = 0;
  double TargetLatitude = 0;
  double TargetAltitude = 0;  // metres

  // Errors: "invalid uav info, <line>" for a count other than eleven, else the number
  // reader's error.
  Error Parse(std::string_view line);

  friend bool operator==(const UavInfo&, const UavInfo&) = default;
};

struct LensInfo {
  double OpticalZoom = 0;
  double FNumber = 0;
  double FocalLength = 0;  // millimetres

  // Errors: "invalid lens info, <line>" for a count other than three, else the number reader's.
  Error Parse(std::string_view line);

  friend bool operator==(const LensInfo&, const LensInfo&) = default;
};

// The process's one UAV record (written by /upload_uavinfo, read by photos and overlays) and
// each pipeline's lens record.
using SharedUavInfo = common::Guarded<UavInfo>;
using SharedLensInfo = common::Guarded<LensInfo>;

}  // namespace ax
