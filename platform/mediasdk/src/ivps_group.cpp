/*
 * Takes frames in, runs them through the filter pipeline and hands the results to bindings and
 * callers. Send and Offer pass a frame through Ingest, which gives the group its own block
 * reference, and queue it in input_ for the worker. Run takes one frame at a time together with a
 * copy of the settings, and Process applies the filters of row 0 and then those of each channel's
 * own row. Deliver publishes a result and keeps it in the channel's FIFO until GetChnFrame hands
 * it on. A queued frame carries its block references, so code that takes one off a queue must pass
 * it on or drop it; frames are collected under mu_ and dropped after it is released.
 */
#include "ivps_group.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "memory.h"

namespace mediasdk::ivps {
namespace {

constexpr size_t kDefaultInputDepth = 2;
constexpr size_t kMaxInputDepth = 32;
constexpr int kMaxSidePixels = 16384;
constexpr int kFiltersPerRow = AX_IVPS_MAX_FILTER_NUM_PER_OUTCHN;

// A disabled filter passes unchecked, so leftover values in unused slots do no harm.
// AX_FORMAT_INVALID is accepted as a destination format, and sizes have only an upper bound here:
// Process judges the resulting picture with ValidGeometry.
bool ValidFilter(const AX_IVPS_FILTER_T& f) {
  if (!f.bEnable) return true;
  const bool formatOk = f.eDstPicFormat == AX_FORMAT_INVALID || IsPixelFormat(f.eDstPicFormat);
  return formatOk && f.nDstPicWidth <= kMaxSidePixels && f.nDstPicHeight <= kMaxSidePixels &&
         f.nDstPicStride <= kMaxSidePixels && f.eEngine >= AX_IVPS_ENGINE_SUBSIDIARY && f.eEngine < AX_IVPS_ENGINE_BUTT;
}

bool ValidGeometry(const Geometry& g) {
  if (!IsPixelFormat(g.format) || g.width <= 0 || g.height <= 0 || g.width > kMaxSidePixels ||
      g.height > kMaxSidePixels) {
    return false;
  }
  // Semi-planar chroma is halved both ways, so both sides must be even. YUYV shares chroma between
  // two neighbouring pixels of a line, so only its width must be: 640x481 passes as YUYV but not
  // as NV12.
  if (IsSemiPlanar(g.format)) return g.width % 2 == 0 && g.height % 2 == 0;
  return g.format != AX_FORMAT_YUV422_INTERLEAVED_YUYV || g.width % 2 == 0;
}

ModChn Output(IVPS_GRP grp, IVPS_CHN chn) { return ModChn{.mod = AX_ID_IVPS, .grp = grp, .chn = chn}; }

void DropAll(std::vector<AX_VIDEO_FRAME_T>& frames) {
  for (const AX_VIDEO_FRAME_T& f : frames) Memory::Get().Drop(f);
  frames.clear();
}

}  // namespace

// A depth of 0 selects the default of 2, and larger requests are capped: 100 becomes 32.
Group::Group(IVPS_GRP id, const AX_IVPS_GRP_ATTR_T& attr)
    : Worker(AX_ID_IVPS, "IVPS group", id),
      inDepth_(attr.nInFifoDepth == 0 ? kDefaultInputDepth : std::min<size_t>(attr.nInFifoDepth, kMaxInputDepth)) {
  // The group's input is addressed as its channel 0. From here on the router can call Offer, which
  // counts a drop until Start has been called.
  Router::Get().AddSink(Output(id_, 0), this);
}

// Runs while the members still exist, because the worker uses the scratch pictures and dewarp maps
// until it is joined. After an explicit Shutdown, Halt finds the group dead and returns at once.
Group::~Group() { Shutdown(); }

AX_S32 Group::SetAttr(const AX_IVPS_PIPELINE_ATTR_T& attr) {
  // The whole attribute is checked before the lock is taken, so a rejected one changes nothing.
  if (attr.nOutChnNum > AX_IVPS_MAX_OUTCHN_NUM) return Status(AX_ERR_ILLEGAL_PARAM);
  for (AX_U8 depth : attr.nOutFifoDepth) {
    if (depth > AX_IVPS_MAX_FIFO_DEPTH) return Status(AX_ERR_ILLEGAL_PARAM);
  }
  for (const auto& row : attr.tFilter) {
    for (const AX_IVPS_FILTER_T& f : row) {
      if (!ValidFilter(f)) return Status(AX_ERR_ILLEGAL_PARAM);
    }
  }
  std::vector<AX_VIDEO_FRAME_T> evicted;
  {
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    attr_ = attr;
    // Tells the worker to restart its frame rate credits, which belong to its thread and can't be
    // reset from here.
    ++generation_;
    for (int c = 0; c < AX_IVPS_MAX_OUTCHN_NUM; ++c) {
      auto& fifo = chn_[c].fifo;
      // A smaller depth takes effect at once, oldest frames first: with 4 queued and a new depth
      // of 2, the two oldest go. Depth 0 empties the FIFO.
      while (fifo.size() > attr.nOutFifoDepth[c]) {
        evicted.push_back(fifo.front());
        fifo.pop_front();
      }
    }
  }
  DropAll(evicted);
  return AX_SUCCESS;
}

AX_S32 Group::GetAttr(AX_IVPS_PIPELINE_ATTR_T* attr) {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  *attr = attr_;
  return AX_SUCCESS;
}

AX_S32 Group::Start() {
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  // Starting twice is a success without effect; a second worker would share the scratch pictures
  // and rate credits, which have no lock.
  if (Receiving()) return AX_SUCCESS;
  SetReceiving(true);
  Worker::Start([this](std::stop_token stop) { Run(stop); });
  return AX_SUCCESS;
}

AX_S32 Group::Stop() { return Halt(false); }

void Group::Shutdown() {
  // Unhooked first, so bindings bring no new frames while the queues are being emptied.
  Router::Get().RemoveSink(Output(id_, 0));
  Halt(true);
}

AX_S32 Group::Halt(bool forever) {
  std::jthread worker;
  std::vector<AX_VIDEO_FRAME_T> dropped;
  {
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    // Stopping a stopped group is a success without effect, but a shutdown must go on to end the
    // group for good.
    if (!Receiving() && !forever) return AX_SUCCESS;
    worker = End(forever);
  }
  // Joined without mu_, because the worker takes that lock to fetch and deliver frames and would
  // otherwise never finish.
  Join(std::move(worker));  // it finishes the frame at hand
  {
    std::lock_guard lock(mu_);
    dropped.assign(input_.begin(), input_.end());
    input_.clear();
    for (Chn& c : chn_) {
      dropped.insert(dropped.end(), c.fifo.begin(), c.fifo.end());
      c.fifo.clear();
    }
  }
  DropAll(dropped);
  return AX_SUCCESS;
}

AX_S32 Group::EnableChn(IVPS_CHN chn) {
  if (chn < 0 || chn >= AX_IVPS_MAX_OUTCHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  std::lock_guard lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  chn_[chn].enabled = true;
  return AX_SUCCESS;
}

AX_S32 Group::DisableChn(IVPS_CHN chn) {
  if (chn < 0 || chn >= AX_IVPS_MAX_OUTCHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  std::vector<AX_VIDEO_FRAME_T> dropped;
  {
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    // Cleared under the same lock as the FIFO. Deliver tests the flag under mu_ too, so a frame in
    // process from an older snapshot cannot slip into the emptied FIFO while the channel stays
    // disabled.
    chn_[chn].enabled = false;
    dropped.assign(chn_[chn].fifo.begin(), chn_[chn].fifo.end());
    chn_[chn].fifo.clear();
  }
  DropAll(dropped);
  return AX_SUCCESS;
}

AX_S32 Group::Ingest(const AX_VIDEO_FRAME_T& frame, AX_VIDEO_FRAME_T* held) {
  Picture p;
  if (AX_S32 s = PictureOfFrame(frame, AX_ID_IVPS, &p)) return s;
  // The second plane counts as separate only if the frame gives an address for it. Otherwise it
  // lies behind the first in the same block, and one reference covers both.
  const bool plane1Apart = p.SemiPlanar() && (frame.u64VirAddr[1] != 0 || frame.u64PhyAddr[1] != 0);
  const std::optional<MemSpan> m0 = Memory::Get().ByVirt(p.data[0]);
  const std::optional<MemSpan> m1 = plane1Apart ? Memory::Get().ByVirt(p.data[1]) : std::nullopt;
  // The planes in use must lie in pool blocks; if just one does not, the whole picture is copied.
  const bool inBlocks = m0 && m0->blk != 0 && (!plane1Apart || (m1 && m1->blk != 0));
  if (inBlocks) {
    // Keep the frame where it is: one more reference on its blocks.
    *held = frame;
    // Addresses and block ids come from the lookup rather than from the caller's fields, so the
    // later Drop gives back the same blocks that Hold referenced.
    held->u64VirAddr[0] = reinterpret_cast<uintptr_t>(p.data[0]);
    held->u64PhyAddr[0] = m0->phys;
    held->u32BlkId[0] = m0->blk;
    held->u32BlkId[1] = plane1Apart ? m1->blk : 0;
    held->u32BlkId[2] = 0;
    if (plane1Apart) {
      held->u64VirAddr[1] = reinterpret_cast<uintptr_t>(p.data[1]);
      held->u64PhyAddr[1] = m1->phys;
    }
    return Memory::Get().Hold(*held) == AX_SUCCESS ? AX_SUCCESS : Status(AX_ERR_BAD_ADDR);
  }
  // Memory outside the pools may be freed once the call returns: copy it into a block.
  const uint32_t stride = static_cast<uint32_t>(p.width);
  // The copy is laid out with a stride equal to the width, so line padding in the source is not
  // carried over.
  const uint64_t bytes = ImageBytes(p.format, stride, static_cast<uint32_t>(p.height));
  const AX_BLK blk = Memory::Get().GetBlock(AX_INVALID_POOLID, bytes);
  if (blk == AX_INVALID_BLOCKID) return Status(AX_ERR_NOBUF);
  const std::optional<MemSpan> b = Memory::Get().Block(blk);
  // The reference that came with GetBlock becomes the held frame's own, so no further Hold is
  // needed.
  Copy(p, LayOut(p.format, p.width, p.height, static_cast<int>(stride), b->data));
  *held = FrameOnBlock(p.format, p.width, p.height, stride, blk, b->phys, b->data, frame);
  return AX_SUCCESS;
}

AX_S32 Group::Send(const AX_VIDEO_FRAME_T& frame, AX_S32 timeoutMs) {
  {
    // An early test that spares a refused frame the work of Ingest. The lock is then released,
    // because Ingest may copy a whole picture.
    std::lock_guard lock(mu_);
    if (Dead()) return Status(AX_ERR_UNEXIST);
    if (!Receiving()) return Status(AX_ERR_NOT_PERM);
  }
  AX_VIDEO_FRAME_T held;
  if (AX_S32 s = Ingest(frame, &held)) return s;
  std::unique_lock lock(mu_);
  const AX_S32 status = WaitForRoom(lock, timeoutMs, [&] { return input_.size() < inDepth_; });
  if (status == AX_SUCCESS) input_.push_back(held);
  lock.unlock();
  if (status != AX_SUCCESS) {
    // Ingest already took a reference, so a timeout or a stop during the wait must give it back.
    Memory::Get().Drop(held);
    return status;
  }
  // The worker and waiting senders share inCv. Waking just one could reach another sender and
  // leave the worker asleep.
  inCv.notify_all();
  return AX_SUCCESS;
}

void Group::Offer(const AX_VIDEO_FRAME_T& frame) {
  // Tested before and after Ingest, because the lock is free in between and another sender may
  // take the last place. A bound source is never made to wait: without room, its frame is counted
  // as dropped.
  auto full = [&] { return !Receiving() || Dead() || input_.size() >= inDepth_; };
  {
    std::lock_guard lock(mu_);
    if (full()) {
      CountDrop();
      return;
    }
  }
  AX_VIDEO_FRAME_T held;
  if (Ingest(frame, &held) != AX_SUCCESS) {
    CountDrop();
    return;
  }
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    if (!full()) {
      input_.push_back(held);
      queued = true;
    }
  }
  if (!queued) {
    CountDrop();
    Memory::Get().Drop(held);
    return;
  }
  inCv.notify_all();
}

AX_S32 Group::GetChnFrame(IVPS_CHN chn, AX_VIDEO_FRAME_T* frame, AX_S32 timeoutMs) {
  if (chn < 0 || chn >= AX_IVPS_MAX_OUTCHN_NUM) return Status(AX_ERR_INVALID_CHNID);
  std::unique_lock lock(mu_);
  if (Dead()) return Status(AX_ERR_UNEXIST);
  if (!Receiving()) return Status(AX_ERR_NOT_PERM);
  auto& fifo = chn_[chn].fifo;
  if (AX_S32 s = WaitForOutput(lock, timeoutMs, [&] { return !fifo.empty(); })) return s;
  *frame = fifo.front();
  fifo.pop_front();
  // The FIFO's reference passes to the caller, and the ledger notes it so that the frame can be
  // given back later.
  LedgerAdd(id_, chn, *frame);
  return AX_SUCCESS;
}

void Group::Run(std::stop_token stop) {
  for (;;) {
    AX_VIDEO_FRAME_T in;
    Snapshot s;
    {
      std::unique_lock lock(mu_);
      if (!inCv.wait(lock, stop, [&] { return !input_.empty(); })) return;
      in = input_.front();
      input_.pop_front();
      // Settings and flags are copied under one lock, so a frame is processed with a consistent
      // set; a SetAttr in the meantime shows from the next frame on.
      s.attr = attr_;
      s.generation = generation_;
      for (int c = 0; c < AX_IVPS_MAX_OUTCHN_NUM; ++c) s.enabled[c] = chn_[c].enabled;
    }
    inCv.notify_all();  // room for a waiting sender
    Pass("frame dropped", [&] { Process(in, s); });
    // Gives back the queue's reference. Where Process sends the input frame itself out, it takes a
    // separate one.
    Memory::Get().Drop(in);
  }
}

// Each frame adds dst to the filter's credit, and a frame passes when the credit reaches src,
// which is then taken off. With 30 to 10 the credit runs 10, 20, 30, so every third frame passes.
// Rates of zero or less, or dst not below src, let each frame through.
bool Group::PassRate(int index, const AX_IVPS_FILTER_T& f) {
  const int src = f.tFRC.nSrcFrameRate, dst = f.tFRC.nDstFrameRate;
  if (src <= 0 || dst <= 0 || dst >= src) return true;
  // Pass dst of every src frames, evenly spread.
  rateCredit_[index] += dst;
  if (rateCredit_[index] < src) return false;
  rateCredit_[index] -= src;
  return true;
}

void Group::Process(const AX_VIDEO_FRAME_T& in, const Snapshot& s) {
  Picture inPic;
  if (PictureOfFrame(in, AX_ID_IVPS, &inPic) != AX_SUCCESS) return Fail("input frame unreadable, frame dropped");
  if (s.generation != rateGeneration_) {
    rateCredit_.fill(0);
    rateGeneration_ = s.generation;
  }
  const AX_IVPS_PIPELINE_ATTR_T& attr = s.attr;
  for (int i = 0; i < kFiltersPerRow; ++i) {
    // Row 0 is shared, so a frame refused here is lost to all channels, and filters further along
    // the row do not count it.
    if (attr.tFilter[0][i].bEnable && !PassRate(i, attr.tFilter[0][i])) return;
  }
  const Geometry g0{in.enImgFormat, inPic.width, inPic.height};
  const int channels = std::min<int>(attr.nOutChnNum, AX_IVPS_MAX_OUTCHN_NUM);

  struct Stage {
    const AX_IVPS_FILTER_T* f;
    int index;  // 0..11
    Geometry out;
    bool identity;
    std::vector<std::shared_ptr<const Overlay>> overlays;
  };
  for (int c = 0; c < channels; ++c) {
    if (!s.enabled[c]) continue;
    const int depth = std::min<int>(attr.nOutFifoDepth[c], AX_IVPS_MAX_FIFO_DEPTH);
    if (depth == 0 && !Router::Get().Bound(Output(id_, c))) continue;  // nobody would see it
    bool pass = true;
    for (int j = 0; j < kFiltersPerRow; ++j) {
      const AX_IVPS_FILTER_T& f = attr.tFilter[c + 1][j];
      // The loop goes on after a refusal, so the credits of the channel's other filters still
      // advance with this frame.
      if (f.bEnable && !PassRate(kFiltersPerRow * (c + 1) + j, f)) pass = false;
    }
    if (!pass) continue;

    std::vector<Stage> stages;
    Geometry g = g0;
    // Shared row first, then the channel's own. Each filter's output geometry is the next one's
    // input, so the chain is planned before a pixel is touched.
    for (int row : {0, c + 1}) {
      for (int col = 0; col < kFiltersPerRow; ++col) {
        const AX_IVPS_FILTER_T& f = attr.tFilter[row][col];
        if (!f.bEnable) continue;
        // Two numberings are in use: the index counts kFiltersPerRow per row and selects credits
        // and dewarp maps, while overlays are looked up with the row in the upper four bits, so
        // row 1, column 1 is 0x11.
        Stage st{&f, row * kFiltersPerRow + col, OutputOf(f, g), IsIdentity(f, g),
                 OverlaysOf(id_, static_cast<IVPS_FILTER>(row << 4 | col))};
        g = st.out;
        stages.push_back(std::move(st));
      }
    }
    if (!ValidGeometry(g)) {
      Fail("output size or format not supported, frame dropped");
      continue;
    }
    // Finds the last stage that changes pixels, so that it can write straight into the output
    // block. For a scale followed by an identity without overlays, last is 0 and the identity
    // costs nothing.
    int last = -1;
    for (int k = 0; k < static_cast<int>(stages.size()); ++k) {
      if (!stages[k].identity || !stages[k].overlays.empty()) last = k;
    }
    if (last < 0) {  // nothing to do: the input frame itself goes out
      if (Memory::Get().Hold(in) == AX_SUCCESS) Deliver(c, in, depth);
      continue;
    }

    const uint32_t stride = StrideOf(*stages[last].f, g.width);
    const uint64_t bytes = ImageBytes(g.format, stride, static_cast<uint32_t>(g.height));
    if (depth > 0) DropOldest(c, depth);  // the FIFO's oldest frame may hold the block we need
    // A pool sized for the input's NV12 may be too small for a larger or packed output: such
    // pictures come from the common pools.
    AX_POOL from = attr.tFbInfo.PoolId;
    if (from != AX_INVALID_POOLID && Memory::Get().PoolBlockSize(from) < bytes) from = AX_INVALID_POOLID;
    const AX_BLK blk = Memory::Get().GetBlock(from, bytes);
    if (blk == AX_INVALID_BLOCKID) {
      CountDrop();
      Fail("no free block for the output, frame dropped");
      continue;
    }
    const std::optional<MemSpan> b = Memory::Get().Block(blk);
    const Picture dst = LayOut(g.format, g.width, g.height, static_cast<int>(stride), b->data);
    try {
      // Intermediate pictures are needed only within one channel, so each channel starts them
      // afresh.
      scratch_.Rewind();
      Picture cur = inPic;
      for (int k = 0; k <= last; ++k) {
        const Stage& st = stages[k];
        if (st.identity && st.overlays.empty()) continue;
        const Picture target = k == last ? dst : scratch_.Make(st.out.format, st.out.width, st.out.height);
        // An identity stage with overlays still needs a copy: drawing on cur could change the
        // input picture, which other channels and other holders of its blocks read.
        if (st.identity) {
          Copy(cur, target);
        } else {
          Apply(*st.f, cur, target, scratch_, dewarp_[st.index]);
        }
        for (const auto& overlay : st.overlays) Draw(target, *overlay);
        cur = target;
      }
    } catch (...) {
      // No frame owns the block yet, so it is released by hand. Rethrowing also skips this frame's
      // remaining channels.
      Memory::Get().Release(blk);
      throw;
    }
    const AX_VIDEO_FRAME_T out = FrameOnBlock(g.format, g.width, g.height, stride, blk, b->phys, b->data, in);
    Deliver(c, out, depth);
  }
}

// Removes at most one frame, and only from a FIFO that is full, so its block can return to the
// pool before a new one is requested.
void Group::DropOldest(IVPS_CHN chn, int depth) {
  std::optional<AX_VIDEO_FRAME_T> oldest;
  {
    std::lock_guard lock(mu_);
    auto& fifo = chn_[chn].fifo;
    if (static_cast<int>(fifo.size()) >= depth) {
      oldest = fifo.front();
      fifo.pop_front();
    }
  }
  if (oldest) {
    CountDrop();
    Memory::Get().Drop(*oldest);
  }
}

// `out` comes with one reference, which the FIFO keeps or which is given back here.
void Group::Deliver(IVPS_CHN chn, const AX_VIDEO_FRAME_T& out, int depth) {
  // Published before the reference can be given back, and without mu_, because a sink may be
  // another group whose Offer takes its own lock.
  Router::Get().Publish(Output(id_, chn), out);
  std::vector<AX_VIDEO_FRAME_T> dropped;
  if (depth == 0) {
    dropped.push_back(out);
  } else {
    std::lock_guard lock(mu_);
    auto& c = chn_[chn];
    // The snapshot may be out of date by now: a stop or DisableChn during processing means the
    // frame must not be queued.
    if (!Receiving() || !c.enabled) {
      dropped.push_back(out);
    } else {
      // Makes room for one more: with depth 2 and 3 frames queued, two are dropped.
      while (static_cast<int>(c.fifo.size()) >= depth) {
        dropped.push_back(c.fifo.front());
        c.fifo.pop_front();
        CountDrop();
      }
      c.fifo.push_back(out);
    }
  }
  outCv.notify_all();
  DropAll(dropped);
}

}  // namespace mediasdk::ivps
