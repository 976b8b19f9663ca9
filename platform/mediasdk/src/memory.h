// The registry of SDK memory: contiguous buffers (AX_SYS_MemAlloc), pools and their
// reference-counted blocks, and the fake 32-bit physical address space that every module
// resolves addresses through. Thread-safe; its lock is a leaf (it never calls out holding it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ax_sys_api.h"

namespace mediasdk {

// A place in SDK memory: `data` is the address asked for, `avail` the bytes from there to the
// end of its region, `blk` the block the region is (0 for a contiguous buffer).
struct MemSpan {
  uint8_t* data = nullptr;
  uint64_t phys = 0;
  size_t avail = 0;
  AX_BLK blk = 0;
};

class Memory {
 public:
  static Memory& Get();

  AX_S32 CmmAlloc(uint64_t size, uint64_t align, uint64_t* phys, void** virt);
  AX_S32 CmmFree(uint64_t phys, void* virt);

  AX_S32 SetPlan(const AX_POOL_FLOORPLAN_T& plan);
  AX_S32 InitCommon();
  AX_S32 Exit();
  AX_POOL CreatePool(const AX_POOL_CONFIG_T& config);  // AX_INVALID_POOLID on failure
  AX_S32 MarkDestroy(AX_POOL pool);

  // A free block with one reference; AX_INVALID_BLOCKID when none fits or is free.
  AX_BLK GetBlock(AX_POOL pool, uint64_t size);
  AX_S32 AddRef(AX_BLK blk);
  AX_S32 Release(AX_BLK blk);
  std::optional<MemSpan> Block(AX_BLK blk);
  uint64_t PoolBlockSize(AX_POOL pool);  // 0 for an unknown pool

  // The registered memory holding an address.
  std::optional<MemSpan> ByPhys(uint64_t phys);
  std::optional<MemSpan> ByVirt(const void* virt);

  // One reference more (or less) on every distinct block of a frame's planes; Hold fails,
  // holding nothing, when a block id is not a taken block.
  AX_S32 Hold(const AX_VIDEO_FRAME_T& frame);
  void Drop(const AX_VIDEO_FRAME_T& frame);

  uint32_t BlocksInUse();
  uint32_t CmmInUse();
  void Reset();  // frees everything, whatever holds it

 private:
  struct Region {
    uint64_t phys = 0;
    uint8_t* virt = nullptr;
    uint64_t size = 0;
    AX_BLK blk = 0;
  };
  struct BlockRec {
    AX_POOL pool = 0;
    Region mem;
    int refs = 0;
  };
  struct Pool {
    AX_POOL id = 0;
    bool common = false;
    bool marked = false;
    AX_POOL_CONFIG_T config{};
    std::vector<AX_BLK> blocks;
    std::vector<AX_BLK> free;  // taken from the back
  };

  AX_S32 MapRegion(uint64_t size, uint64_t align, AX_BLK blk, Region* out);
  void UnmapRegion(Region r);  // by value: callers pass entries of the maps it edits
  AX_POOL MakePool(const AX_POOL_CONFIG_T& config, bool common);
  void DestroyPool(AX_POOL id);
  std::optional<MemSpan> SpanIn(const Region& r, uint64_t offset) const;
  const Region* RegionAtPhys(uint64_t phys) const;
  AX_BLK NextBlockId();

  std::mutex mu_;
  bool planSet_ = false;
  bool commonUp_ = false;
  AX_POOL_FLOORPLAN_T plan_{};
  std::map<AX_POOL, Pool> pools_;
  std::unordered_map<AX_BLK, BlockRec> blocks_;
  std::map<uint64_t, Region> byPhys_;       // region start -> region
  std::map<uintptr_t, uint64_t> byVirt_;    // region start -> its physical start
  std::map<uint64_t, uint64_t> freeSpace_;  // free physical ranges: start -> length
  uint32_t blocksInUse_ = 0;
  uint32_t cmmInUse_ = 0;
  AX_BLK lastBlk_ = 0;
};

}  // namespace mediasdk
