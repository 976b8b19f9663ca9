/*
 * Tests the sensor package on two kinds of driver library. Models made by sensor::New load the
 * libraries named after them and are checked for their attribute tables, exported symbols and
 * mirrored pictures. TestModel objects load small test libraries instead, where Fake() reaches the
 * state the driver records into, so a test can call a sensor method and then read which value
 * arrived at the driver. Init has to come before Fake() and the driver calls, and DeInit ends the
 * use of both.
 */
#include "visiond/ax/sensor/sensor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "testing/run.h"
#include "visiond/ax/sensor/testing/fake_driver.h"

namespace {

const std::vector<std::string> kModels = {"gc4653", "gc5603", "imx327",  "imx334",  "imx415",
                                          "imx464", "imx678", "os04a10", "os08a20", "sc200ai"};

// The name is the one part that varies, and it also picks the library and the symbol: "nosuch"
// leads to libsns_nosuch.so, "notable" to gSnsnotableObj.
constexpr sensor::ModelSpec TableOf(const char* model) {
  return sensor::ModelSpec{model,
                           AX_SNS_CLK_24M,
                           640,
                           480,
                           AX_RT_RAW10,
                           AX_HCGLCG_NOT_SUPPORT,
                           2,
                           0,
                           ax::AX_FORMAT_BAYER_RAW_10BPP,
                           {0, 0, 640, 480},
                           AX_BP_RGGB};
}

// A model on one of the test's driver libraries (or on none at all).
class TestModel : public sensor::Base {
 public:
  explicit TestModel(const char* model, const sensor::OptionFunc& option = nullptr) : Base(TableOf(model), option) {}
};

// RTLD_NOLOAD finds the library only if it is already in the process, so this answers null until a
// sensor's Init has loaded it. Because no second copy is loaded, the state returned is the one the
// sensor's own driver calls write to.
FakeDriverState* Fake() {
  void* lib = dlopen("libsns_fake.so", RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  auto get = reinterpret_cast<FakeDriverState* (*)()>(dlsym(lib, "TestFakeDriver"));
  dlclose(lib);  // the sensor keeps its own reference
  return get != nullptr ? get() : nullptr;
}

TEST(Sensor, Imx415WithoutOptionsDeliversItsWindowOnChannelOne) {
  sensor::Made made = sensor::New("imx415");
  ASSERT_FALSE(made.err) << made.err.str();
  // LibraryName and ObjectName are read through Base. The reference form of the cast throws on a
  // wrong type instead of giving a null to check.
  auto& s = dynamic_cast<sensor::Base&>(*made.sensor);
  EXPECT_EQ(s.LibraryName(), "libsns_imx415.so");
  EXPECT_EQ(s.ObjectName(), "gSnsimx415Obj");
  EXPECT_EQ(s.Model(), "imx415");
  EXPECT_FALSE(s.IsDummy());
  // The driver table is present although the test makes no Init call of its own after New.
  EXPECT_NE(s.GetSnsFuncs(), nullptr);
  const sensor::ChnsAttr& chn = s.GetChnsAttr();
  EXPECT_TRUE(chn[1].Enable);
  EXPECT_FALSE(chn[0].Enable);
  EXPECT_FALSE(chn[2].Enable);
  EXPECT_EQ(chn[1].Width, 3840);
  EXPECT_EQ(chn[1].Height, 2160);
  EXPECT_EQ(chn[1].ImgFormat, ax::AX_FORMAT_YUV420_SEMIPLANAR);
  // The sensor's full width exceeds the delivered window: the window starts at column 12 and is
  // 3840 wide, so it ends at 3852, inside 3864.
  EXPECT_EQ(s.GetSnsAttr().Width, 3864);
  EXPECT_EQ(s.GetSnsAttr().BayerPattern, 2);
  EXPECT_EQ(s.GetSnsAttr().Framerate, 30);
  EXPECT_EQ(s.GetDevAttr().DevImgRgn.StartX, 12);
  EXPECT_EQ(s.GetDevAttr().DevImgRgn.StartY, 1);
  EXPECT_EQ(s.GetDevAttr().PixelFmt, ax::AX_FORMAT_BAYER_RAW_10BPP);
  EXPECT_EQ(s.GetClkRate(), 27000000);
  EXPECT_EQ(s.GetMipiRxAttr().LaneNum, 4);
  EXPECT_EQ(s.GetMipiRxAttr().LaneMap, (std::array<int, 6>{0, 1, 3, 4, 2, 0}));
  ax::Result<int> id = s.ChipId(0);
  ASSERT_TRUE(id.ok()) << id.error().str();
  EXPECT_EQ(*id, 0x0415);
}

TEST(Sensor, EveryModelLoadsItsDriverWhichExportsItsTable) {
  for (const std::string& model : kModels) {
    sensor::Made made = sensor::New(model);
    ASSERT_FALSE(made.err) << model << ": " << made.err.str();
    const sensor::Sensor& s = *made.sensor;
    // The pipe and the channels follow the device's window.
    EXPECT_EQ(s.GetPipeAttr().Width, s.GetDevAttr().DevImgRgn.Width) << model;
    EXPECT_EQ(s.GetChnsAttr()[1].Height, s.GetDevAttr().DevImgRgn.Height) << model;
    EXPECT_EQ(s.GetPipeAttr().PixelFmt, s.GetDevAttr().PixelFmt) << model;
    // The library file itself is inspected with nm, so the symbol name is checked independently of
    // the code that looks it up.
    const testkit::RunResult nm =
        testkit::Run({"nm", "-D", "--defined-only", std::string(SENSOR_LIBRARY_DIR) + "/libsns_" + model + ".so"});
    ASSERT_EQ(nm.status, 0) << nm.err;
    const std::string& symbols = nm.out;
    // The leading space and the trailing newline tie the match to a whole name in nm's output. A
    // longer symbol that merely contains the name would not pass.
    EXPECT_NE(symbols.find(" gSns" + model + "Obj\n"), std::string::npos) << model << ":\n" << symbols;
  }
}

TEST(Sensor, UnknownModelsAreRefusedByName) {
  // One name each for wrong case, a missing last character, no text and a trailing space: the
  // lookup is exact and neither trims nor folds case. The refused name is repeated unchanged in
  // the message, so the empty one ends right after the colon and space.
  for (const char* model : {"IMX415", "imx41", "", "imx415 "}) {
    sensor::Made made = sensor::New(model);
    EXPECT_EQ(made.sensor, nullptr);
    EXPECT_EQ(made.err.str(), std::string("not support sensor: ") + model);
  }
}

TEST(Sensor, OptionsGiveBusClockPhyAndTheSizeOfChannelOne) {
  sensor::Made half = sensor::New("imx415", [](sensor::Option& o) { o.Width = 1920; });
  ASSERT_FALSE(half.err);
  EXPECT_EQ(half.sensor->GetChnsAttr()[1].Width, 3840);  // both sizes are needed
  sensor::Made both = sensor::New("imx415", [](sensor::Option& o) {
    o.Width = 1920;
    o.Height = 1080;
    // The bus number is checked where Reset hands it to the driver, in
    // DriverCallsGoThroughTheirEntries.
    o.BusId = 3;
    o.ClkIdx = 2;
    o.PhySel = 1;
  });
  ASSERT_FALSE(both.err);
  EXPECT_EQ(both.sensor->GetChnsAttr()[1].Width, 1920);
  EXPECT_EQ(both.sensor->GetChnsAttr()[1].Height, 1080);
  EXPECT_EQ(both.sensor->GetPipeAttr().Width, 3840);  // the pipe scales down to the channel
  EXPECT_EQ(both.sensor->GetClkIdx(), 2);
  EXPECT_EQ(both.sensor->GetMipiRxAttr().PhySel, 1);
}

TEST(Sensor, AMissingDriverGivesTheLoadersMessage) {
  TestModel missing("nosuch");
  EXPECT_EQ(missing.Init().str(), "libsns_nosuch.so: cannot open shared object file: No such file or directory");
  EXPECT_EQ(missing.GetSnsFuncs(), nullptr);
  EXPECT_EQ(missing.ChipId(0).error().str(), "SNS 0xFFFFFFFF");  // nothing to call

  // This library opens but was built without its table, so Init gets past the loading and fails at
  // the symbol lookup instead.
  TestModel noTable("notable");
  const std::string err = noTable.Init().str();
  EXPECT_NE(err.find("undefined symbol: gSnsnotableObj"), std::string::npos) << err;
  // DeInit after a failed Init reports no error.
  EXPECT_FALSE(noTable.DeInit());
}

TEST(Sensor, DriverCallsGoThroughTheirEntries) {
  TestModel s("fake", [](sensor::Option& o) { o.BusId = 7; });
  ASSERT_FALSE(s.Init());
  FakeDriverState* fake = Fake();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(*s.ChipId(1), 0x1234);

  struct Case {
    bool mirror, flip;
    int mode;
  };
  // The two switches act as bits of one mode: mirror adds 1, flip adds 2, and both together give
  // 3.
  for (const Case& c : {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 3}}) {
    ASSERT_FALSE(s.MirrorFlip(0, c.mirror, c.flip));
    EXPECT_EQ(fake->mirrorFlip, c.mode);
  }
  // The fake accepts a new rate only with parameters whose frame rate is 30, the value its
  // get-params entry fills in. Success therefore shows that SetFps read the current parameters
  // first and passed them on; a zeroed record would be answered with 1.
  ASSERT_FALSE(s.SetFps(0, 25));
  EXPECT_EQ(fake->fps, 25.0f);
  // Reset first tells the driver its bus, here the 7 from the options, and then calls the reset
  // entry.
  ASSERT_FALSE(s.Reset(0));
  EXPECT_EQ(fake->bus, 7);
  EXPECT_EQ(fake->resets, 1);
  fake->busAnswer = 5;
  EXPECT_EQ(s.Reset(0).str(), "SNS 0x5");
  EXPECT_EQ(fake->resets, 1);  // stops after the failing bus call
  fake->busAnswer = 0;

  EXPECT_EQ(s.GetTemp(0).error().str(), "SNS 0xFFFFFFFF");  // the driver has no temperature entry
  // The method takes milliseconds and the driver microseconds, so 12 becomes 12000.
  ASSERT_FALSE(s.SetIntegrationTime(0, 12));
  EXPECT_EQ(fake->intTimeUs, 12000u);
  // Zero is refused with an error.
  EXPECT_TRUE(s.SetIntegrationTime(0, 0));
  EXPECT_FALSE(s.DeInit());
  // The table pointer is dropped with the driver, and `fake` must not be read after this point
  // because its state lives in that library.
  EXPECT_EQ(s.GetSnsFuncs(), nullptr);
}

// The output arguments are real objects, so the null entry is the sole reason for each -1. Printed
// as unsigned hex, that -1 is the "SNS 0xFFFFFFFF" the other tests expect for a missing entry.
TEST(Sensor, GuardsCallNothingForAnEmptyEntry) {
  AX_S32 id = 0;
  AX_SNS_PARAMS_T params{};
  AX_SNS_AE_SHUTTER_CFG_T cfg{};
  EXPECT_EQ(sensor::pfn_sensor_chipid_invoke(nullptr, 0, &id), -1);
  EXPECT_EQ(sensor::pfn_sensor_reset_invoke(nullptr, 0), -1);
  EXPECT_EQ(sensor::pfn_sensor_set_bus_info_invoke(nullptr, 0, 1), -1);
  EXPECT_EQ(sensor::pfn_sensor_mirror_flip_invoke(nullptr, 0, AX_SNS_MF_FLIP), -1);
  EXPECT_EQ(sensor::pfn_sensor_get_params_invoke(nullptr, 0, &params), -1);
  EXPECT_EQ(sensor::pfn_sensor_set_fps_invoke(nullptr, 0, 25, &params), -1);
  EXPECT_EQ(sensor::pfn_sensor_get_temperature_info_invoke(nullptr, 0, &id), -1);
  EXPECT_EQ(sensor::pfn_sensor_get_integration_time_invoke(nullptr, 0, &cfg), -1);
  EXPECT_EQ(sensor::pfn_sensor_set_integration_time_invoke(nullptr, 0, &cfg), -1);
}

// A picture of the driver with the sensor's mirror/flip as `s` sets it (time 0, 128 x 96).
cv::Mat Picture(sensor::Sensor& s, bool mirror) {
  auto* funcs = static_cast<const AX_SENSOR_REGISTER_FUNC_T*>(s.GetSnsFuncs());
  // The driver is started through its raw entries on pipe 5; MirrorFlip below must name the same
  // pipe to affect this capture.
  funcs->pfn_sensor_init(5);
  funcs->pfn_sensor_streaming_ctrl(5, AX_TRUE);
  EXPECT_FALSE(s.MirrorFlip(5, mirror, false));
  // NV12 takes one and a half bytes a pixel: 12288 of luma and 6144 of interleaved chroma, 18432
  // in all. The chroma pointer below therefore starts at byte 12288.
  std::vector<uint8_t> nv12(128 * 96 * 3 / 2);
  const AX_SNS_IMAGE_T img{128, 96, 128, nv12.data(), nv12.data() + 128 * 96, 0, 0};
  EXPECT_EQ(funcs->pfn_sensor_capture(5, &img), 0);
  // The Mat only wraps the vector's memory, which is freed on return, so the clone is what keeps
  // the pixels valid for the caller. Just the luma plane is compared.
  return cv::Mat(96, 128, CV_8UC1, nv12.data()).rowRange(0, 48).clone();  // above the counter
}

TEST(Sensor, MirrorMirrorsThePictureAlsoOnTheSensorThatReadsOutMirrored) {
  for (const char* model : {"gc4653", "os04a10"}) {
    sensor::Made made = sensor::New(model);
    ASSERT_FALSE(made.err);
    const cv::Mat plain = Picture(*made.sensor, false);
    const cv::Mat mirrored = Picture(*made.sensor, true);
    cv::Mat back;
    cv::flip(mirrored, back, 1);
    // Flip code 1 swaps left and right. A largest difference of 0 means every pixel matches once
    // flipped back; the check after it makes sure that the pictures differ at all, since a mirror
    // call without effect could otherwise pass on a symmetric picture.
    EXPECT_EQ(cv::norm(plain, back, cv::NORM_INF), 0) << model;
    EXPECT_GT(cv::norm(plain, mirrored, cv::NORM_L1), 0) << model;
  }
}

}  // namespace
