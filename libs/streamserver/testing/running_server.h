// A streaming server for tests: made from a settings text in a scratch folder, run on a task of
// its own, quit and waited for; and what ffprobe and ffmpeg make of its streams.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libs/streamserver/server.h"
#include "testing/clips.h"
#include "testing/run.h"
#include "testing/temp_dir.h"

namespace streamserver::testing {

class RunningServer {
 public:
  RunningServer() = default;
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Writes `json` as the settings file, makes the server from it and starts its run loop;
  // false with `error` when the server could not be made.
  bool Start(const std::string& json, std::string* error);
  // Quits the run loop and waits for it; what the loop answered on its way out ("" when none
  // ran).
  std::string Stop();

  explicit operator bool() const { return server_ != nullptr; }
  Server& operator*() const { return *server_; }
  Server* operator->() const { return server_.get(); }

  // The stream `name` on loopback.
  std::string Url(const std::string& name) const;

 private:
  testkit::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  std::string runEnd_;
};

// "codec,width,height" of the first video stream at `url` as ffprobe sees it over TCP, or why
// ffprobe failed.
std::string ProbeOverTcp(const std::string& url, std::chrono::milliseconds timeout);

// The frames an ffmpeg run with "-progress pipe:1" decoded (its last progress line), with what it
// complained of, or why it failed, in `errors`.
int DecodedFrames(const testkit::RunResult& run, std::string* errors);

// Decodes the first `frames` pictures of the stream at `url` with ffmpeg over `transport`
// ("udp" or "tcp"), however long a loaded machine takes (up to `timeout`); the frames decoded,
// and in `errors` what the decoder complained of. `outputOptions` go before ffmpeg's null output.
int DecodeFrames(const std::string& url, const char* transport, int frames, std::string* errors,
                 const std::vector<std::string>& outputOptions = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(90));

// Feeds `units` into `session` over and over at 30 frames a second, as a camera would, on a task
// of its own until it is destroyed.
inline std::jthread PacedFeeder(Session& session, const std::vector<testkit::AccessUnit>& units) {
  return std::jthread([&session, &units](std::stop_token stop) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; !stop.stop_requested(); ++i) {
      std::this_thread::sleep_until(start + i * std::chrono::milliseconds(33));
      (void)session.WriteVideo(kPayloadH264, testkit::FrameStampMs(static_cast<int64_t>(i), 30),
                               units[i % units.size()].bytes);
    }
  });
}

}  // namespace streamserver::testing
