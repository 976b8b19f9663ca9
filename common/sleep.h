// The programs' one plain sleep: the whole time passes even when a signal interrupts it.
#pragma once

#include <cstdint>

namespace common {

// Sleeps `us` microseconds (nothing for 0 or less); a signal does not cut it short.
void SleepUs(int64_t us);

inline void SleepMs(int ms) { SleepUs(int64_t{ms} * 1000); }

}  // namespace common
