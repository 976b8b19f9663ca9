// The fuzzer's bytes as each of mountd's configuration files in turn, read the way start-up
// reads them, under a private PAYLOAD_ROOT.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/device_file.h"
#include "common/settings.h"
#include "mountd/core/kvo_config.h"

using namespace mountd::core;

namespace {

const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/fuzz-mountd-config-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    for (const char* sub : {"/opt/bin/kvo/ipc", "/mnt/mmc", "/tmp"}) std::filesystem::create_directories(dir + sub);
    setenv("PAYLOAD_ROOT", dir.c_str(), 1);
    setenv("PAYLOAD_CLOCK", "virtual", 1);  // the zone file sets the clock: never the machine's
    common::ReloadSettings();
    return dir;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Root();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* path : {kvo_config_path, sbus_config_path, zone_set_path}) {
    common::WriteDeviceFile(path, text);
  }
  common::WriteDeviceFile(sensor_config, text);
  check_cam_conf_json();
  check_sensor_conf();
  check_sbus_conf_json();
  check_zone_conf();
  return 0;
}
