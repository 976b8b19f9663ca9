/*
 * Runs the node against a test USB bus on which cameras are plugged in, pulled out and made to
 * misbehave. Pictures are compared with raw frames drawn anew from the counter they carry, while
 * recovery is judged from the bus statistics and the captured log lines. The node's reader works
 * on its own task, so the tests wait for a condition up to a deadline before they check its
 * effects. Where the log is counted, the capture begins before the node is made, so that the first
 * search is in it.
 */
#include "visiond/flow/node/korvel.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ax_test.h"
#include "platform/usbcam/camera.h"
#include "testing/payload_root.h"
#include "testing/stderr_capture.h"
#include "testing/wait.h"
#include "visiond/ax/npu/npu.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/testing/usb_camera.h"

namespace node {
namespace {

using namespace std::chrono_literals;

constexpr size_t kRawBytes = 512 * 193 * 2;

class CameraNode : public visiond::testing::UsbCameraTest {
 protected:
  // Whether this process still holds the file at `path` open after it was removed.
  bool HoldsRemoved(const std::string& path) {
    // Linux shows an open file that was unlinked as its old path with " (deleted)" added. Other
    // threads may close a descriptor between the listing and the read of its link; the error code
    // turns that into an empty path instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string() == path + " (deleted)") return true;
    }
    return false;
  }

  // Counts the lines that contain the text, so a line holding it twice counts once.
  static int Lines(const std::string& log, const std::string& what) {
    std::istringstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
  }
};

TEST_F(CameraNode, SizesWhosePictureLeavesTheRawFrameAreRefused) {
  struct Case {
    int frameWidth, frameHeight, width, height;
    ax::AX_IMG_FORMAT_E format;
    bool ok;
  };
  // The limit is 197,632 bytes for 512 x 193. Height 193 ends at 512 x 385 + 512 = 197,632 and
  // just fits; height 194 ends at 198,656. With a height of 1 << 30 the end is 2^40, which only
  // 64-bit arithmetic gets right.
  const Case cases[] = {
      {512, 193, 256, 192, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, true},
      {512, 193, 256, 193, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, true},  // the last line ends at the frame's end
      {512, 193, 256, 194, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, false},
      {512, 193, 320, 240, static_cast<ax::AX_IMG_FORMAT_E>(5), false},
      {512, 193, 0, 192, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, false},
      {0, 193, 256, 192, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, false},
      {512, -1, 256, 192, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, false},
      {512, 193, 256, 1 << 30, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, false},
  };
  for (const Case& c : cases) {
    ax::Result<std::unique_ptr<KORVEL>> n = NewKORVEL(c.frameWidth, c.frameHeight, c.width, c.height, c.format);
    EXPECT_EQ(n.ok(), c.ok) << c.frameWidth << "x" << c.frameHeight << " " << c.width << "x" << c.height;
  }
  EXPECT_EQ(NewKORVEL(512, 193, 256, 194, kKORVELImageFormat).error().str(),
            "KORVEL: a 256x194 picture does not fit in a 512x193 raw frame of 197632 bytes");
}

TEST_F(CameraNode, PictureLinesAreTheRightHalvesOfTheRawRows) {
  const std::string path = bus_.Plug(1, 4);
  ax::Result<std::unique_ptr<KORVEL>> made = NewKORVEL(512, 193, 256, 192, kKORVELImageFormat);
  ASSERT_TRUE(made.ok()) << made.error().str();
  KORVEL& cam = **made;
  EXPECT_EQ(cam.Label(), "KORVEL");
  EXPECT_EQ(cam.GetModId(), ax::AX_ID_MIN);
  EXPECT_EQ(cam.GetGrpId(), 0);
  EXPECT_EQ(cam.GetChnId(), 0);
  EXPECT_EQ(cam.Id().size(), 36u);
  EXPECT_EQ(cam.RawSize(), static_cast<int>(kRawBytes));
  EXPECT_FALSE(cam.SendFrame(ax::NodeFrame{}));

  std::vector<uint8_t> raw(kRawBytes);
  for (int k = 0; k < 3; ++k) {
    std::optional<ax::NodeFrame> f = NextFrame(cam);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Width, 256);
    EXPECT_EQ(f->Height, 192);
    EXPECT_EQ(f->Format, kKORVELImageFormat);
    const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*f);
    ASSERT_NE(v, nullptr);
    const size_t stride = 2 * v->u32PicStride[0];
    const auto* pic = static_cast<const uint8_t*>(f->Blk.VirAddr);
    // The first four bytes of the picture hold the frame's counter, lowest byte first: 1, 2, 0, 0
    // read as 513. Drawing the expected frame from it means the test need not know which frame
    // arrived. The last byte is widened to unsigned first, since shifting a value of 128 or more
    // by 24 would not fit an int.
    const uint32_t counter = pic[0] | pic[1] << 8 | pic[2] << 16 | uint32_t{pic[3]} << 24;
    usbcam::DrawRawFrame(counter, 512, 193, raw);
    for (size_t i = 0; i < 192; ++i) {
      ASSERT_TRUE(std::equal(pic + i * stride, pic + i * stride + 512, raw.begin() + 512 * (2 * i + 1)))
          << "line " << i << " of frame " << counter;
    }
    // Line 0 is raw bytes 512..1023, line 191 raw bytes 196,096..196,607.
    EXPECT_TRUE(std::equal(pic, pic + 512, raw.begin() + 512));
    EXPECT_TRUE(std::equal(pic + 191 * stride, pic + 191 * stride + 512, raw.begin() + 196096));
    // The pool has two blocks, so three pictures can be had only if each is given back.
    EXPECT_FALSE(cam.ReleaseFrame(*f));
  }
  EXPECT_EQ(bus_.StatsOf(path).lastBulkLength, kRawBytes);
}

TEST_F(CameraNode, UnplugAndReplugRecoverWithAFewLogLines) {
  const std::string path = bus_.Plug(1, 2);
  testkit::StderrCapture capture;
  ax::Result<std::unique_ptr<KORVEL>> made = NewKORVEL(512, 193, 256, 192, kKORVELImageFormat);
  ASSERT_TRUE(made.ok());
  KORVEL& cam = **made;
  // The pump's part: take every frame and give it back, until the node closes.
  std::atomic<int> frames{0};
  // GetFrame waits without limit, so it runs beside the test. Until the join below only EXPECT is
  // used: an ASSERT would return early and destroy a thread that is still joinable, which ends the
  // process.
  std::thread consumer([&] {
    for (;;) {
      node::FrameResult r = cam.GetFrame(nullptr);
      if (!r.frame) return;
      cam.ReleaseFrame(*r.frame);
      ++frames;
    }
  });
  EXPECT_TRUE(testkit::WaitFor([&] { return frames > 0; }, kFrameDeadline));

  bus_.Unplug(path);
  EXPECT_TRUE(testkit::WaitFor([&] { return !HoldsRemoved(path); }, kFrameDeadline))
      << "the lost camera's file is still open";
  EXPECT_TRUE(
      testkit::WaitFor([&] { return capture.Contains("[KORVEL] camera not found: no device"); }, kFrameDeadline));
  // Let the search go round several times while the camera is away: the reason is not logged again.
  std::this_thread::sleep_for(1500ms);
  // Taken after the pause, when the pictures from before the unplugging have been consumed, so
  // only the returned camera can raise the count.
  const int before = frames;
  bus_.Plug(1, 2);
  EXPECT_TRUE(testkit::WaitFor([&] { return frames > before; }, kFrameDeadline));
  // Close must come before the join, because the consumer leaves its loop only on an answer
  // without a frame.
  cam.Close();
  consumer.join();
  const std::string log = capture.Stop();
  // Two finds, one failed read and one miss make four lines; the total also catches a repeated or
  // unexpected message.
  EXPECT_EQ(Lines(log, "[KORVEL] camera found at " + path), 2) << log;
  EXPECT_EQ(Lines(log, "[KORVEL] raw frame read failed: ENODEV (count -1)"), 1) << log;
  EXPECT_EQ(Lines(log, "[KORVEL] camera not found: no device"), 1) << log;
  EXPECT_EQ(Lines(log, "[KORVEL]"), 4) << log;
}

TEST_F(CameraNode, AShortFrameReleasesTheInterfaceAndSearchesAgain) {
  const std::string path = bus_.Plug(1, 2);
  // Set before the node exists, so that its first read is already a short one.
  bus_.SetMode(path, usbcam::Mode::kShortFrame);
  testkit::StderrCapture capture;
  ax::Result<std::unique_ptr<KORVEL>> made = NewKORVEL(512, 193, 256, 192, kKORVELImageFormat);
  ASSERT_TRUE(made.ok());
  KORVEL& cam = **made;
  // The mode goes back to normal only once a connect is counted; switching at once could let the
  // first read be whole and leave the short-frame path untried.
  EXPECT_TRUE(testkit::WaitFor([&] { return bus_.StatsOf(path).connects > 0; }, kFrameDeadline));
  bus_.SetMode(path, usbcam::Mode::kNormal);
  std::optional<ax::NodeFrame> f = NextFrame(cam);
  ASSERT_TRUE(f);
  cam.ReleaseFrame(*f);
  const std::string log = capture.Stop();
  const usbcam::Stats s = bus_.StatsOf(path);
  EXPECT_GE(s.releases, 1);
  EXPECT_GE(s.connects, 1);
  // One claim for the short read and at least one more for the picture that follows. The bounds
  // are minimums because several short frames may pass before the mode changes; each is half a
  // frame, 98,816 of 197,632 bytes.
  EXPECT_GE(s.claims, 2);
  EXPECT_GE(Lines(log, "[KORVEL] short raw frame: 98816 of 197632 bytes; searching the camera again"), 1) << log;
}

TEST_F(CameraNode, WithoutACameraTheNodeIsBuiltAndWaits) {
  testkit::StderrCapture capture;
  ax::Result<std::unique_ptr<KORVEL>> made = NewKORVEL(512, 193, 256, 192, kKORVELImageFormat);
  ASSERT_TRUE(made.ok());
  // The timeout below shows that GetFrame is still waiting, neither failing nor answering an empty
  // frame, when no camera is there.
  auto got = std::async(std::launch::async, [&] { return (*made)->GetFrame(nullptr); });
  EXPECT_EQ(got.wait_for(300ms), std::future_status::timeout);
  // The search runs on its own task: its first miss is logged whenever that task gets going.
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return capture.Contains("[KORVEL] camera not found: no device; searching on"); }, kFrameDeadline));
  (*made)->Close();
  // The answer is collected before the reset, as the waiting task still uses the node until then.
  EXPECT_EQ(got.get().err.str(), "[KORVEL] closed");
  // Destroying the node joins the reader, so no later line can be missed when the capture stops.
  made->reset();
  const std::string log = capture.Stop();
  EXPECT_EQ(Lines(log, "[KORVEL] camera not found: no device; searching on"), 1) << log;
}

}  // namespace
}  // namespace node
