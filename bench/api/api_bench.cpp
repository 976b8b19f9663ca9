// The camera control API under load: wrk against /is_recording, /get_config?chn=-1 and a static
// file of /www/, and the same file served by nginx from the same folder, one after another in
// one run. Each benchmark is one wrk run; its time per iteration is the time per request (1 /
// requests per second), so the ratio printed at the end is ours / nginx. A last run holds 200
// connections at once against /is_recording. visiond and nginx run in a user, network and mount
// namespace of their own (loopback only); wrk enters it with nsenter. Install wrk and nginx with
// bench/api/setup first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ratio_reporter.h"
#include "testing/run.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kOurPort = 18080;
constexpr int kNginxPort = 18081;
constexpr const char* kWrkSeconds = "3";
constexpr size_t kStaticBytes = 16 * 1024;

struct Setup {
  testkit::TempDir dir;
  testkit::Process ns;  // visiond, the namespace's first process
  testkit::Process nginx;
  bool ok = false;

  std::vector<std::string> Inside(std::vector<std::string> argv) const {
    std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(ns.pid()), "-U",
                                    "-n",      "-m", "--preserve-credentials"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
  }

  Setup() {
    const fs::path d = dir.path();
    fs::create_directories(d / "root/mnt/mmc");
    fs::create_directories(d / "www");
    fs::create_directories(d / "nginx");
    std::ofstream(d / "www/file.bin", std::ios::binary) << std::string(kStaticBytes, 'x');
    std::ofstream(d / "streamserver.json") << R"({"listen": "127.0.0.1", "rtsp": {"enabled": true, "port": 18554}})";
    std::ofstream(d / "config.json") << R"([
      {"Src": "vin://imx415?width=640&height=360", "Rtsp": true, "RtspPath": "live", "Dvr": true, "Type": "h264",
       "Bitrate": 1024, "RcMode": "cbr", "Framerate": 30, "Width": 640, "Height": 360, "DigitalZoom": 1},
      {"Src": "dummy://"}, {"Src": "copy://?chn=0"}, {"Src": "dummy://"}])";
    const std::string n = (d / "nginx").string();
    std::ofstream(d / "nginx/nginx.conf")
        << "user root root; daemon off; master_process off; worker_processes 1; error_log " << n << "/error.log; pid "
        << n << "/nginx.pid;\nevents { worker_connections 1024; }\nhttp { access_log off; client_body_temp_path " << n
        << "; proxy_temp_path " << n << "; fastcgi_temp_path " << n << "; uwsgi_temp_path " << n << "; scgi_temp_path "
        << n << ";\n  server { listen 127.0.0.1:" << kNginxPort << "; root " << d.string() << "; }\n}\n";
    const std::string script = "cd '" + d.string() +
                               "' && ip link set lo up && mount -t tmpfs -o size=24M tmpfs root/mnt/mmc && "
                               "export PAYLOAD_ROOT=\"$PWD/root\" VISIOND_API_ADDR=127.0.0.1:" +
                               std::to_string(kOurPort) + " && exec '" VISIOND_PROGRAM "' >out.txt 2>err.txt";
    std::string error;
    if (!ns.Start({"unshare", "-rnm", "sh", "-c", script}, {}, &error)) {
      std::fprintf(stderr, "visiond: %s\n", error.c_str());
      return;
    }
    if (!Wait("http://127.0.0.1:" + std::to_string(kOurPort) + "/is_recording")) {
      std::fprintf(stderr, "visiond did not answer\n");
      return;
    }
    if (!nginx.Start(Inside({"nginx", "-c", n + "/nginx.conf", "-p", n}), {}, &error)) {
      std::fprintf(stderr, "nginx: %s\n", error.c_str());
      return;
    }
    if (!Wait("http://127.0.0.1:" + std::to_string(kNginxPort) + "/www/file.bin")) {
      std::fprintf(stderr, "nginx did not answer (is it installed? bench/api/setup)\n");
      return;
    }
    ok = true;
  }

  bool Wait(const std::string& url) {
    for (int i = 0; i < 300; ++i) {
      if (testkit::Run(Inside({"curl", "-s", "-f", "-o", "/dev/null", url}), 10s).status == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Requests per second that wrk measured, 0 on failure.
  double Wrk(const std::string& url, int connections, std::string* report) {
    testkit::RunResult r = testkit::Run(
        Inside({"wrk", "-t", "2", "-c", std::to_string(connections), "-d", kWrkSeconds, "--latency", url}), 60s);
    *report = r.out + r.err;
    const size_t at = r.out.find("Requests/sec:");
    if (r.status != 0 || at == std::string::npos) return 0;
    if (r.out.find("Non-2xx") != std::string::npos || r.out.find("Socket errors") != std::string::npos) {
      std::fprintf(stderr, "%s", r.out.c_str());
    }
    return std::atof(r.out.c_str() + at + 13);
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void Run(benchmark::State& state, int port, const std::string& path, int connections) {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("no visiond or nginx");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  for (auto _ : state) {
    std::string report;
    const double rps = s.Wrk(url, connections, &report);
    if (rps <= 0) {
      state.SkipWithError(("wrk failed: " + report).c_str());
      return;
    }
    state.SetIterationTime(1.0 / rps);
    state.counters["req_per_s"] = rps;
  }
}

void ours_static(benchmark::State& state) { Run(state, kOurPort, "/www/file.bin", 50); }
void nginx_static(benchmark::State& state) { Run(state, kNginxPort, "/www/file.bin", 50); }
void ours_is_recording(benchmark::State& state) { Run(state, kOurPort, "/is_recording", 50); }
void ours_get_config(benchmark::State& state) { Run(state, kOurPort, "/get_config?chn=-1", 50); }
void ours_is_recording_200_connections(benchmark::State& state) { Run(state, kOurPort, "/is_recording", 200); }

BENCHMARK(ours_static)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(nginx_static)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_is_recording)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_get_config)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_is_recording_200_connections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("ours", "nginx", "ours / nginx (time per request)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
