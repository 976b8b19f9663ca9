// The capture pipe's pictures: the producer of a streaming pipe, which asks the sensor for one
// picture per frame period and puts it out on the enabled channels; frames sent in by the
// program; and raw mosaics of the newest picture.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "capture.h"
#include "common/align.h"
#include "common/settings.h"
#include "memory.h"
#include "picture.h"
#include "router.h"
#include "vin_module.h"

namespace mediasdk::vin {
namespace {

using Clock = std::chrono::steady_clock;

// Makes, finishes and hands on the pictures of a pipe. Produce (sensor pictures) and SendIn
// (frames from the program) both take a Snapshot under the module lock, get one block per enabled
// channel, fill the largest and leave the rest to Deliver. Deliver works without the lock, then
// takes it again and queues the frames only if the pipe's epoch is unchanged. MakeRaw waits for
// the next queued picture and turns it into a mosaic on a block of its own. Each block carries a
// counted reference that ends up in a queue, with the caller or in Drop.
constexpr double kDefaultFps = 30;
constexpr double kMinFps = 1;
constexpr double kMaxFps = 240;
constexpr uint32_t kRawLineAlignPixels = 64;
constexpr uint8_t kNeutralChroma = 128;

// Steady time, so timestamps never run backwards when the system clock is set; they are not a time
// of day.
uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

struct ChnPlan {
  int chn = 0;
  AX_VIN_CHN_PARAM_T attr{};
  AX_VIN_DAYNIGHT_MODE_E dayNight = AX_VIN_CHN_DAY_MODE;
};

// What one delivery needs of the pipe, read under the lock.
struct Snapshot {
  // Compared again in Deliver, so a picture begun before the pipe was ended cannot reach the
  // queues of a later run.
  uint64_t epoch = 0;
  const AX_SENSOR_REGISTER_FUNC_T* sensor = nullptr;
  std::optional<AX_SNS_ATTR_T> snsAttr;
  std::vector<ChnPlan> chns;  // enabled channels, the largest first
};

bool TakeSnapshot(const std::shared_ptr<Pipe>& pipe, bool needStreaming, Snapshot* s) {
  Module& m = Module::Get();
  std::lock_guard lock(m.mu);
  // Streaming is asked for only by the producer; frames sent in need just a started pipe.
  if (pipe->worker.Dead() || !pipe->started || (needStreaming && !pipe->streaming)) return false;
  s->epoch = pipe->worker.Epoch();
  s->sensor = pipe->sensor;
  s->snsAttr = pipe->snsAttr;
  s->chns.clear();
  for (int c = 0; c < AX_VIN_CHN_NUM; ++c) {
    if (pipe->chn[c].attr.bEnable) s->chns.push_back(ChnPlan{c, pipe->chn[c].attr, pipe->chn[c].dayNight});
  }
  // The first channel is filled directly and the others are scaled from it, so it has to be the
  // largest. The stable sort keeps the channel order among equal sizes.
  std::stable_sort(s->chns.begin(), s->chns.end(), [](const ChnPlan& a, const ChnPlan& b) {
    return uint64_t{a.attr.nWidth} * a.attr.nHeight > uint64_t{b.attr.nWidth} * b.attr.nHeight;
  });
  return true;
}

// A channel frame in the making: the frame on its block (one reference) and its picture.
struct Out {
  ChnPlan plan;
  AX_IMG_INFO_T info{};
  Picture pic;
};

AX_S32 NewOut(const ChnPlan& plan, Out* out) {
  const AX_VIN_CHN_PARAM_T& a = plan.attr;
  // A stride of 0 becomes the width: 1920 with stride 0 is laid out at 1920.
  const uint32_t stride = std::max(a.nWidthStride, a.nWidth);
  const uint64_t bytes = ImageBytes(a.eImgFormat, stride, a.nHeight);
  const AX_BLK blk = Memory::Get().GetBlock(AX_INVALID_POOLID, bytes);
  if (blk == AX_INVALID_BLOCKID) return Status(AX_ERR_NOBUF);
  const std::optional<MemSpan> b = Memory::Get().Block(blk);
  out->plan = plan;
  AX_VIDEO_FRAME_T& f = out->info.tFrameInfo.stVFrame;
  f.u32Width = a.nWidth;
  f.u32Height = a.nHeight;
  f.enImgFormat = a.eImgFormat;
  f.u32PicStride[0] = stride;
  f.u64PhyAddr[0] = b->phys;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(b->data);
  f.u32BlkId[0] = blk;
  f.u32FrameSize = static_cast<AX_U32>(bytes);
  out->info.tFrameInfo.enModId = AX_ID_VIN;
  // The picture is a view of the block's memory, valid only as long as the frame's reference is
  // held.
  out->pic =
      LayOut(a.eImgFormat, static_cast<int>(a.nWidth), static_cast<int>(a.nHeight), static_cast<int>(stride), b->data);
  return AX_SUCCESS;
}

void SwapChroma(const Picture& p) {
  cv::Mat uv = p.Plane(1);
  cv::Mat halves[2];
  cv::split(uv, halves);
  cv::Mat swapped[2] = {halves[1], halves[0]};
  cv::merge(swapped, 2, uv);  // same size and type: written in place
}

// The sensor's frame rate and exposure now; the defaults when it cannot say.
AX_SNS_PARAMS_T SensorParams(const AX_SENSOR_REGISTER_FUNC_T* sensor, int pipe) {
  AX_SNS_PARAMS_T p{};
  if (sensor == nullptr || sensor->pfn_sensor_get_params == nullptr ||
      sensor->pfn_sensor_get_params(static_cast<AX_U8>(pipe), &p) != AX_SUCCESS) {
    // Cleared again because a driver that fails may already have filled in some fields.
    p = {};
  }
  // Written as a negated range so that a NaN, for which every comparison is false, also falls back
  // to the default.
  if (!(p.sns_dev_attr.fFrameRate >= kMinFps && p.sns_dev_attr.fFrameRate <= kMaxFps)) {
    p.sns_dev_attr.fFrameRate = static_cast<AX_F32>(kDefaultFps);
  }
  return p;
}

void Release(std::vector<Out>& outs) {
  for (Out& o : outs) Memory::Get().Drop(o.info.tFrameInfo.stVFrame);
  outs.clear();
}

// Finishes the channel frames (scaled copies of the first, the colour order, night mode), stamps
// them and puts them out: to the bound channels, the ISP, and the channels' queues.
void Deliver(const std::shared_ptr<Pipe>& pipe, const Snapshot& s, std::vector<Out>& outs,
             const AX_SNS_PARAMS_T& params, uint64_t ptsUs, Scratch& scratch) {
  Picture first = outs.front().pic;
  first.format = AX_FORMAT_YUV420_SEMIPLANAR;  // as rendered or sent in, whatever the channel's order
  // Scaling comes before the colour order and night mode are applied, so the copies are made from
  // an untouched NV12 picture and one channel's settings do not leak into another.
  for (size_t i = 1; i < outs.size(); ++i) ResizeInto(first, outs[i].pic, false, 0, 0, Yuv{}, scratch);
  if (outs.front().plan.attr.eImgFormat == AX_FORMAT_YUV420_SEMIPLANAR_VU) SwapChroma(first);
  for (Out& o : outs) {
    // Night mode keeps the luma and sets both chroma values to the middle, which leaves a grey
    // picture.
    if (o.plan.dayNight == AX_VIN_CHN_NIGHT_MODE) o.pic.Plane(1).setTo(cv::Scalar(kNeutralChroma, kNeutralChroma));
  }

  uint64_t seq = 0;
  {
    Module& m = Module::Get();
    std::lock_guard lock(m.mu);
    seq = pipe->seq;
  }
  for (Out& o : outs) {
    AX_VIDEO_FRAME_T& f = o.info.tFrameInfo.stVFrame;
    f.u64PTS = ptsUs;
    f.u64SeqNum = seq;
    AX_ISP_FRAME_T& isp = o.info.tIspInfo;
    isp.eRawType = s.snsAttr ? s.snsAttr->eRawType : AX_RT_RAW16;
    isp.eHdrMode = AX_SNS_LINEAR_MODE;
    isp.nHdrFrame = 1;
    isp.eBayerPattern = s.snsAttr ? s.snsAttr->eBayerPattern : AX_BP_RGGB;
    isp.tExpInfo.fExpTime = static_cast<AX_F32>(params.sns_ae_param.nIntTime);
    isp.tExpInfo.fAGain = params.sns_ae_param.fAGain;
    isp.tExpInfo.fDGain = params.sns_ae_param.fDGain;
    isp.tExpInfo.fIspGain = 1;
    isp.tExpInfo.nHcgLcgMode = s.snsAttr ? s.snsAttr->eSnsHcgLcg : AX_HCGLCG_NOT_SUPPORT;
    Router::Get().Publish(ModChn{.mod = AX_ID_VIN, .grp = pipe->id, .chn = o.plan.chn}, f);
  }
  const AX_VIDEO_FRAME_T& main = outs.front().info.tFrameInfo.stVFrame;
  capture::IspPicture(pipe->id, main, params.sns_dev_attr.fFrameRate);

  std::vector<AX_VIDEO_FRAME_T> dropped;
  // A second reference for the pipe's newest picture. The queued one may be handed out and
  // released while MakeRaw still needs the pixels.
  const bool latestHeld = Memory::Get().Hold(main) == AX_SUCCESS;
  {
    Module& m = Module::Get();
    std::lock_guard lock(m.mu);
    // The pipe may have been stopped during the work above. Every reference is then given back,
    // twice for the main frame when the second hold succeeded.
    if (pipe->worker.Dead() || !pipe->started || pipe->worker.Epoch() != s.epoch) {
      for (Out& o : outs) dropped.push_back(o.info.tFrameInfo.stVFrame);
      if (latestHeld) dropped.push_back(main);
    } else {
      for (Out& o : outs) {
        Chn& c = pipe->chn[o.plan.chn];
        // A depth of 0 counts as 1, so each enabled channel can hold at least one frame.
        const size_t depth = std::max<AX_U32>(1, c.attr.nDepth);
        // The oldest frames make room: with a depth of 2 and two frames waiting, one is dropped
        // and the new one takes the second place.
        while (c.fifo.size() >= depth) {
          dropped.push_back(c.fifo.front().tFrameInfo.stVFrame);
          c.fifo.pop_front();
        }
        c.fifo.push_back(o.info);
      }
      if (pipe->latest) dropped.push_back(*pipe->latest);
      pipe->latest.reset();
      if (latestHeld) pipe->latest = main;
      // Advances only when frames were queued. MakeRaw watches this number to recognise a new
      // picture.
      ++pipe->seq;
      // Takers of different channels and of raw frames share one condition variable, so waking
      // just one could pick the wrong waiter.
      pipe->worker.outCv.notify_all();
    }
  }
  // Cleared without dropping, as the references now belong to the queues or to `dropped`.
  outs.clear();
  DropFrames(dropped);
}

// The blocks of every enabled channel; false (nothing held) when one is missing.
bool NewOuts(const Snapshot& s, std::vector<Out>* outs) {
  for (const ChnPlan& plan : s.chns) {
    Out o;
    if (NewOut(plan, &o) != AX_SUCCESS) {
      // All or nothing: the blocks already obtained go back, so a shortage does not tie up memory.
      Release(*outs);
      return false;
    }
    outs->push_back(o);
  }
  return true;
}

void Produce(std::stop_token stop, std::shared_ptr<Pipe> pipe) {
  std::mutex waitMu;
  std::condition_variable_any pause;  // only a stop request ends a pause early
  Scratch scratch;
  // Under an emulator the frames come this many times slower and the scene's time runs as much
  // slower: each frame is the one the device would see, at a rate the slowed pipeline keeps.
  const int pace = common::GetSettings().standInPace;
  const Clock::time_point start = Clock::now();
  Clock::time_point next = start;
  uint64_t frames = 0;
  auto fail = [&](const char* what) {
    CountDrop();
    pipe->worker.Fail(std::string(what) + ", frame dropped");
  };
  for (;;) {
    {
      std::unique_lock lock(waitMu);
      pause.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Snapshot s;
    // The pipe was stopped or is no longer streaming, so the thread ends without waiting for a
    // stop request.
    if (!TakeSnapshot(pipe, true, &s)) return;
    const AX_SNS_PARAMS_T params = SensorParams(s.sensor, pipe->id);
    // At 25 frames a second and a pace of 1 this is 40 ms; at a pace of 4 it is 160 ms. The rate
    // is asked for each picture, so a change shows at once.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(pace / params.sns_dev_attr.fFrameRate));
    const Clock::time_point now = Clock::now();
    // With a period of 40 ms and a picture due at 100, waking at 110 gives 140 and keeps the
    // rhythm, while waking at 150 gives 190 and skips what was missed. It is set before any
    // `continue`, so failures do not turn into a busy loop.
    next = now - next > period ? now + period : next + period;  // late by a frame: start afresh
    if (s.chns.empty()) continue;

    try {
      std::vector<Out> outs;
      if (!NewOuts(s, &outs)) {
        fail("no free block");
        continue;
      }
      const Picture& p = outs.front().pic;
      // The sensor draws straight into the block of the largest channel, with no copy in between.
      const AX_SNS_IMAGE_T image{
          .nWidth = static_cast<AX_U32>(p.width),
          .nHeight = static_cast<AX_U32>(p.height),
          .nStride = static_cast<AX_U32>(p.step[0]),
          .pLuma = p.data[0],
          .pChroma = p.data[1],
          .nSeqNum = frames,
          .nTimeUs =
              static_cast<AX_U64>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count() / pace),
      };
      if (s.sensor->pfn_sensor_capture(static_cast<AX_U8>(pipe->id), &image) != AX_SUCCESS) {
        Release(outs);
        fail("sensor capture failed");
        continue;
      }
      // Counts successful captures only, so a failed one passes the same number to the sensor
      // again.
      ++frames;
      Deliver(pipe, s, outs, params, NowUs(), scratch);
      pipe->worker.Passed();
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the whole process; here it costs one
      // frame.
      fail(e.what());
    }
  }
}

// The bits of a raw pixel of the sensor (or of the pipe's raw format).
int RawBits(const Pipe& pipe) {
  // The raw type's value serves directly as the number of bits; MakeRaw casts it back when it
  // fills in the frame's details.
  if (pipe.snsAttr) return pipe.snsAttr->eRawType;
  switch (pipe.pipeAttr ? pipe.pipeAttr->ePixelFmt : AX_FORMAT_BAYER_RAW_16BPP) {
    case AX_FORMAT_BAYER_RAW_8BPP:
      return 8;
    case AX_FORMAT_BAYER_RAW_10BPP:
      return 10;
    case AX_FORMAT_BAYER_RAW_12BPP:
      return 12;
    case AX_FORMAT_BAYER_RAW_14BPP:
      return 14;
    default:
      return 16;
  }
}

// The colour channel (B 0, G 1, R 2) at (x, y) of a mosaic of the pattern.
int MosaicChannel(AX_BAYER_PATTERN_E pattern, int x, int y) {
  static constexpr int kCells[4][4] = {
      {2, 1, 1, 0},  // RGGB
      {1, 2, 0, 1},  // GRBG
      {1, 0, 2, 1},  // GBRG
      {0, 1, 1, 2},  // BGGR
  };
  const int p = pattern >= AX_BP_RGGB && pattern <= AX_BP_BGGR ? pattern : AX_BP_RGGB;
  // The lowest bits of y and x choose the cell: for RGGB, (3, 2) gives index 0 * 2 + 1 = 1, which
  // is green.
  return kCells[p][(y & 1) * 2 + (x & 1)];
}

}  // namespace

void DropFrames(std::vector<AX_VIDEO_FRAME_T>& frames) {
  for (const AX_VIDEO_FRAME_T& f : frames) Memory::Get().Drop(f);
  frames.clear();
}

void StartProducer(const std::shared_ptr<Pipe>& pipe) {
  // The thread's function owns a share of the pipe, so the Pipe outlives its removal from the
  // module until the thread is done.
  pipe->worker.Start([pipe](std::stop_token stop) { Produce(stop, pipe); });
}

AX_S32 SendIn(const std::shared_ptr<Pipe>& pipe, const AX_VIDEO_FRAME_T& frame) {
  if (!IsSemiPlanar(frame.enImgFormat)) return Status(AX_ERR_NOT_SUPPORT);
  Picture in;
  if (AX_S32 s = PictureOfFrame(frame, AX_ID_VIN, &in)) return s;
  Snapshot s;
  if (!TakeSnapshot(pipe, false, &s)) return Status(AX_ERR_NOT_PERM);
  // With no channel enabled the frame is accepted and goes nowhere.
  if (s.chns.empty()) return AX_SUCCESS;
  // The first channel is made NV12 whatever comes in, as the sensor's pictures are.
  std::vector<Out> outs;
  if (!NewOuts(s, &outs)) return Status(AX_ERR_NOBUF);
  Scratch scratch;
  Picture first = outs.front().pic;
  first.format = AX_FORMAT_YUV420_SEMIPLANAR;
  try {
    ResizeInto(in, first, false, 0, 0, Yuv{}, scratch);
  } catch (...) {
    // The blocks are not freed by Out itself, so they are given back before the exception goes on.
    Release(outs);
    throw;
  }
  AX_SNS_PARAMS_T params{};
  params.sns_dev_attr.fFrameRate = static_cast<AX_F32>(kDefaultFps);
  // A timestamp of 0 counts as missing and is replaced by the current time.
  Deliver(pipe, s, outs, params, frame.u64PTS != 0 ? frame.u64PTS : NowUs(), scratch);
  return AX_SUCCESS;
}

AX_S32 MakeRaw(const std::shared_ptr<Pipe>& pipe, AX_S32 timeoutMs, AX_IMG_INFO_T* out) {
  AX_VIDEO_FRAME_T src{};
  int width = 0, height = 0, bits = 16;
  AX_BAYER_PATTERN_E pattern = AX_BP_RGGB;
  AX_POOL pool = AX_INVALID_POOLID;
  {
    Module& m = Module::Get();
    std::unique_lock lock(m.mu);
    // The present number is noted first, so the picture already there does not satisfy the call;
    // it takes the next one.
    const uint64_t epoch = pipe->worker.Epoch(), seq = pipe->seq;
    auto ready = [&] { return pipe->worker.Epoch() != epoch || pipe->seq != seq; };
    bool came = true;
    const WaitingCall waiting;
    if (timeoutMs < 0) {
      pipe->worker.outCv.wait(lock, ready);
    } else {
      came = pipe->worker.outCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    if (pipe->worker.Epoch() != epoch || pipe->worker.Dead()) return Status(AX_ERR_FLOW_END);
    if (!came || !pipe->latest) return Status(timeoutMs == 0 ? AX_ERR_BUF_EMPTY : AX_ERR_TIMED_OUT);
    src = *pipe->latest;
    // Held while the lock is still on; afterwards the next delivery could drop this picture and
    // free its block.
    if (Memory::Get().Hold(src) != AX_SUCCESS) return Status(AX_ERR_BAD_ADDR);
    width = static_cast<int>(pipe->pipeAttr->nWidth);
    height = static_cast<int>(pipe->pipeAttr->nHeight);
    bits = RawBits(*pipe);
    pattern = pipe->snsAttr ? pipe->snsAttr->eBayerPattern : pipe->pipeAttr->eBayerPattern;
    if (pipe->poolAttr) pool = pipe->poolAttr->tPool[0].nPoolId;
  }
  // Gives the source picture back on each way out below, including errors and exceptions.
  struct Holder {
    AX_VIDEO_FRAME_T f;
    ~Holder() { Memory::Get().Drop(f); }
  } holder{src};

  // A width of 1928 becomes 1984, the next multiple of 64; 1920 stays as it is.
  const uint32_t stride = common::AlignUp(static_cast<uint32_t>(width), kRawLineAlignPixels);
  const uint32_t bytes =
      AX_VIN_GetImgBufferSize(static_cast<AX_U32>(height), stride, AX_FORMAT_BAYER_RAW_16BPP, AX_FALSE);
  const AX_BLK blk = Memory::Get().GetBlock(pool, bytes);
  if (blk == AX_INVALID_BLOCKID) return Status(AX_ERR_NOBUF);
  const std::optional<MemSpan> b = Memory::Get().Block(blk);
  try {
    Picture in;
    if (AX_S32 s = PictureOfFrame(src, AX_ID_VIN, &in)) {
      Memory::Get().Release(blk);
      return s;
    }
    Scratch scratch;
    const Picture bgr = scratch.Make(AX_FORMAT_BGR888, width, height);
    ResizeInto(in, bgr, false, 0, 0, Yuv{}, scratch);
    const cv::Mat colour = bgr.Plane(0);
    cv::Mat raw(height, width, CV_16UC1, b->data, size_t{stride} * 2);
    // Widens 8-bit colour to the sensor's depth: for 12 bits the shift is 4 and 255 becomes 4080.
    // The value sits in the low bits of the 16-bit pixel.
    const int shift = bits - 8;
    for (int y = 0; y < height; ++y) {
      const cv::Vec3b* c = colour.ptr<cv::Vec3b>(y);
      uint16_t* r = raw.ptr<uint16_t>(y);
      for (int x = 0; x < width; ++x) {
        const int v = c[x][MosaicChannel(pattern, x, y)];
        r[x] = static_cast<uint16_t>(shift >= 0 ? v << shift : v >> -shift);
      }
    }
  } catch (...) {
    Memory::Get().Release(blk);
    throw;
  }
  *out = AX_IMG_INFO_T{};
  AX_VIDEO_FRAME_T& f = out->tFrameInfo.stVFrame;
  f.u32Width = static_cast<AX_U32>(width);
  f.u32Height = static_cast<AX_U32>(height);
  f.enImgFormat = AX_FORMAT_BAYER_RAW_16BPP;
  f.u32PicStride[0] = stride;
  f.u64PhyAddr[0] = b->phys;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(b->data);
  // The block's reference goes to the caller, and GetRaw enters it in the ledger or drops it.
  f.u32BlkId[0] = blk;
  f.u32FrameSize = bytes;
  // Time and number come from the source picture, so a mosaic can be matched with the YUV frame it
  // was made from.
  f.u64PTS = src.u64PTS;
  f.u64SeqNum = src.u64SeqNum;
  out->tFrameInfo.u32PoolId = pool;
  out->tFrameInfo.enModId = AX_ID_VIN;
  out->tIspInfo.eRawType = static_cast<AX_RAW_TYPE_E>(bits);
  out->tIspInfo.eHdrMode = AX_SNS_LINEAR_MODE;
  out->tIspInfo.nHdrFrame = 1;
  out->tIspInfo.eBayerPattern = pattern;
  return AX_SUCCESS;
}

}  // namespace mediasdk::vin
