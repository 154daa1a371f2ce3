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
// is rolled back to its committed state. A pending commit that the transaction
// check cannot decide stops SyncHeader with UndecidedPendingCommit. Internal
// errors 2411 (a block whose encoded length does not fit its region at write
// time), 2412 (a shadow block that no longer begins with the home and length
// the recovery's walk found), 2417 (the header at offset 0 damaged while
// closing the shadow area). An internal error inside either phase rolls the
// file back (which releases the commit lock) before it goes on; one inside the
// recovery releases the locks of the repair and leaves the mark for the next
// header load.
#pragma once

#include <cstdint>

#include "storage/pwk_file.h"

namespace pwk {

// What the recovery does with a complete shadow area, as the transaction check
// decides it: roll forward; roll back (the commit belongs to a transaction that
// did not reach its commit point); or nothing at all, when the check cannot
// tell. Guessing then could tear a transaction apart from its other files, so
// the file is left exactly as it is on disk (header, shadow area) and the
// operation that found it fails with UndecidedPendingCommit; a later one
// decides.
enum class PendingCommitDecision : uint8_t { kRollForward, kRollBack, kUndecided };
// Asked during recovery when a complete shadow area was found, with the tree
// as the interrupted commit left it. Installed by the transactions subsystem;
// without one, every complete shadow area rolls forward.
using TransactionCheck = PendingCommitDecision (*)(PwkFile&);
void SetTransactionCheck(TransactionCheck check);
// Asked when a joined file is closed or destroyed, before anything of it
// goes: the transaction lets go of the file. Installed by the transactions
// subsystem; ReleaseJoinedFile does nothing for a file that is not joined.
using JoinedFileRelease = void (*)(PwkFile&);
void SetJoinedFileRelease(JoinedFileRelease release);
void ReleaseJoinedFile(PwkFile& file);

// Leaves SyncHeader (and so the first tree access of an operation) when the
// check was undecided; Open returns its code instead (and so does the open of
// a table, which then closes again). Nothing was changed, in memory or on
// disk, and the operation lock is released: the entry function ends the call
// with the code without failing the table.
struct UndecidedPendingCommit {
    uint32_t code;
};
// The sharing violation: the file cannot be used now because another process
// holds what decides its pending commit.
inline constexpr uint32_t kErrorUndecidedCommit = 32;

uint32_t Commit(PwkFile& file);
uint32_t PrepareCommit(PwkFile& file);
uint32_t ApplyCommit(PwkFile& file);
// Returns the change counter it wrote.
uint32_t CloseShadowArea(PwkFile& file);
// Drops all uncommitted changes of the file. The uncommitted changes of a
// joined file are its transaction's: a joined file that loses them here (and
// not at its transaction's end, which clears the joined flag first) is marked
// transactionLost, so that the transaction never commits its other files
// without them.
void Rollback(PwkFile& file);
// Rollback for a file whose uncommitted changes are all of the one call that
// is being taken back (the savepoint's case): nothing of a transaction is lost.
void RollbackOwnChanges(PwkFile& file);
void ReleaseCommitLock(PwkFile& file);
// Run by SyncHeader after it loaded a header whose shadow start and end differ.
void RecoverPendingCommit(PwkFile& file);

}  // namespace pwk
