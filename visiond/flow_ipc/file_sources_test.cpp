#include "visiond/flow_ipc/file_sources.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "ax_test.h"
#include "testing/clips.h"
#include "testing/psnr.h"
#include "visiond/ax/pool/pool.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/ffpipe.h"
#include "visiond/flow/node/jpgseq.h"
#include "visiond/flow/node/nal_spliter.h"
#include "visiond/flow/node/vdec.h"
#include "visiond/testing/source_fixture.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

class FileSources : public visiond::testing::SdkTest {
 protected:
  static ax::Config Channel(const std::string& src, const std::string& type, int width, int height) {
    ax::Config c;
    c.Src = src;
    c.Type = type;
    c.Width = width;
    c.Height = height;
    c.Framerate = 30;
    return c;
  }
  ax::Result<flow_ipc::Source> Build(const ax::Config& c) {
    ax::Result<ax::Url> url = ax::ParseUrl(c.Src);
    if (!url.ok()) return url.error();
    return flow_ipc::FFmpegSource(c, *url);
  }

  testkit::FFmpegWorkDir dir_;
};

// Without hwdec ffmpeg decodes: one FFPipe, raw NV12 frames of the configured size whatever the
// clip's, joined to the source processor by a pump.
TEST_F(FileSources, AFileSourceReadsRawFramesOfTheConfiguredSize) {
  const std::string clip = testkit::Clip("1280x720", 2, "libx264");
  ax::Result<flow_ipc::Source> s = Build(Channel("file://" + clip, "h264", 640, 360));
  ASSERT_TRUE(s.ok()) << s.error().str();
  ASSERT_EQ(s->nodes.size(), 1u);
  EXPECT_FALSE(s->hardware);
  EXPECT_EQ(s->width, 640);
  EXPECT_EQ(s->height, 360);
  EXPECT_EQ(s->format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  auto* ff = dynamic_cast<node::FFPipe*>(s->node);
  ASSERT_NE(ff, nullptr);
  EXPECT_EQ(ff->Options(), *node::FFmpegRawArgs(clip, 640, 360));  // the URL's path is the input
  for (int i = 0; i < 3; ++i) {
    node::FrameResult got = ff->GetFrame(nullptr);
    ASSERT_FALSE(got.err) << got.err.str();
    EXPECT_EQ(got.frame->Width, 640);
    EXPECT_EQ(got.frame->Height, 360);
    EXPECT_FALSE(ff->ReleaseFrame(*got.frame));
  }
}

// ffmpeg ends when it reads "q" on its standard input: a key typed on visiond's console must
// not end a file channel for good.
TEST_F(FileSources, AQOnVisiondsStandardInputLeavesTheFileChannelPlaying) {
  const std::string clip = testkit::Clip("320x240", 2, "libx264");
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  ASSERT_EQ(write(keys[1], "qqqq\n", 5), 5);
  const int oldStdin = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(keys[0], STDIN_FILENO), STDIN_FILENO);
  ax::Result<flow_ipc::Source> s = Build(Channel("file://" + clip, "h264", 320, 240));
  dup2(oldStdin, STDIN_FILENO);
  close(oldStdin);
  close(keys[0]);
  ASSERT_TRUE(s.ok()) << s.error().str();
  auto* ff = dynamic_cast<node::FFPipe*>(s->node);
  // Past the clip's two seconds, so ffmpeg has certainly looked at its input for keys.
  for (int i = 0; i < 75; ++i) {
    node::FrameResult got = ff->GetFrame(nullptr);
    ASSERT_FALSE(got.err) << "frame " << i << ": " << got.err.str();
    EXPECT_FALSE(ff->ReleaseFrame(*got.frame));
  }
  close(keys[1]);
}

TEST_F(FileSources, AnotherSchemePassesTheWholeSourceText) {
  const std::string src = "rtsp://127.0.0.1:9/live?hwdec=false&x=1";  // nothing listens there
  ax::Result<flow_ipc::Source> s = Build(Channel(src, "h264", 640, 360));
  ASSERT_TRUE(s.ok()) << s.error().str();
  EXPECT_EQ(dynamic_cast<node::FFPipe*>(s->node)->Options(), *node::FFmpegRawArgs(src, 640, 360));

  ax::Result<flow_ipc::Source> hw = Build(Channel("rtsp://127.0.0.1:9/live?hwdec=1", "h265", 640, 360));
  ASSERT_TRUE(hw.ok()) << hw.error().str();
  EXPECT_EQ(dynamic_cast<node::FFPipe*>(hw->nodes[0].get())->Options(),
            *node::FFmpegCopyArgs("rtsp://127.0.0.1:9/live?hwdec=1", "h265"));
  flow::StopPumps();  // closes the nodes, which ends the passes waiting in them
  flow::JoinPumps();
}

// With hwdec ffmpeg copies the stream into FFPipe -> NalSpliter -> Vdec; the decoder is the
// source node, bound to the source processor in hardware.
TEST_F(FileSources, HwdecDecodesThroughTheSplitterAndTheDecoderGroup) {
  const std::string clip = testkit::Clip("1280x720", 2, "libx264");
  ax::Result<flow_ipc::Source> s = Build(Channel("file://" + clip + "?hwdec=true", "h264", 1280, 720));
  ASSERT_TRUE(s.ok()) << s.error().str();
  ASSERT_EQ(s->nodes.size(), 3u);
  EXPECT_TRUE(s->hardware);
  EXPECT_EQ(s->width, 1280);
  EXPECT_EQ(s->height, 720);
  EXPECT_EQ(s->nodes[0]->Label(), "FFPipe");
  EXPECT_EQ(s->nodes[1]->Label(), "NalSpliter");
  EXPECT_EQ(s->node, s->nodes[2].get());
  EXPECT_EQ(s->node->Label(), "Vdec");
  EXPECT_EQ(s->node->GetModId(), ax::AX_ID_VDEC);
  EXPECT_EQ(dynamic_cast<node::FFPipe*>(s->nodes[0].get())->Options(), *node::FFmpegCopyArgs(clip, "h264"));
  for (int i = 0; i < 5; ++i) {  // the pumps feed the decoder; nothing is bound to it here
    node::FrameResult got = s->node->GetFrame(nullptr);
    ASSERT_FALSE(got.err) << got.err.str();
    EXPECT_EQ(got.frame->Width, 1280);
    EXPECT_FALSE(s->node->ReleaseFrame(*got.frame));
  }
  flow::StopPumps();
  flow::JoinPumps();
}

TEST_F(FileSources, RefusedSources) {
  struct Case {
    ax::Config config;
    const char* error;
  };
  const Case cases[] = {
      {Channel("file:///data/a.mp4?hwdec=true", "jpeg", 640, 360), "not support type"},
      {Channel("-filter_complex", "h264", 640, 360), "source -filter_complex: must not begin with \"-\""},
      {Channel("file:///data/a.mp4", "h264", 641, 360), "FFPipe: raw frame size 641x360 is not even and positive"},
      // These parse with an empty path, which ffmpeg would take as no input at all.
      {Channel("file:-clip.mp4", "h264", 640, 360), "source file:-clip.mp4: has no file path"},
      {Channel("file:./-clip.mp4?hwdec=true", "h264", 640, 360), "source file:./-clip.mp4?hwdec=true: has no file path"},
      {Channel("file://-clip.mp4", "h264", 640, 360), "source file://-clip.mp4: has no file path"},
  };
  for (const Case& c : cases) EXPECT_EQ(Build(c.config).error().str(), c.error) << c.config.Src;

  testkit::FFmpegWorkDir empty(/*linkFFmpeg=*/false);
  EXPECT_EQ(Build(Channel("file:///data/a.mp4", "h264", 640, 360)).error().str(),
            "look up ./ffmpeg: No such file or directory");
  EXPECT_EQ(Build(Channel("file:///data/a.mp4?hwdec=true", "h264", 640, 360)).error().str(),
            "look up ./ffmpeg: No such file or directory");
}

// seq://?dir=...: the folder's pictures, paced at 1000 / Framerate ms, scaled on the NPU to the
// configured size; the scaling node is the source node, fed by a pump.
TEST_F(FileSources, ASeqSourceScalesTheFolderPicturesToTheConfiguredSize) {
  const std::filesystem::path imgs = dir_.path() / "imgs";
  std::filesystem::create_directories(imgs);
  const char* names[] = {"b.jpg", "a.jpg", "c.jpg"};
  const char* sizes[] = {"640x480", "320x240", "1280x720"};
  for (int i = 0; i < 3; ++i) {
    const std::string picture = testkit::Picture(sizes[i], "jpg", 2);
    ASSERT_FALSE(picture.empty());
    std::filesystem::copy_file(picture, imgs / names[i]);
  }
  ax::Config c = Channel("seq://?dir=" + imgs.string() + "&loop=false", "h264", 320, 240);
  ax::Result<flow_ipc::Source> s = flow_ipc::SeqSource(c, *ax::ParseUrl(c.Src));
  ASSERT_TRUE(s.ok()) << s.error().str();
  ASSERT_EQ(s->nodes.size(), 2u);
  EXPECT_EQ(s->nodes[0]->Label(), "Jpgseq");
  EXPECT_EQ(s->node, s->nodes[1].get());
  EXPECT_EQ(s->node->Label(), "ScaleNpu");
  EXPECT_FALSE(s->hardware);
  EXPECT_EQ(s->width, 320);
  EXPECT_EQ(s->height, 240);
  EXPECT_EQ(s->format, ax::AX_FORMAT_YUV420_SEMIPLANAR);

  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {  // lexical order
    SCOPED_TRACE(name);
    node::FrameResult got = s->node->GetFrame(nullptr);
    ASSERT_FALSE(got.err) << got.err.str();
    const ax::NodeFrame& f = *got.frame;
    EXPECT_EQ(f.Width, 320);
    EXPECT_EQ(f.Height, 240);
    testkit::SourceFrames ref({"-i", (imgs / name).string()}, 320, 240, 1);
    const std::vector<uint8_t> want = ref.Next();
    ASSERT_FALSE(want.empty());
    EXPECT_GE(testkit::Psnr(static_cast<const uint8_t*>(f.Blk.VirAddr), 320, want.data(), 320, 240), 30.0);
    EXPECT_FALSE(s->node->ReleaseFrame(f));
  }
  // Played once: the source now waits for ever; stopping the pumps closes it, which ends the
  // pump's pass.
  flow::StopPumps();
  flow::JoinPumps();

  c.Framerate = 0;
  EXPECT_EQ(flow_ipc::SeqSource(c, *ax::ParseUrl(c.Src)).error().str(),
            "seq source: Framerate 0 gives no frame interval");
}

TEST(SeqInterval, WholeMillisecondsOfOneFrame) {
  EXPECT_EQ(flow_ipc::SeqInterval(30), 33ms);
  EXPECT_EQ(flow_ipc::SeqInterval(25), 40ms);
  EXPECT_EQ(flow_ipc::SeqInterval(60), 16ms);
  EXPECT_EQ(flow_ipc::SeqInterval(1), 1000ms);
}

}  // namespace
