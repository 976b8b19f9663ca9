#include "libs/streamserver/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "libs/streamserver/testing/rtsp_probe.h"
#include "libs/streamserver/testing/running_server.h"
#include "testing/clips.h"
#include "testing/wait.h"

namespace streamserver {
namespace {

using namespace std::chrono_literals;
using testing::RtpPacket;
using testing::RtspProbe;
using videopacket::Codec;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;

int PayloadType(Codec codec) { return codec == Codec::kH264 ? kPayloadH264 : kPayloadH265; }

std::vector<testkit::AccessUnit> Units(const testkit::StreamSpec& want) {
  std::string error;
  std::vector<testkit::AccessUnit> units = testkit::Stream(want, &error);
  EXPECT_FALSE(units.empty()) << error;
  return units;
}

// Pushes a stream into a session at real-time pace, looping it, from a task of its own, with
// millisecond stamps 0, 33, 67, 100... (plus what Leap added).
class Pusher {
 public:
  Pusher(Session& session, std::vector<testkit::AccessUnit> units, int payloadType)
      : session_(session), units_(std::move(units)), type_(payloadType) {
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    // The stream is found by clients once its first packet came.
    EXPECT_TRUE(testkit::WaitFor([&] { return pushes_ > 0; }, 30s));
  }
  ~Pusher() { thread_.request_stop(); }

  uint64_t pushes() const { return pushes_; }
  // Waits until `n` more units have gone.
  bool WaitPushes(uint64_t n) {
    const uint64_t until = pushes_ + n;
    return testkit::WaitFor([&] { return pushes_ >= until; }, 60s);
  }
  // Stamps from the next unit on leap by `ms`, as when the clock is set.
  void Leap(int64_t ms) { leap_ms_ += ms; }
  std::string firstError() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  void Loop(std::stop_token stop) {
    const auto start = Clock::now();
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 * i / kFps));
      const auto& au = units_[i % units_.size()];
      const int64_t ms = testkit::FrameStampMs(static_cast<int64_t>(i), kFps) + leap_ms_;
      std::string err = session_.WriteVideo(type_, ms, au.bytes);
      ++pushes_;
      if (!err.empty()) {
        std::lock_guard lock(mu_);
        if (error_.empty()) error_ = err;
      }
    }
  }

  Session& session_;
  std::vector<testkit::AccessUnit> units_;
  int type_;
  std::atomic<int64_t> leap_ms_{0};
  std::atomic<uint64_t> pushes_{0};
  std::mutex mu_;
  std::string error_;
  std::jthread thread_;  // last: it stops before the members it uses go
};

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(R"({"listen": "127.0.0.1", "rtsp": {"port": 0}})"); }

  void TearDown() override { StopServer(); }

  void StopServer() {
    if (!server_) return;
    EXPECT_EQ(server_.Stop(), "stream server: run loop stopped");
  }

  void StartServer(const std::string& json) {
    std::string error;
    ASSERT_TRUE(server_.Start(json, &error)) << error;
    ASSERT_GT(server_->RtspPort(), 0);
  }

  std::unique_ptr<Session> Open(const std::string& name) {
    std::string error;
    std::unique_ptr<Session> session = server_->OpenSession(name, &error);
    EXPECT_NE(session, nullptr) << error;
    return session;
  }

  // "codec,width,height" of the stream as ffprobe sees it over TCP.
  std::string Probe(const std::string& name) { return testing::ProbeOverTcp(server_.Url(name), 20s); }

  // Decodes the stream's first `frames` pictures with ffmpeg over `transport`, however long that
  // takes; the number of frames decoded, and in `errors` whatever the decoder complained of.
  int Decode(const std::string& name, const char* transport, int frames, std::string* errors) {
    return testing::DecodeFrames(server_.Url(name), transport, frames, errors);
  }

  testing::RunningServer server_;
};

// The NAL unit types of the first access unit a client receives.
std::vector<int> FirstAccessUnit(RtspProbe& probe, Codec codec, int* payloadType) {
  std::vector<int> types;
  RtpPacket packet;
  while (probe.Next(&packet, 60s)) {
    *payloadType = packet.payloadType;
    for (int t : RtspProbe::NalTypes(packet.payload, codec)) types.push_back(t);
    if (packet.marker) break;
  }
  return types;
}

class StreamServerCodecTest : public StreamServerTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(StreamServerCodecTest, FfprobeSeesCodecAndSizeOverTcp) {
  const Codec codec = GetParam();
  auto session = Open("live");
  Pusher pusher(*session, Units({.codec = codec}), PayloadType(codec));
  EXPECT_EQ(Probe("live"), std::string(common::CodecStreamFormat(codec)) + ",640,360");
  EXPECT_EQ(pusher.firstError(), "");
}

TEST_P(StreamServerCodecTest, FfmpegDecodesOverUdpAndTcpWithoutErrors) {
  const Codec codec = GetParam();
  auto session = Open("cam/1");
  Pusher pusher(*session, Units({.codec = codec}), PayloadType(codec));
  for (const char* transport : {"udp", "tcp"}) {
    std::string errors;
    EXPECT_EQ(Decode("cam/1", transport, 60, &errors), 60) << transport;
    EXPECT_EQ(errors, "") << transport;
  }
}

TEST_P(StreamServerCodecTest, ClientsJoiningAnyTimeStartAtAKeyFrameAndTheSdpCarriesTheParameterSets) {
  const Codec codec = GetParam();
  auto session = Open("live");
  Pusher pusher(*session, Units({.codec = codec}), PayloadType(codec));
  // Joining at various points of the group of pictures (30 frames, one second).
  for (uint64_t wait : {0, 11, 18}) {
    ASSERT_TRUE(pusher.WaitPushes(wait));
    RtspProbe probe;
    std::string error;
    ASSERT_TRUE(probe.Play(server_->RtspPort(), "/live", 60s, &error)) << error;
    if (codec == Codec::kH264) {
      EXPECT_NE(probe.sdp().find("a=rtpmap:96 H264/90000"), std::string::npos) << probe.sdp();
      EXPECT_NE(probe.sdp().find("sprop-parameter-sets="), std::string::npos) << probe.sdp();
    } else {
      EXPECT_NE(probe.sdp().find("a=rtpmap:98 H265/90000"), std::string::npos) << probe.sdp();
      for (const char* set : {"sprop-vps=", "sprop-sps=", "sprop-pps="}) {
        EXPECT_NE(probe.sdp().find(set), std::string::npos) << set << probe.sdp();
      }
    }
    int payloadType = 0;
    const std::vector<int> types = FirstAccessUnit(probe, codec, &payloadType);
    EXPECT_EQ(payloadType, PayloadType(codec));
    const bool key = std::any_of(types.begin(), types.end(), [&](int t) { return videopacket::IsKeyNal(t, codec); });
    const bool other = std::any_of(types.begin(), types.end(), [&](int t) {
      return videopacket::IsVcl(t, codec) && !videopacket::IsKeyNal(t, codec);
    });
    EXPECT_TRUE(key && !other) << "joined " << wait << " units after the last";
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamServerCodecTest, ::testing::Values(Codec::kH264, Codec::kH265),
                         [](const auto& info) { return info.param == Codec::kH264 ? "H264" : "H265"; });

TEST_F(StreamServerTest, TheEmptyNameIsServedAtTheRoot) {
  auto session = Open("");
  Pusher pusher(*session, Units({}), kPayloadH264);
  EXPECT_EQ(Probe(""), "h264,640,360");
  RtspProbe other;
  EXPECT_EQ(other.Describe(server_->RtspPort(), "/other", 60s), 404);
}

TEST_F(StreamServerTest, ADisposedSessionStopsServingAndItsNameServesAgain) {
  auto session = Open("cam");
  {
    Pusher pusher(*session, Units({}), kPayloadH264);
    RtspProbe watching;
    std::string error;
    ASSERT_TRUE(watching.Play(server_->RtspPort(), "/cam", 60s, &error)) << error;
    RtpPacket packet;
    ASSERT_TRUE(watching.Next(&packet, 60s));
    EXPECT_EQ(session->Stats().clients, 1u);

    session->Dispose();
    EXPECT_EQ(session->WriteVideo(kPayloadH264, 0, std::vector<uint8_t>{0, 0, 1, 0x65, 0x88}),
              "stream server: session \"cam\" is disposed");
    // The watching client is disconnected: what was under way drains, then the connection ends
    // (a silent connection would make Next time out, later than the deadline).
    const auto start = Clock::now();
    EXPECT_TRUE(testkit::WaitFor([&] { return !watching.Next(&packet, 60s); }, 60s));
    EXPECT_LT(Clock::now() - start, 60s);
    RtspProbe late;
    EXPECT_EQ(late.Describe(server_->RtspPort(), "/cam", 60s), 404);
  }
  session = Open("cam");
  Pusher pusher(*session, Units({}), kPayloadH264);
  EXPECT_EQ(Probe("cam"), "h264,640,360");
}

TEST_F(StreamServerTest, AClientAskingBeforeTheFirstPacketWaitsForItAndANeverFedStreamIsNotFound) {
  auto session = Open("soon");
  int status = 0;
  std::thread asker([&] {
    RtspProbe before;
    status = before.Describe(server_->RtspPort(), "/soon", 20s);
  });
  std::this_thread::sleep_for(200ms);  // most often the question comes first; either way it is served
  Pusher pusher(*session, Units({}), kPayloadH264);
  asker.join();
  EXPECT_EQ(status, 200);

  auto idle = Open("idle");
  RtspProbe never;
  EXPECT_EQ(never.Describe(server_->RtspPort(), "/idle", 20s), 404);
}

TEST_F(StreamServerTest, ALateClientGetsTheParameterSetsWhenKeyFramesComeWithoutThem) {
  // Only the stream's first access unit carries the parameter sets, which the late client missed.
  std::vector<testkit::AccessUnit> units = Units({});
  testkit::KeepParameterSetsInTheFirstOnly(units, Codec::kH264);
  auto session = Open("live");
  Pusher pusher(*session, std::vector<testkit::AccessUnit>(units.begin(), units.end()), kPayloadH264);
  ASSERT_TRUE(pusher.WaitPushes(5));  // past the first access unit
  EXPECT_EQ(Probe("live"), "h264,640,360");
}

TEST_F(StreamServerTest, AStalledClientSlowsNeitherThePublisherNorAnotherClient) {
  // Small connection buffers and queues, and lossless pictures (about 400 kB/s), fill a stalled
  // client's share within a second.
  StopServer();
  StartServer(R"({"listen": "127.0.0.1", "rtsp": {"port": 0, "tcp_send_buffer_kib": 32}, "client_queue_kib": 256})");
  auto session = Open("live");
  Pusher pusher(*session, Units({.qp = 0}), kPayloadH264);
  // The publisher's pace (units a second) while a normal client decodes 60 pictures.
  auto paceWhileDecoding = [&] {
    const auto start = Clock::now();
    const uint64_t before = pusher.pushes();
    std::string errors;
    EXPECT_EQ(Decode("live", "tcp", 60, &errors), 60);
    EXPECT_EQ(errors, "");
    return static_cast<double>(pusher.pushes() - before) / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const double alone = paceWhileDecoding();

  RtspProbe stalled;
  std::string error;
  ASSERT_TRUE(stalled.Play(server_->RtspPort(), "/live", 60s, &error, 4096)) << error;  // and never reads again
  // Its share filled up: from here on it loses packets on its own queue, while the publisher
  // goes on and another client is served as well as before.
  ASSERT_TRUE(testkit::WaitFor([&] { return session->Stats().droppedPackets > 0; }, 60s));
  const uint64_t dropped = session->Stats().droppedPackets;
  const double beside = paceWhileDecoding();
  std::printf("publisher pace: %.1f units/s alone, %.1f beside a stalled client\n", alone, beside);
  EXPECT_GT(beside, 0.5 * alone);
  EXPECT_TRUE(pusher.WaitPushes(kFps));
  EXPECT_GT(session->Stats().droppedPackets, dropped);
  EXPECT_EQ(pusher.firstError(), "");
}

TEST_F(StreamServerTest, AccessUnitsAboveOneMebibytePassWhole) {
  // A noise pattern makes the key frames about 2 MB.
  const std::vector<testkit::AccessUnit> units =
      Units({.width = 3840, .height = 2160, .seconds = 1, .qp = 24, .noise = 8});
  ASSERT_GT(units[0].bytes.size(), size_t{1} << 20);
  auto session = Open("4k");
  Pusher pusher(*session, units, kPayloadH264);
  EXPECT_EQ(Probe("4k"), "h264,3840,2160");
  std::string errors;
  EXPECT_EQ(Decode("4k", "tcp", 10, &errors), 10);
  EXPECT_EQ(errors, "");
}

TEST_F(StreamServerTest, AClockSetDuringTheStreamKeepsClientsPlaying) {
  const int64_t years = int64_t{50} * 365 * 24 * 3600 * 1000;
  auto session = Open("live");
  Pusher pusher(*session, Units({}), kPayloadH264);
  RtspProbe probe;
  std::string error;
  ASSERT_TRUE(probe.Play(server_->RtspPort(), "/live", 60s, &error)) << error;
  // Access units the client receives, each within 60 s of the one before.
  auto receive = [&](int n) {
    int units = 0;
    RtpPacket packet;
    while (units < n && probe.Next(&packet, 60s)) units += packet.marker ? 1 : 0;
    return units;
  };
  ASSERT_EQ(receive(15), 15);
  pusher.Leap(years);
  // The unit in flight may carry its stamp from before the leap; the one after it has leapt. The
  // client may still be receiving units from before: it is counted on from here.
  ASSERT_TRUE(pusher.WaitPushes(2));
  EXPECT_EQ(session->Stats().discontinuities, 1u);
  EXPECT_EQ(receive(45), 45);
  EXPECT_EQ(session->Stats().discontinuities, 1u);
}

TEST_F(StreamServerTest, PublishingErrorsAreReported) {
  auto session = Open("live");
  std::string error;
  EXPECT_EQ(server_->OpenSession("live", &error), nullptr);
  EXPECT_EQ(error, "stream server: stream \"live\" is already published");
  for (const char* name : {"a b", "x?y", "x#y", "tab\t"}) {
    EXPECT_EQ(server_->OpenSession(name, &error), nullptr);
    EXPECT_EQ(error, "stream server: unusable stream name \"" + std::string(name) + "\"");
  }
  const std::vector<uint8_t> au = Units({})[0].bytes;
  EXPECT_EQ(session->WriteVideo(97, 0, au), "stream server: payload type 97 is neither H.264 (96) nor H.265 (98)");
  EXPECT_EQ(session->WriteVideo(kPayloadH264, 0, {}), "stream server: empty access unit");
  EXPECT_EQ(session->WriteVideo(kPayloadH264, 0, au), "");
  EXPECT_EQ(session->WriteVideo(kPayloadH265, 33, au),
            "stream server: session \"live\" carries payload type 96, not 98");
  EXPECT_EQ(session->Stats().packets, 1u);
}

TEST(StreamServerCreate, FailsWithoutAUsableConfigurationFileOrPort) {
  testkit::TempDir dir;
  const std::string missing = (dir.path() / "streamserver.json").string();
  const std::string other = (dir.path() / "conf" / "streamserver.json").string();
  std::string error;
  EXPECT_EQ(Server::Create(Options{{missing, other}}, &error), nullptr);
  EXPECT_EQ(error, "stream server: no configuration file (looked for " + missing + ", " + other + ")");

  std::ofstream(missing) << R"({"rtsp": {"port": "x"}})";
  EXPECT_EQ(Server::Create(Options{{missing}}, &error), nullptr);
  EXPECT_EQ(error, "stream server: " + missing + ": \"rtsp.port\" must be a port number");

  std::ofstream(missing, std::ios::trunc) << R"({"listen": "127.0.0.1", "rtsp": {"port": 0}})";
  std::unique_ptr<Server> first = Server::Create(Options{{missing}}, &error);
  ASSERT_NE(first, nullptr) << error;
  const int port = first->RtspPort();
  std::ofstream(missing, std::ios::trunc) << R"({"listen": "127.0.0.1", "rtsp": {"port": )" << port << "}}";
  EXPECT_EQ(Server::Create(Options{{missing}}, &error), nullptr);
  EXPECT_EQ(error.rfind("stream server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << error;

  // RTSP off: the server runs and serves nothing.
  std::ofstream(missing, std::ios::trunc) << R"({"rtsp": {"enabled": false}, "hls": {"enabled": true}})";
  std::unique_ptr<Server> off = Server::Create(Options{{missing}}, &error);
  ASSERT_NE(off, nullptr) << error;
  EXPECT_EQ(off->RtspPort(), 0);
  EXPECT_EQ(off->config().unavailable, std::vector<std::string>{"hls"});
}

}  // namespace
}  // namespace streamserver
