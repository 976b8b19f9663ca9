// The few settings that let the payload's programs run on a PC. Every device path, the clock,
// network changes and the addresses between the two daemons are read here and nowhere else.
#pragma once

#include <string>
#include <string_view>

namespace common {

struct Settings {
  std::string root;                       // PAYLOAD_ROOT: prefix of every absolute device path
  bool virtualClock = false;              // PAYLOAD_CLOCK=virtual: keep clock changes in the process
  bool netApplyLog = false;               // PAYLOAD_NET_APPLY=log: log network changes, run nothing
  std::string apiAddr = ":80";            // VISIOND_API_ADDR: camera control API listen address
  std::string visiondUrl = "localhost/";  // MOUNTD_VISIOND_URL: where mountd finds visiond
  std::string visiondName = "visiond";    // MOUNTD_VISIOND_PROCESS: the process mountd looks for
  // PAYLOAD_STANDIN_PACE: the stand-in sensor delivers its frames this many times slower than its
  // frame rate, and its scene moves as much slower, so a run whose code is slowed as much (under
  // an emulator) is served frames at a rate it keeps up with, each as the device would see it.
  // 1 to 1000; the device's own drivers never read it.
  int standInPace = 1;
};

// The settings read from the environment at first use. Thread-safe.
const Settings& GetSettings();

// Reads the environment again (tests change it between cases). Not thread-safe: call it only
// while no other thread uses the settings.
void ReloadSettings();

// The path a device path is opened at on this machine: `PAYLOAD_ROOT` in front of an absolute
// path, relative paths unchanged. "/dev/ttyS3" with PAYLOAD_ROOT=/tmp/x gives "/tmp/x/dev/ttyS3".
std::string DevicePath(std::string_view path);

}  // namespace common
