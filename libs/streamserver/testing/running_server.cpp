/*
 * Runs a streaming server on a thread inside the test process and inspects its streams with the
 * external ffprobe and ffmpeg programs. Url asks the live server for its port, so it needs a
 * successful Start and no Stop since.
 */
#include "libs/streamserver/testing/running_server.h"

#include <cstdlib>
#include <fstream>

namespace streamserver::testing {

bool RunningServer::Start(const std::string& json, std::string* error) {
  const std::string path = (dir_.path() / "streamserver.json").string();
  // The temporary stream closes at the end of this statement, so the text is flushed before Create
  // is given the path.
  std::ofstream(path) << json;
  server_ = Server::Create(Options{{path}}, error);
  if (!server_) return false;
  // The thread writes runEnd_ without a lock; Stop reads it only after the join.
  runner_ = std::thread([this] { runEnd_ = server_->Run(); });
  return true;
}

std::string RunningServer::Stop() {
  // Lets the destructor call Stop again after an explicit one, or after a failed Start.
  if (!server_) return {};
  server_->Quit();
  runner_.join();
  server_.reset();
  return std::move(runEnd_);
}

std::string RunningServer::Url(const std::string& name) const {
  return "rtsp://127.0.0.1:" + std::to_string(server_->RtspPort()) + "/" + name;
}

std::string ProbeOverTcp(const std::string& url, std::chrono::milliseconds timeout) {
  const testkit::RunResult r =
      testkit::Run({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-show_entries",
                    "stream=codec_name,width,height", "-of", "csv=p=0", url},
                   timeout);
  if (r.status != 0) return "ffprobe failed (" + std::to_string(r.status) + "): " + r.err;
  return r.out.substr(0, r.out.find('\n'));
}

int DecodedFrames(const testkit::RunResult& run, std::string* errors) {
  *errors = run.status == 0 ? run.err : "ffmpeg failed (" + std::to_string(run.status) + "): " + run.err;
  int frames = 0;
  // Progress reports repeat the key, so the last one wins: "frame=10" followed by "frame=25" gives
  // 25, and no match gives 0.
  for (size_t at = run.out.find("frame="); at != std::string::npos; at = run.out.find("frame=", at + 1)) {
    frames = std::atoi(run.out.c_str() + at + 6);
  }
  return frames;
}

int DecodeFrames(const std::string& url, const char* transport, int frames, std::string* errors,
                 const std::vector<std::string>& outputOptions, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {
      "ffmpeg",    "-hide_banner",        "-nostdin", "-v", "error", "-rtsp_transport", transport, "-i", url,
      "-frames:v", std::to_string(frames)};
  argv.insert(argv.end(), outputOptions.begin(), outputOptions.end());
  argv.insert(argv.end(), {"-f", "null", "-", "-nostats", "-progress", "pipe:1"});
  return DecodedFrames(testkit::Run(argv, timeout), errors);
}

}  // namespace streamserver::testing
