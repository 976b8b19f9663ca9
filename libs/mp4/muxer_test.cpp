/*
 * Records encoded clips through the muxer into real files and judges them from outside: the box
 * order is walked by hand, while ffprobe and ffmpeg report streams, packets and decoding errors.
 * MuxerTest runs its cases for both codecs; SetUp fetches one clip and Record drives the muxer in
 * its required order of create, track, samples and trailer. MuxerErrors reuses that fixture for
 * refusals. The parameter set tests splice an extra NAL unit into a key frame and write it in
 * forked children, so that a hang shows as a child's status.
 */
#include "libs/mp4/muxer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <iterator>
#include <sstream>

#include "libs/mp4/parameter_sets.h"
#include "testing/clips.h"

namespace mp4 {
namespace {

using namespace std::chrono_literals;
using testkit::AccessUnit;

// With 30 pictures a second the stamps round to whole milliseconds, so frame intervals vary
// between 33 and 34 ms; the expected times below depend on that rounding.
constexpr int kFps = 30;

// The top-level box types of an MP4 file in order.
std::vector<std::string> TopLevelBoxes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> boxes;
  size_t pos = 0;
  // A box needs at least its 8 header bytes, a 4-byte size and a 4-byte type. A last box cut short
  // is still listed, and its size then carries `pos` past the end and stops the loop.
  while (pos + 8 <= bytes.size()) {
    auto be = [&](size_t at, int n) {
      uint64_t v = 0;
      // The cast to uint8_t matters: where char is signed, a byte of 0x80 or more would otherwise
      // be sign-extended over the higher bits of `v`.
      for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
      return v;
    };
    uint64_t size = be(pos, 4);
    // Size 1 announces a 64-bit size after the type, and size 0 means that the box runs to the end
    // of the file.
    if (size == 1 && pos + 16 <= bytes.size()) size = be(pos + 8, 8);
    if (size == 0) size = bytes.size() - pos;
    boxes.push_back(bytes.substr(pos + 4, 4));
    // A size smaller than the header cannot lead to a next box, so the walk ends here with the
    // type already recorded.
    if (size < 8) break;
    pos += size;
  }
  return boxes;
}

size_t Count(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<size_t>(std::count(items.begin(), items.end(), item));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Empty lines are dropped, so callers can count entries without minding blank output.
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// "codec,width,height,frames" of the first video stream, decoding every frame.
std::string ProbeStream(const std::filesystem::path& file) {
  const testkit::RunResult r =
      testkit::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.string()},
                   30s);
  // If ffprobe succeeds but lists no video stream, at(0) throws and the test fails there.
  return r.status == 0 ? Lines(r.out).at(0) : "ffprobe failed: " + r.err;
}

// "pts_time key" of each packet ("0.033000 -"; "K" marks a key frame).
std::vector<std::string> ProbePackets(const std::filesystem::path& file) {
  const testkit::RunResult r = testkit::Run(
      {"ffprobe", "-v", "error", "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", file.string()}, 30s);
  // The exit status is not looked at here. Callers assert the packet count before indexing, so a
  // failed probe surfaces as a wrong count.
  std::vector<std::string> packets;
  for (const std::string& line : Lines(r.out)) {
    // A line has the form "0.033000,K__": the time stands before the comma, and a key frame's
    // flags start with K.
    const size_t comma = line.find(',');
    const bool key = comma != std::string::npos && line.compare(comma + 1, 1, "K") == 0;
    packets.push_back(line.substr(0, comma) + (key ? " K" : " -"));
  }
  return packets;
}

// Decodes the whole file; the decoder's complaints, empty when it decodes cleanly.
std::string DecodeErrors(const std::filesystem::path& file) {
  const testkit::RunResult r =
      testkit::Run({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"}, 30s);
  // ffmpeg can exit with 0 and still have complained, so its error text is handed back in both
  // cases; only an empty text counts as a clean decode.
  return r.status == 0 ? r.err : "ffmpeg failed: " + r.err;
}

class MuxerTest : public ::testing::TestWithParam<videopacket::Codec> {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may index `units_` freely.
  // The first unit has to be a key frame because the muxer refuses any other start.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    spec_.codec = GetParam();
    std::string error;
    units_ = testkit::Stream(spec_, &error);
    ASSERT_FALSE(units_.empty()) << error;
    ASSERT_TRUE(units_.front().key);
  }

  Codec codec() const { return GetParam(); }
  std::string codecName() const { return std::string(common::CodecStreamFormat(GetParam())); }

  // Opens `file` as the recorder does and writes `count` packets stamped 0, 33, 67, 100 ms...
  // plus `leapMs` from packet `leapAt` on; `finish` writes the trailer and closes the file.
  std::string Record(const std::filesystem::path& file, size_t count, const Options& options = {}, bool finish = true,
                     size_t leapAt = SIZE_MAX, int64_t leapMs = 0) {
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "open failed";
    std::string error;
    std::unique_ptr<Muxer> muxer = Muxer::Create(fd, options, &error);
    if (!muxer) {
      close(fd);
      return error;
    }
    const uint32_t track = muxer->AddVideoTrack(codec(), spec_.width, spec_.height, &error);
    // A failed AddVideoTrack gives track 0 and sets `error`, which skips both the samples and the
    // trailer. The first refused sample ends the loop in the same way.
    for (size_t i = 0; track != 0 && error.empty() && i < count; ++i) {
      // Counts beyond the clip's length start it again, which is again at a key frame.
      const AccessUnit& au = units_[i % units_.size()];
      const int64_t ms = testkit::FrameStampMs(static_cast<int64_t>(i), kFps) + (i >= leapAt ? leapMs : 0);
      error = muxer->WriteSample(track, au.bytes, ms, ms, au.key);
    }
    // Without `finish` the descriptor stays open and no trailer is written, yet the muxer is still
    // destroyed on return. The killed-writer test therefore also expects the destructor not to
    // write out the pending pictures.
    if (finish && error.empty()) error = muxer->WriteTrailer();
    if (finish) close(fd);
    return error;
  }

  testkit::TempDir dir_;
  testkit::StreamSpec spec_;
  std::vector<AccessUnit> units_;
};

TEST_P(MuxerTest, ThreeSecondsGiveAFragmentedFileWithEveryFrame) {
  const auto file = dir_.path() / "rec.mp4";
  ASSERT_EQ(Record(file, 90), "");

  EXPECT_EQ(ProbeStream(file), std::string(codecName()) + ",640,360,90");
  const std::vector<std::string> boxes = TopLevelBoxes(file);
  // The smallest fragmented file has ftyp, moov, moof and mdat; asserting this first keeps the
  // indexing below in range.
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0], "ftyp");
  EXPECT_EQ(boxes[1], "moov");
  EXPECT_EQ(Count(boxes, "moof"), 3u);  // one fragment per group of 30 pictures
  // Each moof is paired with one mdat holding its samples. No key frame follows the third group,
  // so it is the trailer that cuts the last pair.
  EXPECT_EQ(Count(boxes, "mdat"), 3u);

  const std::vector<std::string> packets = ProbePackets(file);
  ASSERT_EQ(packets.size(), 90u);
  EXPECT_EQ(packets[0], "0.000000 K");
  EXPECT_EQ(packets[1], "0.033000 -");
  EXPECT_EQ(packets[2], "0.067000 -");
  EXPECT_EQ(packets[3], "0.100000 -");
  EXPECT_EQ(packets[30], "1.000000 K");  // every key frame is a sync sample
  EXPECT_EQ(packets[60], "2.000000 K");
  // An exact count also catches delta pictures wrongly marked as sync samples, which the three
  // spot checks would miss.
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](const std::string& p) { return p.ends_with(" K"); }), 3);
  EXPECT_EQ(DecodeErrors(file), "");
}

TEST_P(MuxerTest, PlainOutputHasNoFragments) {
  const auto file = dir_.path() / "plain.mp4";
  ASSERT_EQ(Record(file, 90, Options{.fragmented = false}), "");
  EXPECT_EQ(ProbeStream(file), std::string(codecName()) + ",640,360,90");
  EXPECT_EQ(Count(TopLevelBoxes(file), "moof"), 0u);
}

TEST_P(MuxerTest, AWriterKilledMidFileLeavesItReadableUpToItsLastFragment) {
  const auto file = dir_.path() / "killed.mp4";
  // The child reports through this pipe once its samples are written, so the kill cannot land in
  // the middle of recording.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 75 of 90 pictures: two whole fragments are out, the third is still being gathered.
    close(ready[0]);
    const bool ok = Record(file, 75, Options{}, false).empty();
    const char byte = ok ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    // Keeps the child alive with the file open until SIGKILL arrives. It must never return from
    // here, or a second copy of the test program would carry on with the suite.
    for (;;) pause();
  }
  // The parent has to drop its copy of the write end; otherwise a child that died early would
  // leave the read below blocked instead of at end of file.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Checked only after the child has been killed and reaped, so a failed recording leaves no
  // process behind.
  ASSERT_EQ(byte, 'y');

  // The key frames at pictures 30 and 60 cut the fragments 0 to 29 and 30 to 59. Pictures 60 to 74
  // were never cut into a fragment and are lost with the process.
  EXPECT_EQ(ProbeStream(file), std::string(codecName()) + ",640,360,60");
  EXPECT_EQ(Count(TopLevelBoxes(file), "moof"), 2u);
  EXPECT_EQ(DecodeErrors(file), "");
}

TEST_P(MuxerTest, AClockSetDuringARecordingLeavesNoGap) {
  const auto file = dir_.path() / "leap.mp4";
  // The first factor is 64 bits wide because the product, 1,576,800,000,000, does not fit in an
  // int.
  const int64_t years = int64_t{50} * 365 * 24 * 3600 * 1000;
  ASSERT_EQ(Record(file, 90, Options{}, true, 45, years), "");
  const std::vector<std::string> packets = ProbePackets(file);
  ASSERT_EQ(packets.size(), 90u);
  EXPECT_EQ(packets[45], "1.501000 -");  // one frame interval (the last, 34 ms) after 1.467 s
  // Stamps after the leap keep their own spacing, so the 1 ms gained at packet 45 (1.501 instead
  // of 1.500) remains: packet 89 would be at 2.967 without the leap and reads 2.968.
  EXPECT_EQ(packets[89], "2.968000 -");
}

INSTANTIATE_TEST_SUITE_P(Codecs, MuxerTest, ::testing::Values(videopacket::Codec::kH264, videopacket::Codec::kH265),
                         [](const auto& info) { return info.param == videopacket::Codec::kH264 ? "H264" : "H265"; });

// A suite of its own, so that the error cases can be instantiated with fewer codecs than
// MuxerTest.
class MuxerErrors : public MuxerTest {};

TEST_P(MuxerErrors, AreReportedAndLeaveTheDescriptorOpen) {
  std::string error;
  EXPECT_EQ(Muxer::Create(-1, {}, &error), nullptr);
  EXPECT_EQ(error, "mp4: bad file descriptor");

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  EXPECT_EQ(Muxer::Create(pipeFds[1], Options{.fragmented = false}, &error), nullptr);
  EXPECT_EQ(error, "mp4: plain output needs a seekable file");
  // F_GETFD answers -1 for a closed descriptor, so this detects a muxer that closed what it had
  // only borrowed.
  EXPECT_NE(fcntl(pipeFds[1], F_GETFD), -1);  // still the caller's to close
  close(pipeFds[0]);
  close(pipeFds[1]);

  const auto file = dir_.path() / "errors.mp4";
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  std::unique_ptr<Muxer> muxer = Muxer::Create(fd, {}, &error);
  ASSERT_NE(muxer, nullptr);
  const AccessUnit& key = units_[0];
  const AccessUnit& delta = units_[1];
  EXPECT_EQ(muxer->WriteSample(1, key.bytes, 0, 0, true), "mp4: no track");
  // A refused size must not use up the single track: the next call with a good size still gets id
  // 1.
  EXPECT_EQ(muxer->AddVideoTrack(codec(), 0, 360, &error), 0u);
  EXPECT_EQ(error, "mp4: bad video size 0x360");
  const uint32_t track = muxer->AddVideoTrack(codec(), 640, 360, &error);
  EXPECT_EQ(track, 1u);
  EXPECT_EQ(muxer->AddVideoTrack(codec(), 640, 360, &error), 0u);
  EXPECT_EQ(error, "mp4: only one video track");

  // From here to the first good sample, each call is refused for one reason, and none may spoil
  // the muxer: the key frame written afterwards has to succeed on this same object.
  EXPECT_EQ(muxer->WriteSample(2, key.bytes, 0, 0, true), "mp4: unknown track 2");
  EXPECT_EQ(muxer->WriteSample(track, {}, 0, 0, true), "mp4: empty sample");
  EXPECT_EQ(muxer->WriteSample(track, delta.bytes, 0, 0, false),
            "mp4: the first sample must be a key frame with its parameter sets");
  EXPECT_EQ(muxer->WriteSample(track, delta.bytes, 0, 0, true),  // flagged key, but no parameter sets
            "mp4: the first sample must be a key frame with its parameter sets");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);  // nothing written before the first good sample
  // The presentation time 0 lies before the decoding time 10, which no player could honour.
  EXPECT_EQ(muxer->WriteSample(track, key.bytes, 0, 10, true), "mp4: presentation time before decoding time");
  EXPECT_EQ(muxer->WriteSample(track, key.bytes, 0, 0, true), "");
  EXPECT_EQ(muxer->WriteTrailer(), "");
  EXPECT_EQ(muxer->WriteSample(track, delta.bytes, 33, 33, false), "mp4: the file is finished");
  // Of all the calls above only one sample was accepted, so refused ones are not counted.
  EXPECT_EQ(muxer->Samples(), 1u);
  muxer.reset();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
}

TEST_P(MuxerErrors, AFullCardIsReported) {
  // Opening /dev/full works, but every write to it fails with ENOSPC, which stands in for a full
  // disk.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string error;
  std::unique_ptr<Muxer> muxer = Muxer::Create(fd, {}, &error);
  ASSERT_NE(muxer, nullptr);
  const uint32_t track = muxer->AddVideoTrack(codec(), 640, 360, &error);
  // Creation and AddVideoTrack write nothing, so the failure first shows in a sample or in the
  // trailer. The loop and the trailer call together catch it wherever the muxer first writes.
  for (size_t i = 0; error.empty() && i < 90; ++i) {
    const int64_t ms = testkit::FrameStampMs(static_cast<int64_t>(i), kFps);
    error = muxer->WriteSample(track, units_[i].bytes, ms, ms, units_[i].key);
  }
  if (error.empty()) error = muxer->WriteTrailer();
  EXPECT_EQ(error, "mp4: cannot write the header: No space left on device");
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MuxerErrors, ::testing::Values(videopacket::Codec::kH264));

}  // namespace
}  // namespace mp4

namespace mp4 {
namespace {

// A key frame of `codec` from the encoder, with the bytes of `extra` put in as one more NAL unit
// right after its SPS.
std::vector<uint8_t> KeyFrameWithExtraUnit(videopacket::Codec codec, const std::vector<uint8_t>& extra,
                                           std::vector<uint8_t>* sps) {
  static std::map<videopacket::Codec, std::vector<uint8_t>> keys;  // encoded once per codec
  if (!keys.count(codec)) {
    testkit::StreamSpec wanted;
    wanted.codec = codec;
    // Only the first unit of the clip is used, so a tenth of a second is enough.
    wanted.seconds = 0.1;
    std::string error;
    std::vector<AccessUnit> units = testkit::Stream(wanted, &error);
    // A function that returns a value cannot use ASSERT, so a failed encode is noted and an empty
    // key frame is stored in its place.
    EXPECT_FALSE(units.empty()) << error;
    keys[codec] = units.empty() ? std::vector<uint8_t>{} : units[0].bytes;
  }
  const std::vector<uint8_t>& key = keys[codec];
  const int spsType = codec == videopacket::Codec::kH264 ? 7 : 33;
  size_t spsEnd = 0;
  for (const videopacket::Nal& n : videopacket::FindNals(key, codec)) {
    if (n.type != spsType) continue;
    spsEnd = n.offset + n.size;
    // `offset` points behind the start code, so `sps` begins with its NAL header; the tests rely
    // on that when they reuse sps[0].
    sps->assign(key.begin() + static_cast<ptrdiff_t>(n.offset), key.begin() + static_cast<ptrdiff_t>(spsEnd));
  }
  std::vector<uint8_t> au(key.begin(), key.begin() + static_cast<ptrdiff_t>(spsEnd));
  // The extra unit needs its own start code. What follows in the key frame already has one, and an
  // empty `extra` gives the key frame back unchanged.
  if (!extra.empty()) {
    au.insert(au.end(), {0, 0, 0, 1});
    au.insert(au.end(), extra.begin(), extra.end());
  }
  au.insert(au.end(), key.begin() + static_cast<ptrdiff_t>(spsEnd), key.end());
  return au;
}

TEST(ParameterSets, TheEncodersOwnSetsAreWellFormedAndBrokenOnesAreNot) {
  for (videopacket::Codec codec : {videopacket::Codec::kH264, videopacket::Codec::kH265}) {
    SCOPED_TRACE(codec == videopacket::Codec::kH264 ? "h264" : "h265");
    std::vector<uint8_t> sps;
    const std::vector<uint8_t> au = KeyFrameWithExtraUnit(codec, {}, &sps);
    const std::vector<uint8_t> sets = videopacket::ParameterSets(au, codec);
    std::vector<int> dropped;
    // Equality holds only if nothing is dropped and the start codes come out with the same length
    // as they went in.
    EXPECT_EQ(WellFormedParameterSets(sets, codec, &dropped), sets);
    EXPECT_TRUE(dropped.empty());
    ASSERT_TRUE(WellFormedParameterSet(sps, codec));

    // The real header is kept so that the unit is still taken for an SPS and its body gets parsed.
    // A body of zeros then fails at the first Exp-Golomb number, whose prefix never ends.
    std::vector<uint8_t> zeros(64, 0);
    zeros[0] = sps[0];
    if (codec == videopacket::Codec::kH265) zeros[1] = sps[1];
    const std::vector<uint8_t> cut(sps.begin(), sps.begin() + 5);
    for (const std::vector<uint8_t>& bad : {zeros, cut, std::vector<uint8_t>{sps[0]}}) {
      EXPECT_FALSE(WellFormedParameterSet(bad, codec));
    }
  }
}

// A flipped bit in a second SPS of a key frame once made libavformat loop for minutes inside
// the file's header. Every flip of the first bytes is written, or refused, at once; the good SPS
// still makes a file ffprobe reads. Each write runs in a child with a watchdog, so a loop ends
// as a failure instead of hanging the suite.
TEST(ParameterSets, AMalformedSecondSpsNeverStallsTheHeader) {
  std::vector<uint8_t> sps;
  KeyFrameWithExtraUnit(videopacket::Codec::kH265, {}, &sps);
  int leftOut = 0;
  // Bits 0 to 15 are the two-byte H.265 NAL header and stay as they are, so the unit remains an
  // SPS. At most the 20 bytes after it are flipped, one bit per round.
  for (size_t bit = 16; bit < std::min<size_t>(sps.size() * 8, 16 + 160); ++bit) {
    std::vector<uint8_t> bad = sps;
    // Bits count from the top of each byte: bit 16 flips 0x80 of byte 2, bit 23 flips 0x01.
    bad[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    const std::vector<uint8_t> au = KeyFrameWithExtraUnit(videopacket::Codec::kH265, bad, &sps);
    leftOut += !WellFormedParameterSet(bad, videopacket::Codec::kH265);
    testkit::TempDir dir;
    const std::string path = (dir.path() / "a.mp4").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // the watchdog: a write that loops ends the child by SIGALRM
      const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
      std::string error;
      std::unique_ptr<Muxer> m = Muxer::Create(fd, {}, &error);
      // Each failing step has its own exit code, so the parent's message tells setup (2), sample
      // (3) and trailer (4) apart. _exit also skips destructors, so the child leaves the shared
      // temporary directory to the parent.
      if (!m || !m->AddVideoTrack(Codec::kH265, 640, 360, &error)) _exit(2);
      if (!m->WriteSample(1, au, 0, 0, true).empty()) _exit(3);
      if (!m->WriteTrailer().empty()) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bit " << bit << ": status " << status;
    if (bit == 16) {
      EXPECT_EQ(ProbeStream(path), "hevc,640,360,1");
    }
  }
  // At least one flip must be judged malformed, or the rounds above would never have tried an SPS
  // that the checker rejects.
  EXPECT_GT(leftOut, 0);
}

}  // namespace
}  // namespace mp4
