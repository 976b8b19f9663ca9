/*
 * Builds the usb source from URLs and checks the result: one test takes a converted picture out of
 * the CSC node, the other covers sizes from the query with no camera plugged in. Both shut down in
 * the same order, stopping the pumps, closing the camera and then joining, because a pump may
 * still be blocked inside a node.
 */
#include "visiond/flow_ipc/usb_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <chrono>
#include <future>
#include <string>

#include "ax_test.h"
#include "platform/usbcam/camera.h"
#include "testing/payload_root.h"
#include "testing/wait.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/testing/usb_camera.h"

namespace flow_ipc {
namespace {

using namespace std::chrono_literals;


class UsbSourceTest : public visiond::testing::UsbCameraTest {};

TEST_F(UsbSourceTest, TheUsbSourceConvertsThePicturesToNv12) {
  bus_.Plug(1, 2);
  ax::Result<ax::Url> url = ax::ParseUrl("usb://tevra");
  ASSERT_TRUE(url.ok());
  ax::Result<UsbSource> s = BuildUsbSource(*url);
  ASSERT_TRUE(s.ok()) << s.error().str();
  EXPECT_EQ(s->width, 256);
  EXPECT_EQ(s->height, 192);
  // BuildUsbSource never sets this field; it is the struct's default and matches the format passed
  // to NewCSC.
  EXPECT_EQ(s->format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(s->csc->Label(), "CSC");

  std::optional<ax::NodeFrame> f = NextFrame(*s->csc);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 256);
  EXPECT_EQ(f->Height, 192);
  EXPECT_EQ(f->Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  // The warm spot is brighter than the background around the picture's corners.
  const auto* y = static_cast<const uint8_t*>(f->Blk.VirAddr);
  const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*f);
  ASSERT_NE(v, nullptr);
  const size_t stride = v->u32PicStride[0];
  // Last luma pixel, row 191 and column 255. Rows are stepped by stride, which may exceed the
  // width.
  const uint8_t corner = y[stride * 191 + 255];
  const uint8_t brightest = *std::max_element(y, y + stride * 192);
  EXPECT_LT(corner, 90);
  EXPECT_GT(brightest, 150);
  // Released only after the last read through y, which points into the frame's block.
  s->csc->ReleaseFrame(*f);

  // Orderly end: the pump may be waiting for its converted frame to be taken.
  flow::StopPumps();
  s->camera->Close();
  testkit::WaitFor(
      [&] {
        // Zero blocks ends the wait. With two or more, a converted frame is taken and given back
        // so the pump can move on; with exactly one, the loop just polls again.
        if (AX_TEST_BlocksInUse() == 0) return true;
        if (AX_TEST_BlocksInUse() >= 2) {
          node::FrameResult r = s->csc->GetFrame(nullptr);
          if (r.frame) s->csc->ReleaseFrame(*r.frame);
        }
        return false;
      },
      kFrameDeadline, 1ms);
  flow::JoinPumps();
  EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
}

TEST_F(UsbSourceTest, UsbSourceSizesComeFromTheQuery) {
  ax::Result<ax::Url> url = ax::ParseUrl("usb://tevra?width=320&height=240&imageFormat=5");
  ASSERT_TRUE(url.ok());
  ax::Result<UsbSource> s = BuildUsbSource(*url);
  // The raw frame keeps its default size here: 512 * 193 * 2 = 197632 bytes.
  EXPECT_EQ(s.error().str(), "KORVEL: a 320x240 picture does not fit in a 512x193 raw frame of 197632 bytes");
  url = ax::ParseUrl("usb://tevra?frameWidth=640&frameHeight=241&width=320&height=240");
  ASSERT_TRUE(url.ok());
  s = BuildUsbSource(*url);
  ASSERT_TRUE(s.ok()) << s.error().str();
  EXPECT_EQ(s->width, 320);
  EXPECT_EQ(s->height, 240);
  // Two bytes per raw pixel: 308480 here.
  EXPECT_EQ(s->camera->RawSize(), 640 * 241 * 2);
  flow::StopPumps();
  s->camera->Close();
  flow::JoinPumps();  // no camera: the pump waits in the camera node, which now answers "closed"
}

}  // namespace
}  // namespace flow_ipc
