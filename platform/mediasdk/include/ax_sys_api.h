/* System and memory: start-up, bindings between module channels, contiguous device memory and
 * frame-buffer pools.
 *
 * Memory is real: every block and every AX_SYS_MemAlloc buffer is process memory registered
 * under a fake 32-bit physical address, so that any module can resolve an address it is given.
 * Pools are made from the common-pool plan (AX_POOL_SetConfig, then AX_POOL_Init) or one by one
 * (AX_POOL_CreatePool); a pool whose blocks are all taken answers AX_INVALID_BLOCKID. Blocks are
 * reference-counted: a frame bound to several sinks keeps its block until the last one lets go. */
#ifndef AX_SYS_API_H
#define AX_SYS_API_H

#include "ax_global_type.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AX_MAX_COMM_POOLS 16
#define AX_MAX_PARTITION_NAME_LEN 32

typedef enum {
  AX_POOL_CACHE_MODE_NONCACHE = 0,
  AX_POOL_CACHE_MODE_CACHED = 1,
} AX_POOL_CACHE_MODE_E;

typedef struct {
  AX_U64 MetaSize; /* bytes of metadata per block (kept, not used) */
  AX_U64 BlkSize;  /* bytes per block */
  AX_U32 BlkCnt;
  AX_BOOL IsMergeMode;
  AX_POOL_CACHE_MODE_E CacheMode;
  AX_CHAR PartitionName[AX_MAX_PARTITION_NAME_LEN];
} AX_POOL_CONFIG_T;

/* The common pools; entries with BlkSize or BlkCnt 0 are unused. */
typedef struct {
  AX_POOL_CONFIG_T CommPool[AX_MAX_COMM_POOLS];
} AX_POOL_FLOORPLAN_T;

AX_S32 AX_SYS_Init(AX_VOID);
AX_S32 AX_SYS_Deinit(AX_VOID);

/* From now on every frame that the source channel puts out is also offered to the destination
 * channel. A source may feed several destinations; a destination has one source. The source is
 * never held back: a destination that cannot take a frame at once drops it. */
AX_S32 AX_SYS_Link(const AX_MOD_INFO_T* pSrc, const AX_MOD_INFO_T* pDest);
AX_S32 AX_SYS_UnLink(const AX_MOD_INFO_T* pSrc, const AX_MOD_INFO_T* pDest);

/* Contiguous memory of `u32Size` bytes aligned to `u32Align` (a power of two, 0 for the
 * default); `pToken` names the user and may be NULL. */
AX_S32 AX_SYS_MemAlloc(AX_U64* pu64PhyAddr, AX_VOID** ppVirAddr, AX_U32 u32Size, AX_U32 u32Align,
                       const AX_CHAR* pToken);
AX_S32 AX_SYS_MemFree(AX_U64 u64PhyAddr, AX_VOID* pVirAddr);

AX_S32 AX_POOL_Init(AX_VOID); /* makes the common pools of the plan */
AX_S32 AX_POOL_Exit(AX_VOID); /* removes every pool and the plan; AX_ERR_BUSY while a block is taken */
AX_S32 AX_POOL_SetConfig(const AX_POOL_FLOORPLAN_T* pPoolFloorPlan); /* before AX_POOL_Init */

/* A private pool: its id, or AX_INVALID_POOLID. */
AX_POOL AX_POOL_CreatePool(AX_POOL_CONFIG_T* pPoolConfig);
/* The pool goes when its last block comes back; no block is handed out from it meanwhile. */
AX_S32 AX_POOL_MarkDestroyPool(AX_POOL PoolId);

/* A free block of at least `BlkSize` bytes from the pool, or from the best-fitting common pool
 * when PoolId is AX_INVALID_POOLID; AX_INVALID_BLOCKID when none is free. The block comes with
 * one reference, given back by AX_POOL_ReleaseBlock. */
AX_BLK AX_POOL_GetBlock(AX_POOL PoolId, AX_U64 BlkSize, const AX_CHAR* pPartitionName);
AX_S32 AX_POOL_ReleaseBlock(AX_BLK BlockId);
AX_U64 AX_POOL_Handle2PhysAddr(AX_BLK BlockId);   /* 0 for an unknown block */
AX_VOID* AX_POOL_GetBlockVirAddr(AX_BLK BlockId); /* NULL for an unknown block */

#ifdef __cplusplus
}
#endif

#endif
