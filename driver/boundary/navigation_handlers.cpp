// The handlers of the reading operations: positioning, sequential and direct
// reads, positions, the current record and the read requests. Each sets the
// block's current key where the operation names one, and leaves the work to
// the navigation component.
//
// Redirected files: the framing forwards or refuses the operations that are
// not this driver's, so none of them reaches its handler here; the others
// run as for any file (a redirected file has no table open here, which gives
// 37).
#include "boundary/navigation_handlers.h"

#include <cstdint>

#include "blocks/operations.h"
#include "tables/navigation.h"

namespace pwk {

namespace {

int32_t Arg32(const CallContext& call, size_t slot) { return static_cast<int32_t>(call.Arg(slot)); }

const uint8_t* StringBytes(const HostString& string) { return reinterpret_cast<const uint8_t*>(string.text); }

uint32_t StringLength(const HostString& string) {
    return string.text != nullptr && string.length > 0 ? static_cast<uint32_t>(string.length) : 0;
}

// The ends tests: value 1 when no record lies in the direction.
int32_t TestEnd(CallContext& call, int direction) {
    const int32_t result = ReadSequential(call.block, kTestOnly, direction);
    if (result == 0 || result == 1) {
        call.value = result;
        return 0;
    }
    return result;
}

void SetPositionResult(CallContext& call, const uint8_t* text, uint32_t length) {
    call.resultText = reinterpret_cast<const char*>(text);
    call.resultLength = static_cast<int32_t>(length);
}

}  // namespace

int32_t Positioned(CallContext& call, Drv_KCB* currentKey, int32_t result) {
    if (result == 0) call.block->currentKey = currentKey;
    return result;
}

int32_t TestBeginningHandler(CallContext& call) { return TestEnd(call, kBackwards); }

int32_t TestEndHandler(CallContext& call) { return TestEnd(call, kForwards); }

int32_t ReadByKeyHandler(CallContext& call) { return ReadByKey(call.block, call.key); }

int32_t ReadByNumberHandler(CallContext& call) { return ReadByNumber(call.block, Arg32(call, 0)); }

int32_t RequestHoldHandler(CallContext& call) {
    RequestHold(call.block, -1);
    return 0;
}

int32_t RequestHoldWaitHandler(CallContext& call) {
    RequestHold(call.block, Arg32(call, 0));
    return 0;
}

int32_t ReadNextHandler(CallContext& call) { return ReadNext(call.block, kForwards); }

int32_t ReadPreviousHandler(CallContext& call) { return ReadNext(call.block, kBackwards); }

int32_t CurrentNumberHandler(CallContext& call) {
    if ((call.block->openFlags & OPEN_TABLE_OPEN) == 0) return ERR_NOT_OPEN;
    call.value = static_cast<intptr_t>(CurrentRecordNumber(call.block));
    return 0;
}

int32_t OrderRecordsHandler(CallContext& call) { return Positioned(call, nullptr, OrderRecords(call.block)); }

int32_t LocateThenRecordsHandler(CallContext& call) {
    return Positioned(call, nullptr, LocateThenRecords(call.block, call.key));
}

int32_t OrderRecordsAtHandler(CallContext& call) {
    return Positioned(call, nullptr, OrderRecordsAt(call.block, Arg32(call, 0)));
}

int32_t OrderKeyHandler(CallContext& call) {
    return Positioned(call, call.key, OrderKey(call.block, call.key));
}

int32_t LocateThenKeyHandler(CallContext& call) {
    return Positioned(call, call.key, LocateThenKey(call.block, call.key));
}

int32_t OrderKeyAtRecordHandler(CallContext& call) {
    return Positioned(call, call.key, OrderKeyAtRecord(call.block, call.key, Arg32(call, 0)));
}

int32_t OrderKeyAtValueHandler(CallContext& call) {
    return Positioned(call, call.key, OrderKeyAtValue(call.block, call.key, Arg32(call, 0)));
}

int32_t SkipRecordsHandler(CallContext& call) { return SkipRecords(call.block, Arg32(call, 0)); }

int32_t GetPositionHandler(CallContext& call) {
    const uint8_t* text = nullptr;
    uint32_t length = 0;
    const int32_t result = GetPosition(call.block, &text, &length);
    if (result == 0) SetPositionResult(call, text, length);
    return result;
}

int32_t GetKeyPositionHandler(CallContext& call) {
    const uint8_t* text = nullptr;
    uint32_t length = 0;
    const int32_t result = GetKeyPosition(call.block, call.key, &text, &length);
    if (result == 0) SetPositionResult(call, text, length);
    return result;
}

int32_t OrderRecordsFromPositionHandler(CallContext& call) {
    const int32_t result =
        OrderRecordsFromPosition(call.block, StringBytes(call.string1), StringLength(call.string1));
    return Positioned(call, nullptr, result);
}

int32_t OrderKeyFromPositionHandler(CallContext& call) {
    const int32_t result =
        OrderKeyFromPosition(call.block, call.key, StringBytes(call.string1), StringLength(call.string1));
    return Positioned(call, call.key, result);
}

int32_t RequestNoMemosHandler(CallContext& call) {
    RequestNoMemos(call.block);
    return 0;
}

int32_t ReadByPositionHandler(CallContext& call) {
    return ReadByPosition(call.block, StringBytes(call.string1), StringLength(call.string1));
}

int32_t ReadByKeyPositionHandler(CallContext& call) {
    return ReadByKeyPosition(call.block, call.key, StringBytes(call.string1), StringLength(call.string1));
}

}  // namespace pwk
