// The reduced HTTP executor against a stand-in of visiond's camera control API on loopback: the
// requests it makes for the slot codes it serves, the idle poll, and what it reads back.
#include "mountd/camera/executor.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"
#include "testing/wait.h"

using namespace mountd::core;
using namespace mountd::camera;
using namespace mountd::testing;

namespace {

// The camera control API stand-in: answers get_config with the configured channel records and
// every other request with "ok", and records each request's path and query.
class api_stand_in {
 public:
  // The port is bound here, in the constructing thread, before the listening thread starts, so
  // port() is valid as soon as the constructor returns. The fixture relies on this when it builds
  // the executor's address from it.
  api_stand_in() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The leading slash is dropped so that a recorded line has the same form as what
      // next_request() returns, for example "get_config?chn=-1".
      std::string line = req.path.substr(1);
      char sep = '?';
      // httplib keeps the query parameters in a multimap sorted by name, so a recorded line lists
      // them in alphabetical order, not in the order sent. A start_tracking request would be
      // recorded as chn, h, w, x, y. To check the order sent, compare the address that
      // ex_camera_step returns.
      for (const auto& [k, v] : req.params) {
        line += sep + k + "=" + v;
        sep = '&';
      }
      // The handler runs on the server's own threads while the test body changes replies and reads
      // the records, so one mutex covers all of that state.
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(line);
      ports_.push_back(req.remote_port);
      // Replies are looked up by path alone, with its leading slash and without the query:
      // "/is_recording" matches for whatever channel is asked. A configured reply also wins over
      // config_ for "/get_config".
      if (auto r = replies_.find(req.path); r != replies_.end()) {
        res.status = r->second.first;
        res.set_content(r->second.second, "text/plain");
        return;
      }
      res.set_content(req.path == "/get_config" ? config_ : "ok", "text/plain");
    });
    // The server closes a kept-alive connection after a set number of requests. The limit is
    // raised far beyond what a test makes, so a change of client port can be put down to the
    // client.
    server_.set_keep_alive_max_count(100000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a loop that runs: wait for it, so a test without requests ends too.
    EXPECT_TRUE(testkit::WaitFor([this] { return server_.is_running(); }, std::chrono::seconds(20),
                                 std::chrono::milliseconds(1)));
  }
  // stop() makes listen_after_bind() return, which lets the join finish. The join has to come
  // before the members go, because the thread uses server_ and its handler uses the mutex and the
  // records.
  ~api_stand_in() {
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
  // The client port of each request: one value for one kept-alive connection.
  std::vector<int> ports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
  }
  // What a path answers instead of the default.
  void set_reply(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = {status, std::move(body)};
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  // An empty channel array parses as a good configuration but carries no values, so a test that
  // sets no configuration keeps the status records it prepared.
  std::string config_ = "[]";
  std::vector<std::string> seen_;
  std::vector<int> ports_;
  std::map<std::string, std::pair<int, std::string>> replies_;
};

// The member order matters. api_ is built before url_, which needs its port, and e_ is destroyed
// before api_, so the client's connection is closed by the time the server is stopped and joined.
class ExCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value 2 is the one the upside-down test ends on. With all four entries there, the idle
    // poll makes no set_upsidedown request, so the other tests see just the requests they ask for.
    // A max_digital of 8 is the cap that the zoom tests run into.
    camera_status.Update([](camera_status_t& c) {
      c.max_digital = 8;
      c.inv_set[0] = c.inv_set[1] = c.inv_set[2] = c.inv_set[3] = 2;
    });
    ASSERT_TRUE(ex_camera_start(e_, reduced_));
  }
  // Steps until a request is made (at most one idle round), returning its path and query.
  std::string next_request() {
    // A cycle that makes no request returns an empty address and is passed over. After 45 such
    // cycles the result is empty, which fails the comparison in the test instead of hanging it.
    for (int i = 0; i < 45; ++i) {
      const std::string r = ex_camera_step(e_);
      if (!r.empty()) return r.substr(r.find('/') + 1);
    }
    return {};
  }

  fresh_root root_;
  api_stand_in api_;
  ex_camera_t e_;
  bool reduced_ = true;
  testkit::Setting url_{"MOUNTD_VISIOND_URL", "127.0.0.1:" + std::to_string(api_.port()) + "/"};
};

// The full executor: every camera code of the slot.
class FullCamera : public ExCamera {
 protected:
  // reduced_ has to be set before the base SetUp, which passes it to ex_camera_start.
  // need_night_init is cleared after it, because the start call sets up the state. At 0, no
  // start-up night requests mix with the ones a test expects.
  void SetUp() override {
    reduced_ = false;
    ExCamera::SetUp();
    e_.need_night_init = 0;
  }
  // Serves one code: the requests made until the slot is empty again (at most a few cycles).
  std::vector<std::string> serve(uint8_t code) {
    cmd_post(code);
    std::vector<std::string> made;
    // The slot is looked at before each cycle, so the loop ends with the cycle that empties it and
    // idle requests after that are not counted. A code that is dropped without a request gives an
    // empty list. A code that is never finished ends after eight cycles and is still in the slot
    // for the caller to see.
    for (int i = 0; i < 8 && cmd_peek() != cmd_none; ++i) {
      const std::string r = ex_camera_step(e_);
      if (!r.empty()) made.push_back(r.substr(r.find('/') + 1));
    }
    return made;
  }
};

// need_night_init starts at 2 and each night request uses up one. The requests alternate with
// configuration reads: read, night, read, night, read, read. The reduced executor does not poll
// the recording state, so two reads in a row mean that nothing else was due.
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
  e_.need_night_init = 0;
  cmd_post(cmd_zoom_to);
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=8.0") << "clamped to the digital cap";
  EXPECT_EQ(cmd_peek(), 0);
  cmd_post(cmd_night_to_visiond);
  // A posted night code sends the number from payload_control.night, here 1, while the start-up
  // requests of the idle poll send the word false. night_sent then records the value that went
  // out.
  EXPECT_EQ(next_request(), "set_night_mode?chn=0&night=1");
  EXPECT_EQ(camera_status.Get().night_sent, 1);
  EXPECT_EQ(cmd_peek(), 0);
  // For these codes the reduced executor falls through to its idle poll and leaves the slot
  // untouched. The test empties the slot itself with cmd_finish, since nothing else here would do
  // so before the next code is posted.
  for (uint8_t code : {cmd_photo, cmd_record_toggle, cmd_track_start, cmd_osd}) {
    cmd_post(code);
    EXPECT_EQ(next_request(), "get_config?chn=-1") << int{code};
    EXPECT_EQ(cmd_peek(), code) << "left for the external camera";
    cmd_finish(code);
  }
}

// While the zoom code stays in the slot, the executor alternates between reading the current zoom
// and sending one step. need_night_init is still 2 here, yet no night request gets in between,
// because those belong to the idle poll.
TEST_F(ExCamera, ContinuousZoomAlternatesConfigurationReadsAndSteps) {
  api_.set_config(R"([{"DigitalZoom": 2.0}])");
  camera_status.Update([](camera_status_t& c) { c.at_tele_end = 1; });
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 1; });
  cmd_post(cmd_zoom);
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(camera_status.Get().digital_zoom_free, 1);
  // The step of 0.25 on top of 2.0 gives 2.25, which is exact in binary and rounds to the even
  // digit, so "2.2" is sent. The executor keeps the full 2.25 in start_zoom_state, so the rounding
  // of the text does not enter its own state.
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=2.2");  // 2.25 with one decimal
  EXPECT_FLOAT_EQ(e_.start_zoom_state, 2.25f);
  EXPECT_EQ(cmd_peek(), cmd_zoom) << "the zoom goes on";

  // At the cap nothing is sent but the configuration reads.
  api_.set_config(R"([{"DigitalZoom": 8.0}])");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
}

TEST_F(ExCamera, AnInvertedGimbalAsksVisiondToTurnChannelZeroUpsideDown) {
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
  // Cycles that step without sending return an empty address, which next_request() passes over.
  // Values of this phase go out with two decimals, where the zoom codes of the slot use one.
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=1.19");
  // Reaching the target ends the phase with the last value sent at once.
  EXPECT_EQ(next_request(), "set_zoom?chn=0&zoom=1.25");
  EXPECT_EQ(af_ae_control.Get().zoom_mode, 0);
  EXPECT_EQ(api_.seen().size(), 2u) << "no configuration reads while stepping";
}

// Three replies are handed over directly, without a request. Text that is not JSON returns false.
// An empty array and a record without DigitalZoom both parse and return true. In all three cases
// the zoom of 3 stays as it was.
TEST_F(ExCamera, AReplyThatIsNotJsonKeepsTheState) {
  camera_status.Update([](camera_status_t& c) { c.digital_zoom = 3; });
  EXPECT_FALSE(ex_camera_read_config(e_, "HTTP/1.1 200 OK"));
  EXPECT_TRUE(ex_camera_read_config(e_, "[]"));
  EXPECT_TRUE(ex_camera_read_config(e_, R"([{"Width": 1920}])"));
  EXPECT_FLOAT_EQ(camera_status.Get().digital_zoom, 3.0f);
}

// The sequence depends on record_state alone: serve() stops once the slot is empty, so no
// is_recording poll corrects the belief in between. A toggle sends the opposite of that state, and
// a start or stop that would change nothing still empties the slot.
TEST_F(FullCamera, RecordingCodesFollowTheStateTheExecutorBelieves) {
  camera_status.Update([](camera_status_t& c) { c.dvr_chn = 1; });
  using list = std::vector<std::string>;
  EXPECT_EQ(serve(cmd_record_toggle), list{"start_record?chn=1"});
  EXPECT_EQ(serve(cmd_record_toggle), list{"stop_record?chn=1"});
  EXPECT_EQ(serve(cmd_record_stop), list{}) << "already stopped: nothing sent";
  EXPECT_EQ(cmd_peek(), cmd_none);
  EXPECT_EQ(serve(cmd_record_start), list{"start_record?chn=1"});
  EXPECT_EQ(serve(cmd_record_start), list{}) << "already recording";
  EXPECT_EQ(cmd_peek(), cmd_none);
  EXPECT_EQ(serve(cmd_record_stop), list{"stop_record?chn=1"});
}

TEST_F(FullCamera, TheOverlaySavesAndRestoresTheZoomFromBeforeTheSave) {
  camera_status.Update([](camera_status_t& c) {
    c.digital_zoom = 2.5f;
    c.osd_wanted = 1;
    c.osd_chn = 1;
  });
  // One code takes several cycles here and holds the slot through all of them. The zoom of 2.5
  // known before the save is sent again after it, so the order of the three requests is part of
  // what is checked.
  EXPECT_EQ(serve(cmd_osd),
            (std::vector<std::string>{"set_info_osd?chn=1&enable=true", "save_config", "set_zoom?chn=0&zoom=2.5"}));
  camera_status.Update([](camera_status_t& c) { c.osd_wanted = 0; });
  EXPECT_EQ(serve(cmd_osd)[0], "set_info_osd?chn=1&enable=false");
}

TEST_F(FullCamera, CommandCodesBecomeTheirRequests) {
  camera_status.Update([](camera_status_t& c) {
    c.photo_chn = 2;
    c.track_chn = 1;
    c.pip_chn = 3;
  });
  track_control.Update([](track_control_t& t) {
    t.req_cx = 0.25f;
    t.req_cy = 0.75f;
    t.req_w = 120;
    t.req_h = 80;
  });
  payload_control.Update([](payload_control_t& p) { p.pip_select = 2; });
  const struct {
    uint8_t code;
    // Each row gives a code and the full list of requests it may cause. The next-mode code sends
    // cycle_pip_type, which is still 0, and does so even though pip_enabled is not set. The select
    // code does depend on pip_enabled: it leaves the slot without a request.
    std::vector<std::string> requests;
  } cases[] = {
      {cmd_photo, {"takephoto?chn=2&save=true&try=2"}},
      {cmd_track_start, {"start_tracking?chn=1&x=0.25&y=0.75&w=120&h=80"}},
      {cmd_track_stop, {"stop_tracking?chn=1"}},
      {cmd_pip_next, {"set_pip_mode?chn=3&pip_mode=0"}},
      {cmd_pip_select, {}},  // picture-in-picture not configured
      {cmd_save_config, {"save_config"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve(c.code), c.requests) << int{c.code};
    EXPECT_EQ(cmd_peek(), cmd_none) << int{c.code};
  }
  camera_status.Update([](camera_status_t& c) { c.pip_enabled = 1; });
  // A pip_select of 2 goes out as pip_mode 3. The configuration read makes the same change in the
  // other direction of travel, where a PipMode of 2 becomes a pip_type of 3.
  EXPECT_EQ(serve(cmd_pip_select), std::vector<std::string>{"set_pip_mode?chn=3&pip_mode=3"});
}

TEST_F(FullCamera, APendingBitrateChangeIsOneRequestThenASave) {
  set_config.Update([](set_config_t& s) {
    s.pending = 1;
    s.channel = 0;
    s.change_flags = 0x01;
    s.bitrate = 3000;
  });
  // No code was posted: pending alone starts the work. Bit 0x01 of change_flags selects the
  // bitrate, and pending falls to 0 once the save is made. The count of two requests shows that no
  // idle poll came between the change and its save.
  EXPECT_EQ(next_request(), "set_bitrate?chn=0&bitrate=3000");
  EXPECT_EQ(next_request(), "save_config");
  EXPECT_EQ(set_config.Get().pending, 0);
  EXPECT_EQ(api_.seen().size(), 2u);

  // All three: codec, size, bitrate in that order.
  set_config.Update([](set_config_t& s) {
    s.pending = 1;
    s.change_flags = 0x07;
    s.codec = 2;
    s.width = 1280;
    s.height = 720;
  });
  EXPECT_EQ(next_request(), "set_type?chn=0&type=h265");
  EXPECT_EQ(next_request(), "set_size?chn=0&width=1280&height=720");
  EXPECT_EQ(next_request(), "set_bitrate?chn=0&bitrate=3000");
  EXPECT_EQ(next_request(), "save_config");

  // With a lens, a code of the lens thread in the slot is not replaced by the save: the save
  // waits for it, and the idle poll goes on meanwhile.
  af_ae_control.Update([](af_ae_control_t& a) { a.lens_flags |= lens_present_bit; });
  set_config.Update([](set_config_t& s) {
    s.pending = 1;
    s.change_flags = 0x01;
  });
  // No lens thread runs in this test, so the code stays in the slot until cmd_finish plays that
  // thread's part. The bitrate request does not need the slot and goes out at once, and pending
  // stays 1 until the save has gone through.
  cmd_post(cmd_ir_cut);
  EXPECT_EQ(next_request(), "set_bitrate?chn=0&bitrate=3000");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(cmd_peek(), cmd_ir_cut);
  EXPECT_EQ(set_config.Get().pending, 1);
  cmd_finish(cmd_ir_cut);
  EXPECT_EQ(next_request(), "save_config");
  EXPECT_EQ(set_config.Get().pending, 0);
}

// Light and focus codes are served by the lens thread, which runs only with a lens. Without one
// they would hold the slot for good: the save replaces them, and the idle poll never stops.
TEST_F(FullCamera, ACodeNobodyServesDoesNotHoldThePendingSave) {
  for (const uint8_t code : {uint8_t{cmd_light}, uint8_t{cmd_focus}}) {
    set_config.Update([](set_config_t& s) {
      s.pending = 1;
      s.channel = 0;
      s.change_flags = 0x01;
      s.bitrate = 3000;
    });
    cmd_post(code);
    std::vector<std::string> made;
    // A fixed number of cycles is run instead of serve(), because the idle poll after the save
    // must be seen as well. The check that follows on made.size() stops the test before made[0]
    // and made[1] are read from a list that is too short.
    for (int i = 0; i < 120; ++i) {
      const std::string r = ex_camera_step(e_);
      if (!r.empty()) made.push_back(r.substr(r.find('/') + 1));
    }
    ASSERT_GE(made.size(), 3u) << int{code};
    EXPECT_EQ(made[0], "set_bitrate?chn=0&bitrate=3000") << int{code};
    EXPECT_EQ(made[1], "save_config") << int{code};
    EXPECT_NE(std::find(made.begin(), made.end(), "get_config?chn=-1"), made.end()) << int{code};
    EXPECT_NE(std::find(made.begin(), made.end(), "is_recording?chn=0"), made.end()) << int{code};
    EXPECT_EQ(set_config.Get().pending, 0) << int{code};
    EXPECT_EQ(cmd_peek(), cmd_none) << int{code};
  }
}

TEST_F(FullCamera, TheConfigurationReadFillsTheEncoderOverlayAndPipRecords) {
  camera_status.Update([](camera_status_t& c) {
    c.pip_enabled = 1;
    c.pip_chn = 1;
    c.osd_chn = 0;
  });
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 0; });
  // The first record fills dvr_config_status and the second rtsp_config_status. The overlay is
  // taken from the record that osd_chn names, 0, and the picture-in-picture mode from the one that
  // pip_chn names, 1. The zoom comes from the first record, so the second one's DigitalZoom of 1
  // must not replace the 3.0.
  api_.set_config(R"([{"Bitrate": 4096, "Type": "h265", "Width": 3840, "Track": {"Enable": true},
                       "DigitalZoom": 3.0, "InfoOsd": true, "UpsideDown": false},
                      {"Bitrate": 2048, "Type": "h264", "Width": 1280, "PipMode": 2, "DigitalZoom": 1}])");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  const encoder_status_t dvr = dvr_config_status.Get(), rtsp = rtsp_config_status.Get();
  EXPECT_EQ(dvr.bitrate, 4096);
  EXPECT_EQ(dvr.codec, 2);
  EXPECT_EQ(dvr.resolution, 5);
  EXPECT_EQ(rtsp.bitrate, 2048);
  EXPECT_EQ(rtsp.codec, 1);
  EXPECT_EQ(rtsp.resolution, 1);
  EXPECT_EQ(detect_status.Get().visiond_tracking, 1);
  const camera_status_t c = camera_status.Get();
  EXPECT_EQ(c.osd_known, 1);
  EXPECT_EQ(c.osd_on, 1);
  EXPECT_EQ(c.pip_mode, 2);
  EXPECT_EQ(c.pip_type, 3);
  EXPECT_FLOAT_EQ(e_.zoom_step, 0.2f) << "zoom 3: step 0.2";
  // Having read mode 2, the executor sends 1 as the next one. Without that read it would send the
  // 0 that cycle_pip_type starts with, so the read also sets where the cycle goes on.
  EXPECT_EQ(serve(cmd_pip_next), std::vector<std::string>{"set_pip_mode?chn=1&pip_mode=1"});

  // A number out of range for its field leaves the field as it was.
  api_.set_config(R"([{"Bitrate": 1e9, "Type": "mjpeg", "Width": -5, "DigitalZoom": 1e30}])");
  EXPECT_EQ(next_request(), "is_recording?chn=0");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(dvr_config_status.Get().bitrate, 4096);
  // An unknown type is handled differently from a number out of range: the codec becomes 0, while
  // the bitrate and the zoom keep their last good values.
  EXPECT_EQ(dvr_config_status.Get().codec, 0);
  EXPECT_FLOAT_EQ(camera_status.Get().digital_zoom, 3.0f);
}

TEST_F(FullCamera, OnlyAWholeGoodReplyIsRead) {
  camera_status.Update([](camera_status_t& c) { c.digital_zoom = 3; });
  // An error status with a JSON body, and a body beyond the cap: neither is read.
  api_.set_reply("/get_config", 400, R"([{"DigitalZoom": 5.0}])");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_FALSE(e_.reply.ok);
  EXPECT_FLOAT_EQ(camera_status.Get().digital_zoom, 3.0f);
  // The padding alone is as long as the cap, so the JSON around it takes the body past
  // camera_reply_max. The text is valid JSON with a zoom of 6.0, so if that number showed up in
  // the status, the cap would not have been applied.
  std::string big = R"([{"DigitalZoom": 6.0, "Pad": ")" + std::string(camera_reply_max, 'x') + "\"}]";
  api_.set_reply("/get_config", 200, big);
  EXPECT_EQ(next_request(), "is_recording?chn=0");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_TRUE(e_.reply.overflow);
  EXPECT_FLOAT_EQ(camera_status.Get().digital_zoom, 3.0f);
  // A long reply that arrives in many pieces but fits is read whole.
  std::string long_reply = R"([{"DigitalZoom": 4.0, "Pad": ")" + std::string(12000, 'y') + "\"}]";
  api_.set_reply("/get_config", 200, long_reply);
  EXPECT_EQ(next_request(), "is_recording?chn=0");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_TRUE(e_.reply.ok);
  EXPECT_FLOAT_EQ(camera_status.Get().digital_zoom, 4.0f);
}

// The rows cover the edges of the number. A line end after the digits is accepted and other
// trailing text is not. 4294967295 is the largest count that fits 32 bits, and one more counts as
// not recording, not as the largest value. The last row is a good number in a failed reply, which
// must be ignored.
TEST_F(FullCamera, RecordingCountsOnlyForANumberAboveZero) {
  const struct {
    bool ok;
    const char* body;
    bool recording;
    uint32_t seconds;
  } cases[] = {
      {true, "3", true, 3},
      {true, "0", false, 0},
      {true, "", false, 0},
      {true, "-4", false, 0},
      {true, "2x", false, 0},
      {true, "12\n", true, 12},
      {true, "99999999999999999999", false, 0},
      {true, "4294967295", true, 4294967295u},  // past 32-bit long, still a count of seconds
      {true, "4294967296", false, 0},
      {false, "recordNode == nil", false, 0},
      {false, "7", false, 0},
  };
  for (const auto& c : cases) {
    // The belief starts as the opposite of the expected result, so a row passes only if the read
    // really writes it.
    e_.record_state = !c.recording;
    ex_camera_read_recording(e_, camera_reply_t{c.body, false, c.ok});
    const camera_status_t s = camera_status.Get();
    EXPECT_EQ(s.recording, c.recording) << c.body;
    EXPECT_EQ(s.record_seconds, c.seconds) << c.body;
    EXPECT_EQ(e_.record_state, c.recording) << c.body;
    EXPECT_EQ((system_status.Get().flags & flag_recording) != 0, c.recording) << c.body;
  }
  // Over the wire: the idle poll's recording request, with visiond's 400 reply.
  api_.set_reply("/is_recording", 200, "5");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "is_recording?chn=0");
  EXPECT_EQ(camera_status.Get().recording, 1);
  api_.set_reply("/is_recording", 400, "recordNode == nil");
  EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(next_request(), "is_recording?chn=0");
  EXPECT_EQ(camera_status.Get().recording, 0);
}

TEST_F(FullCamera, AllRequestsGoOverOneKeptAliveConnection) {
  api_.set_config(R"([{"DigitalZoom": 1.0}])");
  serve(cmd_record_toggle);
  serve(cmd_photo);
  serve(cmd_osd);
  for (int i = 0; i < 3; ++i) next_request();
  const std::vector<int> ports = api_.ports();
  // The lower bound keeps the loop below from passing on a list that is too short, and it makes
  // ports[0] valid. The port is the client's own end of the connection, so a reconnect would
  // normally show up as a different number.
  ASSERT_GE(ports.size(), 7u);
  for (int p : ports) EXPECT_EQ(p, ports[0]);
}

TEST_F(FullCamera, ContinuousZoomAtTheCapOnlyReadsTheConfiguration) {
  api_.set_config(R"([{"DigitalZoom": 8.0}])");
  camera_status.Update([](camera_status_t& c) { c.at_tele_end = 1; });
  payload_control.Update([](payload_control_t& p) { p.zoom_dir = 1; });
  cmd_post(cmd_zoom);
  // The zoom already equals max_digital, so no set_zoom follows the reads. The slot keeps the
  // code, and because of that no is_recording request appears among the six either.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(next_request(), "get_config?chn=-1");
  EXPECT_EQ(cmd_peek(), cmd_zoom);
}

// A visiond that takes the connection and never answers costs one request's time-out.
TEST_F(FullCamera, AVisiondThatNeverAnswersCostsOnlyTheTimeOut) {
  // The socket listens but never accepts. The kernel completes the handshake from the backlog, so
  // the client connects at once and the connect time-out plays no part. Port 0 lets the kernel
  // choose a free port, which getsockname reads back.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const testkit::Setting silent("MOUNTD_VISIOND_URL", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  const auto start = std::chrono::steady_clock::now();
  // A single request also shows that the code leaves the slot after a failure; if it stayed,
  // serve() would go on for up to eight cycles. The lower bound of 4900 ms tells the request
  // time-out of 5000 ms from the connect time-out of 1000 ms.
  EXPECT_EQ(serve(cmd_record_toggle).size(), 1u);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(camera_request_timeout_ms - 100));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_FALSE(e_.reply.ok);
  close(fd);
}

}  // namespace
