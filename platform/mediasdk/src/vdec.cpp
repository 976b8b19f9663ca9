// Entry points of the decoder: the group table, the ledger of pictures handed out, the one-shot
// JPEG decode and the picture-buffer size.
#include <map>
#include <memory>
#include <mutex>

#include "ax_vdec_api.h"
#include "common/align.h"
#include "core.h"
#include "handle_table.h"
#include "jpeg_codec.h"
#include "memory.h"
#include "picture.h"
#include "vdec_group.h"

using namespace mediasdk;
using mediasdk::vdec::Group;

namespace {

using Groups = HandleTable<Group, AX_VDEC_MAX_GRP_NUM>;

// Each record stands for one reference on a block that a caller still holds. It is a multimap
// because two records may share a group and block, and LedgerTake then tells them apart with
// SameRecord.
struct Ledger {
  std::mutex mu;
  std::multimap<std::pair<VDEC_GRP, AX_BLK>, AX_VIDEO_FRAME_INFO_T> frames;
};

// Built on first use and never deleted, so no destructor runs at process exit while another thread
// may still be inside a group.
Groups& TheGroups() {
  static Groups* g = new Groups(AX_ID_VDEC, AX_ERR_INVALID_GRPID);  // lives for the process
  return *g;
}
Ledger& TheLedger() {
  static Ledger* l = new Ledger;
  return *l;
}

AX_S32 Status(AX_ERR_CODE_E code) { return Err(AX_ID_VDEC, code); }

// The groups go first, because a live group could still add records through GetFrame. The block
// ids are then collected under the ledger's lock and released after it, so Memory is never entered
// from here with that lock held.
ResetHookRegistrar resetVdec(50, [] {
  TheGroups().TearDown();
  std::vector<AX_BLK> held;
  {
    Ledger& l = TheLedger();
    std::lock_guard lock(l.mu);
    for (auto& [key, info] : l.frames) held.push_back(key.second);
    l.frames.clear();
  }
  for (AX_BLK b : held) Memory::Get().Release(b);
});
HandleCounterRegistrar countVdec([] { return TheGroups().Count(); });

// A block id returns with every reuse of the block, so it cannot identify a picture alone: block 7
// handed out as sequence number 3 and later as 9 gives two different records. A caller must give
// these four fields back unchanged; the others, such as the timestamp, are not compared.
bool SameRecord(const AX_VIDEO_FRAME_INFO_T& a, const AX_VIDEO_FRAME_INFO_T& b) {
  return a.stVFrame.u32BlkId[0] == b.stVFrame.u32BlkId[0] && a.stVFrame.u64SeqNum == b.stVFrame.u64SeqNum &&
         a.stVFrame.u64VirAddr[0] == b.stVFrame.u64VirAddr[0] && a.u32PoolId == b.u32PoolId;
}

}  // namespace

namespace mediasdk::vdec {

// Group::GetFrame calls this with its own lock held, so the order is group lock, then ledger lock.
// Nothing that runs under the ledger's lock may call into a group.
void LedgerAdd(VDEC_GRP grp, const AX_VIDEO_FRAME_INFO_T& info) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  l.frames.emplace(std::make_pair(grp, info.stVFrame.u32BlkId[0]), info);
}

// Finding and erasing happen under one lock, so when two threads give back the same record only
// one of them gets true.
bool LedgerTake(VDEC_GRP grp, const AX_VIDEO_FRAME_INFO_T& info) {
  Ledger& l = TheLedger();
  std::lock_guard lock(l.mu);
  auto [first, last] = l.frames.equal_range(std::make_pair(grp, info.stVFrame.u32BlkId[0]));
  for (auto it = first; it != last; ++it) {
    if (SameRecord(it->second, info)) {
      l.frames.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace mediasdk::vdec

extern "C" {

AX_S32 AX_VDEC_Init(AX_VOID) {
  // A nonzero answer from Enter becomes the result of the call before any argument is checked or
  // any state is touched.
  if (AX_S32 injected = Enter(__func__)) return injected;
  TheGroups().Open();
  return AX_SUCCESS;
}

AX_S32 AX_VDEC_Deinit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return Guarded(AX_ID_VDEC, [] {
    TheGroups().TearDown();
    return AX_SUCCESS;
  });
}

AX_S32 AX_VDEC_CreateGrp(VDEC_GRP VdGrp, const AX_VDEC_GRP_ATTR_T* pstGrpAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstGrpAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return Guarded(AX_ID_VDEC, [&] {
    // Checked before the table is asked to create anything, because constructing a Group already
    // starts its worker thread.
    if (AX_S32 s = vdec::CheckAttr(*pstGrpAttr)) return s;
    return TheGroups().Create(VdGrp, [&] { return std::make_shared<Group>(VdGrp, *pstGrpAttr); });
  });
}

AX_S32 AX_VDEC_DestroyGrp(VDEC_GRP VdGrp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().Destroy(VdGrp);
}

AX_S32 AX_VDEC_GetGrpAttr(VDEC_GRP VdGrp, AX_VDEC_GRP_ATTR_T* pstGrpAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstGrpAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheGroups().On(VdGrp, [&](Group& g) { return g.GetAttr(pstGrpAttr); });
}

AX_S32 AX_VDEC_SetGrpAttr(VDEC_GRP VdGrp, const AX_VDEC_GRP_ATTR_T* pstGrpAttr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstGrpAttr == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheGroups().On(VdGrp, [&](Group& g) { return g.SetAttr(*pstGrpAttr); });
}

AX_S32 AX_VDEC_StartRecvStream(VDEC_GRP VdGrp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().On(VdGrp, [&](Group& g) { return g.StartRecv(); });
}

AX_S32 AX_VDEC_StopRecvStream(VDEC_GRP VdGrp) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  return TheGroups().On(VdGrp, [&](Group& g) { return g.StopRecv(); });
}

AX_S32 AX_VDEC_SendStream(VDEC_GRP VdGrp, const AX_VDEC_STREAM_T* pstStream, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstStream == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheGroups().On(VdGrp, [&](Group& g) { return g.Send(*pstStream, s32MilliSec); });
}

AX_S32 AX_VDEC_GetFrame(VDEC_GRP VdGrp, AX_VIDEO_FRAME_INFO_T* pstFrameInfo, AX_S32 s32MilliSec) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstFrameInfo == nullptr) return Status(AX_ERR_NULL_PTR);
  return TheGroups().On(VdGrp, [&](Group& g) { return g.GetFrame(pstFrameInfo, s32MilliSec); });
}

AX_S32 AX_VDEC_ReleaseFrame(VDEC_GRP VdGrp, const AX_VIDEO_FRAME_INFO_T* pstFrameInfo) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstFrameInfo == nullptr) return Status(AX_ERR_NULL_PTR);
  // Only the id is checked and the group is not looked up, since it may have been destroyed while
  // the caller kept the picture.
  if (!Groups::ValidId(VdGrp)) return Status(AX_ERR_INVALID_GRPID);
  return Guarded(AX_ID_VDEC, [&] {
    // Only a picture this group handed out, once: anything else would free someone else's block.
    if (!vdec::LedgerTake(VdGrp, *pstFrameInfo)) return Status(AX_ERR_ILLEGAL_PARAM);
    // The record is already gone from the ledger, so a second call with the same picture fails
    // above and cannot release the block twice. No group is notified; a worker short of blocks
    // finds this one by polling in Group::Block.
    Memory::Get().Release(pstFrameInfo->stVFrame.u32BlkId[0]);
    return AX_SUCCESS;
  });
}

AX_S32 AX_VDEC_JpegDecodeOneFrame(AX_VDEC_DEC_ONE_FRM_T* pstParam) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  if (pstParam == nullptr) return Status(AX_ERR_NULL_PTR);
  if (!TheGroups().Up()) return Status(AX_ERR_NOT_INIT);
  return Guarded(AX_ID_VDEC, [&] {
    AX_VDEC_DEC_ONE_FRM_T& p = *pstParam;
    const uint8_t* jpeg = ResolveMemory(p.pu8StreamVirAddr, p.u64StreamPhyAddr, p.u32StreamLen);
    if (p.u32StreamLen == 0 || jpeg == nullptr) return Status(AX_ERR_BAD_ADDR);
    // One decoder per calling thread, kept between calls, so concurrent callers share no decoder
    // state and need no lock.
    thread_local JpegDecoder decoder;
    JpegInfo info;
    std::string err;
    // The header is read ahead of the pixels because the stride and the plane checks below need
    // the picture's size.
    if (!decoder.Header(jpeg, p.u32StreamLen, &info, &err)) return Status(AX_ERR_ILLEGAL_PARAM);
    const AX_U32 w = static_cast<AX_U32>(EvenDown(info.width)), h = static_cast<AX_U32>(EvenDown(info.height));
    // The widest line stride that lets both planes fit: 64-aligned as the pools lay pictures
    // out, else 16-aligned, else the width itself.
    AX_U32 stride = 0;
    // For a 1000x600 picture the candidates are 1024, 1008 and 1000. With a first plane of 610000
    // bytes, 1024 * 600 = 614400 is too much but 1008 * 600 = 604800 fits, so 1008 is taken if the
    // second plane holds 1008 * 300 = 302400. The products are 64-bit so that a large size cannot
    // wrap and seem to fit.
    for (AX_U32 candidate : {common::LineStride(w), common::AlignUp(w, 16u), w}) {
      if (uint64_t{candidate} * h <= p.u32Len[0] && uint64_t{candidate} * (h / 2) <= p.u32Len[1]) {
        stride = candidate;
        break;
      }
    }
    // A picture of zero width ends here too, since its candidates are all 0.
    if (stride == 0) return Status(AX_ERR_ILLEGAL_PARAM);  // the picture does not fit the planes
    uint8_t* y =
        ResolveMemory(reinterpret_cast<void*>(static_cast<uintptr_t>(p.u64VirAddr[0])), p.u64PhyAddr[0], p.u32Len[0]);
    uint8_t* uv =
        ResolveMemory(reinterpret_cast<void*>(static_cast<uintptr_t>(p.u64VirAddr[1])), p.u64PhyAddr[1], p.u32Len[1]);
    if (y == nullptr || uv == nullptr) return Status(AX_ERR_BAD_ADDR);
    Picture nv12 =
        LayOut(AX_FORMAT_YUV420_SEMIPLANAR, static_cast<int>(w), static_cast<int>(h), static_cast<int>(stride), y);
    // LayOut was given the luma address only. The caller's chroma plane is a buffer of its own and
    // need not follow the luma, so its pointer is put in here.
    nv12.data[1] = uv;
    if (!decoder.Decode(jpeg, p.u32StreamLen, nv12, &err)) return Status(AX_ERR_ILLEGAL_PARAM);
    // The result fields are written only after a successful decode; an error leaves them as the
    // caller set them.
    p.u32PicWidth = w;
    p.u32PicHeight = h;
    p.enImgFormat = AX_FORMAT_YUV420_SEMIPLANAR;
    // One stride serves both planes: a chroma line holds w / 2 pairs of bytes, as many bytes as a
    // luma line.
    p.u32PicStride[0] = p.u32PicStride[1] = stride;
    p.u32PicStride[2] = 0;
    return AX_SUCCESS;
  });
}

// All arithmetic unsigned 32-bit, as the device computes it.
AX_U32 AX_VDEC_GetPicBufferSize(AX_U32 u32Width, AX_U32 u32Height, AX_PAYLOAD_TYPE_E enType) {
  const AX_U32 w = common::AlignUp(u32Width, 16u), h = common::AlignUp(u32Height, 16u);
  switch (enType) {
    case PT_H264:
      // For 1920x1080 the height becomes 1088: 1920 * 1088 * 3 / 2 = 3133440, plus 120 * 68 blocks
      // of 16x16 at 64 bytes each = 522240, plus 32, gives 3655712. Keep the order of the
      // operations: w * h * 3 can wrap before the halving, so a rearranged formula would answer
      // differently for very large sizes.
      return w * h * 3 / 2 + (w / 16) * (h / 16) * 64 + 32;
    case PT_JPEG:
    case PT_MJPEG:
      return w * h * 3 / 2;
    default:
      return 0;
  }
}

}  // extern "C"
