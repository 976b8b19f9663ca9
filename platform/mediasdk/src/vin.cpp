// Entry points of the video input: the per-pipe order of calls, devices, sensor clocks and the
// ledger of frames handed out.
#include <cstring>

#include "ax_vin_api.h"
#include "capture.h"
#include "memory.h"
#include "vin_module.h"

using namespace mediasdk;
using namespace mediasdk::vin;

namespace {

// Enforces the order of calls on the video input and keeps its shared state (pipes, devices, clock
// counts, ledger) behind one module mutex. Calls that configure or run a pipe or device go through
// Locked, OnPipe, OnStoppedPipe or OnDev, which take the lock and resolve the id before the body
// runs. A pipe with a sensor comes up through its attributes and device binding, then Start,
// EnableDev and StreamOn, and goes down through StreamOff, DisableDev and Stop. A frame's
// reference moves from a channel queue, or from a freshly made mosaic, into the ledger when it is
// handed out, and ends with the matching release or with TearDown. A running producer is joined
// only after the lock is given up, because it needs that same lock to finish.
constexpr AX_U32 kMaxFrameRate = 240;

// Ends every pipe, device and waiting call, and gives back every frame held.
void TearDown() {
  // Threads and frames are only collected under the lock. Joining a producer while holding it
  // would deadlock, as TakeSnapshot and Deliver both lock the same mutex.
  std::vector<std::jthread> producers;
  std::vector<AX_VIDEO_FRAME_T> held;
  {
    Module& m = Module::Get();
    std::lock_guard lock(m.mu);
    // Cleared first and under the lock, so a call that gets the mutex afterwards is refused with
    // AX_ERR_NOT_INIT.
    m.up = false;
    for (auto& pipe : m.pipes) {
      if (!pipe) continue;
      pipe->started = pipe->streaming = false;
      producers.push_back(pipe->worker.End(true));
      for (Chn& c : pipe->chn) {
        for (const AX_IMG_INFO_T& f : c.fifo) held.push_back(f.tFrameInfo.stVFrame);
        c.fifo.clear();
      }
      // The newest picture has a reference of its own besides the one in a queue, so both are
      // dropped even when they name the same block.
      if (pipe->latest) held.push_back(*pipe->latest);
      pipe->latest.reset();
      // Gives up only the module's share. A producer or a waiting call still has its own
      // shared_ptr, so the Pipe lives until they leave.
      pipe.reset();
    }
    m.devs = {};
    m.clocks = {};
    // Frames the program has not released are taken back too. A release that comes later finds no
    // entry and gets AX_ERR_ILLEGAL_PARAM.
    for (auto& [key, frame] : m.ledger) held.push_back(frame);
    m.ledger.clear();
  }
  for (std::jthread& p : producers) Worker::Join(std::move(p));
  DropFrames(held);
}

ResetHookRegistrar resetVin(52, TearDown);

// Raw lines are stored in 16-byte units holding this many pixels.
constexpr AX_U32 kRawUnitBytes = 16;
// Rounds up: CeilDiv(1920, 12) is 160 exactly, while CeilDiv(1920, 9) is 1928 / 9 = 214. The
// divisor must not be zero.
AX_U32 CeilDiv(AX_U32 a, AX_U32 b) { return (a + b - 1) / b; }

// A range test on enumerator values, so it relies on the raw formats being numbered in one run
// from 8 to 16 bits.
bool RawFormat(AX_IMG_FORMAT_E f) { return f >= AX_FORMAT_BAYER_RAW_8BPP && f <= AX_FORMAT_BAYER_RAW_16BPP; }
bool Side(AX_U32 v) { return v > 0 && v <= AX_VIN_MAX_SIDE_PIXELS; }

bool ValidClock(AX_SNS_CLK_RATE_E r) {
  return r == AX_SNS_CLK_24M || r == AX_SNS_CLK_27M || r == AX_SNS_CLK_37_125M || r == AX_SNS_CLK_74_25M;
}

// Runs `body(module, lock)` under the module lock once the module is up.
template <class F>
AX_S32 Locked(F&& body) {
  return Guarded(AX_ID_VIN, [&] {
    Module& m = Module::Get();
    // A unique_lock, not a lock_guard, because a body such as that of AX_VIN_GetYuvFrame waits on
    // a condition variable and must release the mutex meanwhile.
    std::unique_lock lock(m.mu);
    // Tested under the same lock the body runs in, so TearDown cannot slip in between the test and
    // the work.
    if (!m.up) return Status(AX_ERR_NOT_INIT);
    return body(m, lock);
  });
}

// As Locked, on an existing pipe.
template <class F>
AX_S32 OnPipe(AX_U8 id, F&& body) {
  return Locked([&](Module& m, std::unique_lock<std::mutex>& lock) {
    if (id >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
    // A copy of the pointer, not a reference to the slot: when the body waits with the lock
    // released, another call may empty the slot, and this copy keeps the Pipe alive.
    std::shared_ptr<Pipe> pipe = m.pipes[id];
    if (!pipe) return Status(AX_ERR_UNEXIST);
    return body(m, pipe, lock);
  });
}

// As OnPipe, for a pipe whose set-up may still change (not started).
template <class F>
AX_S32 OnStoppedPipe(AX_U8 id, F&& body) {
  return OnPipe(id, [&](Module& m, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>& lock) {
    // Streaming is only possible on a started pipe, and Stop refuses one that streams, so this one
    // test also keeps set-up calls away from a pipe with an active stream.
    if (pipe->started) return Status(AX_ERR_NOT_PERM);
    return body(m, *pipe, lock);
  });
}

template <class F>
AX_S32 OnDev(AX_U8 id, F&& body) {
  // Devices are plain array entries that exist as soon as the module does. There is no "unexist"
  // case here, and each body has to test attr, enabled or pipe for itself.
  return Locked([&](Module& m, std::unique_lock<std::mutex>&) {
    if (id >= AX_VIN_MAX_DEV_NUM) return Status(AX_ERR_INVALID_ID);
    return body(m, m.devs[id]);
  });
}

// Moves the queued frames and the newest picture to `out` without dropping them; the caller passes
// them to DropFrames once the lock is released. Frames already handed out stay in the ledger and
// remain the program's to release.
void DropFifos(Pipe& pipe, std::vector<AX_VIDEO_FRAME_T>* out) {
  for (Chn& c : pipe.chn) {
    for (const AX_IMG_INFO_T& f : c.fifo) out->push_back(f.tFrameInfo.stVFrame);
    c.fifo.clear();
  }
  if (pipe.latest) out->push_back(*pipe.latest);
  pipe.latest.reset();
}

// A waiting call's end: the queue has a frame, or the pipe's epoch moved on.
template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, Pipe& pipe, AX_S32 timeoutMs, Pred ready) {
  const WaitingCall waiting;
  // A negative timeout waits without limit, so the return value can only be true. The caller still
  // has to find out which of its conditions ended the wait.
  if (timeoutMs < 0) {
    pipe.worker.outCv.wait(lock, ready);
    return true;
  }
  // Gives the predicate's value at the end, so a frame that arrives just as the time runs out
  // still counts. A timeout of 0 amounts to a plain test.
  return pipe.worker.outCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

// The key is the pipe, the kind and the block id of the first plane. For YUV frames the kind is
// the channel number, for raw frames one of the kKind values plus the HDR index. The ledger takes
// over the caller's reference, so the caller must not drop the frame as well.
void LedgerAdd(Module& m, int pipe, int kind, const AX_VIDEO_FRAME_T& f) {
  m.ledger.emplace(std::make_tuple(pipe, kind, f.u32BlkId[0]), f);
}

// Gives back a frame handed out under (pipe, kind): only such a frame, and only once.
AX_S32 LedgerRelease(AX_U8 pipe, int kind, const AX_IMG_INFO_T* img) {
  if (img == nullptr) return Status(AX_ERR_NULL_PTR);
  return Guarded(AX_ID_VIN, [&] {
    AX_VIDEO_FRAME_T held;
    {
      Module& m = Module::Get();
      std::lock_guard lock(m.mu);
      // Only the block id is read from the program's structure. The pipe itself is not looked up,
      // so a frame can still be released after its pipe was destroyed.
      auto it = m.ledger.find(std::make_tuple(int{pipe}, kind, img->tFrameInfo.stVFrame.u32BlkId[0]));
      if (it == m.ledger.end()) return Status(AX_ERR_ILLEGAL_PARAM);
      // The ledger's own copy is what gets dropped, so changes the program made to the other
      // fields have no effect. Erasing under the lock lets just one of two simultaneous releases
      // succeed.
      held = it->second;
      m.ledger.erase(it);
    }
    Memory::Get().Drop(held);
    return AX_SUCCESS;
  });
}

// The three raw getters: a mosaic of the next picture, handed out under `kind`.
AX_S32 GetRaw(AX_U8 pipeId, int kind, AX_U32 hdrFrame, bool needDump, AX_IMG_INFO_T* img, AX_S32 timeoutMs) {
  if (img == nullptr) return Status(AX_ERR_NULL_PTR);
  if (hdrFrame != 0) return Status(AX_ERR_ILLEGAL_PARAM);  // linear mode: one frame
  std::shared_ptr<Pipe> pipe;
  // The first of two locked steps. It checks the state and takes a share of the pipe, then lets go
  // of the lock, because MakeRaw locks the same non-recursive mutex and may wait a long time.
  AX_S32 s = OnPipe(pipeId, [&](Module& m, const std::shared_ptr<Pipe>& p, std::unique_lock<std::mutex>&) {
    if (!p->started) return Status(AX_ERR_NOT_PERM);
    // Sensor frames need dumping switched on at the bound device. The test for a negative index
    // comes first because it guards the array access.
    if (needDump && (p->dev < 0 || !m.devs[p->dev].dump.bEnable)) return Status(AX_ERR_NOT_PERM);
    pipe = p;
    return AX_SUCCESS;
  });
  if (s != AX_SUCCESS) return s;
  return Guarded(AX_ID_VIN, [&] {
    AX_IMG_INFO_T raw{};
    if (AX_S32 made = MakeRaw(pipe, timeoutMs, &raw)) return made;
    Module& m = Module::Get();
    std::lock_guard lock(m.mu);
    // The pipe may have been destroyed, or the module shut down, while the mosaic was being made.
    // Without this second look the frame would enter a ledger that TearDown has already emptied,
    // so it is dropped here instead.
    if (!m.up || pipe->worker.Dead()) {
      Memory::Get().Drop(raw.tFrameInfo.stVFrame);
      return Status(AX_ERR_FLOW_END);
    }
    // The HDR index is 0 at this point, so the key is the plain kind. The release has to name the
    // same kind and index to find it.
    LedgerAdd(m, pipe->id, kind + static_cast<int>(hdrFrame), raw.tFrameInfo.stVFrame);
    *img = raw;
    return AX_SUCCESS;
  });
}

}  // namespace

namespace mediasdk::vin {

Module& Module::Get() {
  static Module* m = new Module;  // lives for the process; producers may run at exit
  return *m;
}

}  // namespace mediasdk::vin

namespace mediasdk::capture {

// Takes the module lock, so it must not be called by code that already holds it. The answer is a
// momentary one: the pipe can go as soon as the lock is released.
bool PipeCreated(int pipe) {
  Module& m = Module::Get();
  std::lock_guard lock(m.mu);
  return m.up && pipe >= 0 && pipe < AX_VIN_MAX_PIPE_NUM && m.pipes[pipe] != nullptr;
}

// The same locking rule as PipeCreated. The range tests come before the array access, and an empty
// slot counts as not started.
bool PipeStarted(int pipe) {
  Module& m = Module::Get();
  std::lock_guard lock(m.mu);
  return m.up && pipe >= 0 && pipe < AX_VIN_MAX_PIPE_NUM && m.pipes[pipe] && m.pipes[pipe]->started;
}

}  // namespace mediasdk::capture

extern "C" {

AX_S32 AX_VIN_Init(AX_VOID) {
  // A non-zero result from Enter is returned before any state is touched. The other entry points
  // that return a status begin in the same way.
  if (AX_S32 injected = Enter(__func__)) return injected;
  Module& m = Module::Get();
  std::lock_guard lock(m.mu);
  // Takes the lock directly, since Locked would refuse a module that is not up. A second Init
  // changes nothing: existing pipes, devices and clocks stay as they are.
  m.up = true;
  return AX_SUCCESS;
}

AX_S32 AX_VIN_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VIN, [] {
    // Runs without asking whether the module is up, so a Deinit without Init, or a repeated one,
    // finds nothing to end and succeeds. The lock must not be held here, as TearDown takes it.
    TearDown();
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_Create(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Locked([&](Module& m, std::unique_lock<std::mutex>&) {
    if (nPipeId >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
    if (m.pipes[nPipeId]) return Status(AX_ERR_EXIST);
    m.pipes[nPipeId] = std::make_shared<Pipe>(nPipeId, m.mu);
    return AX_SUCCESS;
  });
}

// Undoes Create once the pipe is stopped, its sensor unregistered and its ISP closed; otherwise it
// gives AX_ERR_NOT_PERM and leaves the pipe untouched.
AX_S32 AX_VIN_Destory(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const bool ispOpen = capture::IspOpen(nPipeId);  // asked first: the ISP asks us too
  std::vector<AX_VIDEO_FRAME_T> held;
  AX_S32 s = OnStoppedPipe(nPipeId, [&](Module& m, Pipe& pipe, std::unique_lock<std::mutex>&) {
    if (pipe.sensor != nullptr || ispOpen) return Status(AX_ERR_NOT_PERM);
    Worker::Join(pipe.worker.End(true));  // a stopped pipe has no producer: nothing to wait for
    DropFifos(pipe, &held);
    // The binding is stored at both ends. If the device kept the id, a pipe created later under
    // the same number would look bound from the device's side but not from its own.
    if (pipe.dev >= 0 && m.devs[pipe.dev].pipe == pipe.id) m.devs[pipe.dev].pipe = -1;
    m.pipes[nPipeId].reset();
    return AX_SUCCESS;
  });
  // Also reached when the call was refused; `held` is then empty and nothing is dropped.
  DropFrames(held);
  return s;
}

AX_S32 AX_VIN_SetRunMode(AX_U8 nPipeId, AX_VIN_RUN_MODE_E eMode) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    if (eMode != AX_VIN_RUN_MODE_NORMAL && eMode != AX_VIN_RUN_MODE_DUMMY) return Status(AX_ERR_ILLEGAL_PARAM);
    pipe.runMode = eMode;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_RegisterSensor(AX_U8 nPipeId, const AX_SENSOR_REGISTER_FUNC_T* ptSnsFuncs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptSnsFuncs == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    if (pipe.sensor != nullptr) return Status(AX_ERR_EXIST);
    // Only the pointer is kept, so the table must stay valid until the sensor is unregistered. The
    // producer thread calls through it as well.
    pipe.sensor = ptSnsFuncs;
    // Registration calls no driver function. The sensor's init runs with the first attributes
    // accepted by AX_VIN_SetSnsAttr.
    pipe.sensorInited = false;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_UnRegisterSensor(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    if (pipe.sensor == nullptr) return Status(AX_ERR_UNEXIST);
    // Driver calls never reach back into the video input, so they may run under its lock.
    if (pipe.sensorInited && pipe.sensor->pfn_sensor_exit != nullptr) pipe.sensor->pfn_sensor_exit(nPipeId);
    pipe.sensor = nullptr;
    pipe.sensorInited = false;
    // The attributes belonged to this sensor. A sensor registered next must be given its own
    // before AX_VIN_Start accepts the pipe.
    pipe.snsAttr.reset();
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetSnsAttr(AX_U8 nPipeId, const AX_SNS_ATTR_T* ptSnsAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptSnsAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    const AX_SNS_ATTR_T& a = *ptSnsAttr;
    // A pipe that calls for a sensor must have one registered first, because the mode set below is
    // passed on to its driver.
    if (pipe.Sensor() && pipe.sensor == nullptr) return Status(AX_ERR_NOT_PERM);
    if (!Side(a.nWidth) || !Side(a.nHeight) || a.nFrameRate == 0 || a.nFrameRate > kMaxFrameRate) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    if (a.eRawType != AX_RT_RAW8 && a.eRawType != AX_RT_RAW10 && a.eRawType != AX_RT_RAW12 &&
        a.eRawType != AX_RT_RAW14 && a.eRawType != AX_RT_RAW16) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    if (a.eSnsMode != AX_SNS_LINEAR_MODE) return Status(AX_ERR_NOT_SUPPORT);  // no HDR fusion here
    if (pipe.sensor != nullptr) {
      // Runs once per registration: later calls with new attributes only set the mode again. All
      // checks on the attributes come before this, so a refused set never wakes the driver.
      if (!pipe.sensorInited && pipe.sensor->pfn_sensor_init != nullptr) pipe.sensor->pfn_sensor_init(nPipeId);
      // Set even when the driver has no init function, so unregistering will still call its exit
      // function if there is one.
      pipe.sensorInited = true;
      if (pipe.sensor->pfn_sensor_set_mode != nullptr) {
        // When the driver refuses the mode, its status is returned and the pipe keeps the
        // attributes it had before.
        if (AX_S32 s = pipe.sensor->pfn_sensor_set_mode(nPipeId, &a)) return s;
      }
    }
    pipe.snsAttr = a;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_OpenSnsClk(AX_U8 nPipeId, AX_U8 nClkIdx, AX_SNS_CLK_RATE_E eClkRate) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnPipe(nPipeId, [&](Module& m, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>&) {
    if (nClkIdx >= AX_VIN_MAX_SNS_CLK_NUM || !ValidClock(eClkRate)) return Status(AX_ERR_ILLEGAL_PARAM);
    // Clocks are counted, not switched: two pipes that open clock 0 bring it to 2, and it takes
    // two closes to reach 0. The rate is validated but not stored.
    ++m.clocks[nClkIdx];
    // The pipe remembers the clock it opened last, and AX_VIN_EnableDev looks at that one.
    pipe->clk = nClkIdx;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_CloseSnsClk(AX_U8 nClkIdx) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Locked([&](Module& m, std::unique_lock<std::mutex>&) {
    if (nClkIdx >= AX_VIN_MAX_SNS_CLK_NUM) return Status(AX_ERR_ILLEGAL_PARAM);
    // Keeps the count from wrapping below zero. Closing names no pipe, so the pipe's clk stays set
    // and it is the count that tells whether the clock still runs.
    if (m.clocks[nClkIdx] == 0) return Status(AX_ERR_NOT_PERM);
    --m.clocks[nClkIdx];
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetDevAttr(AX_U8 nDevId, const AX_DEV_ATTR_T* ptDevAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptDevAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnDev(nDevId, [&](Module&, Dev& dev) {
    // Start compares the device window with the pipe's size, so the attributes are fixed while the
    // device is enabled.
    if (dev.enabled) return Status(AX_ERR_NOT_PERM);
    const AX_DEV_ATTR_T& a = *ptDevAttr;
    if (!RawFormat(a.ePixelFmt) || !Side(a.tDevImgRgn.nWidth) || !Side(a.tDevImgRgn.nHeight)) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    dev.attr = a;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetDevBindPipe(AX_U8 nDevId, const AX_VIN_DEV_BIND_PIPE_T* ptBind) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptBind == nullptr) return Status(AX_ERR_NULL_PTR);
  return Locked([&](Module& m, std::unique_lock<std::mutex>&) {
    if (nDevId >= AX_VIN_MAX_DEV_NUM) return Status(AX_ERR_INVALID_ID);
    Dev& dev = m.devs[nDevId];
    // Attributes come before the binding, and an enabled device keeps its pipe.
    if (!dev.attr || dev.enabled) return Status(AX_ERR_NOT_PERM);
    if (ptBind->nNum != 1) return Status(AX_ERR_NOT_SUPPORT);  // one pipe per device
    const AX_U8 p = ptBind->nPipeId[0];
    if (p >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
    if (!m.pipes[p]) return Status(AX_ERR_UNEXIST);
    if (m.pipes[p]->started) return Status(AX_ERR_NOT_PERM);
    // Frees the pipe bound until now. The order matters when a device is bound to the same pipe
    // again: its dev becomes -1 here and is set back two lines below.
    if (dev.pipe >= 0 && m.pipes[dev.pipe]) m.pipes[dev.pipe]->dev = -1;
    dev.pipe = p;
    m.pipes[p]->dev = nDevId;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_EnableDev(AX_U8 nDevId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // Asked before the module lock is taken, as with the ISP query in AX_VIN_Destory.
  const bool mipiReady = capture::MipiReady(nDevId);
  return OnDev(nDevId, [&](Module& m, Dev& dev) {
    if (!dev.attr || dev.pipe < 0 || !m.pipes[dev.pipe]) return Status(AX_ERR_NOT_PERM);
    const Pipe& pipe = *m.pipes[dev.pipe];
    // The pipe must be started before its device is enabled, and the device enabled before
    // AX_VIN_StreamOn.
    if (!pipe.started) return Status(AX_ERR_NOT_PERM);
    // Only a pipe with a sensor needs the MIPI side ready and its clock open. The negative test
    // guards the index into clocks.
    if (pipe.Sensor() && (!mipiReady || pipe.clk < 0 || m.clocks[pipe.clk] == 0)) return Status(AX_ERR_NOT_PERM);
    dev.enabled = true;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_DisableDev(AX_U8 nDevId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnDev(nDevId, [&](Module& m, Dev& dev) {
    if (!dev.enabled) return Status(AX_ERR_NOT_PERM);
    // The stream has to be switched off first; otherwise the producer would go on delivering from
    // a disabled device.
    if (dev.pipe >= 0 && m.pipes[dev.pipe] && m.pipes[dev.pipe]->streaming) return Status(AX_ERR_NOT_PERM);
    dev.enabled = false;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetSnsDumpAttr(AX_U8 nDevId, const AX_VIN_DUMP_ATTR_T* ptDumpAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptDumpAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnDev(nDevId, [&](Module&, Dev& dev) {
    if (!dev.attr) return Status(AX_ERR_NOT_PERM);
    // May change while the device is enabled, since GetRaw reads it afresh on each call for a
    // sensor frame.
    dev.dump = *ptDumpAttr;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetPipeAttr(AX_U8 nPipeId, const AX_PIPE_ATTR_T* ptPipeAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptPipeAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    AX_PIPE_ATTR_T a = *ptPipeAttr;
    // A stride of 0 means "same as the width" and is filled in before the check, which would
    // otherwise refuse it as too short.
    if (a.nWidthStride == 0) a.nWidthStride = a.nWidth;
    // Both sides must be even because the channels carry 4:2:0 pictures, where one chroma sample
    // covers two pixels each way.
    if (!Side(a.nWidth) || !Side(a.nHeight) || a.nWidth % 2 != 0 || a.nHeight % 2 != 0 || a.nWidthStride < a.nWidth ||
        !RawFormat(a.ePixelFmt)) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    pipe.pipeAttr = a;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetChnAttr(AX_U8 nPipeId, const AX_VIN_CHN_ATTR_T* ptChnAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptChnAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    // The channel sizes are checked against the pipe's, so those must be known first.
    if (!pipe.pipeAttr) return Status(AX_ERR_NOT_PERM);
    for (const AX_VIN_CHN_PARAM_T& c : ptChnAttr->tChn) {
      // The values of a disabled channel are not checked, though they are stored below with the
      // rest.
      if (!c.bEnable) continue;
      // A channel can shrink the picture but not enlarge it. A stride of 0 is allowed and becomes
      // the width when the frame is laid out.
      if (c.nWidth == 0 || c.nHeight == 0 || c.nWidth % 2 != 0 || c.nHeight % 2 != 0 ||
          c.nWidth > pipe.pipeAttr->nWidth || c.nHeight > pipe.pipeAttr->nHeight ||
          (c.nWidthStride != 0 && c.nWidthStride < c.nWidth) || c.nWidthStride > AX_VIN_MAX_SIDE_PIXELS) {
        return Status(AX_ERR_ILLEGAL_PARAM);
      }
      if (c.eImgFormat != AX_FORMAT_YUV420_SEMIPLANAR && c.eImgFormat != AX_FORMAT_YUV420_SEMIPLANAR_VU) {
        return Status(AX_ERR_NOT_SUPPORT);
      }
      if (c.eCompressMode != 0) return Status(AX_ERR_NOT_SUPPORT);
    }
    // Stored only after every enabled channel has passed, so a refused call leaves the old set
    // complete.
    for (int i = 0; i < AX_VIN_CHN_NUM; ++i) pipe.chn[i].attr = ptChnAttr->tChn[i];
    pipe.chnAttrSet = true;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetPipeFrameSource(AX_U8 nPipeId, AX_U32 eSrcId, AX_U32 eSrcType) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnPipe(nPipeId, [&](Module&, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>&) {
    pipe->frameSrcId = eSrcId;
    pipe->frameSrcType = eSrcType;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetPoolAttr(AX_U8 nPipeId, const AX_VIN_POOL_ATTR_T* ptPoolAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptPoolAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnStoppedPipe(nPipeId, [&](Module&, Pipe& pipe, std::unique_lock<std::mutex>&) {
    if (ptPoolAttr->nNum == 0 || ptPoolAttr->nNum > AX_VIN_MAX_POOL_NUM) return Status(AX_ERR_ILLEGAL_PARAM);
    for (AX_U32 i = 0; i < ptPoolAttr->nNum; ++i) {
      // A block size of 0 is taken to mean that no such pool exists. All listed pools are checked
      // before any is stored.
      if (Memory::Get().PoolBlockSize(ptPoolAttr->tPool[i].nPoolId) == 0) return Status(AX_ERR_INVALID_ID);
    }
    // MakeRaw takes its blocks from the first pool of this list; channel pictures do not use it.
    pipe.poolAttr = *ptPoolAttr;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_SetChnDayNightMode(AX_U8 nPipeId, AX_U8 nChnId, AX_VIN_DAYNIGHT_MODE_E eMode) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnPipe(nPipeId, [&](Module&, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>&) {
    if (nChnId >= AX_VIN_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
    if (eMode != AX_VIN_CHN_DAY_MODE && eMode != AX_VIN_CHN_NIGHT_MODE) return Status(AX_ERR_ILLEGAL_PARAM);
    // Allowed on a running pipe: the mode is read anew for each picture, so it takes effect with
    // the next delivery.
    pipe->chn[nChnId].dayNight = eMode;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_Start(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const bool ispOpen = capture::IspOpen(nPipeId);
  return OnStoppedPipe(nPipeId, [&](Module& m, Pipe& pipe, std::unique_lock<std::mutex>&) {
    // Start needs the pipe and channel attributes and a bound device that has its own attributes.
    // A pipe with a sensor also needs the sensor, its attributes and an open ISP.
    if (!pipe.pipeAttr || !pipe.chnAttrSet || pipe.dev < 0 || !m.devs[pipe.dev].attr) return Status(AX_ERR_NOT_PERM);
    if (pipe.Sensor() && (pipe.sensor == nullptr || !pipe.snsAttr || !ispOpen)) return Status(AX_ERR_NOT_PERM);
    const AX_WIN_AREA_T& win = m.devs[pipe.dev].attr->tDevImgRgn;
    // Nothing is cropped between device and pipe: a 1920x1088 window on a 1920x1080 pipe is
    // refused.
    if (win.nWidth != pipe.pipeAttr->nWidth || win.nHeight != pipe.pipeAttr->nHeight) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    // No thread begins here. From now on the pipe accepts frames sent in by the program, while
    // sensor pictures wait for AX_VIN_StreamOn.
    pipe.started = true;
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_Stop(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  std::vector<AX_VIDEO_FRAME_T> held;
  AX_S32 s = OnPipe(nPipeId, [&](Module& m, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>&) {
    if (!pipe->started || pipe->streaming) return Status(AX_ERR_NOT_PERM);
    // The reverse of the start order: stream off, device disabled, then the pipe stopped.
    if (pipe->dev >= 0 && m.devs[pipe->dev].enabled) return Status(AX_ERR_NOT_PERM);
    pipe->started = false;
    Worker::Join(pipe->worker.End(false));  // not streaming: no producer
    DropFifos(*pipe, &held);
    return AX_SUCCESS;
  });
  DropFrames(held);
  return s;
}

AX_S32 AX_VIN_StreamOn(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return OnPipe(nPipeId, [&](Module& m, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>&) {
    if (!pipe->started || pipe->streaming || !pipe->Sensor()) return Status(AX_ERR_NOT_PERM);
    if (pipe->dev < 0 || !m.devs[pipe->dev].enabled) return Status(AX_ERR_NOT_PERM);
    if (pipe->sensor->pfn_sensor_capture == nullptr) return Status(AX_ERR_NOT_SUPPORT);
    if (pipe->sensor->pfn_sensor_streaming_ctrl != nullptr) {
      // The sensor is switched on before any flag changes, so its refusal leaves the pipe as it
      // was and the call can be repeated.
      if (AX_S32 s = pipe->sensor->pfn_sensor_streaming_ctrl(nPipeId, AX_TRUE)) return s;
    }
    // Must be set before the producer begins, since TakeSnapshot ends the thread when it sees no
    // streaming. The lock held here keeps the new thread from looking too early.
    pipe->streaming = true;
    pipe->streamedOff = false;
    StartProducer(pipe);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_StreamOff(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  std::jthread producer;
  AX_S32 s = OnPipe(nPipeId, [&](Module&, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>&) {
    if (!pipe->streaming) return Status(AX_ERR_NOT_PERM);
    pipe->streaming = false;
    // Queued frames stay and can still be fetched; AX_VIN_GetYuvFrame reports AX_ERR_FLOW_END once
    // they are used up.
    pipe->streamedOff = true;
    producer = pipe->worker.End(false);
    if (pipe->sensor->pfn_sensor_streaming_ctrl != nullptr) pipe->sensor->pfn_sensor_streaming_ctrl(nPipeId, AX_FALSE);
    return AX_SUCCESS;
  });
  // Joined outside the lock: the producer may be in the middle of a delivery that still needs it.
  Worker::Join(std::move(producer));
  return s;
}

AX_S32 AX_VIN_GetYuvFrame(AX_U8 nPipeId, AX_U8 nChnId, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptImg == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnPipe(nPipeId, [&](Module& m, const std::shared_ptr<Pipe>& pipe, std::unique_lock<std::mutex>& lock) {
    if (nChnId >= AX_VIN_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
    if (!pipe->started || !pipe->chn[nChnId].attr.bEnable) return Status(AX_ERR_NOT_PERM);
    // Noted before waiting. A different value afterwards means the pipe was ended meanwhile, even
    // if it has been started again since.
    const uint64_t epoch = pipe->worker.Epoch();
    auto& fifo = pipe->chn[nChnId].fifo;
    // A taker that comes back after the stream was switched off would wait for ever.
    if (pipe->streamedOff && fifo.empty()) return Status(AX_ERR_FLOW_END);
    const bool ready = WaitFor(lock, *pipe, nTimeOutMs, [&] { return pipe->worker.Epoch() != epoch || !fifo.empty(); });
    // Tested ahead of the queue, so an ended stream is reported as such and not as a timeout.
    if (pipe->worker.Epoch() != epoch) return Status(AX_ERR_FLOW_END);
    // With a timeout of 0 an empty queue is AX_ERR_BUF_EMPTY; after a real wait it is
    // AX_ERR_TIMED_OUT.
    if (!ready || fifo.empty()) return Status(nTimeOutMs == 0 ? AX_ERR_BUF_EMPTY : AX_ERR_TIMED_OUT);
    *ptImg = fifo.front();
    fifo.pop_front();
    // The reference passes from the queue to the ledger under one lock, so at no moment is the
    // frame without an owner.
    LedgerAdd(m, nPipeId, nChnId, ptImg->tFrameInfo.stVFrame);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VIN_ReleaseYuvFrame(AX_U8 nPipeId, AX_U8 nChnId, const AX_IMG_INFO_T* ptImg) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (nChnId >= AX_VIN_CHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  return LedgerRelease(nPipeId, nChnId, ptImg);
}

AX_S32 AX_VIN_SendYuvFrame(AX_U8 nPipeId, const AX_IMG_INFO_T* ptImg, AX_S32 /*nTimeOutMs*/) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptImg == nullptr) return Status(AX_ERR_NULL_PTR);
  std::shared_ptr<Pipe> pipe;
  AX_S32 s = OnPipe(nPipeId, [&](Module&, const std::shared_ptr<Pipe>& p, std::unique_lock<std::mutex>&) {
    if (!p->started) return Status(AX_ERR_NOT_PERM);
    // Only the pointer is taken under the lock. SendIn locks the mutex itself and scales pictures,
    // which should not hold up other calls.
    pipe = p;
    return AX_SUCCESS;
  });
  if (s != AX_SUCCESS) return s;
  // Delivery never waits: full queues drop their oldest frame.
  return Guarded(AX_ID_VIN, [&] { return SendIn(pipe, ptImg->tFrameInfo.stVFrame); });
}

AX_S32 AX_VIN_GetSnsFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return GetRaw(nPipeId, kKindSns, nHdrFrame, true, ptImg, nTimeOutMs);
}

AX_S32 AX_VIN_ReleaseSnsFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, const AX_IMG_INFO_T* ptImg) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // The low four bits of the index are added to the kind. Index 0 gives exactly the key GetRaw
  // used for a sensor frame.
  return LedgerRelease(nPipeId, kKindSns + static_cast<int>(nHdrFrame & 0xF), ptImg);
}

AX_S32 AX_VIN_GetIfeRawFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return GetRaw(nPipeId, kKindIfe, nHdrFrame, false, ptImg, nTimeOutMs);
}

AX_S32 AX_VIN_ReleaseIfeRawFrame(AX_U8 nPipeId, AX_U32 nHdrFrame, const AX_IMG_INFO_T* ptImg) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return LedgerRelease(nPipeId, kKindIfe + static_cast<int>(nHdrFrame & 0xF), ptImg);
}

AX_S32 AX_VIN_GetRawFrame(AX_U8 nPipeId, AX_U32 /*eSrcId*/, AX_U32 nHdrFrame, AX_IMG_INFO_T* ptImg, AX_S32 nTimeOutMs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return GetRaw(nPipeId, kKindRaw, nHdrFrame, false, ptImg, nTimeOutMs);
}

AX_S32 AX_VIN_ReleaseRawFrame(AX_U8 nPipeId, AX_U32 /*eSrcId*/, AX_U32 nHdrFrame, const AX_IMG_INFO_T* ptImg) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return LedgerRelease(nPipeId, kKindRaw + static_cast<int>(nHdrFrame & 0xF), ptImg);
}

// All arithmetic unsigned 32-bit, as the device computes it.
AX_U32 AX_VIN_GetImgBufferSize(AX_U32 h, AX_U32 w, AX_IMG_FORMAT_E format, AX_BOOL compressed) {
  const bool c = compressed != AX_FALSE;
  switch (format) {
    case AX_FORMAT_YUV420_SEMIPLANAR:
    case AX_FORMAT_YUV420_SEMIPLANAR_VU:
      // A full luma plane and half as much chroma: 1920x1080 gives 3110400 bytes, and compression
      // adds 96 bytes a line, 103680 in all.
      return h * w * 3 / 2 + (c ? h * 96 : 0);
    case AX_FORMAT_BAYER_RAW_8BPP:
      return h * kRawUnitBytes * CeilDiv(w, 16) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_10BPP:
      // Twelve 10-bit pixels fill 120 of a unit's 128 bits, and none is split between units. A
      // line of 1920 pixels takes 160 units, or 2560 bytes.
      return h * kRawUnitBytes * CeilDiv(w, 12) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_12BPP:
      return h * kRawUnitBytes * CeilDiv(w, 10) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_14BPP:
      return h * kRawUnitBytes * CeilDiv(w, 9) + (c ? h * 32 : 0);
    case AX_FORMAT_BAYER_RAW_16BPP:
      // Eight pixels a unit, plus one byte for every 64 pixels even when uncompressed: 1920x1080
      // gives 4147200 + 32400 = 4179600 bytes.
      return h * kRawUnitBytes * CeilDiv(w, 8) + (h * w) / 64 + (c ? (h / 8) * 32 + h * 32 : 0);
    default:
      // Formats not listed are counted at two bytes a pixel and get no extra for compression.
      return h * w * 2;
  }
}

}  // extern "C"
