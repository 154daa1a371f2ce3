// The handlers of the BLOB operations and of clearing the record buffer.
// BLOB numbers count from 1 and are read from the low half of their slot.
#pragma once

#include "boundary/dispatcher.h"

namespace pwk {

int32_t BlobReadHandler(CallContext& call);         // 75: BLOB, first, last; pushes the slice
int32_t BlobWriteHandler(CallContext& call);        // 76: BLOB, first, last; pops the slice
int32_t BlobSizeHandler(CallContext& call);         // 77: BLOB
int32_t SetBlobPropertyHandler(CallContext& call);  // 78: BLOB; string 1 value, string 2 property
int32_t GetBlobPropertyHandler(CallContext& call);  // 79: BLOB; string 1 property
int32_t ClearBufferHandler(CallContext& call);      // 82: argument 0 the fill code

}  // namespace pwk
