// The one fixture of tests on the stand-in SDK: each test starts on a freshly reset SDK with the
// system up; at the end the test's own runs are ended (EndRuns), the SDK is reset again and
// nothing may be left in use (no pool block, no handle). Header only; tests only.
#pragma once

#include <gtest/gtest.h>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "ax_venc_api.h"

namespace testkit {

class SdkTest : public ::testing::Test {
 protected:
  // A fixture that brings up more runs this first, under ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_EQ(AX_SYS_Init(), 0);
  }
  void TearDown() override {
    EndRuns();
    AX_TEST_Reset();
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
    EXPECT_EQ(AX_TEST_HandlesInUse(), 0u);
  }

  // Ends what the test started on top of the SDK (threads that call into it) before the reset.
  virtual void EndRuns() {}

  // The encoder up, in the mode that takes video and JPEG channels alike.
  static void InitEncoder() {
    const AX_VENC_MOD_ATTR_T mod{AX_VENC_MULTI_ENCODER};
    ASSERT_EQ(AX_VENC_Init(&mod), 0);
  }
};

}  // namespace testkit
