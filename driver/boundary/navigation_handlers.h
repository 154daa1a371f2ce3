// The handlers of the reading operations: positioning, sequential and direct
// reads, positions, the current record and the read requests.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

// A positioning's result, with the block's current key set to `currentKey`
// when it succeeded (none for the record orders, the operation's key for the
// key orders): the positionings run here and those forwarded to a remote
// file set it alike.
int32_t Positioned(CallContext& call, Drv_KCB* currentKey, int32_t result);

int32_t TestBeginningHandler(CallContext& call);             // 2
int32_t TestEndHandler(CallContext& call);                   // 14
int32_t ReadByKeyHandler(CallContext& call);                 // 15
int32_t ReadByNumberHandler(CallContext& call);              // 16, 17: argument 0 the record number
int32_t RequestHoldHandler(CallContext& call);               // 18
int32_t RequestHoldWaitHandler(CallContext& call);           // 19: argument 0 the seconds to wait
int32_t ReadNextHandler(CallContext& call);                  // 24
int32_t CurrentNumberHandler(CallContext& call);             // 27, 28
int32_t ReadPreviousHandler(CallContext& call);              // 31
int32_t OrderRecordsHandler(CallContext& call);              // 41
int32_t LocateThenRecordsHandler(CallContext& call);         // 42
int32_t OrderRecordsAtHandler(CallContext& call);            // 43: argument 0 the record number
int32_t OrderKeyHandler(CallContext& call);                  // 44
int32_t LocateThenKeyHandler(CallContext& call);             // 45
int32_t OrderKeyAtRecordHandler(CallContext& call);          // 46: argument 0 the record number
int32_t OrderKeyAtValueHandler(CallContext& call);           // 47: argument 0 the record number
int32_t SkipRecordsHandler(CallContext& call);               // 49: argument 0 the count
int32_t GetPositionHandler(CallContext& call);               // 61
int32_t GetKeyPositionHandler(CallContext& call);            // 62
int32_t OrderRecordsFromPositionHandler(CallContext& call);  // 63: string 1 the position
int32_t OrderKeyFromPositionHandler(CallContext& call);      // 64: string 1 the key position
int32_t RequestNoMemosHandler(CallContext& call);            // 65
int32_t ReadByPositionHandler(CallContext& call);            // 66: string 1 the position
int32_t ReadByKeyPositionHandler(CallContext& call);         // 67: string 1 the key position

}  // namespace pwk
