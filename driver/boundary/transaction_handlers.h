// The handlers of the transaction operations: the work lies in the
// transactions component, which owns the process-wide transaction state.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

// 22: joins the table's file to the transaction and puts it in write mode;
// 37 for a table that is not open.
int32_t JoinTransactionHandler(CallContext& call);
// 8: commits every joined file; the commit's result.
int32_t CommitTransactionHandler(CallContext& call);
// 40: every joined file drops its changes; result 0.
int32_t RollbackTransactionHandler(CallContext& call);

}  // namespace pwk
