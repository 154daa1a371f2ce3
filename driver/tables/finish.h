// The step that ends every operation on a table: the commit of its file's
// changes, which batched writes and deferred builds postpone, and the end of
// the operation's lock on the file.
//
// Batching: while the block's state word says writes are batched, the commit
// waits until the file has 40 dirty pages or 5000 operations have passed since
// the last commit (the file's limits, which a program may change: see
// PwkFile::batchDirtyPageLimit); while a deferred build runs it waits without
// limit.
// writesSinceCommit counts the operations whose commit waited.
//
// A table whose internal error was caught ends its operations as any other
// table does: the failing call's own changes were taken back when it failed
// (the call's savepoint), and what its file still holds uncommitted is the
// work of other calls, such as another block's batched writes.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"

namespace pwk {

// 0 for no block or a table that is not open; otherwise the commit's code.
uint32_t FinishOperation(Drv_FCB* block, int32_t operation);
// Commits the table's pending changes now, batched or not, and returns its
// file to read mode; 0 for a table that is not open.
uint32_t CommitTable(Drv_FCB* block);

}  // namespace pwk
