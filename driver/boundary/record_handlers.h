// The handlers of the record-writing operations: add, update, delete, the
// duplicate and count questions, the hold release and the watch request.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

int32_t AddRecordHandler(CallContext& call);         // 1
int32_t AddWithoutKeysHandler(CallContext& call);    // 4
int32_t DeleteRecordHandler(CallContext& call);      // 11
int32_t TestDuplicateHandler(CallContext& call);     // 12
int32_t UpdateRecordHandler(CallContext& call);      // 30
int32_t CountRecordsHandler(CallContext& call);      // 32
int32_t CountKeyEntriesHandler(CallContext& call);   // 33
int32_t ReleaseHoldHandler(CallContext& call);       // 36
int32_t UpdateByNumberHandler(CallContext& call);    // 54: argument 0 the record number
int32_t TestDuplicateKeyHandler(CallContext& call);  // 57
int32_t RequestWatchHandler(CallContext& call);      // 58
int32_t CountExceedsHandler(CallContext& call);      // 95: argument 0 the count

}  // namespace pwk
