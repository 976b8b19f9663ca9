// The stream publisher on the in-process streaming server, bound to loopback on a free port:
// an encoder pipeline watched by ffprobe, ffmpeg and a bare RTSP client over TCP and UDP, a
// stalled client beside a watching one, and the publisher's own rules (key frame first, time
// stamps, restarts, one session per name, the empty name, errors) with packets of known stamps.
#include "visiond/flow/node/rtsp_record_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ax_test.h"
#include "libs/streamserver/testing/rtsp_probe.h"
#include "libs/streamserver/testing/running_server.h"
#include "testing/clips.h"
#include "testing/stderr_capture.h"
#include "testing/wait.h"
#include "visiond/flow/byte_pool.h"
#include "visiond/flow/flow.h"
#include "visiond/flow/node/copy.h"
#include "visiond/flow/node/venc.h"
#include "visiond/testing/pattern_source.h"

namespace {

using namespace std::chrono_literals;
using streamserver::testing::RtpPacket;
using streamserver::testing::RtspProbe;
using videopacket::Codec;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;

std::shared_ptr<ax::SharedConfig> Cfg(const std::string& type, int kbps = 1500) {
  ax::Config c;
  c.Type = type;
  c.RcMode = "cbr";
  c.Bitrate = kbps;
  c.Framerate = kFps;
  c.Width = 640;
  c.Height = 360;
  return std::make_shared<ax::SharedConfig>(c);
}

class Publisher : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(R"({"listen": "127.0.0.1", "rtsp": {"port": 0}})"); }
  void TearDown() override { StopServer(); }

  void StartServer(const std::string& json) {
    std::string error;
    ASSERT_TRUE(server_.Start(json, &error)) << error;
  }
  void StopServer() { server_.Stop(); }

  // "codec,width,height" of the stream as ffprobe sees it over TCP.
  std::string Probe(const std::string& name) {
    return streamserver::testing::ProbeOverTcp(server_.Url(name), testkit::Scaled(30s));
  }

  // Decodes the stream's first `frames` pictures over `transport`, each at its own stamp (the
  // encoder stamps packets when they are taken), however long that takes; what the decoder
  // complained of in `errors`.
  int Decode(const std::string& name, const char* transport, int frames, std::string* errors) {
    return streamserver::testing::DecodeFrames(server_.Url(name), transport, frames, errors,
                                               {"-fps_mode", "passthrough", "-enc_time_base", "-1"},
                                               testkit::Scaled(90s));
  }

  streamserver::testing::RunningServer server_;
};

// The NAL unit types of the first access unit a client receives.
std::vector<int> FirstAccessUnit(RtspProbe& probe, Codec codec) {
  std::vector<int> types;
  RtpPacket packet;
  while (probe.Next(&packet, 60s)) {
    for (int t : RtspProbe::NalTypes(packet.payload, codec)) types.push_back(t);
    if (packet.marker) break;
  }
  return types;
}

// An encoder pipeline as the stream branch builds it: pictures ⇢ Venc ⇢ publisher.
struct Pipeline {
  explicit Pipeline(streamserver::Server& server, std::shared_ptr<ax::SharedConfig> config)
      : cfg(std::move(config)), src(640, 360, kFps), rtsp(server) {
    ax::Result<std::unique_ptr<node::Venc>> made = node::NewVenc(cfg->Get(), false);
    EXPECT_TRUE(made.ok()) << made.error().str();
    venc = std::move(*made);
    flow::Link(src, *venc, false);
    flow::Link(*venc, rtsp, false);
  }
  // As the pipeline's StartPublish does.
  ax::Error Publish(const std::string& url) {
    venc->RequestIDR();
    return rtsp.Start(cfg, url);
  }

  std::shared_ptr<ax::SharedConfig> cfg;
  visiond::testing::PatternSource src;
  std::unique_ptr<node::Venc> venc;
  node::RtspRecordLocal rtsp;
  flow::PumpScope pumps;
};

class PublisherPipeline : public Publisher, public ::testing::WithParamInterface<Codec> {
 protected:
  void SetUp() override {
    AX_TEST_Reset();
    ASSERT_FALSE(flow::Init());
    Publisher::SetUp();
  }
  void TearDown() override {
    Publisher::TearDown();
    AX_TEST_Reset();
  }
};

TEST_P(PublisherPipeline, ClientsSeeCodecAndSizeDecodeOverUdpAndTcpAndBeginAtAKeyFrame) {
  const Codec codec = GetParam();
  Pipeline p(*server_, Cfg(codec == Codec::kH264 ? "h264" : "h265"));
  ASSERT_FALSE(p.Publish("rtsp://127.0.0.1/live"));
  // The path is served from the first packet on, which a slow encoder (H.265 under emulation)
  // takes a while to bring.
  ASSERT_TRUE(testkit::WaitFor([&] { return p.rtsp.Stats().packets > 0; }, testkit::Scaled(60s)));
  // Each client begins at the next key frame, for which the server waits 20 s; a slow encoder
  // takes longer for a group of pictures (H.265 under emulation), so one is asked for each second.
  std::jthread keyFrames([&](std::stop_token stop) {
    while (!testkit::WaitFor([&] { return stop.stop_requested(); }, 1s, 20ms)) p.venc->RequestIDR();
  });
  EXPECT_EQ(Probe("live"), std::string(codec == Codec::kH264 ? "h264" : "hevc") + ",640,360");
  for (const char* transport : {"udp", "tcp"}) {
    std::string errors;
    EXPECT_EQ(Decode("live", transport, 60, &errors), 60) << transport;
    EXPECT_EQ(errors, "") << transport;
  }
  RtspProbe probe;
  std::string error;
  ASSERT_TRUE(probe.Play(server_->RtspPort(), "/live", 60s, &error)) << error;
  const std::vector<int> types = FirstAccessUnit(probe, codec);
  const bool key = std::any_of(types.begin(), types.end(), [&](int t) { return videopacket::IsKeyNal(t, codec); });
  const bool other = std::any_of(types.begin(), types.end(), [&](int t) {
    return videopacket::IsVcl(t, codec) && !videopacket::IsKeyNal(t, codec);
  });
  EXPECT_TRUE(key && !other);
  EXPECT_GT(p.rtsp.Stats().packets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, PublisherPipeline, ::testing::Values(Codec::kH264, Codec::kH265),
                         [](const auto& info) { return info.param == Codec::kH264 ? "H264" : "H265"; });

TEST_F(PublisherPipeline, AStalledClientSlowsNeitherAWatchingClientNorThePipeline) {
  // Small connection buffers and client queues fill within a second at 4 Mbit/s.
  StopServer();
  StartServer(R"({"listen": "127.0.0.1", "rtsp": {"port": 0, "tcp_send_buffer_kib": 32}, "client_queue_kib": 256})");
  Pipeline p(*server_, Cfg("h264", 4000));
  ASSERT_FALSE(p.Publish("rtsp://127.0.0.1/live"));
  ASSERT_TRUE(testkit::WaitFor([&] { return p.rtsp.Stats().packets > 0; }, 60s));
  // The pipeline's pace (packets published a second) while a watching client decodes 60
  // pictures; measured in this run without and with the stalled client, so a loaded machine
  // slows both alike.
  auto paceWhileWatched = [&] {
    const auto start = Clock::now();
    const uint64_t before = p.rtsp.Stats().packets;
    std::string errors;
    EXPECT_EQ(Decode("live", "tcp", 60, &errors), 60);
    EXPECT_EQ(errors, "");
    return static_cast<double>(p.rtsp.Stats().packets - before) /
           std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double alone = paceWhileWatched();

  RtspProbe stalled;
  std::string error;
  ASSERT_TRUE(stalled.Play(server_->RtspPort(), "/live", 60s, &error, 4096)) << error;  // and never reads again
  // Once its share is full it loses packets on its own queue, and nothing else waits for it.
  ASSERT_TRUE(testkit::WaitFor([&] { return p.rtsp.Stats().droppedPackets > 0; }, 60s));
  const uint64_t dropped = p.rtsp.Stats().droppedPackets;
  const double beside = paceWhileWatched();
  std::printf("pipeline pace: %.1f packets/s watched alone, %.1f beside a stalled client\n", alone, beside);
  EXPECT_GT(beside, 0.5 * alone);  // the pipeline kept its pace
  const uint64_t published = p.rtsp.Stats().packets;
  EXPECT_TRUE(testkit::WaitFor([&] { return p.rtsp.Stats().packets >= published + kFps; }, 60s));
  EXPECT_GT(p.rtsp.Stats().droppedPackets, dropped);
}

// Packets of a known stream with stamps 33,333 µs apart, handed over on the test's own task.
class PublisherRules : public Publisher {
 protected:
  void SetUp() override {
    Publisher::SetUp();
    std::string error;
    units_ = testkit::Stream({.gop = 30}, &error);
    ASSERT_EQ(units_.size(), 90u) << error;
  }

  // Picture i of the stream (i may run past its end: the stream repeats, stamps go on).
  ax::NodeFrame Unit(size_t i) const {
    const testkit::AccessUnit& u = units_[i % units_.size()];
    ax::NodeFrame f;
    f.Type = ax::NodeFrameBytes;
    f.Frame = const_cast<uint8_t*>(u.bytes.data());
    f.Size = static_cast<int>(u.bytes.size());
    f.PTS = 7'000'000'000 + static_cast<uint64_t>(std::llround(i * 1e6 / kFps));
    f.Keyframe = u.key;
    return f;
  }

  std::vector<testkit::AccessUnit> units_;
};

TEST_F(PublisherRules, PublishingBeginsAtTheNextKeyFrameStampedZero) {
  node::RtspRecordLocal rtsp(*server_);
  EXPECT_EQ(rtsp.Label(), "RtspRecordLocal");
  EXPECT_EQ(rtsp.GetModId(), ax::AX_ID_MIN);
  EXPECT_FALSE(rtsp.SendFrame(Unit(0)));  // idle: dropped
  ASSERT_FALSE(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/live"));
  for (size_t i = 20; i < 30; ++i) ASSERT_FALSE(rtsp.SendFrame(Unit(i)));  // the middle of a group
  EXPECT_EQ(rtsp.Stats().packets, 0u);
  EXPECT_TRUE(rtsp.Stats().waitingForKeyframe);
  const int64_t expected[] = {0, 33, 66, 100, 133, 166, 200};
  for (size_t k = 0; k < std::size(expected); ++k) {
    ASSERT_FALSE(rtsp.SendFrame(Unit(30 + k)));
    EXPECT_EQ(rtsp.Stats().lastStampMs, expected[k]) << k;
  }
  EXPECT_EQ(rtsp.Stats().packets, std::size(expected));
  EXPECT_FALSE(rtsp.GetFrame(nullptr).frame);
}

TEST_F(PublisherRules, ReStartResumesFromZeroAtAKeyFrameAtLeastOneSecondLater) {
  node::RtspRecordLocal rtsp(*server_);
  auto cfg = Cfg("h264");
  ASSERT_FALSE(rtsp.Start(cfg, "rtsp://127.0.0.1/live"));
  size_t i = 0;
  for (; i < 40; ++i) ASSERT_FALSE(rtsp.SendFrame(Unit(i)));
  EXPECT_EQ(rtsp.Stats().lastStampMs, 1300);

  // The name is free for a moment... (checked in a round that got there within the delay: a
  // loaded machine may let the delayed start come first, and a new restart begins again)
  Clock::time_point restart;
  ASSERT_TRUE(testkit::WaitFor([&] {
    restart = Clock::now();
    rtsp.ReStart();
    const bool idle = !rtsp.Stats().running;
    std::string error;
    const bool free = server_->OpenSession("live", &error) != nullptr;
    if (Clock::now() - restart >= 1s) return false;
    EXPECT_TRUE(idle);
    EXPECT_TRUE(free) << error;
    return true;
  }));
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        rtsp.SendFrame(Unit(i++));  // ...while packets go on coming and are dropped
        std::this_thread::sleep_for(10ms);
        return rtsp.Stats().running;
      },
      30s));
  EXPECT_GE(Clock::now() - restart, 1s);
  EXPECT_EQ(rtsp.Stats().packets, 0u);
  while (!Unit(i).Keyframe) ASSERT_FALSE(rtsp.SendFrame(Unit(i++)));
  EXPECT_EQ(rtsp.Stats().packets, 0u);
  ASSERT_FALSE(rtsp.SendFrame(Unit(i++)));
  ASSERT_FALSE(rtsp.SendFrame(Unit(i++)));
  EXPECT_EQ(rtsp.Stats().packets, 2u);
  EXPECT_EQ(rtsp.Stats().lastStampMs, 33);

  // The delayed start reads the configuration as it is by then.
  // The change comes after the restart and, in the round kept, before its delay ran out.
  testkit::StderrCapture log;
  ASSERT_TRUE(testkit::WaitFor([&] {
    cfg->Update([](ax::Config& c) { c.Type = "h264"; });
    const auto at = Clock::now();
    rtsp.ReStart();
    cfg->Update([](ax::Config& c) { c.Type = "jpeg"; });
    return Clock::now() - at < 1s;
  }));
  EXPECT_TRUE(testkit::WaitFor([&] { return log.Contains("[RtspRecordLocal] restart: not support type"); }, 30s))
      << log.Text();
  EXPECT_FALSE(rtsp.Stats().running);
}

TEST_F(PublisherRules, OneNameNeverHasTwoSessions) {
  node::RtspRecordLocal rtsp(*server_);
  std::string error;
  // A second Start replaces the running session instead of failing on its name.
  ASSERT_FALSE(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/cam"));
  ASSERT_FALSE(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/cam"));
  EXPECT_EQ(server_->OpenSession("cam", &error), nullptr);
  EXPECT_EQ(error, "stream server: stream \"cam\" is already published");

  // Two restarts in a row: one delayed start, no failure of a second on the name.
  {
    testkit::StderrCapture capture;
    rtsp.ReStart();
    rtsp.ReStart();
    EXPECT_TRUE(testkit::WaitFor([&] { return rtsp.Stats().running; }, 30s));
    std::this_thread::sleep_for(1500ms);  // past when a second delayed start would come
    const std::string log = capture.Stop();
    EXPECT_EQ(log.find("restart:"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // one disposal, one opening
  }

  // A Stop cancels a pending restart: the name stays free.
  rtsp.ReStart();
  ASSERT_FALSE(rtsp.Stop());
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(rtsp.Stats().running);
  {
    std::unique_ptr<streamserver::Session> other = server_->OpenSession("cam", &error);
    EXPECT_NE(other, nullptr) << error;
  }

  // So does a Start: the session it opened stays.
  rtsp.ReStart();
  ASSERT_FALSE(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/cam"));
  for (size_t i = 0; i < 3; ++i) ASSERT_FALSE(rtsp.SendFrame(Unit(i)));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rtsp.Stats().packets, 3u);
}

TEST_F(PublisherRules, TheEmptyNameIsServedAtTheRootFromPooledPackets) {
  node::RtspRecordLocal rtsp(*server_);
  ASSERT_FALSE(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/"));
  // Real-time packets through a copy, as type-5 frames.
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    node::Copy copy(1, nullptr, -1);
    const auto start = Clock::now();
    for (size_t i = 0; !stop; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * i / kFps));
      if (copy.SendFrame(Unit(i))) break;
      flow::GetSend(copy, rtsp);
    }
  });
  EXPECT_EQ(Probe(""), "h264,640,360");
  stop = true;
  pusher.join();
  EXPECT_GT(rtsp.Stats().packets, 0u);
  EXPECT_EQ(node::BytePoolState().inUse, 0u);
}

TEST_F(PublisherRules, StartErrorsLeaveThePublisherIdle) {
  node::RtspRecordLocal rtsp(*server_);
  EXPECT_EQ(rtsp.Start(Cfg("jpeg"), "rtsp://127.0.0.1/live").str(), "not support type");
  EXPECT_FALSE(rtsp.Stats().running);
  const ax::Error bad = rtsp.Start(Cfg("h265"), "rtsp://127.0.0.1:x/live");
  EXPECT_EQ(bad.str().rfind("parse \"rtsp://127.0.0.1:x/live\": ", 0), 0u) << bad.str();
  EXPECT_EQ(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/a b").str(), "stream server: unusable stream name \"a b\"");
  EXPECT_FALSE(rtsp.Stats().running);
  EXPECT_FALSE(rtsp.Stop());
  EXPECT_FALSE(rtsp.SendFrame(Unit(0)));

  // A running publisher whose restart fails stays idle and says why once.
  ASSERT_FALSE(rtsp.Start(Cfg("h264"), "rtsp://127.0.0.1/live"));
  testkit::StderrCapture log;
  std::string error;
  // Another takes the name before the delayed start; should that start come first (a loaded
  // machine), a new restart gives the name up again.
  std::unique_ptr<streamserver::Session> squatter;
  ASSERT_TRUE(testkit::WaitFor([&] {
    rtsp.ReStart();
    squatter = server_->OpenSession("live", &error);
    return squatter != nullptr;
  })) << error;
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return log.Contains("[RtspRecordLocal] restart: stream server: stream \"live\" is already published"); },
      30s))
      << log.Text();
  EXPECT_FALSE(rtsp.Stats().running);
}

}  // namespace
