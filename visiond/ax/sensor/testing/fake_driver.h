// What the tests' driver library (fake_driver.cpp) records and how it answers; the library
// exports TestFakeDriver() to reach it.
#pragma once

#include "ax_sensor_struct.h"

extern "C" {

struct FakeDriverState {
  int mirrorFlip = -1;
  float fps = 0;
  int bus = -1;
  int resets = 0;
  AX_U32 intTimeUs = 20000;
  AX_S32 busAnswer = 0;  // answer of the bus-info entry
};

}  // extern "C"
