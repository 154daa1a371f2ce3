// The steps of the table work that the boundary runs itself: the post-operation
// step at the end of every local call and the commit of operations 29 and 93.
//
// A table that is not open has nothing to finish or commit, and both steps give
// 0 for it.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

// The post-operation step: ends the file's current operation, committing
// pending changes unless writes are batched; the commit's error or 0.
int32_t PostOperationStep(Drv_FCB* block, int32_t operation);
// Commits the table's pending changes and returns its file to read mode.
int32_t CommitAndReadMode(Drv_FCB* block);

}  // namespace pwk
