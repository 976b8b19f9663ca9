/*
 * Drives the USB device code against a software camera: a test plugs cameras at bus and device
 * numbers, opens or walks the resulting paths, then compares fields, byte counts and error names.
 * Requests that need a particular camera state set it through the bus, by path, while the device
 * stays open. The fixture's root and bus are built anew for every test, so plugged devices do not
 * carry over.
 */
#include "susb/device.h"

#include <linux/usbdevice_fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/usbcam/camera.h"
#include "testing/payload_root.h"

namespace susb {
namespace {

// A usbfs root of the test's own, with the software camera behind the seam.
class UsbTest : public ::testing::Test {
 protected:
  // Flattens each visit into one string, so a whole walk compares as a list: the path for a clean
  // device, path and error when both came back, "error NAME" when there was no device. The devices
  // are not moved out, so each is closed during the walk.
  std::vector<std::string> Walk() {
    std::vector<std::string> seen;
    Enumerate([&](std::unique_ptr<Device>& d, const common::Error& err) {
      seen.push_back(d ? d->Path() + (err ? " " + err.str() : "") : "error " + err.str());
      return true;
    });
    return seen;
  }

  // Declared before bus_, so it is built first and destroyed last: the bus's device files lie
  // under this root.
  testkit::PayloadRoot root_;
  usbcam::Bus bus_;
};

TEST_F(UsbTest, OpenedDeviceHasItsDescriptorsTextsAndSpeed) {
  const std::string path = bus_.Plug(1, 2);
  Opened o = NewDeviceWithFilePath(path);
  ASSERT_FALSE(o.err) << o.err.str();
  ASSERT_TRUE(o.device);
  const Device& d = *o.device;
  EXPECT_EQ(d.Descriptor.VendorID, usbcam::kVendorId);
  EXPECT_EQ(d.Descriptor.ProductID, usbcam::kProductId);
  // An ASSERT, because the next line indexes the first configuration.
  ASSERT_EQ(d.Configs.size(), 1u);
  EXPECT_EQ(d.Configs[0].Interfaces[0].Endpoints.size(), 3u);
  EXPECT_EQ(d.Manufacturer, "Infrared Optics");
  EXPECT_EQ(d.Product, "IR Camera 256");
  EXPECT_EQ(d.SerialNumber, "IRC0001");
  EXPECT_EQ(d.Speed, USB_SPEED_HIGH);
}

TEST_F(UsbTest, ADeviceWithoutStringsOpensWithEmptyTextsAndOneLogLinePerText) {
  usbcam::Description desc;
  desc.strings = false;
  const std::string path = bus_.Plug(1, 2, desc);
  ::testing::internal::CaptureStderr();
  Opened o = NewDeviceWithFilePath(path);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(o.err) << o.err.str();
  EXPECT_EQ(o.device->Manufacturer, "");
  EXPECT_EQ(o.device->Product, "");
  EXPECT_EQ(o.device->SerialNumber, "");
  // The speed is still read after all three texts have failed.
  EXPECT_EQ(o.device->Speed, USB_SPEED_HIGH);
  // One line each for manufacturer, product and serial number; a fourth would mean that the speed
  // or the open itself logged something.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_NE(log.find("manufacturer: EPIPE"), std::string::npos) << log;
}

TEST_F(UsbTest, TheWalkGoesInPathOrderSkipsFoldersAndStopsWhenAsked) {
  // Plugged out of order on purpose: the sorted result below then has to come from the walk, not
  // from the order of creation.
  bus_.Plug(2, 1);
  bus_.Plug(1, 7);
  bus_.Plug(1, 3);
  const std::string r = common::DevicePath("/dev/bus/usb");
  EXPECT_EQ(Walk(), (std::vector<std::string>{r + "/001/003", r + "/001/007", r + "/002/001"}));

  std::vector<std::string> seen;
  Enumerate([&](std::unique_ptr<Device>& d, const common::Error&) {
    seen.push_back(d->Path());
    return false;
  });
  // Three devices are plugged, but the first false ends the walk.
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(UsbTest, EntriesThatDoNotOpenOrParseReachTheCallerAsErrors) {
  bus_.Plug(1, 2);
  const std::string dir = common::DevicePath("/dev/bus/usb/001");
  // A dangling link: opening follows it and gets ENOENT. Its name sorts before the real device
  // 002, so the walk must also go on after an entry that failed.
  std::filesystem::create_symlink("/nonexistent/usb", dir + "/001");
  {
    FILE* f = std::fopen((dir + "/003").c_str(), "wb");
    // This file opens but does not parse, so the callback gets a device and an error together,
    // unlike the link above.
    std::fputs("\x09\x02 not a device", f);
    std::fclose(f);
  }
  const std::vector<std::string> seen = Walk();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "error ENOENT");
  EXPECT_EQ(seen[1], dir + "/002");
  EXPECT_EQ(seen[2], dir + "/003 no device descriptor");
}

TEST_F(UsbTest, RequestsAnswerTheKernelsErrorNames) {
  const std::string path = bus_.Plug(1, 2);
  Opened o = NewDeviceWithFilePath(path);
  ASSERT_TRUE(o.device);
  Device& d = *o.device;

  // No kernel driver on the interface: detaching it still succeeds.
  EXPECT_FALSE(d.DisconnectDriver(0));
  EXPECT_FALSE(d.ClaimInterface(0));
  // Only interface 0 was claimed.
  EXPECT_EQ(d.ReleaseInterface(1).str(), "EINVAL");

  uint8_t buf[8];
  Transfer control = d.ControlTransfer(0x40, 1, 0, 0, 100, buf);
  EXPECT_EQ(control.count, 0);
  EXPECT_EQ(control.err.str(), "EPIPE");

  Transfer wrong = d.BulkTransfer(0x82, buf);
  EXPECT_EQ(wrong.count, -1);
  EXPECT_EQ(wrong.err.str(), "EINVAL");
  // An empty buffer is refused with the bulk error count of -1, not reported as a transfer of 0
  // bytes.
  EXPECT_EQ(d.BulkTransfer(0x81, {}).count, -1);

  // A bulk read that gets nothing within 100 ms.
  bus_.SetMode(path, usbcam::Mode::kTimeout);
  // 197632 bytes, which the normal mode below must deliver in a single call.
  std::vector<uint8_t> frame(2 * 512 * 193);
  Transfer slow = d.BulkTransfer(0x81, frame);
  EXPECT_EQ(slow.count, -1);
  EXPECT_EQ(slow.err.str(), "ETIMEDOUT");

  // The same open device and buffer go on working: a time-out does not require opening the device
  // again.
  bus_.SetMode(path, usbcam::Mode::kNormal);
  Transfer whole = d.BulkTransfer(0x81, frame);
  EXPECT_FALSE(whole.err);
  EXPECT_EQ(whole.count, static_cast<int>(frame.size()));

  // Pulled out: every request fails with ENODEV.
  bus_.Unplug(path);
  Transfer gone = d.BulkTransfer(0x81, frame);
  EXPECT_EQ(gone.count, -1);
  EXPECT_EQ(gone.err.str(), "ENODEV");
  EXPECT_EQ(d.ReleaseInterface(0).str(), "ENODEV");
  EXPECT_EQ(d.GetSpeed().error().str(), "ENODEV");
}

TEST_F(UsbTest, AClaimEndsWithItsFile) {
  const std::string path = bus_.Plug(1, 2);
  Opened first = NewDeviceWithFilePath(path);
  Opened second = NewDeviceWithFilePath(path);
  // A usbfs claim belongs to the open file, not to the process, so two devices opened here on one
  // path compete for the interface.
  ASSERT_FALSE(first.device->ClaimInterface(0));
  EXPECT_EQ(second.device->ClaimInterface(0).str(), "EBUSY");
  // Destroying the device closes its file, which gives up the claim without a ReleaseInterface.
  first.device.reset();
  EXPECT_FALSE(second.device->ClaimInterface(0));
}

TEST(ErrnoNames, AreTheSymbolsNotSentences) {
  EXPECT_EQ(ErrnoName(ENODEV), "ENODEV");
  EXPECT_EQ(ErrnoName(ETIMEDOUT), "ETIMEDOUT");
  EXPECT_EQ(ErrnoName(ENODATA), "ENODATA");
  EXPECT_EQ(ErrnoName(100000), "errno 100000");
}

}  // namespace
}  // namespace susb
