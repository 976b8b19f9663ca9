// The video input's state: pipes, devices and sensor clocks under one module lock, and each
// streaming pipe's producer. The entry points (vin.cpp) check and change the state under the
// lock; the producer and the frame deliveries (vin_capture.cpp) take it only to read a snapshot
// and to queue frames, and render, scale and publish outside it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "ax_vin_api.h"
#include "core.h"
#include "worker.h"

namespace mediasdk::vin {

struct Chn {
  AX_VIN_CHN_PARAM_T attr{};
  AX_VIN_DAYNIGHT_MODE_E dayNight = AX_VIN_CHN_DAY_MODE;
  std::deque<AX_IMG_INFO_T> fifo;  // each frame holds its block references
};

struct Pipe {
  // `moduleLock` is Module::mu, which the pipe's worker shares.
  Pipe(int pipeId, std::mutex& moduleLock) : id(pipeId), worker(AX_ID_VIN, "VIN pipe", pipeId, moduleLock) {}

  const int id;
  AX_VIN_RUN_MODE_E runMode = AX_VIN_RUN_MODE_NORMAL;
  const AX_SENSOR_REGISTER_FUNC_T* sensor = nullptr;  // the caller's table
  bool sensorInited = false;
  std::optional<AX_SNS_ATTR_T> snsAttr;
  std::optional<AX_PIPE_ATTR_T> pipeAttr;
  bool chnAttrSet = false;
  std::array<Chn, AX_VIN_CHN_NUM> chn;
  int dev = -1;  // the device bound to the pipe
  int clk = -1;  // the sensor clock this pipe opened
  std::optional<AX_VIN_POOL_ATTR_T> poolAttr;
  AX_U32 frameSrcId = 0;
  AX_U32 frameSrcType = 0;
  bool started = false;
  bool streaming = false;
  bool streamedOff = false;                // stopped by StreamOff: no picture comes until the next StreamOn
  uint64_t seq = 0;                        // pictures put out since creation
  std::optional<AX_VIDEO_FRAME_T> latest;  // newest picture, holding its block, for raw frames
  // The producer while streaming. Ended (its Epoch bumps, waiting calls end) at stream off and
  // stop, and for good (Dead) at destroy; its outCv: a picture arrived, or it was ended.
  Worker worker;

  bool Sensor() const { return runMode == AX_VIN_RUN_MODE_NORMAL; }
};

struct Dev {
  std::optional<AX_DEV_ATTR_T> attr;
  int pipe = -1;
  bool enabled = false;
  AX_VIN_DUMP_ATTR_T dump{};
};

// Frames handed out and not yet given back, by pipe, kind (a channel, or one of the raw kinds
// below plus the HDR frame) and block.
enum : int { kKindSns = 100, kKindIfe = 200, kKindRaw = 300 };

struct Module {
  static Module& Get();

  std::mutex mu;
  bool up = false;
  std::array<std::shared_ptr<Pipe>, AX_VIN_MAX_PIPE_NUM> pipes;
  std::array<Dev, AX_VIN_MAX_DEV_NUM> devs;
  std::array<int, AX_VIN_MAX_SNS_CLK_NUM> clocks{};  // opens not yet closed
  std::multimap<std::tuple<int, int, AX_BLK>, AX_VIDEO_FRAME_T> ledger;
};

inline AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VIN, code); }

// vin_capture.cpp. Starts the producer of a pipe that has just been put into streaming (call
// with the module lock held; the producer takes it itself).
void StartProducer(const std::shared_ptr<Pipe>& pipe);
// Puts a frame sent in by the program out on the pipe's enabled channels and to the ISP.
AX_S32 SendIn(const std::shared_ptr<Pipe>& pipe, const AX_VIDEO_FRAME_T& frame);
// A raw mosaic of the pipe's next picture, on a block of the pipe's private pool (or the common
// pools); the caller owns one reference.
AX_S32 MakeRaw(const std::shared_ptr<Pipe>& pipe, AX_S32 timeoutMs, AX_IMG_INFO_T* out);
// Drops the references a frame holds.
void DropFrames(std::vector<AX_VIDEO_FRAME_T>& frames);

}  // namespace mediasdk::vin
