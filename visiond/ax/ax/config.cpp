/*
 * Reads and writes the channel list as JSON, and decides which file it lives in. Tables pair JSON
 * keys with member pointers; encoding and decoding both walk them through std::visit, which picks
 * the Encode or Decode overload for the member's type, and nested records recurse into their own
 * tables. LoadConfigs parses a file into shared records, and SaveConfigs encodes copies of such
 * records and writes them back. The two meet in g_path: a non-empty path given to LoadConfigs is
 * where later saves go, so load before the first save unless the default name is wanted.
 */
#include "visiond/ax/ax/config.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <variant>

#include "common/log.h"
#include "visiond/ax/ax/strconv.h"
#include "visiond/ax/ax/url.h"
#include "visiond/ax/ax/util.h"

namespace ax {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr mode_t kConfigFileMode = 0644;

// One field of a record: its JSON key and where it lives. The same tables drive writing (in
// table order) and reading, so the two cannot drift apart.
template <class R>
using Member = std::variant<bool R::*, int R::*, float R::*, double R::*, std::string R::*, ClassList R::*,
                            DetectConfig R::*, TrackConfig R::*, HotBalanceConfig R::*>;

// A new kind of member needs an alternative in Member plus an Encode and a Decode that accept it,
// because std::visit compiles the call for every alternative. A new nested record type also needs
// FieldsOf and TypeName overloads.
template <class R>
struct Field {
  const char* name;
  Member<R> member;
};

const Field<DetectConfig> kDetectFields[] = {
    {"Enable", &DetectConfig::Enable},
    {"Model", &DetectConfig::Model},
    {"ModelType", &DetectConfig::ModelType},
    {"Classes", &DetectConfig::Classes},
    {"ProbThreshold", &DetectConfig::ProbThreshold},
    {"NmsThreshold", &DetectConfig::NmsThreshold},
    {"ShowThreshold", &DetectConfig::ShowThreshold},
};

const Field<TrackConfig> kTrackFields[] = {
    {"Enable", &TrackConfig::Enable},
    {"Algorithm", &TrackConfig::Algorithm},
    {"LostThreshold", &TrackConfig::LostThreshold},
    {"PredictThreshold", &TrackConfig::PredictThreshold},
    {"SelectWaitThreshold", &TrackConfig::SelectWaitThreshold},
    {"SelectDistanceThreshold", &TrackConfig::SelectDistanceThreshold},
    {"IoUThreshold", &TrackConfig::IoUThreshold},
    {"RunGbc", &TrackConfig::RunGbc},
};

const Field<HotBalanceConfig> kHotBalanceFields[] = {
    {"Enable", &HotBalanceConfig::Enable},
    {"TempHigh", &HotBalanceConfig::TempHigh},
    {"TempNormal", &HotBalanceConfig::TempNormal},
    {"FpsPerformance", &HotBalanceConfig::FpsPerformance},
    {"FpsEfficient", &HotBalanceConfig::FpsEfficient},
};

// Row order is the key order of a fully written channel. Detect, Track and HotBalance become
// nested objects through their own tables.
const Field<Config> kConfigFields[] = {
    {"Src", &Config::Src},
    {"IspParams", &Config::IspParams},
    {"Detect", &Config::Detect},
    {"Track", &Config::Track},
    {"PipMode", &Config::PipMode},
    {"Hdmi", &Config::Hdmi},
    {"Rtsp", &Config::Rtsp},
    {"RtspPath", &Config::RtspPath},
    {"Dvr", &Config::Dvr},
    {"Type", &Config::Type},
    {"Bitrate", &Config::Bitrate},
    {"RcMode", &Config::RcMode},
    {"Framerate", &Config::Framerate},
    {"Width", &Config::Width},
    {"Height", &Config::Height},
    {"InfoOsd", &Config::InfoOsd},
    {"IsIr", &Config::IsIr},
    {"Dewarp", &Config::Dewarp},
    {"DigitalZoom", &Config::DigitalZoom},
    {"OpticalZoom", &Config::OpticalZoom},
    {"UpsideDown", &Config::UpsideDown},
    {"Night", &Config::Night},
    {"HotBalance", &Config::HotBalance},
};
// The number counts table rows, so it changes together with the table.
static_assert(std::size(kConfigFields) == 23, "every Config field has a key");

// Keys of the "copy" form, in their order.
constexpr const char* kCopyKeys[] = {"Src",     "Hdmi",   "Rtsp",      "RtspPath", "Dvr",   "Type",
                                     "Bitrate", "RcMode", "Framerate", "Width",    "Height"};

// The pointer argument serves only to select the overload and is not dereferenced; it lets the
// templates below find a record's table from its type alone.
std::span<const Field<DetectConfig>> FieldsOf(const DetectConfig*) { return kDetectFields; }
std::span<const Field<TrackConfig>> FieldsOf(const TrackConfig*) { return kTrackFields; }
std::span<const Field<HotBalanceConfig>> FieldsOf(const HotBalanceConfig*) { return kHotBalanceFields; }
std::span<const Field<Config>> FieldsOf(const Config*) { return kConfigFields; }

// Used in mismatch messages for nested records. Config needs no overload, since it is never a
// member of another record and DecodeConfig words its own error.
const char* TypeName(const DetectConfig*) { return "DetectConfig"; }
const char* TypeName(const TrackConfig*) { return "TrackConfig"; }
const char* TypeName(const HotBalanceConfig*) { return "HotBalanceConfig"; }

// ---- writing

template <class R>
ordered_json EncodeRecord(const R& r, std::span<const char* const> only = {});

ordered_json Encode(bool v) { return v; }
ordered_json Encode(int v) { return v; }
// Handed over directly, a float would be widened to double and 0.1f would be written as
// 0.10000000149011612, hence the conversion first.
ordered_json Encode(float v) { return Float32AsShortestDouble(v); }
ordered_json Encode(double v) { return v; }
ordered_json Encode(const std::string& v) { return v; }
// An unset list is written as null and a set but empty one as [], and reading keeps the two apart
// as well.
ordered_json Encode(const ClassList& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
// Takes the nested records; for the types above, the non-template overloads win on an equal match.
template <class R>
ordered_json Encode(const R& nested) {
  return EncodeRecord(nested);
}

// With `only` empty the whole record is written in table order. Otherwise the order of `only`
// decides, which ordered_json preserves, and a key that has no row in the table is left out
// silently.
template <class R>
ordered_json EncodeRecord(const R& r, std::span<const char* const> only) {
  ordered_json obj = ordered_json::object();
  auto put = [&](const Field<R>& f) { std::visit([&](auto m) { obj[f.name] = Encode(r.*m); }, f.member); };
  if (only.empty()) {
    for (const Field<R>& f : FieldsOf(&r)) put(f);
    return obj;
  }
  for (const char* key : only) {
    for (const Field<R>& f : FieldsOf(&r)) {
      if (std::string_view(f.name) == key) put(f);
    }
  }
  return obj;
}

// ---- reading

bool EqualFold(std::string_view a, std::string_view b) {
  // Folds ASCII letters alone: setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Other bytes,
  // those of UTF-8 sequences included, must match exactly, so strings of different length can
  // never be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

// The value of `name` in `obj`: the exact key, else the last key equal without regard to case.
const json* FindKey(const json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  const json* found = nullptr;
  // A plain json object iterates in sorted key order, not file order. With both "ENABLE" and
  // "enable" present and no exact "Enable", "enable" wins because lower case sorts later. The
  // result points into `obj` and lives no longer than it.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

// Keeps the first decode error; decoding goes on after it.
struct Decoder {
  Error first;

  // Reports the value's kind, plus the number itself for numbers, so that an out-of-range value
  // can be recognised. The scalar overloads below call this instead of assigning, so a bad value
  // leaves the member as it was.
  void Mismatch(const json& v, const std::string& where, const char* want) {
    if (first) return;
    std::string got = JsonKind(v);
    if (v.is_number()) {
      got += " ";
      got += v.is_number_float() ? FormatShortest(v.get<double>()) : v.dump();
    }
    first = Errorf("json: cannot unmarshal %s into %s of type %s", got.c_str(), where.c_str(), want);
  }

  void Decode(const json& v, const std::string& where, bool& out) {
    if (v.is_boolean()) {
      out = v.get<bool>();
    } else {
      Mismatch(v, where, "bool");
    }
  }

  // nlohmann's parser stores non-negative and negative integers as different types, so each is
  // range-checked in its own 64-bit type before narrowing. 2147483647 is accepted; 2147483648
  // falls through to the mismatch, and so does any value held as a float, such as 30.0.
  void Decode(const json& v, const std::string& where, int& out) {
    if (v.is_number_unsigned()) {
      if (v.get<uint64_t>() <= uint64_t{std::numeric_limits<int>::max()}) {
        out = static_cast<int>(v.get<uint64_t>());
        return;
      }
    } else if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) {
        out = static_cast<int>(i);
        return;
      }
    }
    Mismatch(v, where, "int");
  }

  void Decode(const json& v, const std::string& where, double& out) {
    if (v.is_number()) {
      out = v.get<double>();
    } else {
      Mismatch(v, where, "float64");
    }
  }

  void Decode(const json& v, const std::string& where, float& out) {
    if (!v.is_number()) return Mismatch(v, where, "float32");
    double d = v.get<double>();
    // Values that round to the largest float still count; beyond that the float would be
    // infinite.
    constexpr double kFloatLimit = static_cast<double>(FLT_MAX) + 0x1p103;
    // FLT_MAX is 2^128 - 2^104, and adding 2^103 gives the midpoint to 2^128. The midpoint itself
    // would round to infinity under ties-to-even, hence >= and not >.
    if (std::fabs(d) >= kFloatLimit) return Mismatch(v, where, "float32");
    // Values between FLT_MAX and the midpoint are pulled back to FLT_MAX first, because converting
    // a double outside float's range is undefined behaviour.
    out = static_cast<float>(std::clamp(d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
  }

  void Decode(const json& v, const std::string& where, std::string& out) {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else {
      Mismatch(v, where, "string");
    }
  }

  // The new list replaces the old one and is never merged with it. Each item keeps its position:
  // ["car", null, 3] becomes "car" and two empty strings, and only the 3 records an error.
  void Decode(const json& v, const std::string& where, ClassList& out) {
    if (!v.is_array()) return Mismatch(v, where, "list of strings");
    std::vector<std::string> names;
    names.reserve(v.size());
    for (const json& item : v) {
      if (item.is_string()) {
        names.push_back(item.get<std::string>());
      } else {
        if (!item.is_null()) Mismatch(item, where + "[]", "string");
        names.emplace_back();
      }
    }
    out = std::move(names);
  }

  template <class R>
  void Decode(const json& v, const std::string& where, R& nested) {
    if (!v.is_object()) return Mismatch(v, where, TypeName(&nested));
    DecodeRecord(v, where, nested);
  }

  // Walks the table rather than the object, so unknown keys are ignored and missing keys leave
  // their members alone: {"Width": 1280} changes nothing but Width. Nested records are merged in
  // the same way.
  template <class R>
  void DecodeRecord(const json& obj, const std::string& where, R& r) {
    for (const Field<R>& f : FieldsOf(&r)) {
      const json* v = FindKey(obj, f.name);
      if (!v) continue;
      if (v->is_null()) {
        // Null leaves a field as it is, except that it clears a list.
        if (auto* m = std::get_if<ClassList R::*>(&f.member)) (r.**m).reset();
        continue;
      }
      // The path grows with each level, so an error names its place, for example
      // Config.Detect.Classes[] for a bad list item.
      std::visit([&](auto m) { Decode(*v, where + "." + f.name, r.*m); }, f.member);
    }
  }
};

std::mutex g_pathMu;
std::string g_path = "config.json";  // guarded by g_pathMu

// Serialises saves, so two saves never race on the same temporary file name pattern or
// rename in the middle of one another.
std::mutex g_saveMu;

// Empty slots become null so that the others keep their positions. The first record that cannot be
// encoded fails the whole list.
Result<ordered_json> ListToJson(const std::vector<std::optional<Config>>& records) {
  ordered_json arr = ordered_json::array();
  for (const auto& rec : records) {
    if (!rec) {
      arr.push_back(nullptr);
      continue;
    }
    Result<ordered_json> j = rec->ToJson();
    if (!j.ok()) return j.error();
    arr.push_back(std::move(j.value()));
  }
  return arr;
}

// Copies each record out of its shared holder, so encoding works on private data and SaveConfigs
// can alter the copies. Records are read one after another, not all at a single moment.
std::vector<std::optional<Config>> Snapshots(const Configs& list) {
  std::vector<std::optional<Config>> out;
  out.reserve(list.size());
  for (const auto& ref : list) {
    if (ref) {
      out.emplace_back(ref->Get());
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace

// The scheme of Src selects the form: dummy writes Src alone, copy writes the keys in kCopyKeys,
// and others write everything. A Src that does not parse is an error, so such a record cannot be
// written.
Result<ordered_json> Config::ToJson() const {
  Result<Url> u = ParseUrl(Src);
  if (!u.ok()) return u.error();
  if (u->Scheme == "dummy") {
    static constexpr const char* kSrcOnly[] = {"Src"};
    return EncodeRecord(*this, kSrcOnly);
  }
  if (u->Scheme == "copy") return EncodeRecord(*this, kCopyKeys);
  return EncodeRecord(*this);
}

Result<std::string> Config::MarshalJSON() const {
  Result<ordered_json> j = ToJson();
  if (!j.ok()) return j.error();
  return JsonMarshal(j.value(), JsonStyle::File);
}

// An empty result means that the record could not be encoded.
std::string Config::String() const { return MarshalJSON().value_or(""); }

// Null counts as "no change". Members that decode are stored even when an error is returned for
// another one, so a caller that needs all or nothing should decode into a copy.
Error DecodeConfig(const json& object, Config& into) {
  if (object.is_null()) return {};
  if (!object.is_object()) return Errorf("json: cannot unmarshal %s into Config", JsonKind(object));
  Decoder d;
  d.DecodeRecord(object, "Config", into);
  return d.first;
}

// All or nothing: the first bad channel fails the list. Each channel starts from a default Config,
// so keys missing in the text take the defaults.
Result<std::vector<Config>> DecodeConfigs(std::string_view text) {
  Result<json> doc = ParseJson(text);
  if (!doc.ok()) return doc.error();
  const json& arr = doc.value();
  if (!arr.is_array()) return Errorf("json: cannot unmarshal %s into Configs", JsonKind(arr));
  if (arr.size() > kMaxConfigs) return Errorf("json: %zu channels, at most %zu", arr.size(), kMaxConfigs);
  std::vector<Config> list;
  list.reserve(arr.size());
  for (size_t i = 0; i < arr.size(); i++) {
    // DecodeConfig would accept null and leave a default channel, so it is refused here first.
    if (arr[i].is_null()) return Errorf("json: channel %zu is null", i);
    Config c;
    if (Error err = DecodeConfig(arr[i], c)) return err;
    list.push_back(std::move(c));
  }
  return list;
}

std::vector<Config> BuiltinConfigs() {
  std::vector<Config> list(4);
  list[0].Src = "vin://imx415";
  list[0].Type = "h264";
  list[0].Bitrate = 10240;
  list[0].RcMode = "cbr";
  list[0].Framerate = 30;
  list[0].Width = 3840;
  list[0].Height = 2160;
  list[0].DigitalZoom = 1.0;
  list[0].UpsideDown = true;

  list[1].Src = "usb://tevra";
  list[1].Type = "h264";
  list[1].Bitrate = 2048;
  list[1].RcMode = "cbr";
  list[1].Framerate = 30;
  list[1].Width = 1920;
  list[1].Height = 1080;
  list[1].IsIr = true;
  list[1].DigitalZoom = 1.0;

  // The chn numbers here, 0 and 1, and the 2 in the copy below agree with positions in this list;
  // keep them in step when reordering it.
  list[2].Src = "pip://?chn0=0&chn1=1";
  list[2].Hdmi = true;
  list[2].Type = "h264";
  list[2].Bitrate = 8192;
  list[2].RcMode = "cbr";
  list[2].Framerate = 30;
  list[2].Width = 3840;
  list[2].Height = 2160;

  list[3].Src = "copy://?chn=2";
  list[3].Rtsp = true;
  list[3].Type = "h264";
  list[3].Bitrate = 2048;
  list[3].RcMode = "cbr";
  list[3].Framerate = 30;
  list[3].Width = 1920;
  list[3].Height = 1080;
  return list;
}

Configs MakeConfigs(std::vector<Config> records) {
  Configs list;
  list.reserve(records.size());
  for (Config& c : records) list.push_back(std::make_shared<SharedConfig>(std::move(c)));
  return list;
}

// Returns a copy, as a reference would be read after the lock is released.
std::string ConfigPath() {
  std::lock_guard lock(g_pathMu);
  return g_path;
}

// Falls back to the built-in channels when the file cannot be read or any channel fails to decode;
// a valid empty array gives an empty list instead. The path is remembered before reading, so a
// later save goes there even if this load fell back.
Configs LoadConfigs(const std::string& path) {
  std::string file;
  {
    std::lock_guard lock(g_pathMu);
    if (!path.empty()) g_path = path;
    file = g_path;
  }
  Result<std::string> text = Cat(file);
  if (!text.ok()) {
    LOGF("config: %s, using the built-in channels", text.error().c_str());
    return MakeConfigs(BuiltinConfigs());
  }
  Result<std::vector<Config>> list = DecodeConfigs(text.value());
  if (!list.ok()) {
    LOGF("config: %s: %s, using the built-in channels", file.c_str(), list.error().c_str());
    return MakeConfigs(BuiltinConfigs());
  }
  return MakeConfigs(std::move(list.value()));
}

Result<std::string> MarshalConfigs(const Configs& list, JsonStyle style) {
  Result<ordered_json> arr = ListToJson(Snapshots(list));
  if (!arr.ok()) return arr.error();
  return JsonMarshal(arr.value(), style);
}

std::string String(const Configs& list) { return MarshalConfigs(list).value_or(""); }

Error SaveConfigs(const Configs& list) {
  std::vector<std::optional<Config>> records = Snapshots(list);
  for (auto& rec : records) {
    if (!rec) continue;
    // Zooms and the picture-in-picture layout start afresh at the next start; the live
    // records keep theirs, so setters still compare against what the devices hold.
    rec->DigitalZoom = 1.0;
    rec->OpticalZoom = 1.0;
    rec->PipMode = 0;
  }
  // Encoding is finished before the file is touched, so a record that cannot be encoded leaves the
  // saved file as it was.
  Result<ordered_json> arr = ListToJson(records);
  if (!arr.ok()) return arr.error();
  Result<std::string> text = JsonMarshal(arr.value(), JsonStyle::File);
  if (!text.ok()) return text.error();
  // ConfigPath takes g_pathMu while this lock is held; code holding g_pathMu must therefore not
  // wait for g_saveMu, or the two could deadlock.
  std::lock_guard lock(g_saveMu);
  return WriteFileAtomic(ConfigPath(), text.value(), kConfigFileMode);
}

}  // namespace ax
