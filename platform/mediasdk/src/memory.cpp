/*
 * Reserves ranges of a made-up physical space, backs them with heap memory and records both
 * addresses, so that either one leads back to its region. Contiguous buffers and pool blocks share
 * this mapping; a region's block id tells them apart. Common pools need SetPlan before InitCommon,
 * while other pools are created singly, and blocks then move between their pool's free list and a
 * reference count. Private helpers expect mu_ to be held already, as the mutex is not recursive.
 */
#include "memory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "common/align.h"
#include "core.h"

namespace mediasdk {
namespace {

// The fake physical address space: 32-bit addresses, page-aligned regions.
constexpr uint64_t kPhysBase = 0x10000000;
// The end is exclusive, which leaves 0xE0000000 bytes, or 3.5 GiB, to share out.
constexpr uint64_t kPhysEnd = 0xF0000000;
constexpr uint64_t kPageBytes = 4096;
// The device hands out its memory in whole 32 KiB units; the IVPS memory copy moves whole units,
// so a buffer of an exact image size must hold the rounding.
constexpr uint64_t kDeviceMemoryUnitBytes = 32 * 1024;
constexpr uint64_t kCmmDefaultAlign = 128;
constexpr uint32_t kMaxBlocksPerPool = 4096;

// v & (v - 1) clears the lowest set bit: 128 & 127 is 0, but 96 & 95 leaves 64.
bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

ResetHookRegistrar resetMemory(10, [] { Memory::Get().Reset(); });

}  // namespace

Memory& Memory::Get() {
  static Memory* memory = [] {
    auto* m = new Memory;  // lives for the process
    // The whole space starts as one free range; MapRegion splits it and UnmapRegion joins it
    // again.
    m->freeSpace_[kPhysBase] = kPhysEnd - kPhysBase;
    return m;
  }();
  return *memory;
}

// Call with mu_ held. A failure leaves the free ranges, both address maps and *out as they were.
AX_S32 Memory::MapRegion(uint64_t size, uint64_t align, AX_BLK blk, Region* out) {
  if (size == 0 || size > kPhysEnd - kPhysBase) return Err(AX_ID_SYS, AX_ERR_ILLEGAL_PARAM);
  const uint64_t physAlign = align > kPageBytes ? align : kPageBytes;
  // A request of 100000 bytes takes four units, 131072 bytes. The region keeps this rounded size,
  // so lookups accept addresses in the rounding too.
  const uint64_t span = common::AlignUp(size, kDeviceMemoryUnitBytes);
  // Every region is memory of this process: on a 32-bit machine a larger one cannot be had.
  if constexpr (sizeof(size_t) < sizeof(uint64_t)) {
    if (span > SIZE_MAX) return Err(AX_ID_SYS, AX_ERR_NOMEM);
  }
  // First fit in the free physical ranges.
  for (auto it = freeSpace_.begin(); it != freeSpace_.end(); ++it) {
    // With a range starting at 0x10008000 and an alignment of 0x10000, start is 0x10010000 and the
    // 0x8000 bytes before it become the head.
    const uint64_t start = common::AlignUp(it->first, physAlign);
    const uint64_t end = it->first + it->second;
    if (start + span > end) continue;
    // The heap memory is taken before the free ranges are edited, so running out needs no
    // rollback.
    void* virt = std::aligned_alloc(physAlign, span);
    if (virt == nullptr) return Err(AX_ID_SYS, AX_ERR_NOMEM);
    const uint64_t head = start - it->first;
    const uint64_t rangeStart = it->first;
    // Erasing ends the iterator, so the values needed from it are copied first. What remains
    // before and after the region goes back as free ranges.
    freeSpace_.erase(it);
    if (head > 0) freeSpace_[rangeStart] = head;
    if (start + span < end) freeSpace_[start + span] = end - (start + span);
    *out = Region{.phys = start, .virt = static_cast<uint8_t*>(virt), .size = span, .blk = blk};
    byPhys_[start] = *out;
    byVirt_[reinterpret_cast<uintptr_t>(virt)] = start;
    return AX_SUCCESS;
  }
  return Err(AX_ID_SYS, AX_ERR_NOMEM);
}

// Call with mu_ held. Undoes MapRegion; counters, block records and pool lists are left to the
// caller.
void Memory::UnmapRegion(Region r) {
  byVirt_.erase(reinterpret_cast<uintptr_t>(r.virt));
  byPhys_.erase(r.phys);
  std::free(r.virt);
  uint64_t start = r.phys;
  uint64_t len = common::AlignUp(r.size, kPageBytes);
  // Merge with the free neighbours on both sides.
  auto next = freeSpace_.lower_bound(start);
  // Joining neighbours keeps free ranges from ever touching. Otherwise a large request could fail
  // although enough adjacent space is free, because the search looks at one range at a time.
  if (next != freeSpace_.end() && start + len == next->first) {
    len += next->second;
    next = freeSpace_.erase(next);
  }
  if (next != freeSpace_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      prev->second += len;
      return;
    }
  }
  freeSpace_[start] = len;
}

AX_S32 Memory::CmmAlloc(uint64_t size, uint64_t align, uint64_t* phys, void** virt) {
  // MapRegion raises the alignment to at least a page, so the default still yields a page-aligned
  // buffer.
  if (align == 0) align = kCmmDefaultAlign;
  if (!PowerOfTwo(align)) return Err(AX_ID_SYS, AX_ERR_ILLEGAL_PARAM);
  std::lock_guard lock(mu_);
  Region r;
  if (AX_S32 s = MapRegion(size, align, 0, &r)) return s;
  ++cmmInUse_;
  *phys = r.phys;
  *virt = r.virt;
  return AX_SUCCESS;
}

AX_S32 Memory::CmmFree(uint64_t phys, void* virt) {
  std::lock_guard lock(mu_);
  auto it = byPhys_.find(phys);
  // Needs the exact start and the matching pointer. Pool blocks are refused, as freeing one here
  // would leave its pool with a dead block.
  if (it == byPhys_.end() || it->second.blk != 0 || it->second.virt != virt) {
    return Err(AX_ID_SYS, AX_ERR_BAD_ADDR);
  }
  Region r = it->second;
  UnmapRegion(r);
  --cmmInUse_;
  return AX_SUCCESS;
}

AX_S32 Memory::SetPlan(const AX_POOL_FLOORPLAN_T& plan) {
  std::lock_guard lock(mu_);
  if (commonUp_) return Err(AX_ID_POOL, AX_ERR_NOT_PERM);
  // The whole plan is checked before any of it is stored. Entries of zero size or count pass, and
  // InitCommon skips them.
  for (const AX_POOL_CONFIG_T& c : plan.CommPool) {
    if (c.BlkCnt > kMaxBlocksPerPool || c.BlkSize > kPhysEnd - kPhysBase) return Err(AX_ID_POOL, AX_ERR_ILLEGAL_PARAM);
  }
  plan_ = plan;
  planSet_ = true;
  return AX_SUCCESS;
}

// All or nothing: if one pool cannot be made, those made before it are destroyed and the call can
// be repeated with the same plan.
AX_S32 Memory::InitCommon() {
  std::lock_guard lock(mu_);
  if (commonUp_) return Err(AX_ID_POOL, AX_ERR_EXIST);
  if (!planSet_) return Err(AX_ID_POOL, AX_ERR_NOT_PERM);
  std::vector<AX_POOL> made;
  for (const AX_POOL_CONFIG_T& c : plan_.CommPool) {
    if (c.BlkSize == 0 || c.BlkCnt == 0) continue;
    AX_POOL id = MakePool(c, true);
    if (id == AX_INVALID_POOLID) {
      for (AX_POOL p : made) DestroyPool(p);
      return Err(AX_ID_POOL, AX_ERR_NOMEM);
    }
    made.push_back(id);
  }
  commonUp_ = true;
  return AX_SUCCESS;
}

AX_S32 Memory::Exit() {
  std::lock_guard lock(mu_);
  // Memory still referenced stays mapped. Once no block is taken, user pools go along with the
  // common ones, and the next InitCommon needs a new plan.
  if (blocksInUse_ > 0) return Err(AX_ID_POOL, AX_ERR_BUSY);
  while (!pools_.empty()) DestroyPool(pools_.begin()->first);
  commonUp_ = false;
  planSet_ = false;
  plan_ = {};
  return AX_SUCCESS;
}

// 0 is kept out because it marks a contiguous buffer. The counter moves on instead of reusing a
// freed id at once, so a stale id fails its lookup.
AX_BLK Memory::NextBlockId() {
  do {
    ++lastBlk_;
  } while (lastBlk_ == 0 || lastBlk_ == AX_INVALID_BLOCKID || blocks_.count(lastBlk_) > 0);
  return lastBlk_;
}

// Call with mu_ held. Takes the lowest unused pool id, so the id of a destroyed pool can come
// back.
AX_POOL Memory::MakePool(const AX_POOL_CONFIG_T& config, bool common) {
  if (config.BlkSize == 0 || config.BlkCnt == 0 || config.BlkCnt > kMaxBlocksPerPool) return AX_INVALID_POOLID;
  AX_POOL id = 0;
  while (pools_.count(id) > 0) ++id;
  Pool pool;
  pool.id = id;
  pool.common = common;
  pool.config = config;
  pool.config.PartitionName[AX_MAX_PARTITION_NAME_LEN - 1] = '\0';
  for (uint32_t i = 0; i < config.BlkCnt; ++i) {
    AX_BLK blk = NextBlockId();
    Region r;
    if (MapRegion(config.BlkSize, kPageBytes, blk, &r) != AX_SUCCESS) {
      // Undoes the blocks made so far; the one that failed has no record yet, as records are added
      // after mapping.
      for (AX_BLK b : pool.blocks) {
        UnmapRegion(blocks_[b].mem);
        blocks_.erase(b);
      }
      return AX_INVALID_POOLID;
    }
    blocks_[blk] = BlockRec{.pool = id, .mem = r, .refs = 0};
    pool.blocks.push_back(blk);
  }
  // Hand blocks out in creation order.
  pool.free.assign(pool.blocks.rbegin(), pool.blocks.rend());
  pools_[id] = std::move(pool);
  return id;
}

// Call with mu_ held. Frees the blocks even when they are referenced, which Reset relies on, and
// corrects blocksInUse_ for them.
void Memory::DestroyPool(AX_POOL id) {
  auto it = pools_.find(id);
  if (it == pools_.end()) return;
  for (AX_BLK b : it->second.blocks) {
    auto blk = blocks_.find(b);
    if (blk == blocks_.end()) continue;
    if (blk->second.refs > 0) --blocksInUse_;
    UnmapRegion(blk->second.mem);
    blocks_.erase(blk);
  }
  pools_.erase(it);
}

AX_POOL Memory::CreatePool(const AX_POOL_CONFIG_T& config) {
  std::lock_guard lock(mu_);
  return MakePool(config, false);
}

AX_S32 Memory::MarkDestroy(AX_POOL id) {
  std::lock_guard lock(mu_);
  auto it = pools_.find(id);
  if (it == pools_.end() || it->second.common) return Err(AX_ID_POOL, AX_ERR_INVALID_ID);
  it->second.marked = true;
  // With blocks still out, the pool only stops handing out more, and Release destroys it when the
  // last one returns.
  if (it->second.free.size() == it->second.blocks.size()) DestroyPool(id);
  return AX_SUCCESS;
}

AX_BLK Memory::GetBlock(AX_POOL pool, uint64_t size) {
  std::lock_guard lock(mu_);
  Pool* from = nullptr;
  if (pool == AX_INVALID_POOLID) {
    // The smallest common pool that fits and has a free block.
    for (auto& [id, p] : pools_) {
      if (!p.common || p.free.empty() || p.config.BlkSize < size) continue;
      // With free blocks of 1000, 4000 and 8000 bytes, a request for 3000 gets 4000. On equal
      // sizes the lowest pool id wins, as the comparison is strict.
      if (from == nullptr || p.config.BlkSize < from->config.BlkSize) from = &p;
    }
  } else {
    auto it = pools_.find(pool);
    if (it != pools_.end() && !it->second.marked && !it->second.free.empty() && it->second.config.BlkSize >= size) {
      from = &it->second;
    }
  }
  if (from == nullptr) return AX_INVALID_BLOCKID;
  AX_BLK blk = from->free.back();
  from->free.pop_back();
  blocks_[blk].refs = 1;
  ++blocksInUse_;
  return blk;
}

AX_S32 Memory::AddRef(AX_BLK blk) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(blk);
  // A free block cannot be revived by a reference; only GetBlock takes one from the pool.
  if (it == blocks_.end() || it->second.refs <= 0) return Err(AX_ID_POOL, AX_ERR_INVALID_ID);
  ++it->second.refs;
  return AX_SUCCESS;
}

AX_S32 Memory::Release(AX_BLK blk) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(blk);
  if (it == blocks_.end() || it->second.refs <= 0) return Err(AX_ID_POOL, AX_ERR_INVALID_ID);
  if (--it->second.refs > 0) return AX_SUCCESS;
  --blocksInUse_;
  Pool& pool = pools_[it->second.pool];
  pool.free.push_back(blk);
  // DestroyPool erases the entry that pool refers to, so pool must not be used after this.
  if (pool.marked && pool.free.size() == pool.blocks.size()) DestroyPool(pool.id);
  return AX_SUCCESS;
}

std::optional<MemSpan> Memory::SpanIn(const Region& r, uint64_t offset) const {
  // The end address belongs to no region, so a span has at least one byte available.
  if (offset >= r.size) return std::nullopt;
  return MemSpan{
      .data = r.virt + offset, .phys = r.phys + offset, .avail = static_cast<size_t>(r.size - offset), .blk = r.blk};
}

std::optional<MemSpan> Memory::Block(AX_BLK blk) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(blk);
  if (it == blocks_.end() || it->second.refs <= 0) return std::nullopt;
  return SpanIn(it->second.mem, 0);
}

uint64_t Memory::PoolBlockSize(AX_POOL pool) {
  std::lock_guard lock(mu_);
  auto it = pools_.find(pool);
  return it == pools_.end() ? 0 : it->second.config.BlkSize;
}

const Memory::Region* Memory::RegionAtPhys(uint64_t phys) const {
  // Finds the first region starting after the address; the one before it is the only candidate,
  // and the address must still lie before its end.
  auto it = byPhys_.upper_bound(phys);
  if (it == byPhys_.begin()) return nullptr;
  --it;
  return phys < it->second.phys + it->second.size ? &it->second : nullptr;
}

std::optional<MemSpan> Memory::ByPhys(uint64_t phys) {
  std::lock_guard lock(mu_);
  const Region* r = RegionAtPhys(phys);
  if (r == nullptr) return std::nullopt;
  return SpanIn(*r, phys - r->phys);
}

std::optional<MemSpan> Memory::ByVirt(const void* virt) {
  std::lock_guard lock(mu_);
  const uintptr_t v = reinterpret_cast<uintptr_t>(virt);
  auto it = byVirt_.upper_bound(v);
  if (it == byVirt_.begin()) return std::nullopt;
  --it;
  const Region& r = byPhys_.at(it->second);
  // An address past the region's end, in a gap between heap blocks, is refused by the offset test
  // in SpanIn.
  return SpanIn(r, v - it->first);
}

AX_S32 Memory::Hold(const AX_VIDEO_FRAME_T& frame) {
  // Planes often share one block, and the set makes that block count once. Hold and Drop must
  // build the same set, or references would leak or be dropped too often.
  std::set<AX_BLK> ids;
  for (AX_BLK b : frame.u32BlkId) {
    if (b != 0 && b != AX_INVALID_BLOCKID) ids.insert(b);
  }
  std::lock_guard lock(mu_);
  for (AX_BLK b : ids) {
    auto it = blocks_.find(b);
    if (it == blocks_.end() || it->second.refs <= 0) return Err(AX_ID_POOL, AX_ERR_INVALID_ID);
  }
  // Runs only after all ids passed, under the same lock, so nothing can release a block in
  // between.
  for (AX_BLK b : ids) ++blocks_[b].refs;
  return AX_SUCCESS;
}

void Memory::Drop(const AX_VIDEO_FRAME_T& frame) {
  std::set<AX_BLK> ids;
  for (AX_BLK b : frame.u32BlkId) {
    if (b != 0 && b != AX_INVALID_BLOCKID) ids.insert(b);
  }
  // mu_ is not held here because Release locks it for each block.
  for (AX_BLK b : ids) Release(b);
}

uint32_t Memory::BlocksInUse() {
  std::lock_guard lock(mu_);
  return blocksInUse_;
}

uint32_t Memory::CmmInUse() {
  std::lock_guard lock(mu_);
  return cmmInUse_;
}

void Memory::Reset() {
  std::lock_guard lock(mu_);
  while (!pools_.empty()) DestroyPool(pools_.begin()->first);
  while (!byPhys_.empty()) UnmapRegion(byPhys_.begin()->second);
  blocks_.clear();
  blocksInUse_ = 0;
  cmmInUse_ = 0;
  commonUp_ = false;
  planSet_ = false;
  plan_ = {};
}

}  // namespace mediasdk
