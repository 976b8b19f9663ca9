// The overlay's text and its four bitmaps: geometry at the design size, 1920 x 1080 and
// 3840 x 2160, colours and byte layout, the pointers of the scales, and one frame saved as a PNG
// (osd_1920x1080.png in the build folder) for a look.
#include "visiond/ax/osd/osd.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "testing/payload_root.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// A pixel of a bitmap: bytes A,B,G,R.
struct Px {
  int a, b, g, r;
};

Px At(const ax::RgbaImage& img, int x, int y) {
  const uint8_t* p = img.Pix.data() + static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

bool White(Px p) { return p.a > 200 && p.r > 200 && p.g > 200 && p.b > 200; }

// The regions blended onto `frame` (B,G,R), as the overlay would.
void Compose(cv::Mat& frame, const std::vector<ax::RGN>& regions) {
  for (const ax::RGN& r : regions) {
    const ax::RgbaImage& img = *r.Img;
    for (int y = 0; y < img.Height; ++y) {
      for (int x = 0; x < img.Width; ++x) {
        const int fx = r.X + x, fy = r.Y + y;
        if (fx < 0 || fy < 0 || fx >= frame.cols || fy >= frame.rows) continue;
        const Px p = At(img, x, y);
        cv::Vec3b& d = frame.at<cv::Vec3b>(fy, fx);
        const double a = p.a / 255.0;
        d[0] = cv::saturate_cast<uint8_t>(p.b * a + d[0] * (1 - a));
        d[1] = cv::saturate_cast<uint8_t>(p.g * a + d[1] * (1 - a));
        d[2] = cv::saturate_cast<uint8_t>(p.r * a + d[2] * (1 - a));
      }
    }
  }
}

TEST(VectorRenderer, RegionsHaveTheirSizesAndPositionsAtEachPictureSize) {
  struct Box {
    int x, y, w, h;
  };
  struct Case {
    int width, height;
    Box info, cursor, pitch, yaw;
  };
  // Vertical centring follows the picture's height; every size follows its width.
  const Case cases[] = {
      {2688, 1520, {20, 20, 390, 450}, {1274, 690, 140, 140}, {20, 477, 343, 566}, {989, 20, 710, 133}},
      {1920, 1080, {14, 14, 278, 321}, {910, 490, 100, 100}, {14, 338, 245, 404}, {706, 14, 507, 95}},
      {3840, 2160, {28, 28, 557, 642}, {1820, 980, 200, 200}, {28, 676, 490, 808}, {1412, 28, 1014, 190}},
      {1920, 1200, {14, 14, 278, 321}, {910, 550, 100, 100}, {14, 398, 245, 404}, {706, 14, 507, 95}},
  };
  std::unique_ptr<osd::VectorRenderer> r = osd::NewVectorRenderer(osd::kCanvasWidth, osd::kCanvasHeight);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const std::vector<ax::RGN> regions = r->Render(c.width, c.height, "text", 0, 0);
    ASSERT_EQ(regions.size(), 4u);
    const Box want[] = {c.info, c.cursor, c.pitch, c.yaw};
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const ax::RGN& g = regions[i];
      EXPECT_EQ(g.Type, ax::AX_IVPS_RGN_TYPE_BITMAP);
      EXPECT_EQ(g.Index, 0);
      EXPECT_EQ(g.W, 0);
      EXPECT_EQ(g.H, 0);
      EXPECT_EQ(g.X, want[i].x);
      EXPECT_EQ(g.Y, want[i].y);
      ASSERT_TRUE(g.Img);
      EXPECT_EQ(g.Img->Width, want[i].w);
      EXPECT_EQ(g.Img->Height, want[i].h);
      EXPECT_EQ(g.Img->Stride, want[i].w * 4);
    }
  }
}

TEST(VectorRenderer, DrawsWhiteShapesOutlinedInBlackOnTransparencyInAlphaBlueGreenRedBytes) {
  std::unique_ptr<osd::VectorRenderer> r = osd::NewVectorRenderer(osd::kCanvasWidth, osd::kCanvasHeight);
  const std::vector<ax::RGN> regions = r->Render(2688, 1520, "2024/01/31\n12:00:00", 0, 0);
  // b = 70: the upper bar covers x 70..72, y 0..50; its outline straddles both edges, so its
  // pixels are opaque grey and the half-covered ones beside it translucent black.
  const ax::RgbaImage& cursor = *regions[1].Img;
  for (int x : {70, 71}) {
    const Px bar = At(cursor, x, 25);
    EXPECT_EQ(bar.a, 255);
    EXPECT_GT(bar.r, 90);
    EXPECT_EQ(bar.r, bar.g);
    EXPECT_EQ(bar.g, bar.b);
  }
  const Px edge = At(cursor, 69, 25);
  EXPECT_GT(edge.a, 60);
  EXPECT_LT(edge.a, 200);
  EXPECT_LT(edge.r, 20);
  EXPECT_TRUE(White(At(cursor, 70, 70)));  // the centre dot, radius 2
  const Px clear = At(cursor, 20, 20);
  EXPECT_EQ(clear.a, 0);
  EXPECT_EQ(clear.r + clear.g + clear.b, 0);

  // The yaw value box: translucent black beside the text, inside its rounded corners.
  const ax::RgbaImage& yaw = *regions[3].Img;
  const double c = 30, y0 = 10 + 1.2 * c, xc = (7 * c + 500) / 2;
  const Px box = At(yaw, static_cast<int>(xc - 2 * c), static_cast<int>(y0 + 1.75 * c));
  EXPECT_EQ(box.a, 136);
  EXPECT_EQ(box.r + box.g + box.b, 0);

  // Text is white: the first line has white pixels, the space between lines none.
  const ax::RgbaImage& info = *regions[0].Img;
  int white = 0, between = 0;
  for (int x = 0; x < info.Width; ++x) {
    for (int y = 10; y < 30; ++y) white += White(At(info, x, y));
    for (int y = 38; y < 45; ++y) between += At(info, x, y).a > 0;
  }
  EXPECT_GT(white, 50);
  EXPECT_EQ(between, 0);
}

// The white pixels of one column (rows), or of one row (columns): their centre.
double WhiteCentre(const ax::RgbaImage& img, int fixed, bool column, int from, int to) {
  double sum = 0;
  int n = 0;
  for (int v = from; v < to; ++v) {
    if (White(column ? At(img, fixed, v) : At(img, v, fixed))) {
      sum += v;
      ++n;
    }
  }
  return n ? sum / n : -1;
}

TEST(VectorRenderer, ScalePointersFollowPitchAndYaw) {
  std::unique_ptr<osd::VectorRenderer> r = osd::NewVectorRenderer(osd::kCanvasWidth, osd::kCanvasHeight);
  const double c = 30, L = 500;
  struct Case {
    double pitch, yaw;
  };
  for (const Case& k : {Case{90, -180}, Case{0, 0}, Case{-45, 90}}) {
    SCOPED_TRACE(testing::Message() << "pitch " << k.pitch << " yaw " << k.yaw);
    const std::vector<ax::RGN> regions = r->Render(2688, 1520, "", k.pitch, k.yaw);
    const ax::RgbaImage& pitch = *regions[2].Img;
    // The vertical bar is the column with the most white; the pointer's middle lies 0.5c right of it.
    int bar = 0, most = 0;
    for (int x = 0; x < pitch.Width; ++x) {
      int n = 0;
      for (int y = 0; y < pitch.Height; ++y) n += White(At(pitch, x, y));
      if (n > most) most = n, bar = x;
    }
    const double yc = pitch.Height / 2.0;
    EXPECT_NEAR(WhiteCentre(pitch, bar + static_cast<int>(0.45 * c), true, 0, pitch.Height), yc - k.pitch / 180 * L / 2,
                1.5);

    const ax::RgbaImage& yaw = *regions[3].Img;
    const double y0 = 10 + 1.2 * c, xc = (7 * c + L) / 2;
    EXPECT_NEAR(WhiteCentre(yaw, static_cast<int>(y0 + 0.5 * c), false, 0, yaw.Width), xc + k.yaw / 180 * L / 2, 1.5);
  }
  // Far outside the scale the pointer is cut off, nothing more.
  EXPECT_EQ(r->Render(1920, 1080, "", 1000, -1000).size(), 4u);
}

TEST(VectorRenderer, APartIsDrawnAgainOnlyWhenWhatItShowsChanged) {
  std::unique_ptr<osd::VectorRenderer> r = osd::NewVectorRenderer(osd::kCanvasWidth, osd::kCanvasHeight);
  const std::vector<ax::RGN> first = r->Render(1920, 1080, "12:00:00", 10, 20);
  auto same = [&](const std::vector<ax::RGN>& now) {
    std::vector<bool> kept;
    for (size_t i = 0; i < now.size(); ++i) kept.push_back(now[i].Img == first[i].Img);
    return kept;
  };
  // Parts: information text, cursor, pitch scale, yaw scale.
  EXPECT_EQ(same(r->Render(1920, 1080, "12:00:00", 10, 20)), (std::vector<bool>{true, true, true, true}));
  const std::vector<ax::RGN> ticked = r->Render(1920, 1080, "12:00:01", 10, 20);
  EXPECT_EQ(same(ticked), (std::vector<bool>{false, true, true, true}));
  EXPECT_NE(std::memcmp(ticked[0].Img->Pix.data(), first[0].Img->Pix.data(), first[0].Img->Pix.size()), 0);
  EXPECT_EQ(same(r->Render(1920, 1080, "12:00:01", 11, 20)), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(same(r->Render(1920, 1080, "12:00:01", 11, -5)), (std::vector<bool>{false, true, false, false}));
  const std::vector<ax::RGN> resized = r->Render(1280, 720, "12:00:01", 11, -5);
  EXPECT_EQ(same(resized), (std::vector<bool>{false, false, false, false}));
  EXPECT_LT(resized[1].Img->Width, first[1].Img->Width);
  // Back to the first inputs: drawn again, the same pixels as then.
  const std::vector<ax::RGN> again = r->Render(1920, 1080, "12:00:00", 10, 20);
  for (size_t i = 0; i < again.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(again[i].Img->Pix.size(), first[i].Img->Pix.size());
    EXPECT_EQ(std::memcmp(again[i].Img->Pix.data(), first[i].Img->Pix.data(), first[i].Img->Pix.size()), 0);
    EXPECT_EQ(again[i].X, first[i].X);
    EXPECT_EQ(again[i].Y, first[i].Y);
  }
}

// With no task to be had for a part (a process out of address space for another stack), the
// parts are drawn in turn: the same four bitmaps, and a line in the log.
TEST(VectorRenderer, WithoutATaskForAPartItDrawsThePartsInTurn) {
  std::unique_ptr<osd::VectorRenderer> r = osd::NewVectorRenderer(osd::kCanvasWidth, osd::kCanvasHeight);
  // A second renderer, so every part is drawn again.
  std::unique_ptr<osd::VectorRenderer> fresh = osd::NewVectorRenderer(osd::kCanvasWidth, osd::kCanvasHeight);
  const std::vector<ax::RGN> want = r->Render(1920, 1080, "2024/01/31\n12:00:00", 10, 20);
  // Every new thread asks for a stack larger than the address space can give.
  pthread_attr_t was, huge;
  ASSERT_EQ(pthread_getattr_default_np(&was), 0);
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  const size_t kHugeStack = sizeof(void*) == 8 ? size_t{1} << 46 : size_t{0xF0000000u};
  ASSERT_EQ(pthread_attr_setstacksize(&huge, kHugeStack), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  testing::internal::CaptureStderr();
  const std::vector<ax::RGN> got = fresh->Render(1920, 1080, "2024/01/31\n12:00:00", 10, 20);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pthread_setattr_default_np(&was), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&was);
  EXPECT_NE(log.find("osd: no task for a part ("), std::string::npos) << log;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].X, want[i].X) << i;
    EXPECT_EQ(got[i].Y, want[i].Y) << i;
    EXPECT_EQ(got[i].Img->Pix, want[i].Img->Pix) << i;
  }
}

TEST(InfoText, LinesAsTheOverlayShowsThem) {
  osd::InfoFields f;
  f.datetime = Clock::from_time_t(1706702400 + 3 * 3600 + 4 * 60 + 5);  // 2024-01-31 15:04:05 UTC
  f.uav.Longitude = 113.9;
  f.uav.Latitude = 22.5;
  f.uav.Altitude = 120.25;
  f.uav.Rng = 350.04;
  f.eo = 2;
  f.ir = 1.5;
  f.cpuTemp = 51.234;
  f.freeBytes = 31890729779;  // 29.7 GiB
  EXPECT_EQ(osd::InfoText(f),
            "2024/01/31\n15:04:05\nE 113.9000000\nN 22.5000000\nASL 120.2m\nRNG 350.0m\nEO/IR 2.0x/1.5x\n"
            "CPU 51.234°C\n29.7GB\n");

  struct Case {
    const char* name;
    void (*change)(osd::InfoFields&);
    const char* line;  // expected somewhere in the text
  };
  const Case cases[] = {
      {"west", [](osd::InfoFields& x) { x.uav.Longitude = -0.5; }, "\nW 0.5000000\n"},
      {"equator", [](osd::InfoFields& x) { x.uav.Latitude = 0; }, "\nN 0.0000000\n"},
      {"south", [](osd::InfoFields& x) { x.uav.Latitude = -33.25; }, "\nS 33.2500000\n"},
      {"no card, photo", [](osd::InfoFields& x) { x.freeBytes = 0, x.pic = true; }, "\nNO SDCARD PIC\n"},
      {"recording", [](osd::InfoFields& x) { x.rec = true, x.recDuration = 3725; }, "\n29.7GB\nREC 01:02:05\n"},
  };
  for (const Case& c : cases) {
    osd::InfoFields g = f;
    c.change(g);
    EXPECT_NE(osd::InfoText(g).find(c.line), std::string::npos) << c.name << ": " << osd::InfoText(g);
  }
}

class OsdState : public ::testing::Test {
 protected:
  void SetTemp(const char* text) { root_.write("/sys/class/thermal/thermal_zone0/temp", text); }
  void RemoveTemp() { fs::remove(root_.path("/sys/class/thermal/thermal_zone0/temp")); }

  testkit::PayloadRoot root_{"/sys/class/thermal/thermal_zone0"};
  ax::SdCard card_{"/mnt/mmc/"};  // not mounted under the test root
  ax::SharedUavInfo uav_;
};

TEST_F(OsdState, TextTakesTheStoredStateAndKeepsTheLastTemperatureWhenAReadFails) {
  std::unique_ptr<osd::OSD> o = osd::NewOSD(card_, uav_);
  uav_.Update([](ax::UavInfo& u) { u.Longitude = -0.5, u.Altitude = 88; });
  o->SetEOZoom(3);
  o->SetIRZoom(2);
  o->SetPicState(true);
  o->SetRecState(true, 61);
  SetTemp("48500\n");
  const auto before = Clock::now();
  std::string text = o->String();
  EXPECT_GE(o->Datetime(), before);
  EXPECT_LE(o->Datetime(), Clock::now());
  EXPECT_NE(text.find("\nW 0.5000000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nASL 88.0m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nEO/IR 3.0x/2.0x\nCPU 48.500°C\nNO SDCARD PIC\nREC 00:01:01\n"), std::string::npos) << text;

  RemoveTemp();
  o->SetPicState(false);
  o->SetRecState(false, 0);
  text = o->String();
  EXPECT_NE(text.find("\nCPU 48.500°C\nNO SDCARD\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("REC"), std::string::npos);
}

TEST_F(OsdState, OneFrameRenderedAtFullHdIsSavedForALook) {
  std::unique_ptr<osd::OSD> o = osd::NewOSD(card_, uav_);
  uav_.Update([](ax::UavInfo& u) {
    u.Longitude = 113.9345678, u.Latitude = 22.5123456, u.Altitude = 152.4, u.Rng = 873.2, u.Pitch = -30.5,
    u.Yaw = 42.3;
  });
  o->SetEOZoom(4);
  o->SetIRZoom(1);
  o->SetRecState(true, 3725);
  o->SetPicState(true);
  SetTemp("56125");
  cv::Mat frame(1080, 1920, CV_8UC3);
  for (int y = 0; y < frame.rows; ++y) {  // a sky-to-ground gradient with a bright patch
    frame.row(y).setTo(cv::Scalar(200 - y / 8, 150 - y / 12, 90 + y / 10));
  }
  cv::rectangle(frame, cv::Rect(1300, 120, 300, 200), cv::Scalar(250, 250, 250), cv::FILLED);
  const std::vector<ax::RGN> regions = o->Render(1920, 1080);
  ASSERT_EQ(regions.size(), 4u);
  Compose(frame, regions);
  ASSERT_TRUE(cv::imwrite("osd_1920x1080.png", frame));
  // The cursor's centre dot is white on the picture's centre.
  const cv::Vec3b centre = frame.at<cv::Vec3b>(540, 960);
  EXPECT_GT(centre[0] + centre[1] + centre[2], 600);
}

}  // namespace
