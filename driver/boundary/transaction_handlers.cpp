#include "boundary/transaction_handlers.h"

#include "blocks/operations.h"
#include "storage/pwk_file.h"
#include "transactions/transactions.h"

namespace pwk {

namespace {

PwkFile* OpenFileOf(const Drv_FCB* block) {
    return (block->openFlags & OPEN_TABLE_OPEN) != 0 ? block->file : nullptr;
}

}  // namespace

// A redirected file's transaction operations run here, as for any file: a
// redirected file has no table open here to join.
int32_t JoinTransactionHandler(CallContext& call) {
    PwkFile* file = OpenFileOf(call.block);
    if (file == nullptr) return ERR_NOT_OPEN;
    JoinTransaction(*file);
    file->EnterWriteMode();
    return 0;
}

int32_t CommitTransactionHandler(CallContext& call) {
    const uint32_t result = CommitTransaction();
    if (PwkFile* file = OpenFileOf(call.block)) file->EnterReadMode();
    return static_cast<int32_t>(result);
}

int32_t RollbackTransactionHandler(CallContext& /*call*/) {
    EndTransaction();
    return 0;
}

}  // namespace pwk
