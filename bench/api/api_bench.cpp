// The camera control API under load: wrk against /is_recording, /get_config?chn=-1 and a static
// file of /www/, and the same file served by nginx from the same folder, one after another in
// one run. Each benchmark is one wrk run; its time per iteration is the time per request (1 /
// requests per second), so the ratio printed at the end is ours / nginx. The last runs hold 200
// connections at once from one host, against /is_recording and against the static file beside
// nginx: every request is to be served (no socket errors, no failed answers) with a 99th
// percentile latency no worse than nginx's; both are printed at the end with the machine's
// load, since other work shares the cores. visiond and nginx run in a user, network and mount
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
// An address of the namespace's own besides loopback: connections to it come from it, so the
// 200-connection runs are a LAN host's, not the local one's that has room of its own.
constexpr const char* kLanHost = "10.9.0.1";
constexpr const char* kWrkSeconds = "3";
constexpr const char* kHeldWrkSeconds = "5";  // the 200-connection runs: a tail needs samples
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
        << n << ";\n  server { listen " << kNginxPort << "; root " << d.string() << "; }\n}\n";
    const std::string script = "cd '" + d.string() + "' && ip link set lo up && ip addr add " + std::string(kLanHost) +
                               "/32 dev lo && mount -t tmpfs -o size=24M tmpfs root/mnt/mmc && "
                               "export PAYLOAD_ROOT=\"$PWD/root\" VISIOND_API_ADDR=0.0.0.0:" +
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

  struct Measured {
    double rps = 0;     // requests per second, 0 on failure
    double p99Us = 0;   // 99th percentile latency
    double errors = 0;  // socket errors of every kind and answers other than 2xx or 3xx
  };

  // What wrk measured.
  Measured Wrk(const std::string& url, int connections, std::string* report) {
    const char* seconds = connections >= 200 ? kHeldWrkSeconds : kWrkSeconds;
    testkit::RunResult r = testkit::Run(
        Inside({"wrk", "-t", "2", "-c", std::to_string(connections), "-d", seconds, "--latency", url}), 60s);
    *report = r.out + r.err;
    Measured m;
    const size_t at = r.out.find("Requests/sec:");
    if (r.status != 0 || at == std::string::npos) return m;
    if (r.out.find("Non-2xx") != std::string::npos || r.out.find("Socket errors") != std::string::npos) {
      std::fprintf(stderr, "%s", r.out.c_str());
    }
    m.rps = std::atof(r.out.c_str() + at + 13);
    m.p99Us = LatencyUs(r.out, "99%");
    if (const size_t e = r.out.find("Socket errors:"); e != std::string::npos) {
      unsigned long connect = 0, read = 0, write = 0, timeout = 0;
      std::sscanf(r.out.c_str() + e, "Socket errors: connect %lu, read %lu, write %lu, timeout %lu", &connect, &read,
                  &write, &timeout);
      m.errors += static_cast<double>(connect + read + write + timeout);
    }
    if (const size_t e = r.out.find("Non-2xx or 3xx responses:"); e != std::string::npos) {
      m.errors += std::atof(r.out.c_str() + e + 25);
    }
    return m;
  }

  // A percentile of wrk's latency distribution ("99%   12.34ms"), in microseconds; 0 when absent.
  static double LatencyUs(const std::string& out, const std::string& percentile) {
    const size_t table = out.find("Latency Distribution");
    if (table == std::string::npos) return 0;
    const size_t at = out.find(" " + percentile, table);
    if (at == std::string::npos) return 0;
    double value = 0;
    char unit[8] = {};
    if (std::sscanf(out.c_str() + at + 1 + percentile.size(), " %lf%7[a-z]", &value, unit) != 2) return 0;
    const std::string u = unit;
    return u == "us" ? value : u == "ms" ? value * 1e3 : u == "s" ? value * 1e6 : u == "m" ? value * 6e7 : 0;
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

void Run(benchmark::State& state, int port, const std::string& path, int connections,
         const std::string& host = "127.0.0.1") {
  Setup& s = Shared();
  if (!s.ok) {
    state.SkipWithError("no visiond or nginx");
    return;
  }
  const std::string url = "http://" + host + ":" + std::to_string(port) + path;
  for (auto _ : state) {
    std::string report;
    const Setup::Measured m = s.Wrk(url, connections, &report);
    if (m.rps <= 0) {
      state.SkipWithError(("wrk failed: " + report).c_str());
      return;
    }
    state.SetIterationTime(1.0 / m.rps);
    state.counters["req_per_s"] = m.rps;
    state.counters["p99_us"] = m.p99Us;
    state.counters["errors"] = m.errors;
  }
}

void ours_static(benchmark::State& state) { Run(state, kOurPort, "/www/file.bin", 50); }
void nginx_static(benchmark::State& state) { Run(state, kNginxPort, "/www/file.bin", 50); }
void ours_is_recording(benchmark::State& state) { Run(state, kOurPort, "/is_recording", 50); }
void ours_get_config(benchmark::State& state) { Run(state, kOurPort, "/get_config?chn=-1", 50); }
void ours_is_recording_200_connections(benchmark::State& state) {
  Run(state, kOurPort, "/is_recording", 200, kLanHost);
}
void ours_static_200_connections(benchmark::State& state) { Run(state, kOurPort, "/www/file.bin", 200, kLanHost); }
void nginx_static_200_connections(benchmark::State& state) { Run(state, kNginxPort, "/www/file.bin", 200, kLanHost); }

BENCHMARK(ours_static)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(nginx_static)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_is_recording)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_get_config)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_is_recording_200_connections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(ours_static_200_connections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(nginx_static_200_connections)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testkit::RatioReporter reporter("ours", "nginx", "ours / nginx (time per request)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ourP99 = reporter.Counter("ours_static_200_connections", "p99_us");
  const double nginxP99 = reporter.Counter("nginx_static_200_connections", "p99_us");
  if (ourP99 > 0 && nginxP99 > 0) {
    reporter.Print(
        "200 connections from one host: errors ours %.0f (is_recording %.0f), nginx %.0f; p99 ours %.0f us, nginx %.0f "
        "us, ours / nginx = %.2f; load average %s on %u cores\n",
        reporter.Counter("ours_static_200_connections", "errors"),
        reporter.Counter("ours_is_recording_200_connections", "errors"),
        reporter.Counter("nginx_static_200_connections", "errors"), ourP99, nginxP99, ourP99 / nginxP99,
        LoadAverage().c_str(), std::thread::hardware_concurrency());
  }
  benchmark::Shutdown();
  return 0;
}
