// Moved to common/log_throttle.h; this name stays until the flow's callers use it directly.
#pragma once

#include "common/log_throttle.h"

namespace flow {

using RepeatLog = common::LogThrottle;

}  // namespace flow
