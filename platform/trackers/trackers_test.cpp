// The three outside-library stand-ins: what each exports, the zero box before a start, boxes
// Handles live for the process, as in visiond (there is no release call): kept in statics.
// outside the frame, a moving target followed, and ByteTrack's identities and output rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trackers/include/bytetracker.h"
#include "platform/trackers/include/cmttracker.h"
#include "platform/trackers/include/kcftracker.h"
#include "testing/run.h"
#include "testing/tracking_sequence.h"

namespace {

// Runs nm on the library's dynamic symbol table and keeps the text after the last space of each
// line, which is the symbol name. A failed run is reported with nm's error text and gives whatever
// names were read.
std::set<std::string> Exported(const std::string& path) {
  const testkit::RunResult r = testkit::Run({"nm", "-D", "--defined-only", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find_last_of(' ');
    if (at != std::string::npos) names.insert(line.substr(at + 1));
  }
  return names;
}

// An SDK frame record over a picture of ours (plane 0 only).
AX_VIDEO_FRAME_T Record(const cv::Mat& m, AX_IMG_FORMAT_E format) {
  AX_VIDEO_FRAME_T f{};
  f.u32Width = static_cast<AX_U32>(m.cols);
  f.u32Height = static_cast<AX_U32>(m.rows);
  f.enImgFormat = format;
  // The record's stride counts pixels, not bytes, and PlaneView multiplies it by 3 again for
  // B,G,R. A 256-pixel B,G,R row of 768 bytes gives 768 / 3 = 256.
  f.u32PicStride[0] = static_cast<AX_U32>(m.step / m.elemSize());
  // The record borrows the picture's memory, so the Mat must outlive every call that reads the
  // record.
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(m.data);
  return f;
}

// Brings both libraries' box types to one type that can be compared, printed on failure and handed
// to Iou.
cv::Rect2d Rect(int32_t x, int32_t y, int32_t w, int32_t h) { return cv::Rect2d(x, y, w, h); }

}  // namespace

TEST(TrackerStandIns, EachExportsExactlyTheFunctionsVisiondCalls) {
  // Whole sets are compared, so a helper symbol that leaks out of a library fails the test just as
  // a missing function does.
  EXPECT_EQ(Exported(KCF_PATH), (std::set<std::string>{"kcftracker_create", "kcftracker_start", "kcftracker_track"}));
  EXPECT_EQ(Exported(CMT_PATH), (std::set<std::string>{"cmttracker_create", "cmttracker_start", "cmttracker_track"}));
  EXPECT_EQ(Exported(BYTETRACK_PATH), (std::set<std::string>{"bytetracker_create", "bytetracker_track"}));
}

TEST(TrackerStandIns, KcfAndCmtAnswerTheZeroBoxBeforeAStartAndAfterAnUnusableOne) {
  cv::Mat bgr(144, 256, CV_8UC3, cv::Scalar(90, 120, 60));
  // The bright square on a flat ground supplies the corners and contrast that the trackers need
  // for the last part of the test.
  cv::rectangle(bgr, cv::Rect(100, 50, 40, 40), cv::Scalar(250, 250, 250), cv::FILLED);
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  const AX_VIDEO_FRAME_T fb = Record(bgr, AX_FORMAT_BGR888), fy = Record(grey, AX_FORMAT_YUV420_SEMIPLANAR);
  static kcftracker_handle_t* k = kcftracker_create();
  static cmttracker_handle_t* c = cmttracker_create();
  const kcftracker_box_t kz = kcftracker_track(k, &fb, 256, 144);
  const cmttracker_box_t cz = cmttracker_track(c, &fy, 256, 144);
  EXPECT_EQ(Rect(kz.x, kz.y, kz.width, kz.height), cv::Rect2d());
  EXPECT_EQ(Rect(cz.x, cz.y, cz.width, cz.height), cv::Rect2d());

  // Boxes that miss the frame, have no area or overflow int; frames that are null or too small.
  struct Case {
    int x, y, w, h;
  };
  // The first three boxes lie wholly outside 256 x 144, the next two have no area. The sixth makes
  // x + w pass the int range: CutToFrame adds in 64 bits, gets 2147483657, cuts it to 256 and
  // finds the left edge beyond it. The last has both extreme corners and negative sizes.
  const Case unusable[] = {{-500, -500, 100, 100},
                           {300, 10, 40, 40},
                           {10, 200, 40, 40},
                           {10, 10, 0, 40},
                           {10, 10, 40, -5},
                           {std::numeric_limits<int>::max(), 0, 10, 10},
                           {std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), -1, -1}};
  // The same two handles go through all cases, so each refused start must leave its handle able to
  // take the next one.
  for (const Case& u : unusable) {
    kcftracker_start(k, &fb, 256, 144, u.x, u.y, u.w, u.h);
    cmttracker_start(c, &fy, 256, 144, u.x, u.y, u.w, u.h);
    const kcftracker_box_t kb = kcftracker_track(k, &fb, 256, 144);
    const cmttracker_box_t cb = cmttracker_track(c, &fy, 256, 144);
    EXPECT_EQ(Rect(kb.x, kb.y, kb.width, kb.height), cv::Rect2d()) << u.x << "," << u.y << " " << u.w << "x" << u.h;
    EXPECT_EQ(Rect(cb.x, cb.y, cb.width, cb.height), cv::Rect2d()) << u.x << "," << u.y << " " << u.w << "x" << u.h;
  }
  kcftracker_start(k, nullptr, 256, 144, 10, 10, 40, 40);
  cmttracker_start(c, &fy, 512, 288, 10, 10, 40, 40);  // larger than the record says
  // The frames passed here are good ones, so a zero width can only come from the handles having
  // been left idle by the starts above.
  EXPECT_EQ(kcftracker_track(k, &fb, 256, 144).width, 0);
  EXPECT_EQ(cmttracker_track(c, &fy, 256, 144).width, 0);
  // A null handle must be ignored by start and answered with the zero box by track.
  kcftracker_start(nullptr, &fb, 256, 144, 10, 10, 40, 40);
  EXPECT_EQ(kcftracker_track(nullptr, &fb, 256, 144).width, 0);
  EXPECT_EQ(cmttracker_track(nullptr, &fy, 256, 144).width, 0);

  // A box reaching past the corner is cut to the frame and tracked.
  kcftracker_start(k, &fb, 256, 144, 90, 40, 400, 400);
  cmttracker_start(c, &fy, 256, 144, 90, 40, 400, 400);
  // The start box spans x 90 to 490 and y 40 to 440; cut to the frame it is 166 x 104, which still
  // holds the whole square. The picture has not changed since the start, so both trackers should
  // find it again.
  EXPECT_GT(kcftracker_track(k, &fb, 256, 144).width, 0);
  EXPECT_GT(cmttracker_track(c, &fy, 256, 144).width, 0);
}

TEST(TrackerStandIns, KcfAndCmtFollowAMovingTarget) {
  testkit::tracking::Options o;
  o.frames = 90;
  o.zoom = 0;
  o.frame = cv::Size(1280, 720);
  o.target = cv::Size2d(120, 120);
  const testkit::tracking::Sequence kcfSeq(o);
  // The frame, target and path are changed for CMT only after the KCF sequence has been built. The
  // frame count and zoom stay common to both, so one loop can drive the two sequences.
  o.frame = cv::Size(256, 144);
  o.target = cv::Size2d(36, 36);
  o.path = cv::Point2d(60, 30);
  const testkit::tracking::Sequence cmtSeq(o);

  static kcftracker_handle_t* k = kcftracker_create();
  static cmttracker_handle_t* c = cmttracker_create();
  cv::Mat bgr, grey;
  // An overlap ratio is at most 1, so starting there lets the first scored frame set the minimum.
  double worstKcf = 1, worstCmt = 1;
  for (int i = 0; i < o.frames; ++i) {
    kcfSeq.render(i, bgr);
    cmtSeq.renderGrey(i, grey);
    const AX_VIDEO_FRAME_T fb = Record(bgr, AX_FORMAT_BGR888), fy = Record(grey, AX_FORMAT_YUV420_SEMIPLANAR);
    // Frame 0 only starts the trackers and is not scored, which leaves 89 scored frames.
    if (i == 0) {
      const cv::Rect kb = kcfSeq.startBox(0), cb = cmtSeq.startBox(0);
      kcftracker_start(k, &fb, 1280, 720, kb.x, kb.y, kb.width, kb.height);
      cmttracker_start(c, &fy, 256, 144, cb.x, cb.y, cb.width, cb.height);
      continue;
    }
    const kcftracker_box_t kb = kcftracker_track(k, &fb, 1280, 720);
    const cmttracker_box_t cb = cmttracker_track(c, &fy, 256, 144);
    worstKcf = std::min(worstKcf, testkit::tracking::Iou(Rect(kb.x, kb.y, kb.width, kb.height), kcfSeq.box(i)));
    worstCmt = std::min(worstCmt, testkit::tracking::Iou(Rect(cb.x, cb.y, cb.width, cb.height), cmtSeq.box(i)));
  }
  // The limit applies to the worst frame, not the average, so losing the target even once fails
  // the test.
  EXPECT_GE(worstKcf, 0.5);
  EXPECT_GE(worstCmt, 0.5);
}

namespace {

// A detection with label, track id and user data left at zero.
bytetracker_object_t Det(float x, float y, float w, float h, float prob) {
  bytetracker_object_t o{};
  o.prob = prob;
  o.rect = {x, y, w, h};
  return o;
}

}  // namespace

TEST(TrackerStandIns, ByteTrackKeepsIdentitiesAndAnswersOnlyMatchedTracks) {
  static bytetracker_handle_t* h = bytetracker_create(30, 30);
  bytetracker_exchange_t ex{};
  int idA = 0, idB = 0;
  for (int i = 0; i < 40; ++i) {
    // Clearing the record each time keeps the previous frame's answers from passing as new ones.
    ex = {};
    // The first target moves right from x 100 to 256, the second left from 600 to 483. Their rows,
    // y 100 to 150 and 300 to 360, never meet, so overlap alone keeps them apart.
    ex.objects[0] = Det(100.0f + 4 * i, 100, 50, 50, 0.9f);
    ex.objects[1] = Det(600.0f - 3 * i, 300, 80, 60, 0.8f);
    ex.n_objects = 2;
    bytetracker_track(h, &ex);
    ASSERT_EQ(ex.n_track_objects, 2) << i;
    if (i == 0) {
      // Identities are taken from the first answer and must then hold in every later frame, in the
      // same output order as the detections.
      idA = ex.track_objects[0].track_id;
      idB = ex.track_objects[1].track_id;
      EXPECT_NE(idA, idB);
      EXPECT_GT(idA, 0);
    }
    EXPECT_EQ(ex.track_objects[0].track_id, idA) << i;
    EXPECT_EQ(ex.track_objects[1].track_id, idB) << i;
    // The tolerance equals the target's motion in one frame, so an answer may lag by at most one
    // step.
    EXPECT_NEAR(ex.track_objects[0].rect.x, 100.0f + 4 * i, 4.0f) << i;
  }
  // Only B seen: only B answered; A comes back with its identity after a short gap.
  ex = {};
  // Frame numbers go on from the loop, so B is at 480 here, one ordinary step from its last place.
  ex.objects[0] = Det(600.0f - 3 * 40, 300, 80, 60, 0.8f);
  ex.n_objects = 1;
  bytetracker_track(h, &ex);
  ASSERT_EQ(ex.n_track_objects, 1);
  EXPECT_EQ(ex.track_objects[0].track_id, idB);
  ex = {};
  // A was last seen at 256 and returns at 264 after missing one frame. The 50-pixel boxes still
  // share 42 columns, an overlap of 42 / 58, about 0.72, even without prediction.
  ex.objects[0] = Det(100.0f + 4 * 41, 100, 50, 50, 0.9f);
  ex.n_objects = 1;
  bytetracker_track(h, &ex);
  ASSERT_EQ(ex.n_track_objects, 1);
  EXPECT_EQ(ex.track_objects[0].track_id, idA);
  // A weak detection continues a track but starts none; a detection under the lowest score is dropped.
  ex = {};
  // All three scores are low. The first box lies on A's path at 268; the other two are far from
  // both tracks. One answer carrying A's identity shows that only the first was used.
  ex.objects[0] = Det(100.0f + 4 * 42, 100, 50, 50, 0.3f);
  ex.objects[1] = Det(900, 500, 50, 50, 0.3f);
  ex.objects[2] = Det(900, 100, 50, 50, 0.0f);
  ex.n_objects = 3;
  bytetracker_track(h, &ex);
  ASSERT_EQ(ex.n_track_objects, 1);
  EXPECT_EQ(ex.track_objects[0].track_id, idA);
}

TEST(TrackerStandIns, ByteTrackTakesBadCountsAndBoxesWithoutHarm) {
  // Both arguments are below 1 and so fall back to 30. One handle serves all cases, so a rejected
  // entry must leave no track behind that would be counted later.
  static bytetracker_handle_t* h = bytetracker_create(0, -3);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t count;
    bytetracker_object_t first;
    int32_t tracks;
  };
  // The counts -1 and 0 come with a valid first entry, to show that it is not read. The four cases
  // after them have one broken value each: x, width, sign of width, score. A count of 1000 is held
  // to the 64 entries there are.
  const Case cases[] = {
      {-1, Det(10, 10, 20, 20, 0.9f), 0},        {0, Det(10, 10, 20, 20, 0.9f), 0},  {1, Det(nan, 10, 20, 20, 0.9f), 0},
      {1, Det(10, 10, inf, 20, 0.9f), 0},        {1, Det(10, 10, -20, 20, 0.9f), 0}, {1, Det(10, 10, 20, 20, nan), 0},
      {1000, Det(2000, 2000, 20, 20, 0.9f), 64},
  };
  for (const Case& c : cases) {
    bytetracker_exchange_t ex{};
    // The entry's index, taken from its address, sets x. Boxes 20 wide stand 100 apart and cannot
    // overlap, so each can start its own track and 64 answers are possible.
    for (auto& o : ex.objects) o = Det(static_cast<float>(&o - ex.objects) * 100, 5000, 20, 20, 0.9f);
    ex.objects[0] = c.first;
    ex.n_objects = c.count;
    // A stale count of 77 shows that the call writes the output count even when it answers no
    // tracks.
    ex.n_track_objects = 77;
    bytetracker_track(h, &ex);
    EXPECT_EQ(ex.n_track_objects, c.tracks) << c.count;
  }
  // With a null record there is nothing to write to; the call must simply return. The next call
  // has a record but no handle and must answer zero tracks.
  bytetracker_track(nullptr, nullptr);
  bytetracker_exchange_t ex{};
  ex.n_objects = 1;
  ex.objects[0] = Det(1, 1, 5, 5, 0.9f);
  bytetracker_track(nullptr, &ex);
  EXPECT_EQ(ex.n_track_objects, 0);
}
