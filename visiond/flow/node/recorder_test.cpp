// The MP4 recorder: a 3 s recording of an encoder pipeline read back by ffprobe and ffmpeg,
// packet times and key frames from known stamps, the running time, starts and stops that must
// not lose or overwrite files, a process killed mid-file, and the errors of a start.
#include "visiond/flow/node/recorder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "ax_test.h"
#include "testing/clips.h"
#include "testing/proc_counts.h"
#include "testing/wait.h"
#include "visiond/flow/byte_pool.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/venc.h"
#include "visiond/testing/pattern_source.h"

namespace {

using namespace std::chrono_literals;
using videopacket::Codec;

constexpr int kFps = 30;

ax::Config Cfg(const std::string& type, int w = 640, int h = 360) {
  ax::Config c;
  c.Type = type;
  c.RcMode = "cbr";
  c.Bitrate = 1500;
  c.Framerate = kFps;
  c.Width = w;
  c.Height = h;
  return c;
}

std::vector<testkit::AccessUnit> Units(Codec codec) {
  std::string error;
  std::vector<testkit::AccessUnit> units = testkit::Stream({.codec = codec, .gop = 30}, &error);
  EXPECT_EQ(units.size(), 90u) << error;
  return units;
}

// PTS in microseconds of picture i at 30 a second, from an arbitrary start.
uint64_t PtsOf(size_t i) { return 5'000'000'000 + static_cast<uint64_t>(std::llround(i * 1e6 / kFps)); }

// Hands units [from, to) to the recorder through a recording copy, as the pipeline does.
void Feed(node::Recorder& recorder, const std::vector<testkit::AccessUnit>& units, size_t from, size_t to) {
  node::Copy copy(100, nullptr, -1);
  for (size_t i = from; i < to; ++i) {
    ax::NodeFrame f;
    f.Type = ax::NodeFrameBytes;
    f.Frame = const_cast<uint8_t*>(units[i].bytes.data());
    f.Size = static_cast<int>(units[i].bytes.size());
    f.PTS = PtsOf(i);
    f.Keyframe = units[i].key;
    ASSERT_FALSE(copy.SendFrame(f));
    ASSERT_FALSE(flow::GetSend(copy, recorder)) << i;
  }
}

struct Packet {
  int64_t ms;
  bool key;
};

// The video packets of a file as ffprobe lists them: presentation time in ms and key flag.
std::vector<Packet> Packets(const std::string& path) {
  const testkit::RunResult r = testkit::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "packet=pts_time,flags", "-of", "csv=p=0", path},
                                            30s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Packet> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.push_back({std::llround(std::stod(line.substr(0, comma)) * 1000), line[comma + 1] == 'K'});
  }
  return out;
}

std::string Stream(const std::string& path) {
  const testkit::RunResult r = testkit::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=codec_name,width,height", "-of", "csv=p=0", path},
                                            30s);
  return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "ffprobe failed: " + r.err;
}

// Frames ffmpeg decodes from the file, each at its own stamp (the encoder stamps a packet when it
// is taken, so the steps jitter around 33 ms); its complaints in `errors`.
int Decode(const std::string& path, std::string* errors) {
  const testkit::RunResult r =
      testkit::Run({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                    "-enc_time_base", "-1", "-f", "null", "-", "-progress", "pipe:1"},
                   60s);
  *errors = r.status == 0 ? r.err : "ffmpeg failed: " + r.err;
  int frames = 0;
  for (size_t at = r.out.find("frame="); at != std::string::npos; at = r.out.find("frame=", at + 1)) {
    frames = std::atoi(r.out.c_str() + at + 6);
  }
  return frames;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Hands the recording copy's packets on to the recorder and counts those it surely recorded:
// from the first key frame after Arm, which comes after the start (the recorder may have begun
// at an earlier one).
class CountingSink final : public node::SinkNode<> {
 public:
  explicit CountingSink(node::Recorder& recorder) : SinkNode("CountingSink", ax::AX_ID_MIN), recorder_(recorder) {}
  ax::Error SendFrame(const ax::NodeFrame& f) override {
    ax::Error err = recorder_.SendFrame(f);
    if (!err && armed_ && (counted_ > 0 || f.Keyframe)) ++counted_;
    return err;
  }
  void Arm() { armed_ = true; }
  size_t Counted() const { return counted_; }

 private:
  node::Recorder& recorder_;
  std::atomic<bool> armed_{false};
  std::atomic<size_t> counted_{0};
};

class RecorderPipeline : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
  }
  void TearDown() override { AX_TEST_Reset(); }
  testkit::TempDir dir_;
};

// Three seconds of pictures: the recording runs until that many packets are in the file, however
// long a loaded machine takes to encode them.
TEST_P(RecorderPipeline, ThreeSecondsOfTheEncoderMakeAFragmentedFileFromAKeyFrameAtZero) {
  constexpr size_t kPackets = 3 * kFps;
  // Pictures already on their way to the encoder when the key frame is asked for, which it may
  // still encode after it (input queue, pumps); a bound, not a rate.
  constexpr uint64_t kOnTheWay = 8;
  const ax::Config cfg = Cfg(GetParam() == Codec::kH264 ? "h264" : "h265");
  ax::Result<std::unique_ptr<node::Venc>> venc = node::NewVenc(cfg, false);
  ASSERT_TRUE(venc.ok()) << venc.error().str();
  visiond::testing::PatternSource src(640, 360, kFps);
  node::Copy copy(100, nullptr, -1);
  node::Recorder recorder;
  EXPECT_EQ(recorder.Label(), "Recorder");
  EXPECT_EQ(recorder.GetModId(), ax::AX_ID_MIN);
  CountingSink sink(recorder);
  flow::PumpScope pumps;
  ASSERT_FALSE(flow::Link(src, **venc, false));
  ASSERT_FALSE(flow::Link(**venc, copy, false));
  ASSERT_FALSE(flow::Link(copy, sink, false));
  ASSERT_TRUE(testkit::WaitFor([&] { return src.Delivered() >= 10; },
                               testkit::Scaled(60s)));  // mid-stream, as a recording starts

  std::filesystem::create_directories(dir_.path() / "VID");
  const uint64_t deliveredBefore = src.Delivered();
  const auto asked = std::chrono::steady_clock::now();
  (*venc)->RequestIDR();
  ASSERT_FALSE(recorder.Start(cfg, dir_.path().string() + "//VID//VID_20240101120000.mp4"));
  sink.Arm();
  const std::string path = (dir_.path() / "VID" / "VID_20240101120000.mp4").string();
  EXPECT_EQ(recorder.FilePath(), path);
  EXPECT_TRUE(testkit::WaitFor([&] { return sink.Counted() >= kPackets; }, testkit::Scaled(90s), 20ms))
      << sink.Counted();
  ASSERT_FALSE(recorder.Stop());
  const auto stopped = std::chrono::steady_clock::now();
  const uint64_t delivered = src.Delivered() - deliveredBefore;

  EXPECT_EQ(Stream(path), std::string(GetParam() == Codec::kH264 ? "h264" : "hevc") + ",640,360");
  const std::vector<Packet> packets = Packets(path);
  ASSERT_GE(packets.size(), kPackets);
  EXPECT_LE(packets.size(), delivered + kOnTheWay);  // one packet a picture, none twice
  EXPECT_EQ(packets[0].ms, 0);
  EXPECT_TRUE(packets[0].key);
  for (size_t i = 1; i < packets.size(); ++i) EXPECT_GT(packets[i].ms, packets[i - 1].ms) << i;
  // The stamps are the milliseconds of the packets' taking: the source paces a picture every
  // 33 ms at the fastest, and all were taken after the key frame was asked for and before the stop.
  const double meanMs = static_cast<double>(packets.back().ms) / static_cast<double>(packets.size() - 1);
  EXPECT_GT(meanMs, 30);
  EXPECT_LE(packets.back().ms, std::chrono::duration_cast<std::chrono::milliseconds>(stopped - asked).count());
  EXPECT_NE(Contents(path).find("moof"), std::string::npos);
  std::string errors;
  EXPECT_EQ(Decode(path, &errors), static_cast<int>(packets.size()));
  EXPECT_EQ(errors, "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecorderPipeline, ::testing::Values(Codec::kH264, Codec::kH265),
                         [](const auto& info) { return info.param == Codec::kH264 ? "H264" : "H265"; });

class RecorderFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  testkit::TempDir dir_;
};

TEST_F(RecorderFiles, PacketTimesFollowTheStampsFromTheFirstKeyFrameWhichAreSyncSamples) {
  const std::vector<testkit::AccessUnit> units = Units(Codec::kH264);
  node::Recorder recorder;
  ASSERT_FALSE(recorder.Start(Cfg("h264"), Path("a.mp4")));
  Feed(recorder, units, 20, 90);  // begins ten pictures before a key frame
  ASSERT_FALSE(recorder.Stop());
  EXPECT_EQ(node::BytePoolState().inUse, 0u);

  const std::vector<Packet> packets = Packets(Path("a.mp4"));
  ASSERT_EQ(packets.size(), 60u);  // pictures 30 to 89
  for (size_t k = 0; k < packets.size(); ++k) {
    const size_t i = 30 + k;
    EXPECT_EQ(packets[k].ms, static_cast<int64_t>((PtsOf(i) - PtsOf(30)) / 1000)) << k;
    EXPECT_EQ(packets[k].key, units[i].key) << k;
  }
  EXPECT_EQ(packets[1].ms, 33);
  EXPECT_EQ(packets[2].ms, 66);
  EXPECT_EQ(packets[3].ms, 100);
  EXPECT_TRUE(packets[30].key);
}

TEST_F(RecorderFiles, ARecordingIsNotWorldWritableEvenUnderAnOpenUmask) {
  node::Recorder recorder;
  const mode_t old = umask(0);
  const auto err = recorder.Start(Cfg("h264"), Path("m.mp4"));
  umask(old);
  ASSERT_FALSE(err);
  ASSERT_FALSE(recorder.Stop());
  struct stat st {};
  ASSERT_EQ(stat(Path("m.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(RecorderFiles, IsRunningCountsWholeSecondsFromOneWhileRecording) {
  node::Recorder recorder;
  EXPECT_FALSE(recorder.IsRunning().running);
  EXPECT_EQ(recorder.IsRunning().seconds, 0);
  const auto startBefore = std::chrono::steady_clock::now();
  ASSERT_FALSE(recorder.Start(Cfg("h265"), Path("t.mp4")));
  const auto startAfter = std::chrono::steady_clock::now();
  // Whole seconds since the start plus one, the start and the reading each between two clock
  // readings (a slow start or a late wake-up moves the bounds with it).
  auto expectAt = [&](std::chrono::milliseconds at) {
    std::this_thread::sleep_until(startAfter + at);
    const auto before = std::chrono::steady_clock::now();
    const node::RecordingTime t = recorder.IsRunning();
    const auto after = std::chrono::steady_clock::now();
    const int lo = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(before - startAfter).count()) + 1;
    const int hi = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(after - startBefore).count()) + 1;
    EXPECT_TRUE(t.running);
    EXPECT_GE(t.seconds, lo) << at.count();
    EXPECT_LE(t.seconds, hi) << at.count();
  };
  expectAt(400ms);
  expectAt(2500ms);
  ASSERT_FALSE(recorder.Stop());
  EXPECT_FALSE(recorder.IsRunning().running);
  EXPECT_EQ(recorder.IsRunning().seconds, 0);
}

TEST_F(RecorderFiles, AStartWhileRecordingFinishesTheFileAndANameTakenGetsASuffix) {
  const std::vector<testkit::AccessUnit> units = Units(Codec::kH265);
  node::Recorder recorder;
  ASSERT_FALSE(recorder.Start(Cfg("h265"), Path("VID_1.mp4")));
  Feed(recorder, units, 0, 45);
  // A stop and start within one second asks for the same name.
  ASSERT_FALSE(recorder.Start(Cfg("h265"), Path("VID_1.mp4")));
  EXPECT_EQ(recorder.FilePath(), Path("VID_1_1.mp4"));
  Feed(recorder, units, 45, 90);
  ASSERT_FALSE(recorder.Stop());
  ASSERT_FALSE(recorder.Start(Cfg("h265"), Path("VID_1.mp4")));
  EXPECT_EQ(recorder.FilePath(), Path("VID_1_2.mp4"));
  Feed(recorder, units, 0, 30);
  ASSERT_FALSE(recorder.Stop());
  EXPECT_FALSE(recorder.Stop());  // once more: nothing to do

  // The first file was finished when the second began: its index is written at the end.
  const std::string first = Contents(Path("VID_1.mp4"));
  EXPECT_NE(first.rfind("mfra"), std::string::npos);
  EXPECT_EQ(Packets(Path("VID_1.mp4")).size(), 45u);
  EXPECT_EQ(Packets(Path("VID_1_1.mp4")).size(), 30u);  // from the key frame at 60
  EXPECT_EQ(Packets(Path("VID_1_2.mp4")).size(), 30u);
  std::string errors;
  for (const char* name : {"VID_1.mp4", "VID_1_1.mp4", "VID_1_2.mp4"}) {
    EXPECT_GT(Decode(Path(name), &errors), 0) << name;
    EXPECT_EQ(errors, "") << name;
  }
}

TEST_F(RecorderFiles, AStopWhenIdleAndStartsThatFailTouchNoFileAndKeepNoDescriptor) {
  node::Recorder recorder;
  EXPECT_FALSE(recorder.Stop());
  EXPECT_EQ(recorder.Start(Cfg("jpeg"), Path("x.mp4")).str(), "not support type");
  EXPECT_TRUE(Listing(dir_.path()).empty());

  EXPECT_EQ(recorder.Start(Cfg("h264"), Path("absent//x.mp4")).str(),
            "open " + Path("absent/x.mp4") + ": No such file or directory");
  const size_t descriptors = OpenDescriptors();
  EXPECT_EQ(recorder.Start(Cfg("h264", 0, 0), Path("x.mp4")).str(), "mp4: bad video size 0x0");
  // The file opened for the muxer is closed again (another task of this program may hold one
  // of its own for a moment: the count is waited for).
  testkit::ProcessCounts now;
  EXPECT_TRUE(testkit::WaitForCountsBackTo(0, {descriptors, testkit::kAnyCount}, &now))
      << now.fds << " descriptors, from " << descriptors;
  EXPECT_FALSE(recorder.IsRunning().running);
  // Idle: packets are dropped without error.
  std::vector<uint8_t> au = {0, 0, 0, 1, 0x65, 0x88};
  ax::NodeFrame f;
  f.Type = ax::NodeFrameBytes;
  f.Frame = au.data();
  f.Size = static_cast<int>(au.size());
  f.Keyframe = true;
  EXPECT_FALSE(recorder.SendFrame(f));
  EXPECT_FALSE(recorder.GetFrame(nullptr).frame);
}

TEST_F(RecorderFiles, AFileWhoseProcessWasKilledDecodesUpToItsLastFragment) {
  const std::vector<testkit::AccessUnit> units = Units(Codec::kH264);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    node::Recorder recorder;
    if (recorder.Start(Cfg("h264"), Path("killed.mp4"))) _exit(2);
    // Two and a half groups of pictures: two fragments cut, the third still being gathered.
    for (size_t i = 0; i < 75; ++i) {
      ax::NodeFrame f;
      f.Type = ax::NodeFrameBytes;
      f.Frame = const_cast<uint8_t*>(units[i].bytes.data());
      f.Size = static_cast<int>(units[i].bytes.size());
      f.PTS = PtsOf(i);
      f.Keyframe = units[i].key;
      if (recorder.SendFrame(f)) _exit(3);
    }
    if (write(ready[1], "k", 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(Stream(Path("killed.mp4")), "h264,640,360");
  std::string errors;
  const int frames = Decode(Path("killed.mp4"), &errors);
  EXPECT_GE(frames, 60);
  EXPECT_LE(frames, 75);
  EXPECT_EQ(errors, "");
}

}  // namespace
