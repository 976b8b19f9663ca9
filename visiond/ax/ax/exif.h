// EXIF tags of photos: GPS position and altitude, view direction, time, lens data and a
// telemetry comment, added to the JPEG that the encoder produced.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <vector>

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/telemetry.h"

namespace ax {

struct ExifRational {
  uint32_t num = 0;
  uint32_t den = 1;
  friend bool operator==(const ExifRational&, const ExifRational&) = default;
};

// Tags `jpeg`, keeping an EXIF block it already has (its other tags survive) or adding one
// right after SOI. GPS IFD: GPSLongitude, GPSLongitudeRef, GPSLatitude, GPSLatitudeRef,
// GPSAltitude, GPSAltitudeRef, GPSDestBearingRef "M", GPSDestBearing, GPSImgDirectionRef "M",
// GPSImgDirection, GPSTimeStamp and GPSDateStamp from `when` as given (no zone conversion).
// EXIF IFD: FNumber, FocalLength, DigitalZoomRatio (thousandths) and an ASCII UserComment with
// the target position and the gimbal attitude. Fails on bytes that are not JPEG segments and on
// any error building or writing the block; then nothing is returned.
Result<std::vector<uint8_t>> SetExif(std::span<const uint8_t> jpeg, const UavInfo& uav, const std::tm& when,
                                     double fNumber, double focalLength, double digitalZoom);

// The same with `when` read in the process's local zone.
Result<std::vector<uint8_t>> SetExif(std::span<const uint8_t> jpeg, const UavInfo& uav,
                                     std::chrono::system_clock::time_point when, double fNumber, double focalLength,
                                     double digitalZoom);

// The numerator of an EXIF rational: truncated toward zero; negative and NaN give 0, values
// beyond the range the largest unsigned 32-bit value.
uint32_t ExifNumerator(double v);

// v x 1000 over 1000.
ExifRational ExifThousandths(double v);

// Degrees/1, minutes/1, seconds x 10000 / 10000 of |v|; the sign goes into the reference letter.
std::array<ExifRational, 3> ExifDegreesMinutesSeconds(double v);

// An angle in [0, 360): -30 gives 330; NaN and infinities give 0.
double ExifDirection(double degrees);

}  // namespace ax
