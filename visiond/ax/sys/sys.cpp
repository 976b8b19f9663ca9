/*
 * Wraps the media SDK's system calls so that a nonzero status comes back as an ax::Error tagged
 * "SYS". Module ids arrive as plain ints and are cast straight to the SDK's enumeration, which the
 * compile-time checks make valid for the ids they list. Nothing is kept between calls: an
 * allocation lives in the ax::Cmm handed to the caller, who passes it back to MemFree.
 */
#include "visiond/ax/sys/sys.h"

#include "ax_ivps_api.h"
#include "ax_sys_api.h"

namespace sys {
namespace {

constexpr AX_U32 kMemAlignBytes = 128;

// visiond's mirrors of the SDK enumerations must keep the SDK's numbers.
template <class A, class B>
constexpr bool Same(A a, B b) {
  // The two sides are different enumeration types, so they are compared as ints.
  return static_cast<int>(a) == static_cast<int>(b);
}
static_assert(Same(ax::AX_ID_MIN, ::AX_ID_MIN) && Same(ax::AX_ID_VO, ::AX_ID_VO) && Same(ax::AX_ID_VENC, ::AX_ID_VENC));
static_assert(Same(ax::AX_ID_VDEC, ::AX_ID_VDEC) && Same(ax::AX_ID_JENC, ::AX_ID_JENC) &&
              Same(ax::AX_ID_JDEC, ::AX_ID_JDEC));
static_assert(Same(ax::AX_ID_IVPS, ::AX_ID_IVPS) && Same(ax::AX_ID_VIN, ::AX_ID_VIN));
static_assert(Same(ax::AX_FORMAT_YUV420_SEMIPLANAR, ::AX_FORMAT_YUV420_SEMIPLANAR) &&
              Same(ax::AX_FORMAT_YUV420_SEMIPLANAR_VU, ::AX_FORMAT_YUV420_SEMIPLANAR_VU) &&
              Same(ax::AX_FORMAT_YUV422_INTERLEAVED_YUYV, ::AX_FORMAT_YUV422_INTERLEAVED_YUYV));
static_assert(Same(ax::AX_FORMAT_BAYER_RAW_8BPP, ::AX_FORMAT_BAYER_RAW_8BPP) &&
              Same(ax::AX_FORMAT_BAYER_RAW_12BPP, ::AX_FORMAT_BAYER_RAW_12BPP) &&
              Same(ax::AX_FORMAT_BAYER_RAW_16BPP, ::AX_FORMAT_BAYER_RAW_16BPP));
static_assert(Same(ax::AX_FORMAT_BGR888, ::AX_FORMAT_BGR888) && Same(ax::AX_FORMAT_RGBA8888, ::AX_FORMAT_RGBA8888) &&
              Same(ax::AX_FORMAT_RGB888, ::AX_FORMAT_RGB888) && Same(ax::AX_FORMAT_YUV400, ::AX_FORMAT_YUV400));
static_assert(Same(ax::AX_IVPS_RGN_TYPE_RECT, ::AX_IVPS_RGN_TYPE_RECT) &&
              Same(ax::AX_IVPS_RGN_TYPE_BITMAP, ::AX_IVPS_RGN_TYPE_BITMAP));

AX_MOD_INFO_T ModInfo(int mod, int grp, int chn) {
  return AX_MOD_INFO_T{.enModId = static_cast<AX_MOD_ID_E>(mod), .s32GrpId = grp, .s32ChnId = chn};
}

}  // namespace

ax::Error Init() {
  if (AX_S32 s = AX_SYS_Init()) return ax::Error::Sdk("SYS", s);
  return {};
}

ax::Error Link(int srcMod, int srcGrp, int srcChn, int dstMod, int dstGrp, int dstChn) {
  const AX_MOD_INFO_T src = ModInfo(srcMod, srcGrp, srcChn);
  const AX_MOD_INFO_T dst = ModInfo(dstMod, dstGrp, dstChn);
  if (AX_S32 s = AX_SYS_Link(&src, &dst)) return ax::Error::Sdk("SYS", s);
  return {};
}

ax::Result<ax::Cmm> MemAlloc(int size) {
  // Checked before the cast to unsigned, which would turn -1 into a request for 4294967295 bytes.
  if (size <= 0) return ax::Errorf("MemAlloc: invalid size %d", size);
  AX_U64 phys = 0;
  AX_VOID* virt = nullptr;
  if (AX_S32 s = AX_SYS_MemAlloc(&phys, &virt, static_cast<AX_U32>(size), kMemAlignBytes, nullptr)) {
    return ax::Error::Sdk("SYS", s);
  }
  // Size is the size asked for, not one rounded up to the alignment: a request for 1000 records
  // 1000.
  return ax::Cmm{.PhyAddr = phys, .VirAddr = virt, .Size = size};
}

ax::Error MemFree(const ax::Cmm& cmm) {
  // The SDK takes both addresses, so the record must come back as MemAlloc filled it.
  if (AX_S32 s = AX_SYS_MemFree(cmm.PhyAddr, cmm.VirAddr)) return ax::Error::Sdk("SYS", s);
  return {};
}

}  // namespace sys
