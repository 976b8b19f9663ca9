#include "visiond/flow/node/nal_spliter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "ax_test.h"
#include "testing/clips.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/testing/source_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds `stream` in pieces of the given sizes (cycled) and collects every unit the scanner cuts.
std::vector<Bytes> Scan(const Bytes& stream, std::vector<size_t> pieces, size_t areaBytes,
                        uint64_t* oversized = nullptr) {
  Bytes area(areaBytes);
  node::NalScanner scanner(area);
  std::vector<Bytes> units;
  size_t at = 0, piece = 0;
  while (at < stream.size()) {
    const size_t n = std::min(pieces[piece++ % pieces.size()], stream.size() - at);
    size_t fed = 0;
    while (fed < n) {
      fed += scanner.Feed(std::span<const uint8_t>(stream.data() + at + fed, n - fed));
      while (auto u = scanner.Next()) units.emplace_back(u->begin(), u->end());
    }
    at += n;
  }
  if (oversized) *oversized = scanner.Oversized();
  return units;
}

TEST(NalScanner, CutsUnitsAtStartCodesWhateverThePieces) {
  // 4-byte and 3-byte start codes; the first unit keeps the leading zero of the next 4-byte code.
  const Bytes stream = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE,
                        0x3C, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0xA0, 0x00, 0x00, 0x01, 0x41};
  const std::vector<Bytes> want = {{0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1F, 0x00},
                                   {0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C, 0x80},
                                   {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x21, 0xA0}};
  // The last unit has no next start code yet, so it is not complete.
  for (size_t piece : {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
    EXPECT_EQ(Scan(stream, {piece}, 64), want) << "pieces of " << piece;
  }
}

TEST(NalScanner, DropsLeadingBytesShortUnitsAndUnitsTooLongForTheArea) {
  Bytes stream = {0xAB, 0x00, 0x12, 0x00, 0x00,                    // no start code: dropped
                  0x00, 0x00, 0x01, 0x09, 0xF0,                    // 5 bytes: dropped
                  0x00, 0x00, 0x01, 0x0B,                          // 4 bytes: dropped
                  0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0x00, 0x00,  // 8 bytes: kept
                  0x00, 0x00, 0x01, 0x01};                         // a unit 100 bytes long
  stream.resize(stream.size() + 96, 0x77);
  const Bytes tail = {0x00, 0x00, 0x01, 0x41, 0x9A, 0x22, 0x00, 0x00, 0x01, 0x41};
  stream.insert(stream.end(), tail.begin(), tail.end());
  const std::vector<Bytes> want = {{0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0x00, 0x00},
                                   {0x00, 0x00, 0x01, 0x41, 0x9A, 0x22}};
  for (size_t piece : {size_t{7}, size_t{64}, stream.size()}) {
    uint64_t oversized = 0;
    EXPECT_EQ(Scan(stream, {piece}, 64, &oversized), want) << "pieces of " << piece;
    EXPECT_EQ(oversized, 1u);
  }
  // With room enough the long unit comes out whole.
  EXPECT_EQ(Scan(stream, {13}, 4096).size(), 3u);
}

// The NAL unit types of an elementary stream as ffmpeg's trace_headers filter reports them,
// packet by packet (the parameter sets it first prints from the stream's extradata left out).
std::vector<int> TracedUnitTypes(const std::string& path) {
  // The filter's trace goes to ffmpeg's log on standard error.
  const testkit::RunResult r = testkit::Run({testkit::kSystemFFmpeg, "-hide_banner", "-nostats", "-i", path, "-c",
                                             "copy", "-bsf:v", "trace_headers", "-f", "null", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int> types;
  const std::regex nalType(R"(\] \d+\s+nal_unit_type\s+[01]+ = (\d+))");
  bool inPackets = false;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.find("] Packet: ") != std::string::npos) inPackets = true;
    if (inPackets && std::regex_search(line, m, nalType)) types.push_back(std::stoi(m[1].str()));
  }
  return types;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using NalSpliterTest = visiond::testing::SdkTest;

// The splitter's units, in order, are the ones ffmpeg reports, less the units of 5 bytes or
// fewer (the H.264 access unit delimiters); bytes that arrive whole or in pieces of a few
// hundred bytes split the same way.
TEST_F(NalSpliterTest, UnitsAreThoseFFmpegReportsWhetherBytesArriveWholeOrInPieces) {
  testkit::FFmpegWorkDir dir;
  struct Case {
    const char* codec;
    const char* ext;
    bool h264;
  };
  for (const Case& c : {Case{"libx264", "h264", true}, Case{"libx265", "hevc", false}}) {
    SCOPED_TRACE(c.ext);
    const std::string clip = testkit::Clip("640x360", 1, c.codec, c.ext);
    const std::vector<int> traced = TracedUnitTypes(clip);
    ASSERT_GT(traced.size(), 30u);
    Bytes stream = ReadFile(clip);
    const auto typeOf = [&](const uint8_t* code) { return c.h264 ? (code[3] & 0x1F) : ((code[3] >> 1) & 0x3F); };

    // Every start code of the file, found one by one: its units are the ones ffmpeg reports;
    // the splitter hands out those longer than 5 bytes (some H.264 delimiters are shorter).
    std::vector<size_t> codes;
    for (size_t i = 0; i + 2 < stream.size(); ++i) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) codes.push_back(i);
    }
    codes.push_back(stream.size());
    std::vector<int> all, want;
    std::vector<size_t> wantSizes;
    for (size_t k = 0; k + 1 < codes.size(); ++k) {
      all.push_back(typeOf(&stream[codes[k]]));
      if (codes[k + 1] - codes[k] > 5) {
        want.push_back(all.back());
        wantSizes.push_back(codes[k + 1] - codes[k]);
      }
    }
    ASSERT_EQ(all, traced);
    if (c.h264) {
      ASSERT_LT(want.size(), all.size());  // short delimiters were dropped
    }

    // A start code and filler after the stream, so its last unit is complete.
    stream.insert(stream.end(), {0x00, 0x00, 0x01});
    stream.resize(stream.size() + 2000, 0xFF);

    for (bool whole : {true, false}) {
      SCOPED_TRACE(whole ? "whole" : "in pieces");
      ax::Result<std::unique_ptr<node::NalSpliter>> made = node::NewNalSpliter();
      ASSERT_TRUE(made.ok());
      node::NalSpliter& n = **made;
      EXPECT_EQ(n.Label(), "NalSpliter");
      std::jthread feeder([&] {
        std::mt19937 rng(7);
        std::uniform_int_distribution<size_t> pieceBytes(100, 500);
        for (size_t at = 0; at < stream.size();) {
          const size_t len = whole ? stream.size() : std::min(pieceBytes(rng), stream.size() - at);
          ax::NodeFrame f;
          f.Type = ax::NodeFrameBytes;
          f.Frame = stream.data() + at;
          f.Size = static_cast<int>(len);
          EXPECT_FALSE(n.SendFrame(f));
          at += len;
        }
      });
      std::vector<int> got;
      std::vector<size_t> sizes;
      while (got.size() < want.size()) {
        node::FrameResult u = n.GetFrame(nullptr);
        ASSERT_FALSE(u.err) << u.err.str();
        ASSERT_EQ(u.frame->Type, ax::NodeFrameBytes);
        const auto* b = static_cast<const uint8_t*>(u.frame->Frame);
        ASSERT_GT(u.frame->Size, 5);
        ASSERT_TRUE(b[0] == 0 && b[1] == 0 && b[2] == 1);
        got.push_back(typeOf(b));
        sizes.push_back(static_cast<size_t>(u.frame->Size));
        EXPECT_FALSE(n.ReleaseFrame(*u.frame));
      }
      EXPECT_EQ(got, want);
      EXPECT_EQ(sizes, wantSizes);
    }
  }
}

TEST_F(NalSpliterTest, IgnoresOtherFramesAndEndsWhileItWaitsToHandAUnitOver) {
  AX_TEST_InjectFailure("AX_SYS_MemAlloc", 0x80020004);
  EXPECT_EQ(node::NewNalSpliter().error().str(), "SYS 0x80020004");

  ax::Result<std::unique_ptr<node::NalSpliter>> made = node::NewNalSpliter();
  ASSERT_TRUE(made.ok());
  Bytes bytes(4096, 0);
  for (size_t i = 0; i + 12 < bytes.size(); i += 64) {
    bytes[i + 2] = 1;
    bytes[i + 3] = 0x41;
    bytes[i + 4] = 0x9A;
    bytes[i + 5] = 0x22;
  }
  ax::NodeFrame video;
  video.Type = ax::NodeFrameVideo;
  video.Frame = bytes.data();
  video.Size = static_cast<int>(bytes.size());
  EXPECT_FALSE((*made)->SendFrame(video));  // not bytes: ignored
  ax::NodeFrame packet = video;
  packet.Type = ax::NodeFrameBytes;
  EXPECT_FALSE((*made)->SendFrame(packet));
  node::FrameResult u = (*made)->GetFrame(nullptr);
  ASSERT_TRUE(u.frame);
  EXPECT_EQ(u.frame->Size, 64);

  // The splitter now waits to hand over the next unit (the queue holds one): the node's end
  // still ends its task.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  made->reset();
  EXPECT_EQ(AX_TEST_CmmInUse(), 0u);
}

}  // namespace
