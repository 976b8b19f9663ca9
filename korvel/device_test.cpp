/*
 * Runs the camera search against a simulated USB bus and checks what it did through the bus's
 * counters of claims, releases, disconnects and connects. The cases cover devices that must be
 * passed over, the choice between two cameras, the way back through Close, and a camera that is
 * already claimed.
 */
#include "korvel/device.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/usbcam/camera.h"
#include "testing/payload_root.h"

namespace korvel {
namespace {

class CameraSearch : public ::testing::Test {
 protected:
  // Declared before the bus, so it is built first and outlives it.
  testkit::PayloadRoot root_;
  usbcam::Bus bus_;
};

TEST_F(CameraSearch, DevicesOfAnotherShapeAreNotTaken) {
  struct Case {
    const char* name;
    usbcam::Description d;
  };
  // Each description departs from the default in one property, so a wrong match points at the
  // check that let it through.
  usbcam::Description twoConfigs;
  twoConfigs.configurations = 2;
  usbcam::Description noCmdIn;
  noCmdIn.commandIn = false;
  usbcam::Description otherProduct;
  otherProduct.productId = 0xF7F8;
  usbcam::Description otherVendor;
  otherVendor.vendorId = 0x1234;
  for (const Case& c : {Case{"two configurations", twoConfigs}, Case{"no endpoint 0x83", noCmdIn},
                        Case{"another product", otherProduct}, Case{"another vendor", otherVendor}}) {
    const std::string path = bus_.Plug(1, 2, c.d);
    common::Result<std::unique_ptr<Device>> found = NewDevice();
    EXPECT_EQ(found.error().str(), "no device") << c.name;
    EXPECT_EQ(bus_.StatsOf(path).claims, 0) << c.name;
    // Unplugged so that the next case meets its own device alone.
    bus_.Unplug(path);
  }
  EXPECT_EQ(NewDevice().error().str(), "no device");  // an empty bus
}

TEST_F(CameraSearch, TheFirstCameraInPathOrderIsClaimedAndCloseGivesItBack) {
  usbcam::Description other;
  other.vendorId = 0x1234;
  bus_.Plug(1, 1, other);
  // Plugged before `first` but expected to lose, which shows that path order decides and not the
  // order of plugging.
  const std::string later = bus_.Plug(2, 1);
  const std::string first = bus_.Plug(1, 9);
  common::Result<std::unique_ptr<Device>> found = NewDevice();
  ASSERT_TRUE(found.ok()) << found.error().str();
  Device& cam = **found;
  EXPECT_EQ(cam.usbDevice->Path(), first);
  EXPECT_EQ(cam.controlInterface.Descriptor.NumEndpoints, 3);
  EXPECT_EQ(cam.dataInEndpoint.Descriptor.EndpointAddress, 0x81);
  EXPECT_EQ(cam.cmdInEndpoint.Descriptor.EndpointAddress, 0x83);
  EXPECT_EQ(cam.cmdOutEndpoint.Descriptor.EndpointAddress, 0x02);
  const usbcam::Stats s = bus_.StatsOf(first);
  EXPECT_EQ(s.disconnects, 1);
  EXPECT_EQ(s.claims, 1);
  EXPECT_EQ(bus_.StatsOf(later).claims, 0);

  EXPECT_FALSE(cam.Close());
  EXPECT_EQ(bus_.StatsOf(first).releases, 1);
  EXPECT_EQ(bus_.StatsOf(first).connects, 1);
  // Released twice: the release fails and the driver is not reattached again.
  EXPECT_EQ(cam.Close().str(), "EINVAL");
  EXPECT_EQ(bus_.StatsOf(first).connects, 1);
}

TEST_F(CameraSearch, AFailingClaimGivesTheDeviceUp) {
  const std::string path = bus_.Plug(1, 2);
  common::Result<std::unique_ptr<Device>> holder = NewDevice();
  ASSERT_TRUE(holder.ok());
  common::Result<std::unique_ptr<Device>> second = NewDevice();
  EXPECT_EQ(second.error().str(), "EBUSY");
  usbcam::Description bound;
  bound.kernelDriver = true;  // a driver that lets go when detached
  // Dropping the holder closes its device file, which ends its claim without a call to Close.
  holder->reset();
  const std::string other = bus_.Plug(1, 2, bound);
  // The found device is a temporary that goes at the statement's end; its claim stays counted.
  EXPECT_TRUE(NewDevice().ok());
  EXPECT_EQ(bus_.StatsOf(other).claims, 1);
}

}  // namespace
}  // namespace korvel
