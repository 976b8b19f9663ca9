// The fixture of the USB camera's tests (visiond's KORVEL node and the "usb" source): the SDK up
// for 640 x 480 pools, a payload root, the USB bus stand-in to plug the camera into, and the
// next frame of a node within a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "ax_test.h"
#include "platform/usbcam/camera.h"
#include "testing/payload_root.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/flow/node/korvel.h"

namespace visiond::testing {

class UsbCameraTest : public ::testing::Test {
 protected:
  static constexpr auto kFrameDeadline = std::chrono::seconds(30);

  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(sys::Init());
    ASSERT_FALSE(npu::Init());
    ASSERT_FALSE(pool::SetConfig(640, 480));
    ASSERT_FALSE(pool::Init());
  }

  // The next frame of `n` within the deadline (none when it did not come).
  static std::optional<ax::NodeFrame> NextFrame(node::Node& n) {
    auto got = std::async(std::launch::async, [&] { return n.GetFrame(nullptr); });
    if (got.wait_for(kFrameDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "no frame within the deadline";
      if (auto* k = dynamic_cast<node::KORVEL*>(&n)) k->Close();  // lets the waiting call end
      got.wait();
      return std::nullopt;
    }
    node::FrameResult r = got.get();
    EXPECT_FALSE(r.err) << r.err.str();
    return r.frame;
  }

  testkit::PayloadRoot root_;
  usbcam::Bus bus_;
};

}  // namespace visiond::testing
