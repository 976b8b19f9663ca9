// Entry points of the system and pool modules.
#include <cstring>

#include "ax_sys_api.h"
#include "ax_vin_api.h"
#include "core.h"
#include "memory.h"
#include "router.h"

using namespace mediasdk;

namespace {

// One state gates both the system and the pool calls, so pools are usable only while the system is
// up.
ModuleState sysState;

// Copies the ids unchecked; Router::Link rejects those out of range.
ModChn ToModChn(const AX_MOD_INFO_T& m) { return ModChn{.mod = m.enModId, .grp = m.s32GrpId, .chn = m.s32ChnId}; }

// Returns from the calling function with a status of the given module. It fits only functions that
// answer AX_S32; those that answer a handle, address or pointer test Up() themselves.
#define SYS_UP(mod) \
  if (!sysState.Up()) return AX_DEF_ERR(mod, AX_ERR_NOT_INIT)

}  // namespace

extern "C" {

AX_S32 AX_SYS_Init(AX_VOID) { return sysState.Switch(__func__, true); }
AX_S32 AX_SYS_Deinit(AX_VOID) { return sysState.Switch(__func__, false); }

AX_S32 AX_SYS_Link(const AX_MOD_INFO_T* pSrc, const AX_MOD_INFO_T* pDest) {
  // A nonzero result from Enter is answered as it is, ahead of the state and argument checks.
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_SYS);
  if (pSrc == nullptr || pDest == nullptr) return Err(AX_ID_SYS, AX_ERR_NULL_PTR);
  return Guarded(AX_ID_SYS, [&] { return Router::Get().Link(ToModChn(*pSrc), ToModChn(*pDest)); });
}

AX_S32 AX_SYS_UnLink(const AX_MOD_INFO_T* pSrc, const AX_MOD_INFO_T* pDest) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_SYS);
  if (pSrc == nullptr || pDest == nullptr) return Err(AX_ID_SYS, AX_ERR_NULL_PTR);
  // The pair must match an existing link: after linking A to B, unlinking C from B answers
  // AX_ERR_UNEXIST and leaves A's link in place.
  return Guarded(AX_ID_SYS, [&] { return Router::Get().Unlink(ToModChn(*pSrc), ToModChn(*pDest)); });
}

AX_S32 AX_SYS_MemAlloc(AX_U64* pu64PhyAddr, AX_VOID** ppVirAddr, AX_U32 u32Size, AX_U32 u32Align,
                       const AX_CHAR* /*pToken*/) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_SYS);
  // Both outputs are required, since the allocation is reported as a physical and a virtual
  // address.
  if (pu64PhyAddr == nullptr || ppVirAddr == nullptr) return Err(AX_ID_SYS, AX_ERR_NULL_PTR);
  return Guarded(AX_ID_SYS, [&] { return Memory::Get().CmmAlloc(u32Size, u32Align, pu64PhyAddr, ppVirAddr); });
}

AX_S32 AX_SYS_MemFree(AX_U64 u64PhyAddr, AX_VOID* pVirAddr) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_SYS);
  return Guarded(AX_ID_SYS, [&] { return Memory::Get().CmmFree(u64PhyAddr, pVirAddr); });
}

AX_S32 AX_POOL_Init(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  // Needs the system up, but reports the failure under the pool module's id.
  SYS_UP(AX_ID_POOL);
  return Guarded(AX_ID_POOL, [] { return Memory::Get().InitCommon(); });
}

AX_S32 AX_POOL_Exit(AX_VOID) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_POOL);
  return Guarded(AX_ID_POOL, [] { return Memory::Get().Exit(); });
}

AX_S32 AX_POOL_SetConfig(const AX_POOL_FLOORPLAN_T* pPoolFloorPlan) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_POOL);
  if (pPoolFloorPlan == nullptr) return Err(AX_ID_POOL, AX_ERR_NULL_PTR);
  return Guarded(AX_ID_POOL, [&] { return Memory::Get().SetPlan(*pPoolFloorPlan); });
}

AX_POOL AX_POOL_CreatePool(AX_POOL_CONFIG_T* pPoolConfig) {
  // The return type is a pool id, so an injected failure, a system that is not up and a null
  // config all give the same invalid id.
  if (Enter(__func__) != 0 || !sysState.Up() || pPoolConfig == nullptr) return AX_INVALID_POOLID;
  try {
    return Memory::Get().CreatePool(*pPoolConfig);
  } catch (...) {
    // An exception must not cross the C boundary, so it becomes the invalid id too.
    return AX_INVALID_POOLID;
  }
}

AX_S32 AX_POOL_MarkDestroyPool(AX_POOL PoolId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_POOL);
  return Guarded(AX_ID_POOL, [&] { return Memory::Get().MarkDestroy(PoolId); });
}

AX_BLK AX_POOL_GetBlock(AX_POOL PoolId, AX_U64 BlkSize, const AX_CHAR* /*pPartitionName*/) {
  // Callers get no reason for a failure, only the invalid block id. The partition name is ignored.
  if (Enter(__func__) != 0 || !sysState.Up()) return AX_INVALID_BLOCKID;
  try {
    return Memory::Get().GetBlock(PoolId, BlkSize);
  } catch (...) {
    return AX_INVALID_BLOCKID;
  }
}

AX_S32 AX_POOL_ReleaseBlock(AX_BLK BlockId) {
  if (AX_S32 injected = Enter(__func__)) return injected;
  SYS_UP(AX_ID_POOL);
  return Guarded(AX_ID_POOL, [&] { return Memory::Get().Release(BlockId); });
}

AX_U64 AX_POOL_Handle2PhysAddr(AX_BLK BlockId) {
  if (Enter(__func__) != 0 || !sysState.Up()) return 0;
  auto span = Memory::Get().Block(BlockId);
  // 0 stands for failure here, whether the call was refused or the handle has no block.
  return span ? span->phys : 0;
}

AX_VOID* AX_POOL_GetBlockVirAddr(AX_BLK BlockId) {
  if (Enter(__func__) != 0 || !sysState.Up()) return nullptr;
  auto span = Memory::Get().Block(BlockId);
  // Null plays the part that 0 plays for the physical address.
  return span ? span->data : nullptr;
}

}  // extern "C"

extern "C" {

// The two counters skip Enter and the state check, so they can be read before AX_SYS_Init and
// after AX_SYS_Deinit.
AX_U32 AX_TEST_BlocksInUse(AX_VOID) { return Memory::Get().BlocksInUse(); }
AX_U32 AX_TEST_CmmInUse(AX_VOID) { return Memory::Get().CmmInUse(); }

}  // extern "C"
