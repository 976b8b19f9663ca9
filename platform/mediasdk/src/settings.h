// Settings of the stand-in itself (not of the device's SDK), read from the environment once.
#pragma once

#include <string>

namespace mediasdk {

struct Settings {
  // MEDIASDK_VO_DUMP_DIR: a folder that receives every Nth composed video-output picture as
  // "vo_layer<L>_<count>.png"; empty (the default) writes nothing.
  std::string voDumpDir;
  // MEDIASDK_VO_DUMP_EVERY: N, default 30.
  int voDumpEvery = 30;
};

const Settings& GetSettings();

}  // namespace mediasdk
