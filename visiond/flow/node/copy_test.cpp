// Fan-out copies: what each frame type becomes in a copy and how it goes back, the manager's
// hand-over to every copy, and the recording branch's queue of 100 holding the encoder back
// (not dropping) while the recorder is stalled.
#include "visiond/flow/node/copy.h"
#include "testing/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ax_test.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/byte_pool.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/venc.h"
#include "visiond/testing/pattern_source.h"

namespace {

using namespace std::chrono_literals;

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
    baseBlocks_ = AX_TEST_BlocksInUse();
    basePool_ = node::BytePoolState();
  }
  void TearDown() override {
    flow::StopPumps();
    AX_TEST_Reset();
    flow::JoinPumps();
  }

  // A kind-0 NV12 frame of the common pools with luma `y`.
  static ax::NodeFrame Grey(int w, int h, uint8_t y) {
    ax::Result<ax::NodeFrame> f = pool::GetVideoFrame(w, h, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
    EXPECT_TRUE(f.ok());
    const AX_VIDEO_FRAME_T* v = sys::VideoFrameOf(*f);
    std::memset(f->Blk.VirAddr, y, v->u32FrameSize);
    f->Width = w;
    f->Height = h;
    f->Format = ax::AX_FORMAT_YUV420_SEMIPLANAR;
    return *f;
  }

  static ax::NodeFrame Bytes(std::vector<uint8_t>& bytes, uint64_t pts, bool key) {
    ax::NodeFrame f;
    f.Type = ax::NodeFrameBytes;
    f.Frame = bytes.data();
    f.Size = static_cast<int>(bytes.size());
    f.PTS = pts;
    f.Keyframe = key;
    f.Width = 640;
    f.Offsets = {0};
    f.Lens = {static_cast<int>(bytes.size())};
    return f;
  }

  uint32_t baseBlocks_ = 0;
  node::BytePoolStats basePool_;
};

TEST_F(Copies, VideoFramesAreCopiedIntoTheCopysPoolAndGoBackThere) {
  node::Copy copy(1, nullptr, -1);
  EXPECT_EQ(copy.Label(), "Copy");
  EXPECT_EQ(copy.GetModId(), ax::AX_ID_MIN);
  ax::NodeFrame in = Grey(320, 240, 77);
  ASSERT_FALSE(copy.SendFrame(in));
  std::memset(in.Blk.VirAddr, 5, 320 * 240);  // the source's frame is its own again
  ASSERT_FALSE(pool::ReleaseBlock(in.Blk));
  node::FrameResult got = copy.GetFrame(nullptr);
  ASSERT_TRUE(got.frame);
  EXPECT_EQ(got.frame->Type, ax::NodeFrameVideo);
  EXPECT_EQ(got.frame->Width, 320);
  EXPECT_EQ(got.frame->Height, 240);
  EXPECT_EQ(got.frame->Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_NE(got.frame->Blk.Id, in.Blk.Id);
  EXPECT_EQ(static_cast<const uint8_t*>(got.frame->Blk.VirAddr)[320 * 100 + 17], 77);
  EXPECT_FALSE(copy.ReleaseFrame(*got.frame));
  EXPECT_EQ(AX_TEST_BlocksInUse(), baseBlocks_);

  // A failing IVPS copy answers its error and keeps no block.
  ax::NodeFrame again = Grey(320, 240, 1);
  AX_TEST_InjectFailure("AX_IVPS_CmmCopy", 0x800D0004);
  EXPECT_EQ(copy.SendFrame(again).str(), "IVPS 0x800D0004");
  EXPECT_EQ(copy.Queued(), 0u);
  ASSERT_FALSE(pool::ReleaseBlock(again.Blk));
  EXPECT_EQ(AX_TEST_BlocksInUse(), baseBlocks_);
}

TEST_F(Copies, PacketsBecomePooledBuffersWithTheirStampAndKeyFlagOnly) {
  node::Copy copy(2, nullptr, -1);
  std::vector<uint8_t> packet = {0, 0, 0, 1, 0x65, 1, 2, 3};
  ASSERT_FALSE(copy.SendFrame(Bytes(packet, 123456, true)));
  packet[5] = 99;  // the encoder reuses its buffer
  node::FrameResult got = copy.GetFrame(nullptr);
  ASSERT_TRUE(got.frame);
  const ax::NodeFrame& f = *got.frame;
  EXPECT_EQ(f.Type, ax::NodeFramePooledBytes);
  EXPECT_EQ(f.PTS, 123456u);
  EXPECT_TRUE(f.Keyframe);
  EXPECT_EQ(f.Width, 0);
  EXPECT_TRUE(f.Offsets.empty());
  const std::span<const uint8_t> bytes = node::PacketBytes(f);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 1, 2, 3}));
  EXPECT_EQ(node::BytePoolState().inUse, basePool_.inUse + 1);
  EXPECT_FALSE(copy.ReleaseFrame(f));
  EXPECT_EQ(node::BytePoolState().inUse, basePool_.inUse);
  EXPECT_FALSE(node::ReleasePooledBytes(f).ok());  // a second release is refused

  // The buffer is reused: the next packet takes it from the pool.
  const size_t idle = node::BytePoolState().idle;
  ASSERT_FALSE(copy.SendFrame(Bytes(packet, 2, false)));
  EXPECT_EQ(node::BytePoolState().idle, idle - 1);

  ax::NodeFrame negative = Bytes(packet, 3, false);
  negative.Size = -1;
  EXPECT_EQ(copy.SendFrame(negative).str(), "[Copy] packet of negative size -1");
  EXPECT_EQ(copy.Queued(), 1u);
}

TEST_F(Copies, ListsAreCopiedOrFilteredAndOtherKindsAreNotQueued) {
  int user = 0;
  ax::NodeFrame objects = ax::MakeObjectsFrame({{.Id = 3, .Category = "car", .Confidence = 0.9, .W = 50, .H = 60},
                                                {.Id = 4, .Category = "person", .Confidence = 0.2, .W = 9, .H = 9}},
                                               0);
  objects.Timestamp = 1700000000000000;
  objects.UserData = &user;

  node::Copy plain(1, nullptr, -1);
  ASSERT_FALSE(plain.SendFrame(objects));
  node::FrameResult got = plain.GetFrame(nullptr);
  ASSERT_TRUE(got.frame);
  EXPECT_EQ(got.frame->Type, ax::NodeFrameObjects);
  ASSERT_NE(ax::ObjectsOf(*got.frame), nullptr);
  EXPECT_NE(ax::ObjectsOf(*got.frame), ax::ObjectsOf(objects));  // a list of its own
  EXPECT_EQ(*ax::ObjectsOf(*got.frame), *ax::ObjectsOf(objects));
  EXPECT_EQ(got.frame->Timestamp, objects.Timestamp);
  EXPECT_EQ(got.frame->UserData, &user);

  node::Copy dropAll(
      1, [](const ax::NodeFrame& f) { return ax::MakeObjectsFrame({}, f.RgnIndex); }, -1);
  ASSERT_FALSE(dropAll.SendFrame(objects));
  got = dropAll.GetFrame(nullptr);
  ASSERT_TRUE(got.frame);
  EXPECT_EQ(got.frame->Type, ax::NodeFrameObjects);
  EXPECT_TRUE(ax::ObjectsOf(*got.frame)->empty());

  // Regions for two consumers: each its own list, the filter's result copied.
  auto bitmap = std::make_shared<const ax::RgbaImage>(4, 4);
  const ax::NodeFrame regions = ax::MakeRegionsFrame(
      {{.Type = ax::AX_IVPS_RGN_TYPE_RECT, .W = 10, .H = 10}, {.Type = ax::AX_IVPS_RGN_TYPE_BITMAP, .Img = bitmap}}, 4);
  node::CopyManager manager(-1);
  node::Copy& overlay = manager.Copy(1);
  node::Copy& gimbal = manager.Copy(1, [](const ax::NodeFrame& f) {
    std::vector<ax::RGN> kept = {ax::RegionsOf(f)->front()};
    kept.front().Color = 0xFF0000;
    return ax::MakeRegionsFrame(kept, f.RgnIndex);
  });
  EXPECT_EQ(manager.Nodes().size(), 2u);
  ASSERT_FALSE(manager.SendFrame(regions));
  node::FrameResult a = overlay.GetFrame(nullptr), b = gimbal.GetFrame(nullptr);
  ASSERT_TRUE(a.frame && b.frame);
  EXPECT_NE(ax::RegionsOf(*a.frame), ax::RegionsOf(regions));
  ASSERT_EQ(ax::RegionsOf(*a.frame)->size(), 2u);
  EXPECT_EQ(ax::RegionsOf(*a.frame)->at(1).Img, bitmap);  // the picture is shared, not copied
  EXPECT_EQ(a.frame->RgnIndex, 4);
  ASSERT_EQ(ax::RegionsOf(*b.frame)->size(), 1u);
  EXPECT_EQ(ax::RegionsOf(*b.frame)->front().Color, 0xFF0000);
  EXPECT_EQ(ax::RegionsOf(*a.frame)->front().Color, 0);
  EXPECT_EQ(b.frame->RgnIndex, 4);

  // Overlay state and any other kind: not queued, no error.
  for (ax::NodeFrameType type : {ax::NodeFrameOsdState, ax::NodeFrameDetectResult, ax::NodeFrameCmm}) {
    ax::NodeFrame other;
    other.Type = type;
    EXPECT_FALSE(plain.SendFrame(other));
    EXPECT_EQ(plain.Queued(), 0u) << type;
  }
}

TEST_F(Copies, AManagerWithoutCopiesAnswersAtOnceAndAFullCopyHoldsBackAll) {
  node::CopyManager empty(-1);
  EXPECT_EQ(empty.Label(), "CopyManager");
  std::vector<uint8_t> packet = {0, 0, 1, 0x65};
  EXPECT_FALSE(empty.SendFrame(Bytes(packet, 1, true)));
  EXPECT_FALSE(empty.GetFrame(nullptr).frame);

  // The recording branch's copy: 100 packets wait, the 101st holds the sender back.
  node::CopyManager manager(-1);
  node::Copy& recording = manager.Copy(100);
  node::Copy& other = manager.Copy(200);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(manager.SendFrame(Bytes(packet, i, false)));
  EXPECT_EQ(recording.Queued(), 100u);
  auto held = std::async(std::launch::async, [&] { return manager.SendFrame(Bytes(packet, 100, false)); });
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(testkit::WaitFor([&] { return other.Queued() == 101; }));  // the other copy has it already
  node::FrameResult first = recording.GetFrame(nullptr);
  ASSERT_TRUE(first.frame);
  EXPECT_EQ(first.frame->PTS, 0u);
  EXPECT_FALSE(recording.ReleaseFrame(*first.frame));
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(held.get());
  EXPECT_EQ(recording.Queued(), 100u);
}

// The filter runs on the task that queues into its copy: every copy but the last is served by
// one task of its own for all frames, the last by the caller, and all of them at once.
TEST_F(Copies, TheManagerServesEachCopyFromOneTaskForAllFrames) {
  constexpr int kCopies = 4;
  constexpr int kFrames = 50;
  std::mutex mu;
  std::vector<std::set<std::thread::id>> seen(kCopies);
  node::CopyManager manager(-1);
  for (int i = 0; i < kCopies; ++i) {
    manager.Copy(1, [&, i](const ax::NodeFrame& f) {
      std::lock_guard lock(mu);
      seen[i].insert(std::this_thread::get_id());
      return ax::MakeObjectsFrame({}, f.RgnIndex);
    });
  }
  for (int n = 0; n < kFrames; ++n) {
    ASSERT_FALSE(manager.SendFrame(ax::MakeObjectsFrame({{.Id = n}}, 0)));
    for (const std::unique_ptr<node::Copy>& c : manager.Nodes()) {
      node::FrameResult got = c->GetFrame(nullptr);
      ASSERT_TRUE(got.frame);
      EXPECT_FALSE(c->ReleaseFrame(*got.frame));
    }
  }
  std::set<std::thread::id> all;
  for (const std::set<std::thread::id>& ids : seen) {
    ASSERT_EQ(ids.size(), 1u);
    all.insert(*ids.begin());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kCopies));
  EXPECT_EQ(*seen.back().begin(), std::this_thread::get_id());
}

// A sink that takes nothing while its gate is shut, like a recorder behind a stalled SD card.
class GatedSink final : public node::SinkNode<> {
 public:
  GatedSink() : SinkNode("Gated", ax::AX_ID_MIN) {}
  ax::Error SendFrame(const ax::NodeFrame& f) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
    pts_.push_back(f.PTS);
    return {};
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Unlock() override { Open(); }  // a closed gate lets a waiting frame through
  std::vector<uint64_t> Pts() {
    std::lock_guard lock(mu_);
    return pts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<uint64_t> pts_;
};

TEST_F(Copies, AFullRecordingQueueHoldsTheEncodersPumpBackAndLosesNothing) {
  constexpr uint64_t kPictures = 150;
  ax::Config cfg;
  cfg.Type = "h264";
  cfg.RcMode = "cbr";
  cfg.Bitrate = 500;
  cfg.Framerate = 30;
  cfg.Width = 320;
  cfg.Height = 180;
  ax::Result<std::unique_ptr<node::Venc>> venc = node::NewVenc(cfg, false);
  ASSERT_TRUE(venc.ok()) << venc.error().str();
  visiond::testing::PatternSource src(320, 180, 200, kPictures);
  node::Copy copy(100, nullptr, -1);
  GatedSink recorder;
  flow::PumpScope pumps;
  ASSERT_FALSE(flow::Link(src, **venc, false));
  ASSERT_FALSE(flow::Link(**venc, copy, false));
  ASSERT_FALSE(flow::Link(copy, recorder, false));

  ASSERT_TRUE(testkit::WaitFor([&] { return copy.Queued() == 100; }));
  // Held back, not dropping: the source's count settles (unchanged for a whole second, however
  // long the pumps take to come to rest) short of the pictures it has. A stall of the pumps can
  // pass for that rest, so what follows holds the bound, not the very count.
  uint64_t delivered = src.Delivered();
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(testkit::WaitFor([&] {
    if (const uint64_t now = src.Delivered(); now != delivered) {
      delivered = now;
      changed = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - changed >= 1s;
  })) << delivered;
  EXPECT_LT(delivered, 115u);  // the queue, the sink's one and what sits in the encoder
  EXPECT_LT(src.Delivered(), 115u);
  EXPECT_EQ(copy.Queued(), 100u);

  recorder.Open();
  ASSERT_TRUE(testkit::WaitFor([&] { return recorder.Pts().size() == kPictures; })) << recorder.Pts().size();
  const std::vector<uint64_t> pts = recorder.Pts();
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]) << i;
  EXPECT_TRUE(testkit::WaitFor([&] { return node::BytePoolState().inUse == basePool_.inUse; }));
}

}  // namespace
