/*
 * Drives the ffmpeg source node against a real child process and checks what comes out of its
 * pipe. The argument-list and construction tests need no child. The stream tests build a node,
 * start it, take frames and hand them back, then look at pixels, NAL units or the log. The later
 * tests let the child end, or destroy the node while it runs, to pin down how a blocked read and
 * the watcher thread finish. Block and CMM counters show whether the buffers were returned.
 */
#include "visiond/flow/node/ffpipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "ax_test.h"
#include "testing/clips.h"
#include "testing/psnr.h"
#include "testing/stderr_capture.h"
#include "testing/wait.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"
#include "visiond/flow/flow.h"
#include "visiond/testing/source_fixture.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

class FFPipeTest : public visiond::testing::SdkTest {
 protected:
  std::string Clip(const std::string& size, const std::string& codec = "libx264") {
    return testkit::Clip(size, 2, codec);
  }

  // Built before a test body and destroyed after it, so a node local to the body has already
  // joined its watcher, and its child has ended, when this goes.
  testkit::FFmpegWorkDir dir_;
};

TEST(FFmpegArgs, ListsAAndBAndTheirInputs) {
  // The query belongs to the source text but not to the path, so a file input loses "?hwdec=true",
  // while the rtsp input below keeps "?tcp=1".
  const ax::Url file = *ax::ParseUrl("file:///data/a.mp4?hwdec=true");
  EXPECT_EQ(node::FFmpegInput(file, "file:///data/a.mp4?hwdec=true"), "/data/a.mp4");
  const std::string rtsp = "rtsp://10.0.0.2:554/live?tcp=1";
  EXPECT_EQ(node::FFmpegInput(*ax::ParseUrl(rtsp), rtsp), rtsp);

  EXPECT_EQ(
      *node::FFmpegCopyArgs("/data/a.mp4", "h264"),
      (Args{"-nostdin", "-re", "-stream_loop", "-1", "-i", "/data/a.mp4", "-c:v", "copy", "-an", "-f", "h264", "-"}));
  // ffmpeg names the H.265 elementary stream "hevc".
  EXPECT_EQ(*node::FFmpegCopyArgs(rtsp, "h265"),
            (Args{"-nostdin", "-re", "-stream_loop", "-1", "-i", rtsp, "-c:v", "copy", "-an", "-f", "hevc", "-"}));
  EXPECT_EQ(*node::FFmpegRawArgs(rtsp, 1000, 562), (Args{"-nostdin", "-re", "-stream_loop", "-1", "-i", rtsp, "-f",
                                                         "rawvideo", "-pix_fmt", "nv12", "-s", "1000x562", "-"}));

  // "hevc" is refused although it is the format handed to ffmpeg for "h265": the mapping runs from
  // type to format, not back. "H264" shows that case matters.
  for (const char* type : {"jpeg", "mjpeg", "H264", "hevc", ""}) {
    EXPECT_EQ(node::FFmpegCopyArgs("/data/a.mp4", type).error().str(), "not support type") << type;
  }
  // An input read as an option, or "-" (ffmpeg's standard input), never reaches ffmpeg.
  for (const char* input : {"-", "-filter_complex", "-y"}) {
    // The type is a valid one, so this refusal can come only from the input.
    EXPECT_FALSE(node::FFmpegCopyArgs(input, "h264").ok()) << input;
    EXPECT_FALSE(node::FFmpegRawArgs(input, 640, 480).ok()) << input;
  }
  EXPECT_EQ(node::FFmpegRawArgs("-", 640, 480).error().str(), "source -: must not begin with \"-\"");
}

TEST(FFPipeNew, RefusesRawFramesItCannotLayOut) {
  // NV12 halves the chroma plane in both directions, so an odd width such as 1001 has no whole
  // chroma row.
  EXPECT_FALSE(node::NewFFPipe(1001, 720, ax::AX_FORMAT_YUV420_SEMIPLANAR).ok());
  EXPECT_FALSE(node::NewFFPipe(1280, 0, ax::AX_FORMAT_YUV420_SEMIPLANAR).ok());
  EXPECT_FALSE(node::NewFFPipe(1280, 720, ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV).ok());
  ax::Result<std::unique_ptr<node::FFPipe>> n = node::NewFFPipe(1920, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_TRUE(n.ok());
  // 1920 x 1080 is 2073600 luma bytes, and half as many chroma bytes (1036800) bring it to
  // 3110400.
  EXPECT_EQ((*n)->RawFrameBytes(), 3110400u);
  EXPECT_EQ((*n)->Label(), "FFPipe");
  EXPECT_EQ((*n)->GetModId(), ax::AX_ID_MIN);
  EXPECT_TRUE((*n)->GetFrameFull());
}

TEST_F(FFPipeTest, CompressedFormNeedsItsBufferAndReleasesIt) {
  // The failure must be used up by the first construction, since the one in the block below has to
  // succeed. The half-built node still has a null buffer, so its destructor skips the free.
  AX_TEST_InjectFailure("AX_SYS_MemAlloc", 0x80020004);
  EXPECT_EQ(node::NewFFPipe().error().str(), "SYS 0x80020004");
  {
    ax::Result<std::unique_ptr<node::FFPipe>> n = node::NewFFPipe();
    ASSERT_TRUE(n.ok());
    EXPECT_FALSE((*n)->GetFrameFull());
    EXPECT_EQ(AX_TEST_CmmInUse(), 1u);
  }
  EXPECT_EQ(AX_TEST_CmmInUse(), 0u);
}

// Works without the SDK fixture: the raw form allocates nothing when built, and without a running
// child GetFrame returns before it asks the pool for a block.
TEST(FFPipeStart, FailsWithTheLookupErrorWithoutFFmpeg) {
  testkit::FFmpegWorkDir dir(/*linkFFmpeg=*/false);
  ax::Result<std::unique_ptr<node::FFPipe>> n = node::NewFFPipe(640, 480, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->Start(*node::FFmpegRawArgs("a.mp4", 640, 480)).str(), "look up ./ffmpeg: No such file or directory");
  EXPECT_FALSE((*n)->Running());
  EXPECT_EQ((*n)->GetFrame(nullptr).err.str(), "no read");
  // A failed start leaves the node stopped, so Start can be called again and gets past the
  // "running" check to the look-up. The empty argument list does not matter because the look-up
  // comes first.
  std::filesystem::create_directory("ffmpeg");
  EXPECT_EQ((*n)->Start({}).str(), "look up ./ffmpeg: Is a directory");
}

// The acceptance clip's frames at the same frame counter; the 1000-wide picture is laid at the
// block's stride of 1024 without shearing, and a clip of another size is scaled to the node's.
TEST_F(FFPipeTest, RawFramesMatchTheSourceAtTheSameFrameCounter) {
  struct Case {
    const char* clip;
    int width, height;
    int stride;
  };
  // Strides are the width rounded up to 64: 1280 is already 20 x 64, while 1000 becomes 1024. Only
  // the last two cases therefore make GetRawFrame move rows apart.
  for (const Case& c :
       {Case{"1280x720", 1280, 720, 1280}, Case{"1000x560", 1000, 560, 1024}, Case{"1280x720", 1000, 562, 1024}}) {
    SCOPED_TRACE(std::string(c.clip) + " as " + std::to_string(c.width) + "x" + std::to_string(c.height));
    ax::Result<std::unique_ptr<node::FFPipe>> made =
        node::NewFFPipe(c.width, c.height, ax::AX_FORMAT_YUV420_SEMIPLANAR);
    ASSERT_TRUE(made.ok());
    node::FFPipe& n = **made;
    const Args args = *node::FFmpegRawArgs(Clip(c.clip), c.width, c.height);
    // An ax::Error tests true when it holds an error, so ASSERT_FALSE means success here and in
    // the other calls that return one.
    ASSERT_FALSE(n.Start(args));
    EXPECT_TRUE(n.Running());
    EXPECT_EQ(n.Options(), args);
    // The input loops without end, so the first child is still running. The refusal comes before
    // the pipe or the options are touched, and the frames below still come from that child.
    EXPECT_EQ(n.Start(args).str(), "running");

    constexpr int kFrames = 15;
    testkit::SourceFrames source(c.clip, c.width, c.height, kFrames);
    for (int i = 0; i < kFrames; ++i) {
      node::FrameResult got = n.GetFrame(nullptr);
      ASSERT_FALSE(got.err) << got.err.str();
      ASSERT_TRUE(got.frame);
      const ax::NodeFrame& f = *got.frame;
      EXPECT_EQ(f.Type, ax::NodeFrameVideo);
      EXPECT_EQ(f.Width, c.width);
      EXPECT_EQ(f.Height, c.height);
      EXPECT_EQ(f.Stride, c.stride);
      EXPECT_EQ(f.Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
      const AX_VIDEO_FRAME_T* vf = sys::VideoFrameOf(f);
      ASSERT_NE(vf, nullptr);
      EXPECT_EQ(vf->u32PicStride[0], static_cast<AX_U32>(c.stride));
      // For 1000x560 the block is 1024 x 560 x 3 / 2 = 860160 bytes, though only 840000 packed
      // bytes are read. The last row, 839, moves from offset 839000 to 859136.
      EXPECT_EQ(f.Blk.Size, c.stride * c.height * 3 / 2);
      // Takes one reference per frame read; skipping either side would compare different frame
      // counters from then on.
      const std::vector<uint8_t> ref = source.Next();
      ASSERT_FALSE(ref.empty());
      const double psnr = testkit::Psnr(static_cast<const uint8_t*>(f.Blk.VirAddr), static_cast<size_t>(c.stride),
                                        ref.data(), c.width, c.height);
      EXPECT_GE(psnr, 30.0) << "frame " << i;
      EXPECT_FALSE(n.ReleaseFrame(f));
    }
    // The node is still alive here, so this also shows that the raw form keeps no block between
    // reads.
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
  }
}

// ffmpeg copies the clip's stream in its elementary form, H.265 included (ffmpeg's "hevc").
TEST_F(FFPipeTest, CompressedFormYieldsTheElementaryStreamInChunks) {
  struct Case {
    const char* codec;
    const char* type;
    std::vector<int> nalTypes;  // parameter sets (and the H.264 key picture)
  };
  for (const Case& c : {Case{"libx264", "h264", {7, 8, 5}}, Case{"libx265", "h265", {32, 33, 34}}}) {
    SCOPED_TRACE(c.type);
    ax::Result<std::unique_ptr<node::FFPipe>> made = node::NewFFPipe();
    ASSERT_TRUE(made.ok());
    node::FFPipe& n = **made;
    ASSERT_FALSE(n.Start(*node::FFmpegCopyArgs(Clip("640x360", c.codec), c.type)));
    std::vector<uint8_t> stream;
    // A read returns whatever the pipe holds and may cut a NAL unit anywhere, so the chunks are
    // joined before they are searched. The looping input keeps the stream from running dry first.
    while (stream.size() < 32 * 1024) {
      node::FrameResult got = n.GetFrame(nullptr);
      ASSERT_FALSE(got.err) << got.err.str();
      ASSERT_EQ(got.frame->Type, ax::NodeFrameBytes);
      ASSERT_GT(got.frame->Size, 0);
      ASSERT_LE(got.frame->Size, node::kFFPipeChunkBytes);
      const auto* b = static_cast<const uint8_t*>(got.frame->Frame);
      // Copied out before the next GetFrame, which overwrites the same buffer; ReleaseFrame does
      // nothing in this form.
      stream.insert(stream.end(), b, b + got.frame->Size);
      EXPECT_FALSE(n.ReleaseFrame(*got.frame));
    }
    ASSERT_GE(stream.size(), 5u);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0, 0, 0, 1}));  // Annex B from the first byte
    std::set<int> types;
    // The three-byte pattern also matches the tail of a four-byte start code. The bound leaves
    // room for the header byte at i + 3.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
      if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
        // H.264 keeps the type in the low five bits (0x67 gives 7), H.265 in the six bits above
        // the lowest (0x40 gives 32).
        types.insert(std::string(c.type) == "h264" ? (stream[i + 3] & 0x1F) : ((stream[i + 3] >> 1) & 0x3F));
      }
    }
    for (int t : c.nalTypes) EXPECT_TRUE(types.count(t)) << "NAL type " << t;
  }
}

// A sink that counts what it is given.
class Counter final : public node::SinkNode<> {
 public:
  Counter() : SinkNode("Sink", ax::AX_ID_MIN) {}
  ax::Error SendFrame(const ax::NodeFrame&) override {
    ++frames;
    return {};
  }
  std::atomic<int> frames{0};
};

// After the child has ended the source answers errors on every pass: the pump logs the first
// one and then one line a second with the count, not a line per pass.
TEST_F(FFPipeTest, AChildThatEndsMakesTheSourceFailAndThePumpLogsAtTheLimitedRate) {
  ax::Result<std::unique_ptr<node::FFPipe>> made = node::NewFFPipe(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  ASSERT_TRUE(made.ok());
  node::FFPipe& n = **made;
  Counter sink;
  testkit::StderrCapture capture;
  const auto start = std::chrono::steady_clock::now();
  // No "-stream_loop" here: "-t 2" at 30 frames a second makes about 60 frames, then the child
  // exits by itself with status 0.
  ASSERT_FALSE(n.Start({"-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "2", "-f", "rawvideo",
                        "-pix_fmt", "nv12", "-"}));
  // Linked after the start, because a pump that asked earlier would get "no read" before there was
  // a child.
  ASSERT_FALSE(flow::Link(n, sink, false));
  EXPECT_TRUE(testkit::WaitFor([&] { return !n.Running(); }, 60s));
  // The count comes a second after the first failure.
  EXPECT_TRUE(testkit::WaitFor([&] { return capture.Contains("[FFPipe => Sink] no read (repeated "); }, 30s));
  // The pumps use the node and the sink, both locals of this test, so they must be joined before
  // the scope ends. Joining first also means they add no line after the capture stops.
  flow::StopPumps();
  flow::JoinPumps();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  const std::string log = capture.Stop();

  EXPECT_GE(sink.frames.load(), 20);
  EXPECT_NE(log.find("[FFPipe] ./ffmpeg ended (exit status 0); the source yields no more frames"), std::string::npos)
      << log;
  size_t lines = 0, counted = 0;
  // A raw read that meets the end of the pipe before the watcher clears the running flag answers
  // "EOF" instead, and such a line is not counted here.
  const std::string line = "[FFPipe => Sink] no read";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    ++lines;
    // 11 is the length of " (repeated ", both spaces included.
    if (log.compare(at + line.size(), 11, " (repeated ") == 0) ++counted;
  }
  EXPECT_GE(lines, 2u) << log;  // the first, and the count after a second
  // One a second at most after the first, however long the wait took.
  EXPECT_LE(lines, 1u + static_cast<size_t>(seconds.count())) << log;
  EXPECT_GE(counted, 1u) << log;
  EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
}

// A read blocked on a child that writes nothing ends when the child ends; the node's end stops a
// child that still runs.
TEST_F(FFPipeTest, TheEndOfTheChildEndsABlockedReadAndTheNodesEndStopsTheChild) {
  {
    ax::Result<std::unique_ptr<node::FFPipe>> made = node::NewFFPipe();
    ASSERT_TRUE(made.ok());
    node::FFPipe& n = **made;
    // From before the start: the child's second runs from there.
    const auto t0 = std::chrono::steady_clock::now();
    // The null muxer writes nothing to standard output, so the first GetFrame blocks until the
    // pipe closes, about a second later because "-re" paces the input.
    ASSERT_FALSE(n.Start({"-re", "-f", "lavfi", "-i", "anullsrc", "-t", "1", "-f", "null", "-"}));
    EXPECT_EQ(n.GetFrame(nullptr).err.str(), "no read");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);  // it waited for the child
    // Gives the same answer whether the watcher has cleared the running flag yet or the read meets
    // the end of the pipe again.
    EXPECT_EQ(n.GetFrame(nullptr).err.str(), "no read");
  }
  std::chrono::steady_clock::time_point t0;  // from the running child on: only the stop is bounded
  {
    ax::Result<std::unique_ptr<node::FFPipe>> made = node::NewFFPipe(320, 240, ax::AX_FORMAT_YUV420_SEMIPLANAR);
    ASSERT_TRUE(made.ok());
    ASSERT_FALSE((*made)->Start(
        {"-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-f", "rawvideo", "-pix_fmt", "nv12", "-"}));
    // Having a whole frame proves the child is up and writing before the clock starts. With no
    // "-t" it would not end by itself.
    node::FrameResult got = (*made)->GetFrame(nullptr);
    ASSERT_FALSE(got.err);
    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE((*made)->ReleaseFrame(*got.frame));
  }
  // The destructor ran at the brace above: it ends the child, then joins the watcher, which
  // returns only once the child has been waited for. Without the first step the join would hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
}

}  // namespace
