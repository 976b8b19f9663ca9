// Access unit delimiters: every unit a client receives ends with one, so its parser can close the
// unit at once; a publisher's own leading delimiter is not doubled; ffmpeg still decodes every
// picture, and GStreamer's rtspsrc gets every picture. Units come from ffmpeg's testsrc2
// (testkit::Stream), pushed at the stream's pace.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "libs/streamserver/server.h"
#include "libs/streamserver/testing/rtsp_probe.h"
#include "libs/streamserver/testing/running_server.h"
#include "libs/videopacket/annexb.h"
#include "testing/clips.h"
#include "testing/wait.h"

namespace streamserver {
namespace {

using namespace std::chrono_literals;
using testing::RtpPacket;
using testing::RtspProbe;
using videopacket::Codec;

constexpr int kFps = 30;

struct Case {
  const char* name;
  Codec codec;
  bool ownDelimiter;  // the publisher's units begin with a delimiter of their own
};

int PayloadType(Codec codec) { return codec == Codec::kH264 ? kPayloadH264 : kPayloadH265; }
int AudType(Codec codec) { return codec == Codec::kH264 ? 9 : 35; }

std::vector<testkit::AccessUnit> Units(const Case& c) {
  std::string error;
  std::vector<testkit::AccessUnit> units = testkit::Stream({.codec = c.codec}, &error);
  EXPECT_FALSE(units.empty()) << error;
  if (c.ownDelimiter) {
    const std::vector<uint8_t> aud = c.codec == Codec::kH264 ? std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xF0}
                                                             : std::vector<uint8_t>{0, 0, 0, 1, 0x46, 0x01, 0x50};
    for (testkit::AccessUnit& u : units) u.bytes.insert(u.bytes.begin(), aud.begin(), aud.end());
  }
  return units;
}

class DelimiterTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(R"({"listen": "127.0.0.1", "rtsp": {"port": 0}})", &error)) << error;
    session_ = server_->OpenSession("live", &error);
    ASSERT_NE(session_, nullptr) << error;
    units_ = Units(GetParam());
    ASSERT_FALSE(units_.empty());
    pusher_ = std::jthread([this](std::stop_token stop) {
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; !stop.stop_requested(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * i / kFps));
        (void)session_->WriteVideo(PayloadType(GetParam().codec), testkit::FrameStampMs(static_cast<int64_t>(i), kFps),
                                   units_[i % units_.size()].bytes);
        ++pushes_;
      }
    });
    ASSERT_TRUE(testkit::WaitFor([this] { return pushes_ > 0; }, 60s, 1ms));
  }
  void TearDown() override {
    pusher_ = {};
    session_.reset();
    server_.Stop();
  }

  testing::RunningServer server_;
  std::unique_ptr<Session> session_;
  std::vector<testkit::AccessUnit> units_;
  std::atomic<int> pushes_{0};
  std::jthread pusher_;  // stopped first
};

// The payloader sends the delimiter as a packet of its own, after the picture's last packet and
// with the picture's time: a unit is every packet of one RTP time.
TEST_P(DelimiterTest, EveryUnitEndsWithOneDelimiterAfterItsPicture) {
  const Codec codec = GetParam().codec;
  RtspProbe probe;
  std::string error;
  ASSERT_TRUE(probe.Play(server_->RtspPort(), "/live", 60s, &error)) << error;
  RtpPacket packet;
  std::vector<int> unit;
  uint32_t time = 0;
  int units = 0;
  while (units < 40 && probe.Next(&packet, 60s)) {
    if (!unit.empty() && packet.timestamp != time) {
      SCOPED_TRACE(::testing::Message() << "unit " << units);
      EXPECT_EQ(unit.back(), AudType(codec));
      EXPECT_EQ(std::count(unit.begin(), unit.end(), AudType(codec)), 1);
      EXPECT_TRUE(std::any_of(unit.begin(), unit.end(), [&](int t) { return videopacket::IsVcl(t, codec); }));
      unit.clear();
      ++units;
    }
    time = packet.timestamp;
    for (int t : RtspProbe::NalTypes(packet.payload, codec)) unit.push_back(t);
  }
  EXPECT_EQ(units, 40);
}

TEST_P(DelimiterTest, FfmpegDecodesEveryPictureWithoutComplaint) {
  for (const char* transport : {"tcp", "udp"}) {
    const testkit::RunResult run =
        testkit::Run({"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i",
                      server_.Url("live"), "-frames:v", "60", "-f", "null", "-", "-nostats", "-progress", "pipe:1"},
                     60s);
    std::string errors;
    EXPECT_EQ(testing::DecodedFrames(run, &errors), 60) << transport;
    EXPECT_EQ(errors, "") << transport;
  }
}

// GStreamer's RTSP client, depayloaded and parsed into units as a player would. Its parser hands
// the delimiter on as a unit of its own (the payloader marks it as one): every picture still
// comes, one a unit, with time stamps that only go forward, and the units between them hold the
// delimiter alone, which a decoder passes over.
TEST_P(DelimiterTest, GstreamerRtspsrcGetsEveryPictureWithDelimitersBetween) {
  const Codec codec = GetParam().codec;
  const std::string kind = codec == Codec::kH264 ? "264" : "265";
  const std::string launch = "rtspsrc location=" + server_.Url("live") + " protocols=tcp latency=0 ! rtph" + kind +
                             "depay ! h" + kind + "parse ! video/x-h" + kind +
                             ",stream-format=byte-stream,alignment=au ! appsink name=sink sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &err);
  ASSERT_NE(pipeline, nullptr) << (err ? err->message : "");
  GstAppSink* sink = GST_APP_SINK(gst_bin_get_by_name(GST_BIN(pipeline), "sink"));
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstClockTime last = GST_CLOCK_TIME_NONE;
  int pictures = 0;
  for (int i = 0; pictures < 60 && i < 200; ++i) {
    GstSample* sample = gst_app_sink_try_pull_sample(sink, 20 * GST_SECOND);
    ASSERT_NE(sample, nullptr) << "unit " << i;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_READ));
    int vcl = 0, other = 0;
    for (const videopacket::Nal& n : videopacket::FindNals({map.data, map.size}, codec)) {
      if (videopacket::IsVcl(n.type, codec)) {
        ++vcl;
      } else if (n.type != AudType(codec)) {
        ++other;
      }
    }
    EXPECT_LE(vcl, 1) << "unit " << i;  // one slice a picture in these streams
    if (vcl == 0) {
      EXPECT_EQ(other, 0) << "unit " << i;
    }
    if (vcl == 1) {
      ++pictures;
      if (GST_CLOCK_TIME_IS_VALID(last)) {
        EXPECT_GT(GST_BUFFER_PTS(buf), last) << "unit " << i;
      }
      last = GST_BUFFER_PTS(buf);
    }
    gst_buffer_unmap(buf, &map);
    gst_sample_unref(sample);
  }
  EXPECT_EQ(pictures, 60);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

INSTANTIATE_TEST_SUITE_P(Publishers, DelimiterTest,
                         ::testing::Values(Case{"H264", Codec::kH264, false}, Case{"H265", Codec::kH265, false},
                                           Case{"H264OwnDelimiter", Codec::kH264, true},
                                           Case{"H265OwnDelimiter", Codec::kH265, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace streamserver
