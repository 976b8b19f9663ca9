// The ISP of each capture pipe: open and close, tuning files, the 3A callbacks and their run,
// the AE controls and the autofocus statistics of the newest picture.
#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "ax_isp_api.h"
#include "ax_isp_iq_api.h"
#include "ax_vin_api.h"
#include "capture.h"
#include "core.h"
#include "isp_af.h"
#include "memory.h"
#include "picture.h"

using namespace mediasdk;

namespace {

constexpr double kDefaultFps = 30;
constexpr int kMeanRowStep = 4;  // means are taken on every 4th line: plenty for 3A
constexpr AX_U32 kDefaultSetPoint = 110;
constexpr AX_U32 kDefaultMinFrameRate = 10;
constexpr int kMinAfZonePixels = 8;
constexpr int kAfZoneAlignPixels = 4;
constexpr int kMaxAfZonesPerSide = 255;
constexpr int kMaxAfScaleFactor = 3;

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_ISP, code); }

// What AX_ISP_IQ_GetAeParam answers from open until the first set; fields not named here are zero.
AX_ISP_IQ_AE_PARAM_T DefaultAeParam() {
  AX_ISP_IQ_AE_PARAM_T p{};
  p.nEnable = 1;
  p.tAeAlgAuto.nSetPoint = kDefaultSetPoint;
  p.tAeAlgAuto.tSlowShutterParam.nFrameRateMode = 1;
  p.tAeAlgAuto.tSlowShutterParam.nMinFrameRate = kDefaultMinFrameRate;
  return p;
}

// The state of one pipe, guarded by Isp::mu. Open and TearDown reset it by assigning a fresh
// IspPipe, so anything that must survive a reset, as epoch must, has to be carried over by hand.
struct IspPipe {
  bool open = false;
  uint64_t epoch = 0;  // bumps at close: waiting runs end
  const AX_ISP_AE_REGFUNCS_T* ae = nullptr;
  bool aeInited = false;
  const AX_ISP_AWB_REGFUNCS_T* awb = nullptr;
  bool awbInited = false;
  size_t tuningBytes = 0;
  size_t tuning3aBytes = 0;
  AX_ISP_IQ_AE_PARAM_T aeParam = DefaultAeParam();
  AX_ISP_IQ_AE_STATUS_T aeStatus{};
  AX_ISP_AWB_RESULT_T awbResult{1, 1, 1};
  std::optional<AF_STAT_PARAM_T> afParam;
  uint64_t afGeneration = 0;  // bumps with every parameter or list change
  std::optional<AF_IIR_REF_LIST_T> iirList;

  // The newest picture, holding its blocks, and what was measured on it for 3A.
  std::optional<AX_VIDEO_FRAME_T> latest;
  // Counts the pictures taken since open, apart from the frame's own u64SeqNum. A run has work
  // when this differs from runSeq.
  uint64_t seq = 0;
  float meanLuma = 0, meanU = 128, meanV = 128;
  double fps = kDefaultFps;
  uint64_t runSeq = 0;  // the picture of the last run

  // Statistics of picture afSeq under parameters afGen.
  std::unique_ptr<AX_ISP_AF_STATS_T> afStats;
  uint64_t afSeq = 0;
  uint64_t afGen = 0;
};

struct Isp {
  std::mutex mu;
  std::condition_variable cv;  // a picture arrived, or a close
  std::array<IspPipe, AX_VIN_MAX_PIPE_NUM> pipes;
};

Isp& TheIsp() {
  static Isp* isp = new Isp;  // lives for the process
  return *isp;
}

// Gives back the reference that came with the frame and empties the optional, so a second call
// does nothing. Callers use it after releasing Isp::mu.
void Drop(std::optional<AX_VIDEO_FRAME_T>& f) {
  if (f) Memory::Get().Drop(*f);
  f.reset();
}

void TearDown() {
  std::vector<AX_VIDEO_FRAME_T> held;
  {
    Isp& isp = TheIsp();
    std::lock_guard lock(isp.mu);
    for (IspPipe& p : isp.pipes) {
      if (p.latest) held.push_back(*p.latest);
      // The epoch moves on instead of returning to 0, so a run that waited through the reset sees
      // a different value and ends.
      const uint64_t epoch = p.epoch;
      p = IspPipe{};
      p.epoch = epoch + 1;
    }
    isp.cv.notify_all();
  }
  // The blocks are released only after Isp::mu is free, so this module's lock is not held while
  // calling into the memory module.
  for (const AX_VIDEO_FRAME_T& f : held) Memory::Get().Drop(f);
}

// Order 51 runs this before the init flags (40), the router (20) and the memory (10), so the held
// blocks go back while the memory is still in place.
ResetHookRegistrar resetIsp(51, TearDown);

template <class F>
AX_S32 OnPipe(AX_U8 pipe, F&& body) {
  // The body gets the lock itself, so that AX_ISP_Run can wait on the condition variable with it.
  // An exception in the body unlocks on its way out and becomes a status.
  return Guarded(AX_ID_ISP, [&] {
    if (pipe >= AX_VIN_MAX_PIPE_NUM) return Status(AX_ERR_INVALID_ID);
    Isp& isp = TheIsp();
    std::unique_lock lock(isp.mu);
    return body(isp.pipes[pipe], lock);
  });
}

// As OnPipe, for an open ISP.
template <class F>
AX_S32 OnOpen(AX_U8 pipe, F&& body) {
  return OnPipe(pipe, [&](IspPipe& p, std::unique_lock<std::mutex>& lock) {
    if (!p.open) return Status(AX_ERR_NOT_PERM);
    return body(p, lock);
  });
}

AX_S32 ReadTuning(const AX_CHAR* path, size_t* bytes) {
  if (path == nullptr) return Status(AX_ERR_NULL_PTR);
  // Opened at the end, so tellg gives the size; the contents are not read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Status(AX_ERR_UNEXIST);
  const std::streamoff size = in.tellg();
  // Covers an empty file as well as a failed tellg, which answers -1.
  if (size <= 0) return Status(AX_ERR_ILLEGAL_PARAM);
  *bytes = static_cast<size_t>(size);
  return AX_SUCCESS;
}

bool ValidAfParam(const AF_STAT_PARAM_T& p) {
  // Disabled statistics are accepted with no look at the other fields, so code that reads a stored
  // parameter cannot count on the ranges below.
  if (!p.AfEnable) return true;
  const AF_ROI_T& r = p.AfRoi;
  // Zone sides must be at least 8 and a multiple of 4: 8 and 12 pass, 10 does not. The
  // RoiRegionNum fields hold the zone count less one, so 254 is the largest accepted, for 255
  // zones. The scale factor counts only when scaling is enabled.
  return r.RoiRegionW >= kMinAfZonePixels && r.RoiRegionH >= kMinAfZonePixels &&
         r.RoiRegionW % kAfZoneAlignPixels == 0 && r.RoiRegionH % kAfZoneAlignPixels == 0 &&
         r.RoiRegionNumH + 1 <= kMaxAfZonesPerSide && r.RoiRegionNumV + 1 <= kMaxAfZonesPerSide &&
         r.RoiOffsetH % 2 == 0 && r.RoiOffsetV % 2 == 0 &&
         (!p.AfScaler.ScaleEnable || p.AfScaler.ScaleFactor <= kMaxAfScaleFactor) &&
         p.AfFilter.ViirRefId < AX_ISP_AF_IIR_REF_LIST_SIZE && p.AfFilter.H1IirRefId < AX_ISP_AF_IIR_REF_LIST_SIZE &&
         p.AfFilter.H2IirRefId < AX_ISP_AF_IIR_REF_LIST_SIZE;
}

// The statistics header before any picture: the grid as asked, nothing measured.
void EmptyStats(const IspPipe& p, AX_ISP_AF_STATS_T* out) {
  *out = AX_ISP_AF_STATS_T{};
  if (!p.afParam) return;
  const AF_ROI_T& r = p.afParam->AfRoi;
  AX_ISP_AF_STATS_BLOCK_T& b = out->tAfStats[0];
  // Clamped because a disabled parameter is stored unchecked: a field of 255 would mean 256 zones,
  // which AX_U8 would turn into 0.
  b.nZoneRowSize = static_cast<AX_U8>(std::min(r.RoiRegionNumH + 1, kMaxAfZonesPerSide));
  b.nZoneColSize = static_cast<AX_U8>(std::min(r.RoiRegionNumV + 1, kMaxAfZonesPerSide));
  b.nOffsetH = r.RoiOffsetH;
  b.nOffsetV = r.RoiOffsetV;
  b.nGridWidth = r.RoiRegionW;
  b.nGridHeight = r.RoiRegionH;
}

}  // namespace

namespace mediasdk::capture {

bool IspOpen(int pipe) {
  if (pipe < 0 || pipe >= AX_VIN_MAX_PIPE_NUM) return false;
  Isp& isp = TheIsp();
  std::lock_guard lock(isp.mu);
  return isp.pipes[pipe].open;
}

void IspPicture(int pipe, const AX_VIDEO_FRAME_T& frame, double fps) {
  // Skips the measuring for a closed pipe and also rejects ids out of range, which makes the
  // indexing below valid. The ISP may still close after this, so open is checked again under the
  // lock.
  if (!IspOpen(pipe)) return;
  Picture pic;
  if (PictureOfFrame(frame, AX_ID_ISP, &pic) != AX_SUCCESS || !pic.SemiPlanar()) return;
  // Means on a subsampled view, outside the lock.
  const cv::Mat y = pic.Plane(0), uv = pic.Plane(1);
  // Makes a view without copying pixels: a quarter of the rows, each four times the step apart, so
  // 1080 luma lines become 270. Pictures with fewer than 4 lines keep one row.
  const cv::Mat ySub(std::max(1, y.rows / kMeanRowStep), y.cols, CV_8UC1, y.data, y.step * kMeanRowStep);
  const cv::Mat uvSub(std::max(1, uv.rows / kMeanRowStep), uv.cols, CV_8UC2, uv.data, uv.step * kMeanRowStep);
  const cv::Scalar meanY = cv::mean(ySub), meanUv = cv::mean(uvSub);
  const bool vu = frame.enImgFormat == AX_FORMAT_YUV420_SEMIPLANAR_VU;
  // The reference is taken before the frame is published, so latest never names blocks the ISP
  // does not hold.
  if (Memory::Get().Hold(frame) != AX_SUCCESS) return;
  // Starts as the new frame and is swapped with the previous one if the pipe is still open. Either
  // way the Drop at the end releases the right reference: the replaced picture's, or the one just
  // taken when the pipe has closed.
  std::optional<AX_VIDEO_FRAME_T> old = frame;
  {
    Isp& isp = TheIsp();
    std::lock_guard lock(isp.mu);
    IspPipe& p = isp.pipes[pipe];
    if (p.open) {
      std::swap(old, p.latest);
      ++p.seq;
      p.meanLuma = static_cast<float>(meanY[0]);
      // cv::mean gives the channels in memory order, and the VU format stores V first, so the two
      // indices change places.
      p.meanU = static_cast<float>(meanUv[vu ? 1 : 0]);
      p.meanV = static_cast<float>(meanUv[vu ? 0 : 1]);
      // A rate of zero or less falls back to 30, which keeps the period computed in AX_ISP_Run
      // finite and positive.
      p.fps = fps > 0 ? fps : kDefaultFps;
      isp.cv.notify_all();
    }
  }
  Drop(old);
}

}  // namespace mediasdk::capture

extern "C" {

AX_S32 AX_ISP_Open(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const bool created = capture::PipeCreated(nPipeId);  // asked first: the video input asks us too
  return OnPipe(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (!created) return Status(AX_ERR_NOT_PERM);
    if (p.open) return Status(AX_ERR_EXIST);
    // The epoch outlives the reset, so a run begun before the last close cannot take this newly
    // opened pipe for its own.
    const uint64_t epoch = p.epoch;
    p = IspPipe{};
    p.epoch = epoch;
    p.open = true;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_Close(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // Asked before Isp::mu is taken, as the capture modules call one another with none of their own
  // locks held.
  const bool started = capture::PipeStarted(nPipeId);
  std::optional<AX_VIDEO_FRAME_T> latest;
  AX_S32 s = OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    // The pipe must be stopped and both callback tables unregistered first; otherwise nothing
    // changes and the pipe stays open.
    if (started || p.ae != nullptr || p.awb != nullptr) return Status(AX_ERR_NOT_PERM);
    p.open = false;
    // The epoch changes before the wake-up, so a run waiting in AX_ISP_Run finds its condition
    // true and returns AX_ERR_FLOW_END.
    ++p.epoch;
    std::swap(latest, p.latest);
    TheIsp().cv.notify_all();
    return AX_SUCCESS;
  });
  Drop(latest);
  return s;
}

// Works in three steps: wait for a picture and copy what the algorithms need under the lock, call
// them unlocked, then lock again to store their results. The epoch taken in the first step shows
// in the last whether the pipe was closed meanwhile.
AX_S32 AX_ISP_Run(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const AX_ISP_AE_REGFUNCS_T* ae = nullptr;
  const AX_ISP_AWB_REGFUNCS_T* awb = nullptr;
  bool aeInited = false, awbInited = false;
  uint64_t epoch = 0;
  AX_ISP_AE_STAT_INFO_T aeStat{};
  AX_ISP_AWB_STAT_INFO_T awbStat{};
  bool fresh = false;
  AX_S32 s = OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>& lock) {
    epoch = p.epoch;
    // The wait lasts one frame period at most: 40 ms at 25 frames per second.
    const auto period = std::chrono::duration<double>(1.0 / p.fps);
    // Returns at once if a picture came since the last run. The lock is released while waiting, so
    // p may have changed by the time this returns.
    TheIsp().cv.wait_for(lock, period, [&] { return p.epoch != epoch || p.seq != p.runSeq; });
    if (p.epoch != epoch) return Status(AX_ERR_FLOW_END);
    fresh = p.seq != p.runSeq;
    if (!fresh) return AX_SUCCESS;  // no new picture this period: nothing to run on
    // Only the newest picture is used: if the last run was on 4 and 5, 6 and 7 have come since,
    // this one takes 7. It is marked before the algorithms run, so a failing callback is not
    // repeated on the same picture.
    p.runSeq = p.seq;
    aeStat = AX_ISP_AE_STAT_INFO_T{.nSeqNum = p.seq, .fMeanLuma = p.meanLuma};
    awbStat = AX_ISP_AWB_STAT_INFO_T{.nSeqNum = p.seq, .fMeanU = p.meanU, .fMeanV = p.meanV};
    ae = p.ae;
    awb = p.awb;
    aeInited = p.aeInited;
    awbInited = p.awbInited;
    return AX_SUCCESS;
  });
  if (s != AX_SUCCESS || !fresh) return s;
  // The algorithms run outside the lock: they call the sensor driver.
  return Guarded(AX_ID_ISP, [&] {
    // One result goes through both calls, so what the init callback fills in is there when the
    // first run callback starts; later runs start from zeros. A nonzero callback status ends the
    // run and is returned as it is.
    AX_ISP_AE_RESULT_T aeResult{};
    bool aeRan = false;
    if (ae != nullptr) {
      if (!aeInited && ae->pfnAe_Init != nullptr) {
        if (AX_S32 r = ae->pfnAe_Init(nPipeId, &aeResult)) return r;
      }
      if (ae->pfnAe_Run != nullptr) {
        if (AX_S32 r = ae->pfnAe_Run(nPipeId, &aeStat, &aeResult)) return r;
        aeRan = true;
      }
    }
    AX_ISP_AWB_RESULT_T awbResult{};
    bool awbRan = false;
    if (awb != nullptr) {
      if (!awbInited && awb->pfnAwb_Init != nullptr) {
        if (AX_S32 r = awb->pfnAwb_Init(nPipeId, &awbResult)) return r;
      }
      if (awb->pfnAwb_Run != nullptr) {
        if (AX_S32 r = awb->pfnAwb_Run(nPipeId, &awbStat, &awbResult)) return r;
        awbRan = true;
      }
    }
    Isp& isp = TheIsp();
    std::lock_guard lock(isp.mu);
    IspPipe& p = isp.pipes[nPipeId];
    // A close or reset during the callbacks discards their results, even if the pipe has been
    // opened again since.
    if (!p.open || p.epoch != epoch) return Status(AX_ERR_FLOW_END);
    // The registration may have changed while the callbacks ran, so the flag is set only if the
    // same table is still in place.
    if (p.ae == ae && ae != nullptr) p.aeInited = true;
    if (p.awb == awb && awb != nullptr) p.awbInited = true;
    if (aeRan) {
      AX_ISP_IQ_AE_ALG_STATUS_T& st = p.aeStatus.tAlgStatus;
      st.nLux = aeResult.nLux;
      st.nIntTime = aeResult.nIntTime;
      st.fAGain = aeResult.fAGain;
      st.fDGain = aeResult.fDGain;
      // Taken from the copy given to the algorithm, not from the pipe, so luma and sequence number
      // belong to the exposure beside them even if a newer picture has arrived.
      st.fMeanLuma = aeStat.fMeanLuma;
      st.nSeqNum = aeStat.nSeqNum;
    }
    if (awbRan) p.awbResult = awbResult;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_LoadBinParams(AX_U8 nPipeId, const AX_CHAR* pFileName) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  size_t bytes = 0;
  // The file is checked before the pipe, so a bad path is reported even when the ISP is closed.
  if (AX_S32 s = ReadTuning(pFileName, &bytes)) return s;
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    p.tuningBytes = bytes;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_3A_LoadBinParams(AX_U8 nPipeId, const AX_CHAR* pFileName) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const bool started = capture::PipeStarted(nPipeId);
  size_t bytes = 0;
  if (AX_S32 s = ReadTuning(pFileName, &bytes)) return s;
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    // Unlike AX_ISP_LoadBinParams, this needs the pipe started, not just the ISP open.
    if (!started) return Status(AX_ERR_NOT_PERM);
    p.tuning3aBytes = bytes;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_RegisterAeLibCallback(AX_U8 nPipeId, const AX_ISP_AE_REGFUNCS_T* ptFuncs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptFuncs == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (p.ae != nullptr) return Status(AX_ERR_EXIST);
    // Only the pointer is kept, so the caller's table must stay valid until it is unregistered. A
    // second table is refused until then.
    p.ae = ptFuncs;
    p.aeInited = false;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_UnRegisterAeLibCallback(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const AX_ISP_AE_REGFUNCS_T* ae = nullptr;
  bool inited = false;
  AX_S32 s = OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (p.ae == nullptr) return Status(AX_ERR_UNEXIST);
    // Taken out under the lock, so later runs no longer see the table. The flag is cleared with
    // it, and the next registration starts with its init callback again.
    ae = std::exchange(p.ae, nullptr);
    inited = std::exchange(p.aeInited, false);
    return AX_SUCCESS;
  });
  // Called only if a finished run had marked the table as initialised, and outside the lock, so a
  // callback that calls back into the ISP does not deadlock on Isp::mu.
  if (s == AX_SUCCESS && inited && ae->pfnAe_Exit != nullptr) ae->pfnAe_Exit(nPipeId);
  return s;
}

AX_S32 AX_ISP_RegisterAwbLibCallback(AX_U8 nPipeId, const AX_ISP_AWB_REGFUNCS_T* ptFuncs) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptFuncs == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (p.awb != nullptr) return Status(AX_ERR_EXIST);
    p.awb = ptFuncs;
    p.awbInited = false;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_UnRegisterAwbLibCallback(AX_U8 nPipeId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  const AX_ISP_AWB_REGFUNCS_T* awb = nullptr;
  bool inited = false;
  AX_S32 s = OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (p.awb == nullptr) return Status(AX_ERR_UNEXIST);
    // Same order as for AE: detach under the lock, then call the exit callback without it.
    awb = std::exchange(p.awb, nullptr);
    inited = std::exchange(p.awbInited, false);
    return AX_SUCCESS;
  });
  if (s == AX_SUCCESS && inited && awb->pfnAwb_Exit != nullptr) awb->pfnAwb_Exit(nPipeId);
  return s;
}

AX_S32 AX_ISP_IQ_GetAeParam(AX_U8 nPipeId, AX_ISP_IQ_AE_PARAM_T* ptParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    *ptParam = p.aeParam;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_IQ_SetAeParam(AX_U8 nPipeId, const AX_ISP_IQ_AE_PARAM_T* ptParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    // Modes 0 and 1 are accepted; a refused parameter leaves the stored one as it was.
    if (ptParam->tAeAlgAuto.tSlowShutterParam.nFrameRateMode > 1) return Status(AX_ERR_ILLEGAL_PARAM);
    p.aeParam = *ptParam;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_IQ_GetAeStatus(AX_U8 nPipeId, AX_ISP_IQ_AE_STATUS_T* ptStatus) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptStatus == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    *ptStatus = p.aeStatus;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_IQ_SetAfStatParam(AX_U8 nPipeId, const AF_STAT_PARAM_T* ptParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptParam == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (!ValidAfParam(*ptParam)) return Status(AX_ERR_ILLEGAL_PARAM);
    p.afParam = *ptParam;
    // Makes statistics cached under the old parameter stale, even if no new picture arrives.
    ++p.afGeneration;
    return AX_SUCCESS;
  });
}

AX_S32 AX_ISP_IQ_SetAFIirRefList(AX_U8 nPipeId, const AF_IIR_REF_LIST_T* ptList) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptList == nullptr) return Status(AX_ERR_NULL_PTR);
  return OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    // These are counts, so a completely full list is allowed, whereas the ids in ValidAfParam must
    // stay below the same size.
    if (ptList->ViirRefNum > AX_ISP_AF_IIR_REF_LIST_SIZE || ptList->H1IirRefNum > AX_ISP_AF_IIR_REF_LIST_SIZE ||
        ptList->H2IirRefNum > AX_ISP_AF_IIR_REF_LIST_SIZE) {
      return Status(AX_ERR_ILLEGAL_PARAM);
    }
    p.iirList = *ptList;
    ++p.afGeneration;
    return AX_SUCCESS;
  });
}

// Answers in one of three ways: an empty grid when there is no parameter or picture, the cached
// statistics when neither has changed since they were measured, or a new measurement made outside
// the lock.
AX_S32 AX_ISP_IQ_GetAFStatistics(AX_U8 nPipeId, AX_ISP_AF_STATS_T* ptStats) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (ptStats == nullptr) return Status(AX_ERR_NULL_PTR);
  AX_VIDEO_FRAME_T picture{};
  AF_STAT_PARAM_T param{};
  std::optional<AF_IIR_REF_LIST_T> list;
  uint64_t seq = 0, gen = 0;
  bool measure = false;
  AX_S32 s = OnOpen(nPipeId, [&](IspPipe& p, std::unique_lock<std::mutex>&) {
    if (!p.afParam || !p.latest) {
      EmptyStats(p, ptStats);
      return AX_SUCCESS;
    }
    if (p.afStats && p.afSeq == p.seq && p.afGen == p.afGeneration) {
      *ptStats = *p.afStats;
      return AX_SUCCESS;
    }
    // An extra reference keeps the pixels in place while they are measured, even if a newer
    // picture replaces this one or the pipe closes.
    if (Memory::Get().Hold(*p.latest) != AX_SUCCESS) return Status(AX_ERR_BAD_ADDR);
    picture = *p.latest;
    param = *p.afParam;
    list = p.iirList;
    seq = p.seq;
    gen = p.afGeneration;
    // Tells this path from the two early returns above, which also succeed but have already filled
    // ptStats.
    measure = true;
    return AX_SUCCESS;
  });
  if (s != AX_SUCCESS || !measure) return s;
  // Measured outside the lock (the filters run over the whole window).
  return Guarded(AX_ID_ISP, [&] {
    // Gives the extra reference back on every way out of this block, including an early status and
    // an exception from the filters.
    struct Holder {
      AX_VIDEO_FRAME_T f;
      ~Holder() { Memory::Get().Drop(f); }
    } holder{picture};
    Picture pic;
    if (AX_S32 bad = PictureOfFrame(picture, AX_ID_ISP, &pic)) return bad;
    auto stats = std::make_unique<AX_ISP_AF_STATS_T>();
    stats->nSeqNum = picture.u64SeqNum;
    isp::MeasureAf(pic.Plane(0), param, list ? &*list : nullptr, &stats->tAfStats[0]);
    *ptStats = *stats;
    Isp& isp = TheIsp();
    std::lock_guard lock(isp.mu);
    IspPipe& p = isp.pipes[nPipeId];
    // The caller has its answer already; this only decides about caching. If picture 9 arrives
    // while 8 is measured, the result for 8 is not stored and the next call measures again.
    if (p.open && p.seq == seq && p.afGeneration == gen) {
      p.afStats = std::move(stats);
      p.afSeq = seq;
      p.afGen = gen;
    }
    return AX_SUCCESS;
  });
}

}  // extern "C"
