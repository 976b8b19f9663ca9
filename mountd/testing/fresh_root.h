// Test helper: a fresh mountd for one test, a private PAYLOAD_ROOT tree (testkit::PayloadRoot)
// with a virtual clock and the shared records at their start values, removed afterwards. Used
// from one thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/settings.h"
#include "mountd/core/addresses.h"
#include "mountd/core/payload.h"
#include "testing/payload_root.h"

namespace mountd::testing {

class fresh_root : public testkit::PayloadRoot {
 public:
  fresh_root() : PayloadRoot({"/tmp", "/opt/bin/kvo/ipc"}) {
    common::ResetVirtualClock();
    core::reset_shared_state();
    core::reset_addresses();
  }
  ~fresh_root() { common::ResetVirtualClock(); }

 private:
  testkit::Setting clock_{"PAYLOAD_CLOCK", "virtual"};  // tests never move the machine's clock
};

}  // namespace mountd::testing
