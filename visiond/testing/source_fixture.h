// The fixture of the source tests (file, network and JPEG-folder sources): the kit's SDK fixture
// with what the sources use brought up, and the pumps a test started ended before the reset.
#pragma once

#include <gtest/gtest.h>

#include "testing/sdk_test.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/flow.h"

namespace visiond::testing {

// The NPU (the scaler behind a JPEG folder), common pools for 1080p frames and the decoder.
class SdkTest : public testkit::SdkTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testkit::SdkTest::SetUp());
    ASSERT_FALSE(npu::Init());
    ASSERT_FALSE(pool::SetConfig(1920, 1080));
    ASSERT_FALSE(pool::Init());
    ASSERT_FALSE(vdec::Init());
  }
  void EndRuns() override {
    flow::StopPumps();
    flow::JoinPumps();
  }
};

}  // namespace visiond::testing
