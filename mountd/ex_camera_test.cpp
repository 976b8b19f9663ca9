// The reduced HTTP executor against a stand-in of visiond's camera control API on loopback: the
// requests it makes for the slot codes it serves, the idle poll, and what it reads back.
#include "mountd/ex_camera.h"

#include <httplib.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "mountd/payload.h"
#include "mountd/test_root.h"

namespace {

// The camera control API stand-in: answers get_config with the configured channel records and
// every other request with "ok", and records each request's path and query.
class api_stand_in {
 public:
  // Binds before the thread starts, so port() is valid as soon as the constructor returns.
  api_stand_in() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Drops the leading slash and rebuilds the query from the parsed parameters. These are
      // sorted by key, so the expected strings list chn before night, upsidedown or zoom.
      std::string line = req.path.substr(1);
      char sep = '?';
      for (const auto& [k, v] : req.params) {
        line += sep + k + "=" + v;
        sep = '&';
      }
      // The handler runs on the server's threads while the test calls set_config() and seen().
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(line);
      res.set_content(req.path == "/get_config" ? config_ : "ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that runs: wait for it, so a test without requests ends too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~api_stand_in() {
    // Ends the listen loop; without it the join below would wait for ever.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void set_config(std::string json) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = std::move(json);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string config_ = "[]";
  std::vector<std::string> seen_;
};

// Each test drives ex_camera_step directly, with no executor thread, so the cycle counts are
// exact. Requests go over loopback to api_, and the results are read from the shared state blocks.
class ExCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address must end in a slash because the executor appends the request path directly. The
    // settings are reloaded so that it sees the new value.
    setenv("MOUNTD_VISIOND_URL", ("127.0.0.1:" + std::to_string(api_.port()) + "/").c_str(), 1);
    common::ReloadSettings();
    camera_status.Update([](camera_status_t& c) {
      c.max_digital = 8;
      // Marks the four channels as settled, so no upside-down request mixes in unless a test asks
      // for one.
      c.inv_set[0] = c.inv_set[1] = c.inv_set[2] = c.inv_set[3] = 2;
    });
    ASSERT_TRUE(ex_camera_start(e_));
  }
  void TearDown() override {
    unsetenv("MOUNTD_VISIOND_URL");
    common::ReloadSettings();
  }
  // Steps until a request is made (at most one idle round), returning its path and query.
  std::string next_request() {
    // 45 cycles are more than the idle period of 40, so an idle executor reaches a configuration
    // read within the loop.
    for (int i = 0; i < 45; ++i) {
      const std::string r = ex_camera_step(e_);
      // The address has no scheme, so its first slash is the one after the port.
      if (!r.empty()) return r.substr(r.find('/') + 1);
    }
    return {};
  }

  // Members are destroyed in reverse order: the client handle closes before the server stops.
  test_root root_;
  api_stand_in api_;
  ex_camera_t e_;
};

// The six requests fall on idle counts 10, 35, 50, 75, 90 and 130. Count 115 stays quiet because
// need_night_init has gone from 2 to 0 by then.
TEST_F(ExCamera, TheIdlePollReadsTheZoomThenTurnsNightModeOffTwice) {
  api_.set_config(R"([{"DigitalZoom": 2.5, "UpsideDown": false}])");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  camera_status_t c = camera_status.Get();
  EXPECT_FLOAT_EQ(c.digital_zoom, 2.5f);
  EXPECT_FLOAT_EQ(c.total_zoom, 2.5f) << "without a lens the digital zoom is the zoom";
  EXPECT_FLOAT_EQ(e_.start_zoom_state, 2.5f);
  EXPECT_EQ(next_request(), "set_night_mode?chn=0&night=false");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "set_night_mode?chn=0&night=false");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "get_config?chn=-1") << "no third night request";
  const auto seen = api_.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1], "set_night_mode?chn=0&night=false");
}

TEST_F(ExCamera, ServesZoomAndNightCodesAndLeavesTheExternalCamerasCodes) {
  payload_control.Update([](payload_control_t& p) {
    p.zoom_target = 20;
    p.night = 1;
  });
  // Otherwise the slot at idle count 35 would send a night request between the configuration reads
  // expected in the loop below.
  e_.need_night_init = 0;
  cmd_post(cmd_zoom_to);
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=8.0") << "clamped to the digital cap";
  EXPECT_EQ(cmd_peek(), 0);
  cmd_post(cmd_night_to_visiond);
  EXPECT_EQ(next_request(), "set_night_mode?chn=0&night=1");
  EXPECT_EQ(camera_status.Get().night_sent, 1);
  EXPECT_EQ(cmd_peek(), 0);
  for (uint8_t code : {cmd_photo, cmd_record_toggle, cmd_track_start, cmd_osd}) {
    // The code has no case in choose(), so the idle poll runs and the slot must keep its code
    // until the test finishes it.
    cmd_post(code);
    EXPECT_EQ(next_request(), "get_config?chn=-1") << int{code};
    EXPECT_EQ(cmd_peek(), code) << "left for the external camera";
    cmd_finish(code);
  }
}

TEST_F(ExCamera, ContinuousZoomAlternatesConfigurationReadsAndSteps) {
  api_.set_config(R"([{"DigitalZoom": 2.0}])");
  // When zooming in, read_zoom_item frees the digital zoom only at the tele end; without this no
  // zoom step would be sent.
  camera_status.Update([](camera_status_t& c) { c.at_tele_end = 1; });
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 1; });
  cmd_post(cmd_zoom);
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(camera_status.Get().digital_zoom_free, 1);
  // The read set the state to 2.0 and one step of 0.25 was added.
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=2.2");  // 2.25 with one decimal
  EXPECT_FLOAT_EQ(e_.start_zoom_state, 2.25f);
  EXPECT_EQ(cmd_peek(), cmd_zoom) << "the zoom goes on";

  // At the cap nothing is sent but the configuration reads.
  api_.set_config(R"([{"DigitalZoom": 8.0}])");
  // This read brings the state to 8.0, the cap. The cycle after it makes no request, which
  // next_request() skips, so the next request seen is again a read.
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
}

TEST_F(ExCamera, AnInvertedGimbalAsksVisiondToTurnChannelZeroUpsideDown) {
  // The low half is nonzero, so the mount is known; the high half is nonzero, so it is inverted.
  // With inv_set 1 channel 0 is wanted upside down.
  gimbal_status.Update([](gimbal_status_t& g) { g.mount = 0x11; });
  camera_status.Update([](camera_status_t& c) { c.inv_set[0] = 1; });
  e_.need_night_init = 0;
  api_.set_config(R"([{"DigitalZoom": 1.0, "UpsideDown": false}])");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "set_upsidedown?chn=0&upsidedown=true");
  api_.set_config(R"([{"DigitalZoom": 1.0, "UpsideDown": true}])");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(camera_status.Get().inv_set[0], 2) << "done";
}

TEST_F(ExCamera, DigitalSteppingSendsEveryTwentiethStepUntilTheTargetIsReached) {
  af_ae_control.Update([](af_ae_control_t& a) {
    a.zoom_mode = 3;
    a.digital_target = 1.25f;
    a.digital_dir = 1;
  });
  // Nineteen cycles of 0.01 take the state from 1.0 to 1.19, and the twentieth sends it without a
  // further step. Six more steps reach 1.25, and the cycle after them sends at once.
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=1.19");
  // Reaching the target ends the phase with the last value sent at once.
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=1.25");
  EXPECT_EQ(af_ae_control.Get().zoom_mode, 0);
  EXPECT_EQ(api_.seen().size(), 2u) << "no configuration reads while stepping";
}

TEST_F(ExCamera, AReplyThatIsNotJsonKeepsTheState) {
  camera_status.Update([](camera_status_t& c) { c.digital_zoom = 3; });
  // Text that does not parse returns false. The next two parse but hold no zoom, so they return
  // true, and digital_zoom stays at 3 throughout.
  EXPECT_FALSE(ex_camera_read_config(e_, "HTTP/1.1 200 OK"));
  EXPECT_TRUE(ex_camera_read_config(e_, "[]"));
  EXPECT_TRUE(ex_camera_read_config(e_, R"([{"Width": 1920}])"));
  EXPECT_FLOAT_EQ(camera_status.Get().digital_zoom, 3.0f);
}

}  // namespace
