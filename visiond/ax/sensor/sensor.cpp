/*
 * Builds a sensor object from a constant table, loads the matching driver library and forwards
 * operations to the driver's function table. New finds the name in kMakers, the maker runs the
 * Base constructor, which copies the model's row into the attribute records and then applies the
 * caller's option, and Init opens the library and looks up the table. Later operations fetch an
 * entry with SNS_ENTRY, call it through a guard that answers -1 for an empty one, and turn the
 * status into an ax::Error with Sns. Until Init has succeeded, and again after DeInit, those
 * operations therefore report an error instead of calling through a null pointer.
 */
#include "visiond/ax/sensor/sensor.h"

#include <dlfcn.h>

#include <cstring>
#include <iterator>

#include "common/log.h"

namespace sensor {
namespace {

// The frame rate in every model's sensor attributes; neither the table nor the option changes it.
constexpr int kPowerOnFramerate = 30;
// Shared by two-lane and four-lane models; only LaneNum differs between them.
constexpr std::array<int, 6> kLaneMap = {0, 1, 3, 4, 2, 0};
constexpr int kUsPerMs = 1000;

// The supported models and their attributes.
constexpr ModelSpec kModels[] = {
    {"gc4653",
     AX_SNS_CLK_24M,
     2560,
     1440,
     AX_RT_RAW10,
     AX_HCGLCG_NOT_SUPPORT,
     2,
     0,
     ax::AX_FORMAT_BAYER_RAW_10BPP,
     {0, 0, 2560, 1440},
     AX_BP_RGGB},
    {"gc5603",
     AX_SNS_CLK_27M,
     2944,
     1664,
     AX_RT_RAW10,
     AX_HCGLCG_NOT_SUPPORT,
     2,
     0,
     ax::AX_FORMAT_BAYER_RAW_10BPP,
     {0, 0, 2944, 1664},
     AX_BP_RGGB},
    {"imx327",
     AX_SNS_CLK_37_125M,
     1920,
     1080,
     AX_RT_RAW12,
     AX_HCG_MODE,
     4,
     0,
     ax::AX_FORMAT_BAYER_RAW_12BPP,
     {0, 14, 1920, 1080},
     AX_BP_RGGB},
    {"imx334",
     AX_SNS_CLK_27M,
     3840,
     2160,
     AX_RT_RAW12,
     AX_HCGLCG_NOT_SUPPORT,
     4,
     1,
     ax::AX_FORMAT_BAYER_RAW_12BPP,
     {12, 10, 3840, 2160},
     AX_BP_RGGB},
    {"imx415",
     AX_SNS_CLK_27M,
     3864,
     2164,
     AX_RT_RAW10,
     AX_HCGLCG_NOT_SUPPORT,
     4,
     0,
     ax::AX_FORMAT_BAYER_RAW_10BPP,
     {12, 1, 3840, 2160},
     AX_BP_GBRG},
    {"imx464",
     AX_SNS_CLK_24M,
     2688,
     1520,
     AX_RT_RAW12,
     AX_LCG_MODE,
     4,
     0,
     ax::AX_FORMAT_BAYER_RAW_12BPP,
     {0, 0, 2688, 1520},
     AX_BP_RGGB},
    {"imx678",
     AX_SNS_CLK_24M,
     3840,
     2160,
     AX_RT_RAW12,
     AX_LCG_MODE,
     4,
     0,
     ax::AX_FORMAT_BAYER_RAW_12BPP,
     {8, 12, 3840, 2160},
     AX_BP_RGGB},
    {"os04a10",
     AX_SNS_CLK_24M,
     2688,
     1520,
     AX_RT_RAW10,
     AX_HCG_MODE,
     4,
     1,
     ax::AX_FORMAT_BAYER_RAW_10BPP,
     {0, 0, 2688, 1520},
     AX_BP_RGGB},
    {"os08a20",
     AX_SNS_CLK_24M,
     3840,
     2160,
     AX_RT_RAW12,
     AX_HCGLCG_NOT_SUPPORT,
     4,
     0,
     ax::AX_FORMAT_BAYER_RAW_12BPP,
     {0, 0, 3840, 2160},
     AX_BP_RGGB},
    {"sc200ai",
     AX_SNS_CLK_24M,
     1920,
     1080,
     AX_RT_RAW10,
     AX_HCGLCG_NOT_SUPPORT,
     2,
     0,
     ax::AX_FORMAT_BAYER_RAW_10BPP,
     {0, 0, 1920, 1080},
     AX_BP_RGGB},
};
// The rows are positional, so their values must keep the field order of ModelSpec. Width and
// height describe the sensor's picture, the window the part used from it: imx415 gives 3864 x
// 2164, of which 3840 x 2160 is taken from (12, 1).
static_assert(std::size(kModels) == 10);

// Compares the characters, not the pointers. The result refers to the constant table, so it stays
// valid for the whole run. A name without a row would get the gc4653 attributes, so the names
// given to SENSOR_MODEL must be spelled as in kModels.
const ModelSpec& TableOf(const char* model) {
  for (const ModelSpec& s : kModels) {
    if (std::strcmp(s.model, model) == 0) return s;
  }
  return kModels[0];  // unreachable: every model type names a row
}

// New's road from a name to a model.
using Maker = std::shared_ptr<Sensor> (*)(const OptionFunc&);
// Ties a name to a plain function pointer, which lets the table be a compile-time constant.
struct Entry {
  const char* model;
  Maker make;
};
// Gives every model's constructor the one signature that Maker asks for.
template <class T>
std::shared_ptr<Sensor> Make(const OptionFunc& option) {
  return std::make_shared<T>(option);
}
constexpr Entry kMakers[] = {
    {"gc4653", Make<GC4653>},   {"gc5603", Make<GC5603>},   {"imx327", Make<IMX327>}, {"imx334", Make<IMX334>},
    {"imx415", Make<IMX415>},   {"imx464", Make<IMX464>},   {"imx678", Make<IMX678>}, {"os04a10", Make<OS04A10>},
    {"os08a20", Make<OS08A20>}, {"sc200ai", Make<SC200AI>},
};
// Catches a model added to one table only. It compares the lengths, not the names.
static_assert(std::size(kMakers) == std::size(kModels));

// Success becomes the empty error, which tests false in the callers' if statements; any other
// status, the guards' -1 included, carries the "SNS" tag.
ax::Error Sns(AX_S32 status) {
  if (status == AX_SUCCESS) return {};
  return ax::Error::Sdk("SNS", status);
}

// dlerror hands out its message once and then forgets it, so this is called straight after the
// failure. It gives null when no message is pending, for instance when dlsym finds a symbol whose
// value is null; the fixed text covers that.
ax::Error LoaderError() {
  const char* text = dlerror();
  return ax::Error(text != nullptr ? text : "dynamic loader error");
}

constexpr AX_S32 kNoEntry = -1;

// The one null check behind all the typed guards below. When the entry is empty, output pointers
// among the arguments are left unwritten.
template <class Fn, class... Args>
AX_S32 Invoke(Fn fn, Args... args) {
  return fn == nullptr ? kNoEntry : fn(args...);
}

}  // namespace

AX_S32 pfn_sensor_chipid_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_chipid) fn, AX_U8 pipe, AX_S32* id) {
  return Invoke(fn, pipe, id);
}
AX_S32 pfn_sensor_reset_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_reset) fn, AX_U8 pipe) {
  return Invoke(fn, pipe);
}
AX_S32 pfn_sensor_set_bus_info_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_set_bus_info) fn, AX_U8 pipe,
                                      AX_U8 bus) {
  return Invoke(fn, pipe, bus);
}
AX_S32 pfn_sensor_mirror_flip_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_mirror_flip) fn, AX_U8 pipe,
                                     AX_SNS_MIRRORFLIP_TYPE_E mode) {
  return Invoke(fn, pipe, mode);
}
AX_S32 pfn_sensor_get_params_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_get_params) fn, AX_U8 pipe,
                                    AX_SNS_PARAMS_T* params) {
  return Invoke(fn, pipe, params);
}
AX_S32 pfn_sensor_set_fps_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_set_fps) fn, AX_U8 pipe, AX_F32 fps,
                                 AX_SNS_PARAMS_T* params) {
  return Invoke(fn, pipe, fps, params);
}
AX_S32 pfn_sensor_get_temperature_info_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_get_temperature_info) fn,
                                              AX_U8 pipe, AX_S32* temp) {
  return Invoke(fn, pipe, temp);
}
AX_S32 pfn_sensor_get_integration_time_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_get_integration_time) fn,
                                              AX_U8 pipe, AX_SNS_AE_SHUTTER_CFG_T* cfg) {
  return Invoke(fn, pipe, cfg);
}
AX_S32 pfn_sensor_set_integration_time_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_set_integration_time) fn,
                                              AX_U8 pipe, const AX_SNS_AE_SHUTTER_CFG_T* cfg) {
  return Invoke(fn, pipe, cfg);
}

// name_ and obj_ are built from model_, which works because the class declares model_ first;
// members are initialised in declaration order. "imx415" gives "libsns_imx415.so" and
// "gSnsimx415Obj".
Base::Base(const ModelSpec& table, const OptionFunc& option)
    : model_(table.model), name_("libsns_" + model_ + ".so"), obj_("gSns" + model_ + "Obj"), clkRate_(table.clkRate) {
  snsAttr_.Width = table.width;
  snsAttr_.Height = table.height;
  snsAttr_.Framerate = kPowerOnFramerate;
  snsAttr_.SnsMode = AX_SNS_LINEAR_MODE;
  snsAttr_.RawType = table.rawType;
  snsAttr_.SnsHcgLcg = table.hcgLcg;
  snsAttr_.BayerPattern = table.bayer;

  mipiRxAttr_.LaneNum = table.laneNum;
  mipiRxAttr_.LaneMap = kLaneMap;

  devAttr_.SnsMode = snsAttr_.SnsMode;
  devAttr_.SnsGainMode = table.gainMode;
  devAttr_.PixelFmt = table.pixelFmt;
  devAttr_.DevImgRgn = table.window;

  // The pipe works on the window and not on the sensor's full picture: for imx415 it is 3840 x
  // 2160, not 3864 x 2164.
  pipeAttr_.Width = table.window.Width;
  pipeAttr_.Height = table.window.Height;
  pipeAttr_.PixelFmt = devAttr_.PixelFmt;
  pipeAttr_.SnsMode = snsAttr_.SnsMode;

  // All three channels get the window size and NV12, so a channel that is off still holds a usable
  // size.
  for (ChnAttr& c : chnsAttr_) {
    c = ChnAttr{.Enable = false,
                .Width = table.window.Width,
                .Height = table.window.Height,
                .ImgFormat = ax::AX_FORMAT_YUV420_SEMIPLANAR};
  }
  chnsAttr_[1].Enable = true;

  // Runs after the table values are in place, so the option's values win. The test is needed
  // because calling an empty std::function throws.
  if (option) option(option_);
  i2cDev_ = option_.BusId;
  clkIdx_ = option_.ClkIdx;
  mipiRxAttr_.PhySel = option_.PhySel;
  // Both must be above 0: 1280 with height 0 keeps the window size. 1280 x 720 changes channel 1
  // alone; the pipe and the other channels stay as they were.
  if (option_.Width > 0 && option_.Height > 0) {
    chnsAttr_[1].Width = option_.Width;
    chnsAttr_[1].Height = option_.Height;
  }
}

// The library stays loaded: its table may still be registered with the capture pipe.
Base::~Base() = default;

ax::Error Base::Init() {
  // Drops any message left by an earlier loader call, so that LoaderError reports this one.
  dlerror();
  void* lib = dlopen(name_.c_str(), RTLD_LAZY);
  if (lib == nullptr) return LoaderError();
  // Stored before the symbol lookup, so DeInit can still close the library when the lookup fails.
  lib_ = lib;
  void* funcs = dlsym(lib_, obj_.c_str());
  if (funcs == nullptr) return LoaderError();
  snsFuncs_ = funcs;
  return {};
}

// Succeeds without doing anything when no library is open. If dlclose fails, both pointers are
// kept. The driver table lives inside the library, so a pointer obtained from GetSnsFuncs must not
// be used after this.
ax::Error Base::DeInit() {
  if (lib_ == nullptr) return {};
  dlerror();
  if (dlclose(lib_) != 0) return LoaderError();
  lib_ = nullptr;
  // Makes SNS_ENTRY see empty entries from now on, rather than read a table that may be unmapped.
  snsFuncs_ = nullptr;
  return {};
}

// With no driver loaded every entry counts as empty.
#define SNS_ENTRY(name) (Funcs() != nullptr ? Funcs()->name : nullptr)

ax::Result<int> Base::ChipId(int pipe) {
  AX_S32 id = 0;
  if (ax::Error err = Sns(pfn_sensor_chipid_invoke(SNS_ENTRY(pfn_sensor_chipid), static_cast<AX_U8>(pipe), &id))) {
    return err;
  }
  return static_cast<int>(id);
}

// Tells the driver which bus to use, from the option's BusId, before asking for the reset. If that
// step fails or its entry is empty, no reset is sent.
ax::Error Base::Reset(int pipe) {
  const auto p = static_cast<AX_U8>(pipe);
  if (ax::Error err =
          Sns(pfn_sensor_set_bus_info_invoke(SNS_ENTRY(pfn_sensor_set_bus_info), p, static_cast<AX_U8>(i2cDev_)))) {
    return err;
  }
  return Sns(pfn_sensor_reset_invoke(SNS_ENTRY(pfn_sensor_reset), p));
}

ax::Error Base::SendMirrorFlip(int pipe, int mode) {
  return Sns(pfn_sensor_mirror_flip_invoke(SNS_ENTRY(pfn_sensor_mirror_flip), static_cast<AX_U8>(pipe),
                                           static_cast<AX_SNS_MIRRORFLIP_TYPE_E>(mode)));
}

// The two settings are separate bits: both on gives their union, both off gives 0.
ax::Error Base::MirrorFlip(int pipe, bool mirror, bool flip) {
  return SendMirrorFlip(pipe, (mirror ? AX_SNS_MF_MIRROR : 0) | (flip ? AX_SNS_MF_FLIP : 0));
}

// The driver's set call takes the parameter block along with the rate, so the current block is
// read first. A driver lacking either entry yields an error.
ax::Error Base::SetFps(int pipe, int fps) {
  const auto p = static_cast<AX_U8>(pipe);
  AX_SNS_PARAMS_T params{};
  if (ax::Error err = Sns(pfn_sensor_get_params_invoke(SNS_ENTRY(pfn_sensor_get_params), p, &params))) return err;
  return Sns(pfn_sensor_set_fps_invoke(SNS_ENTRY(pfn_sensor_set_fps), p, static_cast<AX_F32>(fps), &params));
}

ax::Result<int> Base::GetTemp(int pipe) {
  AX_S32 temp = 0;
  if (ax::Error err = Sns(pfn_sensor_get_temperature_info_invoke(SNS_ENTRY(pfn_sensor_get_temperature_info),
                                                                 static_cast<AX_U8>(pipe), &temp))) {
    return err;
  }
  return static_cast<int>(temp);
}

// Reads the current setting first, for the log and as the base of the new one. A driver that
// cannot read it gives an error, but one that merely cannot set it counts as success, and this is
// decided before timeMs is checked.
ax::Error Base::SetIntegrationTime(int pipe, int timeMs) {
  const auto p = static_cast<AX_U8>(pipe);
  AX_SNS_AE_SHUTTER_CFG_T cfg{};
  if (ax::Error err =
          Sns(pfn_sensor_get_integration_time_invoke(SNS_ENTRY(pfn_sensor_get_integration_time), p, &cfg))) {
    return err;
  }
  LOGF("sensor %s pipe %d: integration time %u us", model_.c_str(), pipe, cfg.nIntTime[0]);
  const auto set = SNS_ENTRY(pfn_sensor_set_integration_time);
  if (set == nullptr) return {};  // the driver keeps its own exposure
  if (timeMs <= 0) return ax::Errorf("integration time %d ms: must be above 0", timeMs);
  // 10 ms becomes 10,000 us. Only the first entry changes; the rest of cfg goes back as the driver
  // reported it.
  cfg.nIntTime[0] = static_cast<AX_U32>(timeMs) * kUsPerMs;
  return Sns(pfn_sensor_set_integration_time_invoke(set, p, &cfg));
}

#undef SNS_ENTRY

// Only the mirror bit is inverted. Asking for neither sends AX_SNS_MF_MIRROR, and asking for both
// sends AX_SNS_MF_FLIP alone.
ax::Error OS04A10::MirrorFlip(int pipe, bool mirror, bool flip) {
  return SendMirrorFlip(pipe, (mirror ? 0 : AX_SNS_MF_MIRROR) | (flip ? AX_SNS_MF_FLIP : 0));
}

// Defines a model's constructor and its New function, which builds the object without calling
// Init. OS04A10 goes through it too, as only its MirrorFlip differs.
#define SENSOR_MODEL(Type, name)                                     \
  Type::Type(const OptionFunc& option) : Base(TableOf(name), option) {} \
  std::unique_ptr<Type> New##Type(const OptionFunc& option) { return std::make_unique<Type>(option); }
SENSOR_MODEL(GC4653, "gc4653")
SENSOR_MODEL(GC5603, "gc5603")
SENSOR_MODEL(IMX327, "imx327")
SENSOR_MODEL(IMX334, "imx334")
SENSOR_MODEL(IMX415, "imx415")
SENSOR_MODEL(IMX464, "imx464")
SENSOR_MODEL(IMX678, "imx678")
SENSOR_MODEL(OS04A10, "os04a10")
SENSOR_MODEL(OS08A20, "os08a20")
SENSOR_MODEL(SC200AI, "sc200ai")
#undef SENSOR_MODEL

Made New(const std::string& model, const OptionFunc& option) {
  // The match is exact and case-sensitive, so "IMX415" finds nothing and no library is opened.
  for (const Entry& e : kMakers) {
    if (model != e.model) continue;
    std::shared_ptr<Sensor> sensor = e.make(option);
    // A failed load does not drop the sensor: its attributes are complete already, so callers must
    // look at err and not at the pointer.
    ax::Error err = sensor->Init();
    return Made{std::move(sensor), std::move(err)};
  }
  return Made{nullptr, ax::Errorf("not support sensor: %s", model.c_str())};
}

}  // namespace sensor
