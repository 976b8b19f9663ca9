#include "visiond/flow/node/jpgseq.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "ax_test.h"
#include "testing/clips.h"
#include "testing/psnr.h"
#include "testing/wait.h"
#include "visiond/ax/sys/sys.h"
#include "visiond/ax/sys/views.h"
#include "visiond/ax/vdec/vdec.h"
#include "visiond/flow/node/jpeg_header.h"
#include "visiond/testing/source_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// A JPEG picture of testsrc2 at width x height, made by ffmpeg, copied to `path`.
void MakeJpeg(const fs::path& path, int width, int height) {
  fs::create_directories(path.parent_path());
  const std::string picture = testkit::Picture(std::to_string(width) + "x" + std::to_string(height), "jpg", 2);
  ASSERT_FALSE(picture.empty());
  fs::copy_file(picture, path, fs::copy_options::overwrite_existing);
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A minimal JPEG start: SOI, an APP0 segment, then a baseline frame header of width x height.
Bytes JpegStart(int width, int height, uint8_t sof = 0xC0) {
  return {0xFF,
          0xD8,
          0xFF,
          0xE0,
          0x00,
          0x04,
          0x4A,
          0x46,
          0xFF,
          0xFF,
          sof,
          0x00,
          0x0B,
          0x08,
          static_cast<uint8_t>(height >> 8),
          static_cast<uint8_t>(height),
          static_cast<uint8_t>(width >> 8),
          static_cast<uint8_t>(width),
          0x01,
          0x01,
          0x11,
          0x00};
}

TEST(JpegHeader, ReadsThePictureSizeOrRefusesTheHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    int width, height;  // 0: refused with `error`
    const char* error;
  };
  const Bytes cut = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00};
  const Case cases[] = {
      {"baseline", JpegStart(1280, 720), 1280, 720, ""},
      {"progressive", JpegStart(640, 480, 0xC2), 640, 480, ""},
      {"largest", JpegStart(8192, 8192), 8192, 8192, ""},
      {"too wide", JpegStart(8193, 16), 0, 0, "JPEG header: picture size 8193x16 above 8192 on a side"},
      {"too high", JpegStart(16, 65535), 0, 0, "JPEG header: picture size 16x65535 above 8192 on a side"},
      {"height later", JpegStart(640, 0), 0, 0, "JPEG header: picture size 640x0"},
      {"text", {'h', 'e', 'l', 'l', 'o'}, 0, 0, "JPEG header: no start of image"},
      {"empty", {}, 0, 0, "JPEG header: no start of image"},
      {"cut in the frame header", cut, 0, 0, "JPEG header: segment runs past the data"},
      {"scan first", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}, 0, 0, "JPEG header: no frame header"},
      {"tables only", {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9}, 0, 0, "JPEG header: no frame header"},
      {"zero length", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x00}, 0, 0, "JPEG header: segment runs past the data"},
      {"garbage between", {0xFF, 0xD8, 0x12, 0x34}, 0, 0, "JPEG header: no marker where a segment starts"},
  };
  for (const Case& c : cases) {
    ax::Result<node::JpegSize> got = node::ReadJpegHeader(c.bytes);
    if (c.width) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().str();
      EXPECT_EQ(got->width, c.width) << c.name;
      EXPECT_EQ(got->height, c.height) << c.name;
    } else {
      EXPECT_EQ(got.error().str(), c.error) << c.name;
    }
  }
}

class JpgseqTest : public visiond::testing::SdkTest {
 protected:
  testkit::FFmpegWorkDir dir_{/*linkFFmpeg=*/false};
};

// Next picture of the node, checked against ffmpeg's decoding of the same file.
void ExpectPicture(node::Jpgseq& n, const fs::path& file, int width, int height) {
  SCOPED_TRACE(file.string());
  node::FrameResult got = n.GetFrame(nullptr);
  ASSERT_FALSE(got.err) << got.err.str();
  const ax::NodeFrame& f = *got.frame;
  EXPECT_EQ(f.Type, ax::NodeFrameCmm);
  EXPECT_EQ(f.Width, width);
  EXPECT_EQ(f.Height, height);
  const int w64 = (width + 63) / 64 * 64, h64 = (height + 63) / 64 * 64;
  EXPECT_EQ(f.FrameWidth, w64);
  EXPECT_EQ(f.FrameHeight, h64);
  EXPECT_EQ(f.Size, w64 * h64 * 3 / 2);
  EXPECT_EQ(f.Format, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  EXPECT_EQ(f.Stride, w64);
  const ax::Cmm* cmm = sys::CmmOf(f);
  ASSERT_NE(cmm, nullptr);
  // The chroma plane starts FrameWidth x FrameHeight bytes in; compare it row by row.
  testkit::SourceFrames ref({"-i", file.string()}, width, height, 1);
  const Bytes want = ref.Next();
  ASSERT_FALSE(want.empty());
  const auto* y = static_cast<const uint8_t*>(cmm->VirAddr);
  Bytes packed;
  for (int r = 0; r < height; ++r) packed.insert(packed.end(), y + r * w64, y + r * w64 + width);
  const uint8_t* uv = y + w64 * h64;
  for (int r = 0; r < height / 2; ++r) packed.insert(packed.end(), uv + r * w64, uv + r * w64 + width);
  EXPECT_GE(testkit::Psnr(packed.data(), static_cast<size_t>(width), want.data(), width, height), 30.0);
  EXPECT_FALSE(n.ReleaseFrame(f));
}

// b.jpg and a.jpg play as a.jpg first, then b.jpg, then the subfolder; links to folders,
// devices and pipes are passed over; one picture per interval, and again from the start.
TEST_F(JpgseqTest, PlaysTheFolderInLexicalOrderAtTheIntervalAndLoops) {
  const fs::path seq = dir_.path() / "imgs";
  MakeJpeg(seq / "b.jpg", 200, 120);
  MakeJpeg(seq / "a.jpg", 320, 240);
  MakeJpeg(seq / "sub" / "c.jpg", 64, 64);
  fs::create_directory_symlink(seq, seq / "loop");          // would walk for ever if followed
  fs::create_directory_symlink(seq / "sub", seq / "bsub");  // a link to a folder: passed over
  fs::create_symlink("/dev/zero", seq / "dev");
  ASSERT_EQ(mkfifo((seq / "fifo").c_str(), 0600), 0);
  fs::create_symlink(seq / "a.jpg", seq / "z.jpg");  // a link to a regular file plays

  constexpr auto kInterval = 100ms;
  // From before the node is made, whenever its pace starts.
  const auto t0 = std::chrono::steady_clock::now();
  ax::Result<std::unique_ptr<node::Jpgseq>> made = node::NewJpgseq(seq.string(), kInterval, /*loop=*/true);
  ASSERT_TRUE(made.ok());
  node::Jpgseq& n = **made;
  EXPECT_EQ(n.Label(), "Jpgseq");
  EXPECT_EQ(n.GetModId(), ax::AX_ID_MIN);

  for (int round = 0; round < 2; ++round) {
    ExpectPicture(n, seq / "a.jpg", 320, 240);
    ExpectPicture(n, seq / "b.jpg", 200, 120);
    ExpectPicture(n, seq / "sub" / "c.jpg", 64, 64);
    ExpectPicture(n, seq / "a.jpg", 320, 240);  // z.jpg
  }
  // Never faster than the interval; how much slower depends on how busy the machine is.
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 8 * kInterval - 20ms);
  EXPECT_EQ(AX_TEST_CmmInUse(), 1u);  // only the input buffer
}

TEST_F(JpgseqTest, ATextFileGivesOneHeaderErrorAndTheNextFileStillPlays) {
  const fs::path seq = dir_.path() / "imgs";
  MakeJpeg(seq / "a.jpg", 128, 96);
  WriteFile(seq / "b.txt", {'n', 'o', 't', 'e', '\n'});
  Bytes big = JpegStart(9000, 100);
  big.resize(4096, 0);
  WriteFile(seq / "c.jpg", big);
  MakeJpeg(seq / "d.jpg", 96, 64);
  Bytes broken = ReadFile(seq / "d.jpg");  // a sound header over data the decoder refuses
  std::fill(broken.begin() + static_cast<std::ptrdiff_t>(broken.size() / 3), broken.end(), 0);
  WriteFile(seq / "e.jpg", broken);

  ax::Result<std::unique_ptr<node::Jpgseq>> made = node::NewJpgseq(seq.string(), 10ms, /*loop=*/false);
  ASSERT_TRUE(made.ok());
  node::Jpgseq& n = **made;
  ExpectPicture(n, seq / "a.jpg", 128, 96);
  EXPECT_EQ(n.GetFrame(nullptr).err.str(), (seq / "b.txt").string() + ": JPEG header: no start of image");
  EXPECT_EQ(n.GetFrame(nullptr).err.str(),
            (seq / "c.jpg").string() + ": JPEG header: picture size 9000x100 above 8192 on a side");
  ExpectPicture(n, seq / "d.jpg", 96, 64);
  node::FrameResult bad = n.GetFrame(nullptr);
  EXPECT_FALSE(bad.frame);
  EXPECT_EQ(bad.err.str().rfind("VDEC 0x", 0), 0u) << bad.err.str();
  EXPECT_EQ(AX_TEST_CmmInUse(), 1u);  // the refused picture's buffer is freed
}

TEST_F(JpgseqTest, NeedsItsInputBuffer) {
  AX_TEST_InjectFailure("AX_SYS_MemAlloc", 0x80020004);
  EXPECT_EQ(node::NewJpgseq(".", 33ms, false).error().str(), "SYS 0x80020004");
  {
    ax::Result<std::unique_ptr<node::Jpgseq>> made = node::NewJpgseq((dir_.path() / "missing").string(), 1ms, true);
    ASSERT_TRUE(made.ok());
    std::this_thread::sleep_for(300ms);  // the walker finds nothing and waits between walks
  }
  EXPECT_EQ(AX_TEST_CmmInUse(), 0u);
}

}  // namespace
