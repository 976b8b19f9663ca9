// Package sys: the media SDK's system calls. Stateless; safe to call from any task.
#pragma once

#include "visiond/ax/ax/error.h"
#include "visiond/ax/ax/types.h"

namespace sys {

// AX_SYS_Init.
ax::Error Init();

// Binds a module channel to another: from now on the SDK moves every frame of the source
// channel to the destination by itself.
ax::Error Link(int srcMod, int srcGrp, int srcChn, int dstMod, int dstGrp, int dstChn);

// Contiguous device memory of `size` bytes, aligned to 128 bytes.
ax::Result<ax::Cmm> MemAlloc(int size);
ax::Error MemFree(const ax::Cmm& cmm);

}  // namespace sys
