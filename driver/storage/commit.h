// Commit, rollback and crash recovery (the argument for their safety opens
// commit.cpp).
//
// Changes collect in dirty pages and reach the disk only through Commit:
// PrepareCommit writes the changed pages that lie inside the old data, and a
// copy of the new header, into a shadow area past the data end, then marks the
// header at offset 0; ApplyCommit writes them home, writes the new header and
// clears the mark (CloseShadowArea). A file found with a marked header is
// rolled forward from its shadow area, or back, by SyncHeader's recovery.
//
// Errors: PrepareCommit returns the Windows error code of a failed write or
// flush, or 112 when the commit would reach the lock area; either way the file
// is rolled back to its committed state. Internal errors 2411 (a block whose
// encoded length does not fit its region at write time), 2412 (a shadow block
// that no longer begins with the home and length the recovery's walk found),
// 2417 (the header at offset 0 damaged while closing the shadow area). An
// internal error inside either phase rolls the file back (which releases the
// commit lock) before it goes on; one inside the recovery releases the locks
// of the repair and leaves the mark for the next header load.
#pragma once

#include <cstdint>

#include "storage/pwk_file.h"

namespace pwk {

// Asked during recovery when a complete shadow area was found: true when the
// pending commit belongs to a transaction that did not finish, so that it is
// rolled back instead of forward. Installed by the transactions subsystem.
using TransactionCheck = bool (*)(PwkFile&);
void SetTransactionCheck(TransactionCheck check);

uint32_t Commit(PwkFile& file);
uint32_t PrepareCommit(PwkFile& file);
uint32_t ApplyCommit(PwkFile& file);
// Returns the change counter it wrote.
uint32_t CloseShadowArea(PwkFile& file);
void Rollback(PwkFile& file);
void ReleaseCommitLock(PwkFile& file);
// Run by SyncHeader after it loaded a header whose shadow start and end differ.
void RecoverPendingCommit(PwkFile& file);

}  // namespace pwk
