// Package osd: the information overlay of a pipeline. OSD is the state shown on screen (time,
// position, range, zoom, SoC temperature, SD card, photo and recording flags); the vector
// renderer turns it into four bitmap regions for the IVPS overlay: the information text at the
// top left, a centre cursor, a pitch scale at the left edge and a yaw scale at the top edge.
// Geometry is designed on a 2688 x 1520 canvas and scaled to the picture.
//
// Bitmaps hold per pixel the bytes alpha, blue, green, red (not premultiplied): the layout the
// IVPS overlay reads for its bitmap format 73.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "visiond/ax/ax/sdcard.h"
#include "visiond/ax/ax/telemetry.h"
#include "visiond/ax/ax/types.h"

namespace osd {

// A drawing colour, components 0..255 (alpha 255 opaque).
struct ABGR {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

inline constexpr ABGR kWhite{255, 255, 255, 255};
inline constexpr ABGR kBlack{0, 0, 0, 255};
inline constexpr ABGR kTransparent{0, 0, 0, 0};
inline constexpr ABGR kTranslucentBlack{0, 0, 0, 136};

inline constexpr double kCanvasWidth = 2688;
inline constexpr double kCanvasHeight = 1520;

class Renderer {
 public:
  virtual ~Renderer() = default;
  // The regions of one overlay for a picture of width x height.
  virtual std::vector<ax::RGN> Render(int width, int height, const std::string& text, double pitch, double yaw) = 0;
};

// Draws with cairo; the monospaced font is compiled into the program and parsed once, at
// construction. Render may be called from one task at a time.
class VectorRenderer final : public Renderer {
 public:
  VectorRenderer(double w, double h);
  ~VectorRenderer() override;
  VectorRenderer(const VectorRenderer&) = delete;
  VectorRenderer& operator=(const VectorRenderer&) = delete;

  // The information text, the centre cursor, the pitch scale and the yaw scale, in this order:
  // bitmap regions (type 4, index 0, W and H 0) at their positions. The parts to draw are drawn
  // on tasks of their own at once; a part whose inputs (the picture size, and the text, the
  // pitch or the yaw that it shows) are those of the previous call is not drawn again: it
  // answers the same bitmap, which no one changes.
  std::vector<ax::RGN> Render(int width, int height, const std::string& text, double pitch, double yaw) override;

  double FontSize() const { return fontSize_; }

 private:
  struct Font;
  enum Part { kInfo, kCursor, kPitch, kYaw, kParts };
  // A part's last drawing and what it was drawn from.
  struct Drawn {
    struct Key {
      int width = 0, height = 0;
      std::string text;  // the information text's only
      double value = 0;  // the pitch or the yaw, for their scales
      friend bool operator==(const Key&, const Key&) = default;
    };
    bool valid = false;
    Key key;
    ax::RGN rgn;
  };

  double w_, h_;
  double scaleW_ = 1, scaleH_ = 1;
  double fontSize_ = 30;
  std::unique_ptr<Font> font_;
  std::mutex lock_;  // guards drawn_ while the drawings of one call store into it
  std::array<Drawn, kParts> drawn_;
};

std::unique_ptr<VectorRenderer> NewVectorRenderer(double w, double h);

// What the text shows besides the UAV record, gathered under the state's lock.
struct InfoFields {
  std::chrono::system_clock::time_point datetime;
  ax::UavInfo uav;
  double eo = 0, ir = 0;
  double cpuTemp = 0;      // degrees Celsius
  uint64_t freeBytes = 0;  // 0: no SD card
  bool pic = false;
  bool rec = false;
  int recDuration = 0;  // seconds
};

// The text of the information block: ten lines, the last being the recording line ("REC
// 01:02:05" and a newline while recording, else empty). Pure; the date and time are UTC.
std::string InfoText(const InfoFields& f);

// The on-screen-display state of one pipeline. Thread-safe: the setters (the pipeline's status
// task, the API) and the text build (the overlay pump) take the state's lock; the UAV record is
// read under its own guard.
class OSD {
 public:
  OSD(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo);

  // Builds the text now: the device clock (UTC), the SD card's free space, the SoC temperature
  // (a failed read keeps the last value), the UAV record and the stored flags.
  std::string String();
  // The regions of the overlay for a picture of width x height.
  std::vector<ax::RGN> Render(int width, int height);

  void SetPicState(bool on);
  void SetRecState(bool recording, int seconds);
  void SetEOZoom(double zoom);
  void SetIRZoom(double zoom);

  // The moment of the last text build.
  std::chrono::system_clock::time_point Datetime() const;

 private:
  const double w_ = kCanvasWidth, h_ = kCanvasHeight;
  const ax::SdCard& sdcard_;
  ax::SharedUavInfo& uavInfo_;
  mutable std::mutex mu_;  // over every field below
  std::chrono::system_clock::time_point datetime_;
  double eo_ = 0, ir_ = 0;
  double cpuTemp_ = 0;
  bool pic_ = false;
  bool rec_ = false;
  int recDuration_ = 0;
  std::unique_ptr<Renderer> renderer_;
};

std::unique_ptr<OSD> NewOSD(const ax::SdCard& sdcard, ax::SharedUavInfo& uavInfo);

}  // namespace osd
