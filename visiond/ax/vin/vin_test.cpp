// The capture wrappers (vin, mipi, isp) on the stand-in SDK: the records they send, the AF
// statistics they read, their error texts and the calls they refuse to make.
#include "visiond/ax/vin/vin.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ax_sys_api.h"
#include "ax_test.h"
#include "testing/call_log.h"
#include "visiond/ax/isp/isp.h"
#include "visiond/ax/mipi/mipi.h"
#include "visiond/ax/pool/pool.h"

namespace {

// A statistics record with `cols` x `rows` zones, zone i's sums V = i, H1 = 2i, H2 = 3i + 2^40.
std::unique_ptr<AX_ISP_AF_STATS_T> Stats(int cols, int rows) {
  auto s = std::make_unique<AX_ISP_AF_STATS_T>();
  AX_ISP_AF_STATS_BLOCK_T& b = s->tAfStats[0];
  // nZoneRowSize is the number of zones in one row, so it takes the column count.
  b.nZoneRowSize = static_cast<AX_U8>(cols);
  b.nZoneColSize = static_cast<AX_U8>(rows);
  // Fills every zone the block holds, whatever the grid, so a reader that runs past cols x rows
  // picks up non-zero sums and fails the test.
  for (int i = 0; i < AX_ISP_AF_ROI_NUM_MAX; ++i) {
    b.tAfRoiV[i].nSharpness = i;
    b.tAfRoiH1[i].nSharpness = 2 * i;
    // The 2^40 part does not fit in 32 bits, so a sum cut to 32 bits anywhere on the way would
    // show.
    b.tAfRoiH2[i].nSharpness = 3 * i + (uint64_t{1} << 40);
  }
  return s;
}

uint64_t Le64(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  // Starts at the highest byte and shifts it up, undoing the low-byte-first order. The cast to
  // uint8_t keeps a byte of 0x80 or more from being sign-extended into the upper bits.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

class Vin : public ::testing::Test {
 protected:
  void SetUp() override { AX_TEST_Reset(); }
  // Runs after each test, so the count of blocks in use is checked for the whole fixture and not
  // just for the test that takes frames.
  void TearDown() override {
    AX_TEST_Reset();
    EXPECT_EQ(AX_TEST_BlocksInUse(), 0u);
  }
};

TEST_F(Vin, AfStatisticsParametersRoundTheWindowAndKeepTheFixedTables) {
  struct Case {
    int x, y, w, h, hN, vN;
    int offH, offV, numH, numV, zoneW, zoneH;
  };
  // The first case has odd offsets and divides evenly; the other two need rounding. In the third,
  // 960 / 19 is 50 and 540 / 11 is 49, and both round down to 48.
  for (const Case& c :
       {Case{101, 51, 1000, 600, 10, 6, 100, 50, 9, 5, 100, 100}, Case{0, 0, 1000, 600, 16, 9, 0, 0, 15, 8, 60, 64},
        Case{480, 270, 960, 540, 19, 11, 480, 270, 18, 10, 48, 48}}) {
    const AF_STAT_PARAM_T p = vin::AfStatParamOf(c.x, c.y, c.w, c.h, c.hN, c.vN);
    EXPECT_EQ(p.AfRoi.RoiOffsetH, c.offH);
    EXPECT_EQ(p.AfRoi.RoiOffsetV, c.offV);
    EXPECT_EQ(p.AfRoi.RoiRegionNumH, c.numH);
    EXPECT_EQ(p.AfRoi.RoiRegionNumV, c.numV);
    EXPECT_EQ(p.AfRoi.RoiRegionW, c.zoneW);
    EXPECT_EQ(p.AfRoi.RoiRegionH, c.zoneH);
  }
  // The window and grid do not matter from here on; the fields checked next are the same for any
  // arguments.
  const AF_STAT_PARAM_T p = vin::AfStatParamOf(0, 0, 100, 100, 1, 1);
  EXPECT_EQ(p.AfEnable, 1);
  EXPECT_EQ(p.AfBayer2Y.CoeffG, 2726);
  EXPECT_EQ(p.AfGamma.GammaLut[1], 3390);
  EXPECT_EQ(p.AfGamma.GammaLut[32], 16383);
  EXPECT_EQ(p.AfScaler.WeightLut[0], 2048);
  EXPECT_EQ(p.AfScaler.WeightLut[1], 2047);
  EXPECT_EQ(p.AfScaler.WeightLut[2], 0);
  EXPECT_EQ(p.AfCoring.CoringGain, 2176);
  EXPECT_EQ(p.AfCoring.CoringLut[15], 14);

  const AF_IIR_REF_LIST_T list = vin::AfIirRefList();
  EXPECT_EQ(list.ViirRefNum, 10u);
  EXPECT_EQ(list.H2IirRefNum, 10u);
  EXPECT_EQ(list.H1IirRefList[0].StartFreq, 104858u);
  EXPECT_EQ(list.VIirRefList[3].IirCoefList[0], 329);
  EXPECT_EQ(list.H2IirRefList[9].IirCoefList[9], -13716);
  // Index 10 is the first row after the ten filled ones, so this checks that the rest of the list
  // is sent as zeros.
  EXPECT_EQ(list.VIirRefList[10].EndFreq, 0u);
}

TEST_F(Vin, AfAveragesAndRawZonesReadAtMostTheZonesAStatisticsBlockHolds) {
  // 12 x 15 zones: all 180 read.
  auto full = Stats(12, 15);
  EXPECT_EQ(vin::AfZones(*full), 180);
  const std::string raw = vin::AfRawOf(*full);
  ASSERT_EQ(raw.size(), 4320u);
  // Zone 7 starts at byte 168. Its three sums should be 7, 14 and 21 + 2^40, which checks the zone
  // order and the V, H1, H2 order together.
  EXPECT_EQ(Le64(raw, 24 * 7 + 0), 7u);
  EXPECT_EQ(Le64(raw, 24 * 7 + 8), 14u);
  EXPECT_EQ(Le64(raw, 24 * 7 + 16), 21u + (uint64_t{1} << 40));
  const vin::AfAverages a = vin::AfAveragesOf(*full);
  // The sum is 16110, and 16110 / 180 is 89.5, so both sides truncate to 89.
  EXPECT_EQ(a.V, 179u / 2);  // (0 + ... + 179) / 180
  EXPECT_EQ(a.H1, 179u);

  // The API's default grid (19 x 11 = 209) is read over the 180 zones held.
  auto grid = Stats(19, 11);
  EXPECT_EQ(vin::AfZones(*grid), 180);
  EXPECT_EQ(vin::AfRawOf(*grid).size(), 4320u);
  // The 2^40 part averages to itself. The rest is 3 * 16110 / 180 = 268.5, cut to 268, the same as
  // 537 / 2.
  EXPECT_EQ(vin::AfAveragesOf(*grid).H2, (uint64_t{1} << 40) + 3 * 179u / 2);

  auto few = Stats(3, 2);
  EXPECT_EQ(vin::AfRawOf(*few).size(), 6u * 24);
  // 15 / 6 truncates to 2; the non-zero sums stored beyond zone 5 must not count.
  EXPECT_EQ(vin::AfAveragesOf(*few).V, (0u + 1 + 2 + 3 + 4 + 5) / 6);

  auto none = Stats(0, 0);  // no zone: zero averages, no bytes
  EXPECT_EQ(vin::AfAveragesOf(*none).H1, 0u);
  EXPECT_TRUE(vin::AfRawOf(*none).empty());
}

TEST_F(Vin, RefusedArgumentsSendNothing) {
  // An ax::Error tests as true when it holds an error, so EXPECT_TRUE means the call was refused.
  // The three calls cover no columns, no rows, and 300 columns against the limit of 255.
  EXPECT_TRUE(vin::SetAfStatParam(0, 0, 0, 1000, 600, 0, 11));
  EXPECT_TRUE(vin::SetAfStatParam(0, 0, 0, 1000, 600, 19, 0));
  EXPECT_TRUE(vin::SetAfStatParam(0, 0, 0, 1000, 600, 300, 11));
  // The error alone could have come from the SDK; the call log shows that the wrapper stopped
  // first.
  EXPECT_FALSE(testkit::calls::Called("AX_ISP_IQ_SetAfStatParam"));
  EXPECT_TRUE(vin::SetPoolAttr(0, {}));
  // Seven is one more than the most allowed, and the empty list above is one fewer than the least.
  EXPECT_TRUE(vin::SetPoolAttr(0, std::vector<ax::PoolConfig>(7)));
  EXPECT_FALSE(testkit::calls::Called("AX_VIN_SetPoolAttr"));
}

TEST_F(Vin, SdkFailuresBecomeEachPackagesText) {
  // The chosen status is one the wrapper cannot produce itself, so finding it in the text shows
  // that it was carried through unchanged.
  AX_TEST_InjectFailure("AX_VIN_Create", 0x80110012);
  EXPECT_EQ(vin::Create(0).str(), "VIN 0x80110012");
  // The small code shows that the hex digits are not padded with zeros.
  AX_TEST_InjectFailure("AX_MIPI_RX_Reset", 0x5);
  EXPECT_EQ(mipi::RxReset(0).str(), "MIPI 0x5");
  AX_TEST_InjectFailure("AX_ISP_Open", 0x80040014);
  EXPECT_EQ(isp::Open(0).str(), "ISP 0x80040014");

  // The AE algorithm's two steps stop at the first failure.
  AX_TEST_ClearCallLog();
  AX_TEST_InjectFailure("AX_ISP_ALG_AeRegisterSensor", 0x7);
  EXPECT_EQ(isp::RegisterAeAlgLib(0, nullptr).str(), "ISP 0x7");
  // The library callback is the second step, so its absence from the log shows that the first
  // failure ended the call.
  EXPECT_FALSE(testkit::calls::Called("AX_ISP_RegisterAeLibCallback"));
}

TEST_F(Vin, RecordsCarryTheSensorsAttributesWithAlignedStrides) {
  // A width of 1000 is not aligned, so the stride must differ from it; with an aligned width a
  // stride merely copied from the width would pass unnoticed.
  sensor::Made made = sensor::New("imx415", [](sensor::Option& o) {
    o.Width = 1000;
    o.Height = 562;
  });
  ASSERT_FALSE(made.err);
  const sensor::Sensor& s = *made.sensor;
  const AX_VIN_CHN_ATTR_T chn = vin::ChnAttrOf(s.GetChnsAttr());
  EXPECT_EQ(chn.tChn[1].bEnable, AX_TRUE);
  EXPECT_EQ(chn.tChn[1].nWidth, 1000u);
  EXPECT_EQ(chn.tChn[1].nWidthStride, 1024u);
  // A disabled channel still carries its stride, as ChnAttrOf converts every channel.
  EXPECT_EQ(chn.tChn[0].bEnable, AX_FALSE);
  EXPECT_EQ(chn.tChn[0].nWidthStride, 3840u);
  const AX_PIPE_ATTR_T pipe = vin::PipeAttrOf(s.GetPipeAttr());
  // The requested 1000 x 562 shows up on channel 1, while the pipe keeps the sensor's 3840.
  EXPECT_EQ(pipe.nWidth, 3840u);
  EXPECT_EQ(pipe.nWidthStride, 3840u);
  EXPECT_EQ(pipe.ePixelFmt, AX_FORMAT_BAYER_RAW_10BPP);
  const AX_DEV_ATTR_T dev = vin::DevAttrOf(s.GetDevAttr());
  EXPECT_EQ(dev.tDevImgRgn.nStartX, 12u);
  EXPECT_EQ(dev.tDevImgRgn.nHeight, 2160u);
  const AX_VIN_INTF_ATTR_T zero{};
  // Compares the whole block byte by byte, so a value written to any of its fields fails the test.
  EXPECT_EQ(std::memcmp(&dev.tIntfAttr, &zero, sizeof zero), 0);
  const AX_SNS_ATTR_T sns = vin::SnsAttrOf(s.GetSnsAttr());
  // The sensor's own width is 24 pixels more than the pipe's 3840; the device region checked above
  // starts 12 pixels in.
  EXPECT_EQ(sns.nWidth, 3864u);
  EXPECT_EQ(sns.eBayerPattern, AX_BP_GBRG);
  const AX_MIPI_RX_ATTR_T rx = mipi::RxAttrOf(s.GetMipiRxAttr());
  EXPECT_EQ(rx.eLaneNum, AX_MIPI_LANE_4);
  const AX_S8 map[AX_MIPI_LANE_MAP_NUM] = {0, 1, 3, 4, 2, 0};
  EXPECT_EQ(std::memcmp(rx.nLaneMap, map, sizeof map), 0);
}

TEST_F(Vin, ADummyPipeTakesFramesAndReportsTheirSizeFromStrideAndHeight) {
  // The steps up to Start build on each other: system, pools and capture come first, then the pipe
  // and its attributes, the binding and the ISP. ASSERT stops at the first failure, since the
  // later steps would fail for the same reason.
  ASSERT_EQ(AX_SYS_Init(), 0);
  ASSERT_FALSE(pool::SetConfig(1920, 1080));
  ASSERT_FALSE(pool::Init());
  ASSERT_FALSE(vin::Init());
  sensor::Made made = sensor::New("imx327");
  ASSERT_FALSE(made.err);
  const sensor::Sensor& s = *made.sensor;
  ASSERT_FALSE(vin::Create(2));
  // Mode 1 is the dummy mode: the picture comes from SendYuvFrame below, so no sensor is
  // registered and no stream is switched on.
  ASSERT_FALSE(vin::SetRunMode(2, 1));
  ASSERT_FALSE(vin::SetDevAttr(2, s.GetDevAttr()));
  ASSERT_FALSE(vin::SetPipeAttr(2, s.GetPipeAttr()));
  ASSERT_FALSE(vin::SetChnAttr(2, s.GetChnsAttr()));
  ASSERT_FALSE(vin::SetDevBindPipe(2, 2));
  ASSERT_FALSE(isp::Open(2));
  ASSERT_FALSE(vin::Start(2));

  // AE parameters: the fixed-frame-rate mode round trip; a failing read writes nothing.
  ASSERT_FALSE(vin::SetFixFramerateMode(2, 0));
  EXPECT_EQ(*vin::GetFixFramerateMode(2), 0);
  AX_TEST_ClearCallLog();
  AX_TEST_InjectFailure("AX_ISP_IQ_GetAeParam", 0x9);
  EXPECT_EQ(vin::SetFixFramerateMode(2, 1).str(), "VIN 0x9");
  EXPECT_FALSE(testkit::calls::Called("AX_ISP_IQ_SetAeParam"));
  EXPECT_EQ(*vin::GetAELux(2), 0);  // no AE has run

  ax::Result<ax::NodeFrame> in = pool::GetVideoFrame(1920, 1080, ax::AX_FORMAT_YUV420_SEMIPLANAR, -1);
  ASSERT_TRUE(in.ok());
  // Fills luma and chroma alike, 3110400 bytes, so any byte of the picture can be checked later.
  std::memset(in->Blk.VirAddr, 60, 1920 * 1080 * 3 / 2);
  AX_IMG_INFO_T img{};
  img.tFrameInfo.stVFrame = *static_cast<AX_VIDEO_FRAME_T*>(in->Frame);
  ASSERT_FALSE(vin::SendYuvFrame(2, img));
  // The test gives up its own hold on the block right after sending; the picture is read back
  // below through the frame the pipe returns.
  ASSERT_FALSE(pool::ReleaseBlock(in->Blk));
  ax::Result<vin::YuvFrame> got = vin::GetYuvFrame(2, 1);
  ASSERT_TRUE(got.ok()) << got.error().str();
  EXPECT_EQ(got->Width, 1920);
  EXPECT_EQ(got->Height, 1080);
  const AX_VIDEO_FRAME_T& f = got->Frame.tFrameInfo.stVFrame;
  EXPECT_EQ(f.u32FrameSize, 3110400u);
  // Checks that the address was looked up from the frame's own block id.
  EXPECT_EQ(f.u64PhyAddr[0], AX_POOL_Handle2PhysAddr(f.u32BlkId[0]));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(f.u64VirAddr[0]))[5000], 60);
  EXPECT_FALSE(vin::ReleaseYuvFrame(2, 1, got->Frame));

  // The newest picture measured on the grid just set: 24 bytes per zone.
  ASSERT_FALSE(vin::SetAFIirRefList(2));
  ASSERT_FALSE(vin::SetAfStatParam(2, 0, 0, 960, 540, 4, 3));
  ax::Result<std::string> raw = vin::GetAFRaw(2);
  ASSERT_TRUE(raw.ok());
  // A grid of 4 x 3 gives 12 zones, so 288 bytes; the count comes from the grid just set.
  EXPECT_EQ(raw->size(), 12u * 24);
  // These arguments pass CheckAfStatParam, so the error has to come from the SDK: 40 / 19 is 2 and
  // 40 / 11 is 3, and both round down to 0.
  EXPECT_TRUE(vin::SetAfStatParam(2, 0, 0, 40, 40, 19, 11));  // zones below 8 pixels: the SDK refuses
}

}  // namespace
