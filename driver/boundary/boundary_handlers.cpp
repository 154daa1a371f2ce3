#include "boundary/boundary_handlers.h"

#include <cstdlib>
#include <cstring>

#include "blocks/operations.h"
#include "boundary/heap_text.h"
#include "boundary/redirection.h"
#include "boundary/registration.h"
#include "boundary/table_steps.h"
#include "boundary/trap.h"
#include "platform/os.h"
#include "storage/pwk_file.h"
#include "tables/entry_layout.h"
#include "tables/table_open.h"

namespace pwk {

int32_t FileNameHandler(CallContext& call) {
    const Drv_FCB* block = call.block;
    if ((block->stateWord & STATE_OPEN) != 0) {
        const char* name = block->fileName;
        call.resultText = name;
        call.resultLength = name != nullptr ? static_cast<int32_t>(std::strlen(name)) : 0;
        return 0;
    }
    const HostFile* file = call.file;
    TextView name = ViewHostText(file->nameText, file->nameLength);
    call.resultText = name.text;
    call.resultLength = name.length;
    return 0;
}

int32_t IgnoredHandler(CallContext& /*call*/) { return 0; }

int32_t CurrentKeyHandler(CallContext& call) {
    const Drv_FCB* block = call.block;
    // The current key is one of the block's own key blocks; compared by address
    // only, so a stale pointer is never followed.
    const uintptr_t current = reinterpret_cast<uintptr_t>(block->currentKey);
    const uintptr_t first = reinterpret_cast<uintptr_t>(block->keys);
    const uint32_t count = block->keyCount;
    if (current != 0 && first != 0 && current >= first && current < first + count * sizeof(Drv_KCB) &&
        (current - first) % sizeof(Drv_KCB) == 0) {
        call.value = static_cast<intptr_t>((current - first) / sizeof(Drv_KCB)) + 1;
    }
    return 0;
}

int32_t EntryAddressHandler(CallContext& call) {
    call.value = reinterpret_cast<intptr_t>(&PINEWICK);
    return 0;
}

int32_t BeginBatchHandler(CallContext& call) {
    if ((call.block->stateWord & STATE_BATCHED) == 0) call.block->batchMarker = 1;
    return 0;
}

int32_t EndBatchHandler(CallContext& call) {
    if (call.block->batchMarker == 0) return 0;
    call.block->batchMarker = 0;
    return CommitAndReadMode(call.block);
}

int32_t UnavailableHandler(CallContext& /*call*/) { return ERR_NOT_SUPPORTED; }

// ------------------------------------------------------------------ table lifecycle

namespace {

constexpr uint32_t kLockPauseMilliseconds = 1000;
constexpr uint32_t kClockPerSecond = 100;

bool TableOpen(const Drv_FCB* block) {
    return (block->openFlags & OPEN_TABLE_OPEN) != 0 && block->file != nullptr;
}

// An operation that opens the block's table afresh first closes a table the
// block still has open, so that nothing of the earlier open is left behind.
void CloseStillOpen(Drv_FCB* block) {
    if ((block->openFlags & OPEN_TABLE_OPEN) != 0) CloseTable(block);
}

// One attempt at the block's table lock: 0 (also when the block holds it
// already), 32 at once when another block of this process holds it (no wait
// could end that: only this process can release it), 33 while another process
// holds it, or the error with which the lock failed (on Linux, for instance,
// when the process may not lock the file at all).
uint32_t LockAttempt(Drv_FCB* block) {
    return block->file->LockTable(RawToNative(block->tableNumber), block);
}

// The host's result of an attempt that ends the wait.
int32_t LockResult(uint32_t attempt) {
    return attempt == os::kErrorSharingViolation ? ERR_TABLE_LOCKED : static_cast<int32_t>(attempt);
}

// The string argument of copy and rename as a NUL-terminated copy, released
// with the call; a null text when the host's conversion gives none.
struct StringArgument {
    explicit StringArgument(const HostString& string) : text(_drv_MakeCSTRING(string.text, string.length)) {}
    ~StringArgument() { std::free(text); }
    StringArgument(const StringArgument&) = delete;
    StringArgument& operator=(const StringArgument&) = delete;
    char* text;
};

}  // namespace

namespace {

// A redirected file opens its remote file; while some file of the process is
// redirected, a local open is refused (except the remote side's own).
int32_t OpenTable(CallContext& call, uint32_t mode) {
    Drv_FCB* block = call.block;
    const char* name = block->fileName;
    if (name == nullptr || name[0] == '\0') return ERR_NO_FILE_NAME;
    if (call.redirected) return ForwardToRemote(call);
    if (RedirectionFlag() && !ServingRemoteCall()) return ERR_INTERNAL;
    CloseStillOpen(block);
    const uint32_t error = OpenTableByName(block, mode, false);
    if (error != 0) CloseTable(block);
    return static_cast<int32_t>(error);
}

}  // namespace

int32_t OpenHandler(CallContext& call) {
    Drv_FCB* block = call.block;
    const uint32_t mode = static_cast<uint32_t>(call.Arg(0));
    const int32_t error = OpenTable(call, mode);
    if (error != 0) {
        // A block that opened nothing is freed at the end of the call.
        block->controlWord = block->controlWord | CONTROL_FREE_BLOCK;
        return error;
    }
    block->accessMode = mode;
    uint32_t state = block->stateWord & ~(STATE_MODE_SHARING | STATE_MODE_NOT_MULTIPLE_OF_4);
    if ((mode & 0x30) != 0) state |= STATE_MODE_SHARING;
    if (mode % 4 != 0) state |= STATE_MODE_NOT_MULTIPLE_OF_4;
    block->stateWord = state;
    SetCurrentFileName(block->fileName);
    Hol$activate_drv(call.file, mode, 1, 1, 1, 1, 1);
    return 0;
}

int32_t CloseHandler(CallContext& call) {
    const uint32_t result =
        call.redirected ? static_cast<uint32_t>(ForwardToRemote(call)) : CloseTable(call.block);
    if (result == 0) {
        Hol$ThreadedFileClose(call.file);
        Hol$deactivate_drv(call.file);
    }
    return static_cast<int32_t>(result);
}

int32_t CreateHandler(CallContext& call) {
    Drv_FCB* block = call.block;
    if ((block->attributes & ATTR_CREATE) == 0) return ERR_CREATE_NOT_ALLOWED;
    if (call.redirected) return ForwardToRemote(call);
    CloseStillOpen(block);
    const uint32_t error = OpenTableByName(block, kModeCreate, true);
    const uint32_t closed = CloseTable(block);
    return static_cast<int32_t>(error != 0 ? error : closed);
}

int32_t CopyHandler(CallContext& call) {
    if (call.redirected) return ERR_NOT_SUPPORTED;
    StringArgument target(call.string1);
    if (target.text == nullptr) return 0;
    CloseStillOpen(call.block);
    return static_cast<int32_t>(CopyTable(call.block, target.text));
}

int32_t RenameHandler(CallContext& call) {
    StringArgument target(call.string1);
    if (target.text == nullptr) return 0;
    CloseStillOpen(call.block);
    return static_cast<int32_t>(RenameTable(call.block, target.text));
}

int32_t EmptyHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    return static_cast<int32_t>(EmptyTable(call.block));
}

int32_t RemoveHandler(CallContext& call) {
    if (call.redirected) return ERR_NOT_SUPPORTED;
    CloseStillOpen(call.block);
    return static_cast<int32_t>(RemoveTable(call.block));
}

int32_t FlushHandler(CallContext& call) {
    if (call.redirected) return ERR_NOT_SUPPORTED;
    return CommitAndReadMode(call.block);
}

int32_t SizeHandler(CallContext& call) {
    const Drv_FCB* block = call.block;
    if ((block->stateWord & STATE_RECORD_LENGTH) != 0) {
        call.value = static_cast<intptr_t>(block->recordLength);
        return 0;
    }
    if (!TableOpen(block)) return ERR_NOT_OPEN;
    call.value = static_cast<intptr_t>(block->file->Size());
    return 0;
}

// Without a limit the wait lasts as long as another process holds the lock,
// with pauses that keep it from costing processor time.
int32_t LockTableHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    os::Backoff backoff;
    for (;;) {
        const uint32_t attempt = LockAttempt(call.block);
        if (attempt != os::kErrorLockViolation) return LockResult(attempt);
        backoff.Wait();
    }
}

int32_t LockTableWaitHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    const int32_t seconds = static_cast<int32_t>(call.Arg(0));
    const uint32_t deadline = Hol$clock() + static_cast<uint32_t>(seconds) * kClockPerSecond;
    for (;;) {
        const uint32_t attempt = LockAttempt(call.block);
        if (attempt != os::kErrorLockViolation) return LockResult(attempt);
        Hol$DELAY(static_cast<int32_t>(kLockPauseMilliseconds));
        // Wrap-safe: the clock counts on past 2^32 hundredths.
        if (static_cast<int32_t>(Hol$clock() - deadline) >= 0) return ERR_TABLE_LOCKED;
    }
}

// Only the block that holds the table lock releases it. Any other unlock (the
// lock is another block's, another process's or nobody's) is refused with 80,
// "operation refused", and changes nothing: a program that unlocks what it
// never locked has a fault to see, and must not free a lock that another part
// of it relies on. (33 would read as "no record available".)
int32_t UnlockTableHandler(CallContext& call) {
    if (!TableOpen(call.block)) return ERR_NOT_OPEN;
    return call.block->file->UnlockTable(RawToNative(call.block->tableNumber), call.block)
               ? 0
               : ERR_NOT_SUPPORTED;
}

}  // namespace pwk
