// The per-channel configuration of visiond and its file: a JSON array with one record per
// channel, the position in the array being the channel index.
//
// Sharing. `Config` is a plain value record. The live record of a channel is one
// `SharedConfig` (a `common::Guarded<Config>`, see common/guarded.h), held through
// `std::shared_ptr` by the configuration list, the pipeline built from it, its nodes and the API
// handlers; every read and write goes through that record's lock:
//
//   ax::Config now = cfg->Get();                                  // snapshot
//   int rate = cfg->Read([](const ax::Config& c) { return c.Bitrate; });
//   cfg->Update([&](ax::Config& c) { c.Bitrate = rate; });        // after the device accepted it
//
// `SaveConfigs` takes one snapshot per record under that lock, so a save never writes a
// half-changed record. The `Configs` list itself (which records exist) is not guarded here: its
// owner (the pipeline manager) guards it.
//
// File form: four-space indentation, "<", ">", "&" unescaped, final newline, numbers in their
// shortest form (1.0 as 1), a list never given a value as null. The scheme of `Src` picks one
// of three element forms: "dummy" writes `Src` only; "copy" writes `Src`, `Hdmi`, `Rtsp`,
// `RtspPath`, `Dvr`, `Type`, `Bitrate`, `RcMode`, `Framerate`, `Width`, `Height`; any other
// scheme writes every field in field order with the three nested records in full. Reading takes
// any subset of keys matched without regard to letter case (an exact match wins) and ignores
// unknown keys; a missing key leaves its field as it was.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/json.h"

namespace ax {

// Class names by class index; empty optional: never given (written as null).
using ClassList = std::optional<std::vector<std::string>>;

struct DetectConfig {
  bool Enable = false;
  std::string Model;      // path of the NPU model file
  std::string ModelType;  // "yolov8" selects the YOLOv8 decoder, anything else YOLOv5
  ClassList Classes;
  float ProbThreshold = 0;   // minimum box score
  float NmsThreshold = 0;    // overlap above which the lower-scored box is dropped
  double ShowThreshold = 0;  // minimum confidence passed on to the overlay and the trackers

  friend bool operator==(const DetectConfig&, const DetectConfig&) = default;
};

struct TrackConfig {
  bool Enable = false;
  std::string Algorithm;  // "cmt", "kcf", "fdsst", "staple", "simple"; anything else ByteTrack
  int LostThreshold = 0;
  int PredictThreshold = 0;
  int SelectWaitThreshold = 0;
  double SelectDistanceThreshold = 0;
  double IoUThreshold = 0;
  bool RunGbc = false;  // feed the tracked box to the gimbal-board node

  friend bool operator==(const TrackConfig&, const TrackConfig&) = default;
};

struct HotBalanceConfig {
  bool Enable = false;
  int TempHigh = 0;        // degrees Celsius
  int TempNormal = 0;      // degrees Celsius
  int FpsPerformance = 0;  // sensor frame rates
  int FpsEfficient = 0;

  friend bool operator==(const HotBalanceConfig&, const HotBalanceConfig&) = default;
};

struct Config {
  std::string Src;        // source URL; its scheme picks the source kind
  std::string IspParams;  // ISP tuning file of a "vin" source; empty: none
  DetectConfig Detect;
  TrackConfig Track;
  int PipMode = 0;  // picture-in-picture mode 0 to 3
  bool Hdmi = false;
  bool Rtsp = false;
  std::string RtspPath;
  bool Dvr = false;
  std::string Type;  // "h264", "h265", "jpeg", "mjpeg"
  int Bitrate = 0;
  std::string RcMode;  // "cbr", anything else variable bitrate
  int Framerate = 0;
  int Width = 0;
  int Height = 0;
  bool InfoOsd = false;
  bool IsIr = false;
  bool Dewarp = false;
  double DigitalZoom = 0;
  double OpticalZoom = 0;
  bool UpsideDown = false;
  bool Night = false;
  HotBalanceConfig HotBalance;

  // The element in its file form, as a JSON value; fails with the URL parser's error when
  // `Src` does not parse.
  Result<nlohmann::ordered_json> ToJson() const;
  // The element's file text (indented, final newline); fails when `Src` does not parse or a
  // number is not finite.
  Result<std::string> MarshalJSON() const;
  // MarshalJSON's text, or "" when it fails.
  std::string String() const;

  friend bool operator==(const Config&, const Config&) = default;
};

using SharedConfig = common::Guarded<Config>;
using Configs = std::vector<std::shared_ptr<SharedConfig>>;

// Decodes one JSON object into `into`: keys matched as the file form says, absent keys leave
// their fields, null leaves a field (a null `Classes` clears the list). A value of the wrong type
// is skipped and reported ("json: cannot unmarshal string into Config.Bitrate of type int") while
// every other key is still applied; the first such error in field order is returned. A null `object` changes
// nothing.
Error DecodeConfig(const nlohmann::json& object, Config& into);

// The most channels a device can have: its video outputs and decoders number 16, and each
// channel takes two encoders of the 64. A longer list, from the file or the API, is refused.
inline constexpr size_t kMaxConfigs = 16;

// Decodes a whole file text: a JSON array of at most kMaxConfigs objects. Any syntax error,
// wrong type, null element or longer array fails the whole text.
Result<std::vector<Config>> DecodeConfigs(std::string_view text);

// The four channels used when the file cannot be read.
std::vector<Config> BuiltinConfigs();

// New live records for the given values.
Configs MakeConfigs(std::vector<Config> records);

// A non-empty `path` becomes the remembered file path (initially "config.json" in the working
// directory); the file at the remembered path is read and decoded. A read or decode error is
// logged in one line and gives the built-in channels; a partly decoded list is never returned.
Configs LoadConfigs(const std::string& path);

// The remembered file path.
std::string ConfigPath();

// Writes the list to the remembered path, each record with `DigitalZoom` and `OpticalZoom` 1
// and `PipMode` 0 (in the written text only; the live records keep their values). The file is
// replaced whole (temporary file in the same folder, synced, then renamed; mode 0644), so a
// crash leaves the old or the new text, never a torn one. When a record cannot be written the
// error is returned and the file is left as it was; file-system errors are returned as such.
Error SaveConfigs(const Configs& list);

// The text of the whole list in `style` (File: the file text). A record that cannot be written
// fails the whole list.
Result<std::string> MarshalConfigs(const Configs& list, JsonStyle style = JsonStyle::File);

// The file text of the list, or "" when a record cannot be written.
std::string String(const Configs& list);

}  // namespace ax
