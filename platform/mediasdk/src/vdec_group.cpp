/*
 * Turns the compressed data sent to a group into NV12 pictures on the group's own worker thread.
 * Send queues chunks, Run takes them in order, and Decode passes each to the stream decoder or the
 * JPEG decoder. Every picture then goes through Deliver, which gets a pool block, has it filled,
 * and either publishes it to bound sinks or queues it for GetFrame. The attribute and both queues
 * are shared under mu_; the decoders, the pool and the sequence number belong to the worker, and
 * Shutdown touches the pool only after halting it. Send is refused until StartRecv has been
 * called.
 */
#include "vdec_group.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/align.h"
#include "memory.h"
#include "router.h"

namespace mediasdk::vdec {
namespace {

constexpr size_t kDefaultStreamBufBytes = 8u << 20;
constexpr uint32_t kDefaultFrameBufCnt = 8;
constexpr uint32_t kMaxSidePixels = 16384;
constexpr uint32_t kStrideAlign = 16;
// Giving a block back signals nothing this group waits on, so Block has to look again at this
// interval.
constexpr auto kBlockPoll = std::chrono::milliseconds(2);

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VDEC, code); }

// A group has a single output, channel 0. The module is a parameter because Deliver publishes the
// same picture under two module ids.
ModChn OutputOf(VDEC_GRP id, AX_MOD_ID_E mod) { return ModChn{.mod = mod, .grp = id, .chn = 0}; }

bool StreamType(AX_PAYLOAD_TYPE_E t) { return t == PT_H264 || t == PT_H265; }

}  // namespace

// Zero passes for the sizes and counts. The group reads a zero stream buffer size as 8 MiB and a
// zero frame count as 8.
AX_S32 CheckAttr(const AX_VDEC_GRP_ATTR_T& a) {
  if (a.enType != PT_H264 && a.enType != PT_H265 && a.enType != PT_JPEG && a.enType != PT_MJPEG) {
    return Status(AX_ERR_NOT_SUPPORT);
  }
  if (a.u32PicWidth > kMaxSidePixels || a.u32PicHeight > kMaxSidePixels ||
      a.u32FrameBufCnt > AX_VDEC_MAX_FRAME_BUF_CNT) {
    return Status(AX_ERR_ILLEGAL_PARAM);
  }
  return AX_SUCCESS;
}

Group::Group(VDEC_GRP id, const AX_VDEC_GRP_ATTR_T& attr)
    : Worker(AX_ID_VDEC, "VDEC group", id),
      attr_(attr),
      bufBytes_(attr.u32StreamBufSize == 0 ? kDefaultStreamBufBytes : attr.u32StreamBufSize) {
  {
    // Run takes this lock before anything else, so the worker cannot touch the queues until Start
    // has returned.
    std::lock_guard lock(mu_);
    Start([this](std::stop_token stop) { Run(stop); });
  }
}

// The worker uses members of this class, which are destroyed before the Worker base is, so it has
// to be stopped here. After an earlier Shutdown the queues are empty and pool_ is invalid, so
// nothing is released twice.
Group::~Group() { Shutdown(); }

void Group::Shutdown() {
  // Must come first: pool_ is used below without a lock, which is right only once the worker no
  // longer runs.
  Halt(true);
  std::deque<AX_VIDEO_FRAME_INFO_T> output;
  {
    std::lock_guard lock(mu_);
    input_.clear();
    queuedBytes_ = 0;
    // Swapped out so that the blocks are released without holding mu_.
    output.swap(output_);
  }
  for (const auto& info : output) Memory::Get().Release(info.stVFrame.u32BlkId[0]);
  if (pool_ != AX_INVALID_POOLID) {
    Memory::Get().MarkDestroy(pool_);  // it goes when the pictures handed out come back
    pool_ = AX_INVALID_POOLID;
  }
}

AX_S32 Group::GetAttr(AX_VDEC_GRP_ATTR_T* attr) {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  *attr = attr_;
  return AX_SUCCESS;
}

AX_S32 Group::SetAttr(const AX_VDEC_GRP_ATTR_T& attr) {
  if (AX_S32 s = CheckAttr(attr)) return s;
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  // Both are fixed at creation: the decoder is kept for the first type, and bufBytes_ is computed
  // once. The raw values are compared, so a group created with size 0 accepts only 0 here, not
  // 8388608.
  if (attr.enType != attr_.enType || attr.u32StreamBufSize != attr_.u32StreamBufSize) return Status(AX_ERR_NOT_PERM);
  // A new frame count takes effect when Block next creates a pool; the present pool keeps its
  // blocks.
  attr_ = attr;
  return AX_SUCCESS;
}

AX_S32 Group::StartRecv() {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  SetReceiving(true);
  return AX_SUCCESS;
}

AX_S32 Group::Send(const AX_VDEC_STREAM_T& stream, AX_S32 timeoutMs) {
  if (stream.u32Len > 0 && stream.pu8Addr == nullptr) return Status(AX_ERR_NULL_PTR);
  // An empty chunk is accepted only as an end marker.
  if (stream.u32Len == 0 && !stream.bEndOfStream) return Status(AX_ERR_ILLEGAL_PARAM);
  {
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    if (!Receiving()) return Status(AX_ERR_NOT_PERM);
    // A chunk larger than the whole buffer would never find room, so it is refused instead of left
    // waiting.
    if (stream.u32Len > bufBytes_) return Status(AX_ERR_ILLEGAL_PARAM);
  }
  Chunk c;
  // Built between the two locked sections, so the worker is not held up meanwhile.
  c.bytes = PaddedBytes(stream.pu8Addr, stream.u32Len);
  c.pts = stream.u64PTS;
  c.end = stream.bEndOfStream != AX_FALSE;
  std::unique_lock lock(mu_);
  // With 8388608 bytes of buffer and 8000000 queued, a chunk of 388608 just fits and one of 388609
  // waits.
  if (AX_S32 s = WaitForRoom(lock, timeoutMs, [&] { return queuedBytes_ + c.bytes.size() <= bufBytes_; })) return s;
  // Counted before the move below, which takes the bytes out of c.
  queuedBytes_ += c.bytes.size();
  input_.push_back(std::move(c));
  lock.unlock();
  // Senders waiting for room share inCv with the worker, so waking just one waiter could miss the
  // worker.
  inCv.notify_all();
  return AX_SUCCESS;
}

AX_S32 Group::GetFrame(AX_VIDEO_FRAME_INFO_T* info, AX_S32 timeoutMs) {
  std::unique_lock lock(mu_);
  if (AX_S32 s = WaitForOutput(lock, timeoutMs, [&] { return !output_.empty(); })) return s;
  *info = output_.front();
  output_.pop_front();
  // The block's reference passes from output_ to the ledger, so nothing is released here. The
  // record exists before the caller can try to give the picture back.
  LedgerAdd(id_, *info);
  return AX_SUCCESS;
}

void Group::Run(std::stop_token stop) {
  for (;;) {
    Chunk c;
    {
      std::unique_lock lock(mu_);
      // When a stop comes with chunks still queued, the wait answers true and one more chunk may
      // be started; the check at the end of the loop then leaves the rest to Shutdown.
      if (!inCv.wait(lock, stop, [&] { return !input_.empty(); })) return;
      c = std::move(input_.front());
      input_.pop_front();
      queuedBytes_ -= c.bytes.size();
    }
    inCv.notify_all();  // room for a waiting sender
    Pass("decoding failed", [&] { Decode(c, stop); });
    if (stop.stop_requested()) return;
  }
}

void Group::Decode(const Chunk& c, std::stop_token& stop) {
  AX_PAYLOAD_TYPE_E type;
  {
    std::lock_guard lock(mu_);
    // Read under the lock because SetAttr may be writing attr_ on another thread.
    type = attr_.enType;
  }
  std::string err;
  if (StreamType(type)) {
    if (!stream_) {
      stream_ = std::make_unique<StreamDecoder>();
      if (!stream_->Open(type, &err)) {
        // Dropped so that the next chunk tries to open a decoder afresh.
        stream_.reset();
        return Fail("decoder did not open", err);
      }
    }
    auto sink = [&](int w, int h, uint64_t pts, const std::function<void(const Picture&)>& write) {
      return Deliver(w, h, pts, write, stop);
    };
    if (!stream_->Feed(c.bytes, c.pts, c.end, sink, &err)) Fail("stream not decoded", err);
    return;
  }
  if (c.bytes.empty()) return;  // the end of a stream of pictures
  if (!jpeg_) jpeg_ = std::make_unique<JpegDecoder>();
  JpegInfo info;
  if (!jpeg_->Header(c.bytes.data(), c.bytes.size(), &info, &err)) return Fail("picture not decoded", err);
  auto write = [&](const Picture& nv12) {
    if (!jpeg_->Decode(c.bytes.data(), c.bytes.size(), nv12, &err)) Fail("picture not decoded", err);
  };
  Deliver(EvenDown(info.width), EvenDown(info.height), c.pts, write, stop);
}

AX_BLK Group::Block(int w, int h, std::stop_token& stop, uint32_t* stride) {
  *stride = common::AlignUp(static_cast<uint32_t>(w), kStrideAlign);
  // For 1000x600 the stride is 1008 and the block 1008 * 600 * 3 / 2 = 907200 bytes.
  const uint64_t bytes = uint64_t{*stride} * h * 3 / 2;
  for (;;) {
    // A pool is only ever replaced by need: going from 1280x720 (1382400 bytes) to 1920x1080
    // (3110400) makes a new one, and going back keeps the larger.
    if (pool_ == AX_INVALID_POOLID || poolBlockBytes_ < bytes || Memory::Get().PoolBlockSize(pool_) == 0) {
      // A larger stream (or pools reset under us): a new pool; the old one goes when its
      // pictures come back.
      if (pool_ != AX_INVALID_POOLID) Memory::Get().MarkDestroy(pool_);
      uint32_t count;
      {
        std::lock_guard lock(mu_);
        count = attr_.u32FrameBufCnt == 0 ? kDefaultFrameBufCnt : attr_.u32FrameBufCnt;
      }
      AX_POOL_CONFIG_T config{};
      config.MetaSize = 4096;
      config.BlkSize = bytes;
      config.BlkCnt = count;
      std::strncpy(config.PartitionName, "vdec", sizeof config.PartitionName - 1);
      pool_ = Memory::Get().CreatePool(config);
      poolBlockBytes_ = pool_ == AX_INVALID_POOLID ? 0 : bytes;
      if (pool_ == AX_INVALID_POOLID) {
        Fail("no memory for the picture pool");
        return 0;
      }
    }
    const AX_BLK blk = Memory::Get().GetBlock(pool_, bytes);
    if (blk != AX_INVALID_BLOCKID) return blk;
    // Every picture is still held downstream: wait for one to come back.
    std::unique_lock lock(mu_);
    // A timeout answers false and the loop starts over with the pool check, so a pool reset during
    // the wait is noticed.
    if (outCv.wait_for(lock, kBlockPoll, [&] { return Dead() || stop.stop_requested(); })) return 0;
  }
}

bool Group::Deliver(int w, int h, uint64_t pts, const std::function<void(const Picture&)>& write,
                    std::stop_token& stop) {
  uint32_t stride = 0;
  const AX_BLK blk = Block(w, h, stop, &stride);
  if (blk == 0) return false;
  const std::optional<MemSpan> b = Memory::Get().Block(blk);
  if (!b) return false;
  write(LayOut(AX_FORMAT_YUV420_SEMIPLANAR, w, h, static_cast<int>(stride), b->data));

  AX_VIDEO_FRAME_INFO_T info{};
  AX_VIDEO_FRAME_T& f = info.stVFrame;
  f.u32Width = static_cast<AX_U32>(w);
  f.u32Height = static_cast<AX_U32>(h);
  f.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
  f.u32PicStride[0] = stride;
  f.u64PhyAddr[0] = b->phys;
  f.u64VirAddr[0] = reinterpret_cast<uintptr_t>(b->data);
  f.u32BlkId[0] = blk;
  f.u32FrameSize = static_cast<AX_U32>(uint64_t{stride} * h * 3 / 2);
  f.u64PTS = pts;
  // Never restarted within a group, which lets the ledger tell two uses of one block apart.
  f.u64SeqNum = seq_++;
  info.u32PoolId = pool_;
  info.enModId = AX_ID_VDEC;

  Router& router = Router::Get();
  const ModChn out = OutputOf(id_, AX_ID_VDEC), jout = OutputOf(id_, AX_ID_JDEC);
  // Bound pictures are not queued, so GetFrame does not see them.
  if (router.Bound(out) || router.Bound(jout)) {
    router.Publish(out, f);
    router.Publish(jout, f);
    Memory::Get().Release(blk);  // the sinks keep their own references
    return true;
  }
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the push, so no picture is queued on a group already marked
    // dead.
    if (Dead()) {
      Memory::Get().Release(blk);
      return false;
    }
    output_.push_back(info);
  }
  outCv.notify_all();
  return true;
}

}  // namespace mediasdk::vdec
