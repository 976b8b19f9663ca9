// The camera's maker and model as the payload names itself: in mountd's MAVLink camera
// information and in the EXIF block of visiond's photos, so both say the same.
#pragma once

namespace common {

inline constexpr const char* kCameraMake = "Aurvik";
inline constexpr const char* kCameraModel = "Camera";

}  // namespace common
