/*
 * Keeps the on-screen state of a pipeline and turns it into overlay regions. The setters store
 * flags and zooms under the lock; Render has String gather these with the clock, card space,
 * temperature and UAV record into one InfoFields, which InfoText formats. The text then goes to
 * the renderer together with pitch and yaw.
 */
#include "visiond/ax/osd/osd.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/format.h"
#include "visiond/ax/ax/util.h"

namespace osd {
namespace {

constexpr double kMilliPerDegree = 1000;

}  // namespace

std::string InfoText(const InfoFields& f) {
  const std::time_t t = std::chrono::system_clock::to_time_t(f.datetime);
  std::tm utc{};
  // The reentrant form writes into the local structure, so concurrent calls do not share gmtime's
  // static buffer.
  gmtime_r(&t, &utc);
  char date[32], clock[32];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
  const std::string space = f.freeBytes > 0 ? ax::ShowAsHumen(f.freeBytes) : "NO SDCARD";
  const std::string rec = f.rec ? "REC " + ax::Seconds2HHMMSS(f.recDuration) : "";
  const char* pic = f.pic ? " PIC" : "";
  // The sign is shown by the letter and the number is printed without it: longitude -73.5 becomes
  // "W 73.5000000". Zero counts as E and N.
  return common::Sprintf("%s\n%s\n%s %.7f\n%s %.7f\nASL %.1fm\nRNG %.1fm\nEO/IR %.1fx/%.1fx\nCPU %.3f°C\n%s%s\n%s",
                         date, clock, f.uav.Longitude < 0 ? "W" : "E", std::fabs(f.uav.Longitude),
                         f.uav.Latitude < 0 ? "S" : "N", std::fabs(f.uav.Latitude), f.uav.Altitude, f.uav.Rng, f.eo,
                         f.ir, f.cpuTemp, space.c_str(), pic, rec.c_str());
}

// The card and the UAV record are held by reference and must outlive this object. w_ and h_ are
// declared before renderer_, so they are set when it is built.
OSD::OSD(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo)
    : sdcard_(sdcard), uavInfo_(uavInfo), renderer_(NewVectorRenderer(w_, h_)) {}

std::string OSD::String() {
  // Outside the lock: the free space is a system call on the card, the temperature a file read.
  const uint64_t freeBytes = sdcard_.Size();
  const ax::Result<int> temp = ax::GetTemp();
  InfoFields f;
  f.uav = uavInfo_.Get();
  f.freeBytes = freeBytes;
  std::lock_guard lock(mu_);
  datetime_ = std::chrono::system_clock::now();
  // The reading is in thousandths of a degree: 45500 becomes 45.5.
  if (temp.ok()) cpuTemp_ = *temp / kMilliPerDegree;
  f.datetime = datetime_;
  f.eo = eo_;
  f.ir = ir_;
  f.cpuTemp = cpuTemp_;
  f.pic = pic_;
  f.rec = rec_;
  f.recDuration = recDuration_;
  return InfoText(f);
}

std::vector<ax::RGN> OSD::Render(int width, int height) {
  const std::string text = String();
  // This is a second read of the record, so pitch and yaw may be newer than the position in the
  // text.
  const ax::UavInfo uav = uavInfo_.Get();
  // The renderer is used by the overlay pump only (one task at a time).
  return renderer_->Render(width, height, text, uav.Pitch, uav.Yaw);
}

void OSD::SetPicState(bool on) {
  std::lock_guard lock(mu_);
  pic_ = on;
}

void OSD::SetRecState(bool recording, int seconds) {
  std::lock_guard lock(mu_);
  rec_ = recording;
  recDuration_ = seconds;
}

void OSD::SetEOZoom(double zoom) {
  std::lock_guard lock(mu_);
  eo_ = zoom;
}

void OSD::SetIRZoom(double zoom) {
  std::lock_guard lock(mu_);
  ir_ = zoom;
}

std::chrono::system_clock::time_point OSD::Datetime() const {
  std::lock_guard lock(mu_);
  return datetime_;
}

std::unique_ptr<OSD> NewOSD(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo) {
  return std::make_unique<OSD>(sdcard, uavInfo);
}

}  // namespace osd
