// Where the SD card is mounted on the device (behind PAYLOAD_ROOT like every device path).
#pragma once

namespace flow_ipc {

inline constexpr const char* kSdCardPath = "/mnt/mmc/";

}  // namespace flow_ipc
