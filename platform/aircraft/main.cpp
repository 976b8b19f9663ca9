// aircraft_fc: a flight controller on the aircraft's serial line, for the demo. It holds a
// pseudo-terminal and speaks MAVLink 2 inside the line's mux frames (port 0), as the payload
// expects of the aircraft: a heartbeat and the system time every second, attitude, IMU and
// position ten times a second while it flies a slow level circle (flight.h), and every command asking
// for a message interval or a message acknowledged as accepted. On SIGTERM or SIGINT it ends.
//
//   aircraft_fc [--link PATH] [--lat DEG --lon DEG] [--alt M] [--radius M] [--period S]
//
// --link makes PATH a symbolic link to the terminal (the payload's /dev/ttyS4). The first line
// on standard output is "aircraft: flying on <terminal>"; the second gives the circle and its
// start in Unix milliseconds, from which a reader finds the position at any time:
// "aircraft: circle lat LAT lon LON radius R m period P s alt A m from T ms".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "mountd/mavlink/frame.h"
#include "mountd/mavlink/link.h"
#include "mountd/mux/frame.h"
#include "platform/aircraft/flight.h"

using namespace mountd::mavlink;
using namespace mountd::mux;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

constexpr uint8_t kSysId = 1, kCompId = 1;
constexpr uint8_t kTypeQuadrotor = 2, kStateActive = 4;
constexpr uint16_t kCmdSetMessageInterval = 511, kCmdRequestMessage = 512;
constexpr int kFastPeriodMs = 100, kSlowPeriodMs = 1000;
constexpr double kRadToCdeg = 18000 / 3.14159265358979323846;
constexpr int16_t kOneGMilliG = -1000;  // body z points down: gravity reads as minus one g

int Usage(const char* msg) {
  fprintf(stderr, "aircraft_fc: %s\n", msg);
  fprintf(stderr, "usage: aircraft_fc [--link PATH] [--lat DEG --lon DEG] [--alt M] [--radius M] [--period S]\n");
  return 2;
}

bool ParseDouble(const char* s, double lo, double hi, double& out) {
  if (s == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  const double v = strtod(s, &end);
  if (errno || end == s || *end || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Writes a whole frame; a line nobody drains drops it rather than stalling the flight.
void WriteAll(int fd, const std::vector<uint8_t>& f) {
  size_t done = 0;
  for (int tries = 0; done < f.size() && tries < 20; ++tries) {
    const ssize_t n = write(fd, f.data() + done, f.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 5);
    }
  }
}

class Line {
 public:
  explicit Line(int fd) : fd_(fd) {}
  template <class M>
  void Send(uint32_t id, const M& m) {
    std::array<uint8_t, mav_max_payload> payload{};
    const size_t n = mav_encode(m, payload);
    std::array<uint8_t, mav_max_frame> frame{};
    const size_t len = mav_pack(kSysId, kCompId, seq_++, id, std::span(payload.data(), n), frame);
    if (len == 0) return;
    WriteAll(fd_, aircraft::LineFrame(0, std::span<const uint8_t>(frame.data(), len)));
  }

 private:
  int fd_;
  uint8_t seq_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string link;
  aircraft::Circle circle;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (a == "--link") {
      ok = v != nullptr;
      if (ok) link = v;
    } else if (a == "--lat") {
      ok = ParseDouble(v, -85, 85, circle.centreLatDeg);
    } else if (a == "--lon") {
      ok = ParseDouble(v, -180, 180, circle.centreLonDeg);
    } else if (a == "--alt") {
      ok = ParseDouble(v, -400, 9000, circle.altitudeM);
    } else if (a == "--radius") {
      ok = ParseDouble(v, 1, 10000, circle.radiusM);
    } else if (a == "--period") {
      ok = ParseDouble(v, 10, 86400, circle.periodS);
    } else {
      return Usage(("unknown option " + a).c_str());
    }
    if (!ok) return Usage(("bad or missing value for " + a).c_str());
    ++i;
  }

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    fprintf(stderr, "aircraft_fc: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return 1;
  }
  const char* name = ptsname(master);
  if (name == nullptr) {
    fprintf(stderr, "aircraft_fc: no terminal name: %s\n", strerror(errno));
    return 1;
  }
  const std::string slavePath = name;
  // Holding the terminal keeps the master usable while mountd has it closed, and makes it raw
  // before mountd comes, so nothing we send is echoed back to us.
  const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    fprintf(stderr, "aircraft_fc: cannot open %s: %s\n", slavePath.c_str(), strerror(errno));
    return 1;
  }
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  if (!link.empty()) {
    unlink(link.c_str());
    if (symlink(slavePath.c_str(), link.c_str()) != 0) {
      fprintf(stderr, "aircraft_fc: cannot link %s: %s\n", link.c_str(), strerror(errno));
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  using Steady = std::chrono::steady_clock;
  const Steady::time_point start = Steady::now();
  const auto startUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  printf("aircraft: flying on %s\n", slavePath.c_str());
  printf("aircraft: circle lat %.7f lon %.7f radius %.1f m period %.1f s alt %.1f m from %lld ms\n",
         circle.centreLatDeg, circle.centreLonDeg, circle.radiusM, circle.periodS, circle.altitudeM,
         static_cast<long long>(startUnixMs));
  fflush(stdout);

  Line line(master);
  aircraft::LineReader reader;
  mav_parser parser;
  bool heardGimbal = false;
  uint64_t acks = 0;
  Steady::time_point nextFast = start, nextSlow = start;

  auto onMessage = [&](const mav_message& m) {
    if (m.msgid == mav_heartbeat && m.compid == mav_gimbal_compid && !heardGimbal) {
      heardGimbal = true;
      printf("aircraft: the gimbal is on the line (%u/%u)\n", m.sysid, m.compid);
      fflush(stdout);
    }
    if (m.msgid != mav_command_long) return;
    mav_command_long_t c;
    mav_decode(m.view(), c);
    if (c.target_system != kSysId || (c.command != kCmdSetMessageInterval && c.command != kCmdRequestMessage)) return;
    mav_command_ack_t ack;
    ack.command = c.command;
    ack.result = 0;
    ack.target_system = m.sysid;
    ack.target_component = m.compid;
    line.Send(mav_command_ack, ack);
    ++acks;
  };

  while (!g_stop) {
    const Steady::time_point now = Steady::now();
    const double t = std::chrono::duration<double>(now - start).count();
    const auto bootMs = static_cast<uint32_t>(t * 1000);
    if (now >= nextSlow) {
      mav_heartbeat_t hb;
      hb.type = kTypeQuadrotor;
      hb.autopilot = mav_autopilot_px4;
      hb.system_status = kStateActive;
      line.Send(mav_heartbeat, hb);
      mav_system_time_t st;
      st.time_unix_usec = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count());
      st.time_boot_ms = bootMs;
      line.Send(mav_system_time, st);
      nextSlow += std::chrono::milliseconds(kSlowPeriodMs);
      if (nextSlow < now) nextSlow = now + std::chrono::milliseconds(kSlowPeriodMs);
    }
    if (now >= nextFast) {
      const aircraft::Pose p = aircraft::PoseAt(circle, t);
      mav_attitude_t att;
      att.time_boot_ms = bootMs;
      att.roll = static_cast<float>(p.roll);
      att.pitch = static_cast<float>(p.pitch);
      att.yaw = static_cast<float>(p.yaw);
      att.yawspeed = static_cast<float>(p.yawRateRadS);
      line.Send(mav_attitude, att);
      // The IMU's report is what makes the payload trust the attitude: level flight, 1 g up.
      mav_scaled_imu_t imu;
      imu.time_boot_ms = bootMs;
      imu.zacc = kOneGMilliG;
      line.Send(mav_scaled_imu, imu);
      mav_global_position_int_t g;
      g.time_boot_ms = bootMs;
      g.lat = static_cast<int32_t>(std::lround(p.latDeg * 1e7));
      g.lon = static_cast<int32_t>(std::lround(p.lonDeg * 1e7));
      g.alt = static_cast<int32_t>(std::lround(p.altitudeM * 1000));
      g.relative_alt = static_cast<int32_t>(std::lround(p.relativeAltM * 1000));
      g.vx = static_cast<int16_t>(std::lround(p.northMS * 100));
      g.vy = static_cast<int16_t>(std::lround(p.eastMS * 100));
      const double hdg = std::fmod(p.yaw * kRadToCdeg + 36000, 36000);
      g.hdg = static_cast<uint16_t>(std::lround(hdg) % 36000);
      line.Send(mav_global_position_int, g);
      nextFast += std::chrono::milliseconds(kFastPeriodMs);
      if (nextFast < now) nextFast = now + std::chrono::milliseconds(kFastPeriodMs);
    }
    const auto waitMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(nextFast, nextSlow) - Steady::now()).count();
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(waitMs, 50)))) > 0 &&
        (pfd.revents & POLLIN)) {
      uint8_t buf[512];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        reader.Feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)), [&](const aircraft::LineReader::Frame& f) {
          if (f.port != 0 || f.device != mux_device_user) return;
          mav_message m;
          for (uint8_t b : f.payload)
            if (parser.feed(b, m)) onMessage(m);
        });
      }
    }
  }
  printf("aircraft: landed; %llu commands acknowledged, %llu line frames with a bad CRC\n",
         static_cast<unsigned long long>(acks), static_cast<unsigned long long>(reader.badCrc()));
  if (!link.empty()) unlink(link.c_str());
  return 0;
}
