/*
 * Runs the bindings against their libraries, using rendered sequences and hand-made boxes. The
 * sequence tests feed one tracker packed rows and a second padded rows, then compare their boxes
 * with each other and with the known target. The zero-box and ByteTrack tests use the shared
 * instance from Kept instead, so the first Update there meets a tracker that no sequence has
 * started.
 */
#include "visiond/tracker/tracker.h"

#include <gtest/gtest.h>

#include "testing/tracking_sequence.h"
#include "visiond/testing/detect_objects.h"
#include "visiond/testing/picture_frame.h"

namespace {

using visiond::testing::Obj;
using visiond::testing::PictureFrame;

cv::Rect2d Box(const ax::DetectObject& o) { return cv::Rect2d(o.X, o.Y, o.W, o.H); }

// The handles live for the process, as in visiond.
template <class T>
T& Kept() {
  // One instance per T, never deleted, so repeated calls reach the same handle and tracking state.
  static T* t = new T();
  return *t;
}

// Tracks a sequence with `a` on packed frames and `b` on padded ones; both must give the same
// boxes (the binding hands the library rows at pitch = width either way) and follow the target.
template <class T>
void SameOnPaddedRows(bool grey) {
  testkit::tracking::Options o;
  o.frame = cv::Size(1000, 600);  // 1000 is no multiple of 64: a pool would pad it to 1024
  o.frames = 30;
  const testkit::tracking::Sequence seq(o);
  // Two instances are needed because each carries its own tracking state from frame to frame.
  static T* a = new T();
  static T* b = new T();
  cv::Mat picture;
  for (int i = 0; i < seq.size(); ++i) {
    grey ? seq.renderGrey(i, picture) : seq.render(i, picture);
    const ax::NodeFrame packed = PictureFrame(picture), padded = PictureFrame(picture, 64);
    if (i == 0) {
      const cv::Rect s = seq.startBox(0);
      // A coordinate of 40 becomes 40.7, which truncates to 40 but would round to 41, so rounding
      // would start the two trackers from different boxes.
      a->Start(packed, Obj(s.x + 0.7, s.y + 0.7, s.width + 0.7, s.height + 0.7));  // truncated
      b->Start(padded, Obj(s.x, s.y, s.width, s.height));
      continue;
    }
    const ax::DetectObject ra = a->Update(packed), rb = b->Update(padded);
    EXPECT_EQ(ra, rb) << i;
    EXPECT_GE(testkit::tracking::Iou(Box(ra), seq.box(i)), 0.5) << i;
    EXPECT_EQ(ra.Id, 0);
    EXPECT_TRUE(ra.Category.empty());
    EXPECT_EQ(ra.Confidence, 0);
  }
}

TEST(TrackerBindings, FdsstHandsTheLumaRowsAtPitchEqualToTheWidth) { SameOnPaddedRows<tracker::FdsstTracker>(true); }

TEST(TrackerBindings, StapleHandsThePackedRowsAtPitchEqualToTheWidth) {
  SameOnPaddedRows<tracker::StapleTracker>(false);
}

TEST(TrackerBindings, ImageTrackersAnswerTheZeroBoxBeforeAStartAndForFramesWithoutAPicture) {
  cv::Mat bgr(144, 256, CV_8UC3, cv::Scalar(60, 90, 30)), grey(144, 256, CV_8UC1, cv::Scalar(80));
  ax::NodeFrame regions = ax::MakeRegionsFrame({}, 4);
  std::vector<std::pair<tracker::ImageTracker*, ax::NodeFrame>> all = {
      {&Kept<tracker::FdsstTracker>(), PictureFrame(grey)},
      {&Kept<tracker::StapleTracker>(), PictureFrame(bgr)},
      {&Kept<tracker::KcfTracker>(), PictureFrame(bgr)},
      {&Kept<tracker::CmtTracker>(), PictureFrame(grey)},
  };
  for (auto& [t, frame] : all) {
    EXPECT_EQ(t->Update(frame), ax::DetectObject());
    t->Start(regions, Obj(10, 10, 40, 40));
    EXPECT_EQ(t->Update(regions), ax::DetectObject());
    // Converting 1e300 straight to int is undefined in C++, so the binding must clamp before it
    // converts.
    t->Start(frame, Obj(1e300, -1e300, 40, 40));  // saturated, outside: the library stays idle
    EXPECT_EQ(t->Update(frame), ax::DetectObject());
  }
}

TEST(TrackerBindings, ByteTrackPassesTheFirst64AndKeepsTheLibrarysOrder) {
  tracker::ByteTracker& bt = Kept<tracker::ByteTracker>();
  std::vector<ax::DetectObject> in;
  // Boxes 20 wide every 30 leave gaps of 10, so none overlap; the last six exceed kMaxObjects.
  for (int i = 0; i < 70; ++i) in.push_back(Obj(i * 30.0, 100, 20, 20));
  std::vector<ax::DetectObject> out = bt.Update(in);
  ASSERT_EQ(out.size(), 64u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_GT(out[i].Id, 0);
    // X grows with the index, so this also checks the order; the tolerance allows for the trip
    // through float.
    EXPECT_NEAR(out[i].X, i * 30.0, 0.01);
    EXPECT_NEAR(out[i].W, 20, 0.01);
    EXPECT_TRUE(out[i].Category.empty());
    EXPECT_EQ(out[i].Confidence, 0);
  }
  const int firstId = out[0].Id;
  // Moved by (2, 1), the box shares 342 of 458 units of area with the first one, about 0.75, and
  // touches no other.
  out = bt.Update({Obj(2, 101, 20, 20)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Id, firstId);
  EXPECT_TRUE(bt.Update({}).empty());
}

}  // namespace
