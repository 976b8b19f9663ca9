// Package sensor: the image sensors a "vin://" pipeline can use. Each model carries the
// attribute records that the capture device, pipe, channels and MIPI receiver are set up with,
// and loads its driver: the library "libsns_" + model + ".so", whose table "gSns" + model + "Obj"
// the capture module and the AE algorithm are given, and whose entries a few operations call
// through the guards below.
//
// A model object is not changed after construction and Init, so its getters need no lock; the
// driver calls run on the caller's task (the capture node serialises them).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "ax_sensor_struct.h"
#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace sensor {

struct SnsAttr {
  int Width = 0;
  int Height = 0;
  int Framerate = 0;
  AX_SNS_HDR_MODE_E SnsMode = AX_SNS_LINEAR_MODE;
  AX_RAW_TYPE_E RawType = AX_RT_RAW10;
  AX_SNS_HCGLCG_MODE_E SnsHcgLcg = AX_HCG_MODE;
  AX_BAYER_PATTERN_E BayerPattern = AX_BP_RGGB;
  bool TestPatternEnable = false;
  AX_SNS_MASTER_SLAVE_E MasterSlaveSel = AX_SNS_MASTER;
  AX_SNS_WITHIN_BEYONDFSC_E WithinBeyondfscSel = AX_SNS_WITHIN_MODE;
};

struct WinArea {  // AX_WIN_AREA_T
  int StartX = 0;
  int StartY = 0;
  int Width = 0;
  int Height = 0;
};

struct DevAttr {
  int DevWorkMode = 0;
  bool ImgDataEnable = false;
  int SnsType = 0;
  AX_SNS_HDR_MODE_E SnsMode = AX_SNS_LINEAR_MODE;
  int SnsGainMode = 0;
  AX_BAYER_PATTERN_E BayerPattern = AX_BP_RGGB;
  ax::AX_IMG_FORMAT_E PixelFmt = ax::AX_FORMAT_INVALID;
  WinArea DevImgRgn;
  bool HMirror = false;
  bool DolSplit = false;
  int SkipFrame = 0;
  int SnsOutputMode = 0;
  bool NonImgEnable = false;
  int NonImgWidth = 0;
  int NonImgHeight = 0;
  ax::AX_IMG_FORMAT_E NonPixelFmt = ax::AX_FORMAT_INVALID;
  int NonImgDT = 0;
  int NonImgVC = 0;
  bool IspBypass = false;
};

// Stages of the capture pipe that are bypassed, and their bit key (AX_VIN_COMP_ bits).
struct ComponentCtrl {  // AX_VIN_COMPONENT_CTRL_T
  bool IFEBypass = false;
  bool NPUBypass = false;
  bool ITPBypass = false;
  bool ITPRAWBypass = false;
  bool ITPRGBBypass = false;
  bool ITPYUVBypass = false;
  uint32_t Key = 0;
};

struct FrameRateControl {  // AX_FRAME_RATE_CTRL_T
  int SrcFrameRate = 0;
  int DstFrameRate = 0;
};

struct PipeAttr {
  int Width = 0;
  int Height = 0;
  AX_BAYER_PATTERN_E BayerPattern = AX_BP_RGGB;
  ax::AX_IMG_FORMAT_E PixelFmt = ax::AX_FORMAT_INVALID;
  AX_SNS_HDR_MODE_E SnsMode = AX_SNS_LINEAR_MODE;
  int FusionMode = 0;
  int PipeDataSrc = 0;
  int DataFlowType = 0;
  int DevSource = 0;
  int PreOutput = 0;
  ComponentCtrl CompCtrl;
  FrameRateControl FrameRateCtrl;
  int PipeWorkMode = 0;
};

struct ChnAttr {
  bool Enable = false;
  int Width = 0;
  int Height = 0;
  ax::AX_IMG_FORMAT_E ImgFormat = ax::AX_FORMAT_INVALID;
  int Depth = 0;
  int CompressMode = 0;
};
using ChnsAttr = std::array<ChnAttr, 3>;  // capture pipe channels 0, 1, 2

struct MipiRxAttr {
  int LaneNum = 0;
  int DataRate = 0;
  int PhySel = 0;
  std::array<int, 6> LaneMap{};
  int LaneMode = 0;
};

// What the "vin://" query keys give (CreatePipeline fills it). Hdr is read by no model.
struct Option {
  int BusId = 0;
  int ClkIdx = 0;
  int PhySel = 0;
  bool Hdr = false;
  int Width = 0;  // with Height, when both are above 0: the size channel 1 is scaled to
  int Height = 0;
};
using OptionFunc = std::function<void(Option&)>;

class Sensor {
 public:
  virtual ~Sensor() = default;

  virtual ax::Result<int> ChipId(int pipe) = 0;
  virtual ax::Error DeInit() = 0;
  virtual const ChnsAttr& GetChnsAttr() const = 0;
  virtual int GetClkIdx() const = 0;
  virtual AX_SNS_CLK_RATE_E GetClkRate() const = 0;
  virtual const DevAttr& GetDevAttr() const = 0;
  virtual const MipiRxAttr& GetMipiRxAttr() const = 0;
  virtual const PipeAttr& GetPipeAttr() const = 0;
  virtual const SnsAttr& GetSnsAttr() const = 0;
  virtual void* GetSnsFuncs() const = 0;          // the driver's AX_SENSOR_REGISTER_FUNC_T
  virtual ax::Result<int> GetTemp(int pipe) = 0;  // degrees Celsius
  virtual ax::Error Init() = 0;
  virtual bool IsDummy() const = 0;
  virtual ax::Error MirrorFlip(int pipe, bool mirror, bool flip) = 0;
  virtual const std::string& Model() const = 0;
  virtual ax::Error Reset(int pipe) = 0;
  virtual ax::Error SetFps(int pipe, int fps) = 0;
  // Logs the sensor's current integration time, then sets the time asked for (milliseconds,
  // the driver caps it at one frame period) when the driver can.
  virtual ax::Error SetIntegrationTime(int pipe, int timeMs) = 0;
};

// The attributes of one model (the table of supported models holds one per model).
struct ModelSpec {
  const char* model;
  AX_SNS_CLK_RATE_E clkRate;
  int width, height;
  AX_RAW_TYPE_E rawType;
  AX_SNS_HCGLCG_MODE_E hcgLcg;
  int laneNum;
  int gainMode;
  ax::AX_IMG_FORMAT_E pixelFmt;
  WinArea window;
  AX_BAYER_PATTERN_E bayer;
};

// What every model is: its records, its driver library and the driver calls.
class Base : public Sensor {
 public:
  ~Base() override;

  ax::Result<int> ChipId(int pipe) override;
  ax::Error DeInit() override;
  const ChnsAttr& GetChnsAttr() const override { return chnsAttr_; }
  int GetClkIdx() const override { return clkIdx_; }
  AX_SNS_CLK_RATE_E GetClkRate() const override { return clkRate_; }
  const DevAttr& GetDevAttr() const override { return devAttr_; }
  const MipiRxAttr& GetMipiRxAttr() const override { return mipiRxAttr_; }
  const PipeAttr& GetPipeAttr() const override { return pipeAttr_; }
  const SnsAttr& GetSnsAttr() const override { return snsAttr_; }
  void* GetSnsFuncs() const override { return snsFuncs_; }
  ax::Result<int> GetTemp(int pipe) override;
  ax::Error Init() override;
  bool IsDummy() const override { return false; }
  ax::Error MirrorFlip(int pipe, bool mirror, bool flip) override;
  const std::string& Model() const override { return model_; }
  ax::Error Reset(int pipe) override;
  ax::Error SetFps(int pipe, int fps) override;
  ax::Error SetIntegrationTime(int pipe, int timeMs) override;

  const std::string& LibraryName() const { return name_; }
  const std::string& ObjectName() const { return obj_; }
  const Option& GetOption() const { return option_; }

 protected:
  Base(const ModelSpec& table, const OptionFunc& option);
  // Sends a mirror/flip mode (AX_SNS_MIRRORFLIP_TYPE_E) to the driver.
  ax::Error SendMirrorFlip(int pipe, int mode);

 private:
  const AX_SENSOR_REGISTER_FUNC_T* Funcs() const { return static_cast<const AX_SENSOR_REGISTER_FUNC_T*>(snsFuncs_); }

  std::string model_;
  std::string name_;
  std::string obj_;
  void* lib_ = nullptr;
  void* snsFuncs_ = nullptr;
  int clkIdx_ = 0;
  AX_SNS_CLK_RATE_E clkRate_;
  SnsAttr snsAttr_;
  DevAttr devAttr_;
  MipiRxAttr mipiRxAttr_;
  ChnsAttr chnsAttr_;
  PipeAttr pipeAttr_;
  int i2cDev_ = 0;
  Option option_;
};

#define SENSOR_MODEL(Type)                             \
  class Type final : public Base {                     \
   public:                                             \
    explicit Type(const OptionFunc& option = nullptr); \
  };
SENSOR_MODEL(GC4653)
SENSOR_MODEL(GC5603)
SENSOR_MODEL(IMX327)
SENSOR_MODEL(IMX334)
SENSOR_MODEL(IMX415)
SENSOR_MODEL(IMX464)
SENSOR_MODEL(IMX678)
SENSOR_MODEL(OS08A20)
SENSOR_MODEL(SC200AI)
#undef SENSOR_MODEL

// Reads its lines out mirrored: its mirror sense is the other way round.
class OS04A10 final : public Base {
 public:
  explicit OS04A10(const OptionFunc& option = nullptr);
  ax::Error MirrorFlip(int pipe, bool mirror, bool flip) override;
};

// The model objects, nothing loaded yet.
std::unique_ptr<GC4653> NewGC4653(const OptionFunc& option = nullptr);
std::unique_ptr<GC5603> NewGC5603(const OptionFunc& option = nullptr);
std::unique_ptr<IMX327> NewIMX327(const OptionFunc& option = nullptr);
std::unique_ptr<IMX334> NewIMX334(const OptionFunc& option = nullptr);
std::unique_ptr<IMX415> NewIMX415(const OptionFunc& option = nullptr);
std::unique_ptr<IMX464> NewIMX464(const OptionFunc& option = nullptr);
std::unique_ptr<IMX678> NewIMX678(const OptionFunc& option = nullptr);
std::unique_ptr<OS04A10> NewOS04A10(const OptionFunc& option = nullptr);
std::unique_ptr<OS08A20> NewOS08A20(const OptionFunc& option = nullptr);
std::unique_ptr<SC200AI> NewSC200AI(const OptionFunc& option = nullptr);

// The model by its exact name ("imx415"), its driver loaded. The sensor comes back also when
// loading failed (with the loader's message); an unknown name gives "not support sensor: %s"
// and no sensor.
struct Made {
  std::shared_ptr<Sensor> sensor;
  ax::Error err;
};
Made New(const std::string& model, const OptionFunc& option = nullptr);

// The guarded driver calls: -1 without calling anything when the driver leaves the entry empty.
AX_S32 pfn_sensor_chipid_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_chipid) fn, AX_U8 pipe, AX_S32* id);
AX_S32 pfn_sensor_reset_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_reset) fn, AX_U8 pipe);
AX_S32 pfn_sensor_set_bus_info_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_set_bus_info) fn, AX_U8 pipe,
                                      AX_U8 bus);
AX_S32 pfn_sensor_mirror_flip_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_mirror_flip) fn, AX_U8 pipe,
                                     AX_SNS_MIRRORFLIP_TYPE_E mode);
AX_S32 pfn_sensor_get_params_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_get_params) fn, AX_U8 pipe,
                                    AX_SNS_PARAMS_T* params);
AX_S32 pfn_sensor_set_fps_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_set_fps) fn, AX_U8 pipe, AX_F32 fps,
                                 AX_SNS_PARAMS_T* params);
AX_S32 pfn_sensor_get_temperature_info_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_get_temperature_info) fn,
                                              AX_U8 pipe, AX_S32* temp);
AX_S32 pfn_sensor_get_integration_time_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_get_integration_time) fn,
                                              AX_U8 pipe, AX_SNS_AE_SHUTTER_CFG_T* cfg);
AX_S32 pfn_sensor_set_integration_time_invoke(decltype(AX_SENSOR_REGISTER_FUNC_T::pfn_sensor_set_integration_time) fn,
                                              AX_U8 pipe, const AX_SNS_AE_SHUTTER_CFG_T* cfg);

}  // namespace sensor
