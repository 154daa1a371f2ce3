// File bookkeeping and the driver-state calls.
//
// The host keeps, per HostFile, the threaded-file counts, the driver's
// activation and the state bits it derives from call results (open, batched
// writes). A program's settings for the file (record length mode, keep the
// block) come from the HostFileSettings record that HostFile::hostLink points
// at; both state calls copy them into the block's state word. The open and
// batched bits change only when a call's result changes them, in the host's
// record and in the block alike (_drv_update_state): the driver also sets the
// open bit for a while itself (a close of a failed table, a progress event),
// which the host must not undo. Every other bit of the state word is the
// driver's and is left as it is.
#include <atomic>

#include "blocks/operations.h"
#include "host_process.h"

namespace hvrunx {
namespace {

FileRecord& RecordOf(const HostFile* file) { return Process().files[file]; }

const FileRecord* FindRecord(const HostFile* file) {
    auto& files = Process().files;
    auto found = files.find(file);
    return found == files.end() ? nullptr : &found->second;
}

// The program's settings of the file, or null when its hostLink is not a
// settings record of ours.
const HostFileSettings* SettingsOf(const HostFile* file) {
    if (file == nullptr) return nullptr;
    const auto* settings = static_cast<const HostFileSettings*>(file->hostLink);
    if (settings == nullptr || settings->magic != HOST_SETTINGS_MAGIC) return nullptr;
    return settings;
}

// Writes the program's settings into the block's state word. Without a
// settings record the bits stay as the block has them.
void ApplySettings(Drv_FCB* block) {
    const HostFileSettings* settings = SettingsOf(block->hostFile);
    if (settings == nullptr) return;
    uint32_t state = block->stateWord;
    block->stateWord = (state & ~HOST_SETTING_BITS) | (settings->stateBits & HOST_SETTING_BITS);
}

// The change of the open and batched bits that a successful operation makes:
// bits to set and bits to clear.
struct StateChange {
    uint32_t set = 0;
    uint32_t clear = 0;
};

StateChange ChangeOf(int32_t operation) {
    switch (operation) {
        case OP_OPEN:
        case OP_OPEN_SECOND:
            return {STATE_OPEN, 0};
        case OP_CLOSE:
            return {0, STATE_OPEN | STATE_BATCHED};
        case OP_BEGIN_BATCH:
            return {STATE_BATCHED, 0};
        case OP_END_BATCH:
            return {0, STATE_BATCHED};
        default:
            return {};
    }
}

// Whether key is one of the block's key blocks and says so itself.
bool KeyBelongsTo(const Drv_KCB* key, const Drv_FCB* block) {
    if (key->table != block) return false;
    const Drv_KCB* keys = block->keys;
    uint32_t count = block->keyCount;
    if (keys == nullptr) return false;
    auto at = reinterpret_cast<uintptr_t>(key);
    auto first = reinterpret_cast<uintptr_t>(keys);
    if (at < first) return false;
    uintptr_t distance = at - first;
    return distance % sizeof(Drv_KCB) == 0 && distance / sizeof(Drv_KCB) < count;
}

std::atomic<uintptr_t> nextThread{1};

}  // namespace
}  // namespace hvrunx

using namespace hvrunx;

extern "C" HVRUNX_API void Hol$ThreadedFileOpen(HostFile* file) {
    Guarded([&] {
        if (file == nullptr) return;
        FileRecord& record = RecordOf(file);
        ++record.threadedOpens;
        if (file->flags & HOSTFILE_THREADED) record.thread = Hol$THREAD();
    });
}

extern "C" HVRUNX_API void Hol$ThreadedFileClose(HostFile* file) {
    Guarded([&] {
        if (file != nullptr) ++RecordOf(file).threadedCloses;
    });
}

// The driver passes (file, mode, 1, 1, 1, 1, 1); the host keeps the mode and
// needs nothing from the other arguments.
extern "C" HVRUNX_API void Hol$activate_drv(HostFile* file, uint32_t mode, int, int, int, int, int) {
    Guarded([&] {
        if (file == nullptr) return;
        FileRecord& record = RecordOf(file);
        record.active = true;
        record.mode = mode;
    });
}

extern "C" HVRUNX_API void Hol$deactivate_drv(HostFile* file) {
    Guarded([&] {
        if (file == nullptr) return;
        FileRecord& record = RecordOf(file);
        record.active = false;
        // A released block takes its open table with it.
        record.stateBits = 0;
    });
}

// A number of the calling thread's own, stable for the thread's life and never
// given to another thread of the process.
extern "C" HVRUNX_API uintptr_t Hol$THREAD(void) {
    thread_local uintptr_t id = nextThread.fetch_add(1);
    return id;
}

// Checks that the key block, when one is given, is one of the block's own (it
// lies in the block's key array and names the block as its table): otherwise
// 80. Then applies the program's settings to the block.
// string1 is the operation's first string; the host needs nothing from it.
extern "C" HVRUNX_API int32_t _drv_check_state(Drv_FCB* block, Drv_KCB* key, HostString) {
    return Guarded(80, [&] {
        if (block == nullptr) return 0;
        if (key != nullptr && !KeyBelongsTo(key, block)) return 80;
        ApplySettings(block);
        return 0;
    });
}

// A successful call (result 0 or -1) changes the open and batched bits: open
// after 25 or 48; neither open nor batched after 7; batched after 92; not
// batched after 93. Then applies the program's settings as _drv_check_state
// does. Whether the block was created by this call makes no difference: a new
// block starts with the driver's state word and gains the bits from here on.
extern "C" HVRUNX_API void _drv_update_state(Drv_FCB* block, Drv_KCB*, int32_t operation, int32_t result,
                                             int32_t) {
    Guarded([&] {
        if (block == nullptr) return;
        if (result == 0 || result == -1) {
            StateChange change = ChangeOf(operation);
            if (HostFile* file = block->hostFile) {
                FileRecord& record = RecordOf(file);
                record.stateBits = (record.stateBits & ~change.clear) | change.set;
            }
            block->stateWord = (block->stateWord & ~change.clear) | change.set;
        }
        ApplySettings(block);
    });
}

// ------------------------------------------------------------- program side

extern "C" HVRUNX_API uint32_t HvHost_FileStateBits(const HostFile* file) {
    return Guarded(0u, [&] {
        const FileRecord* record = FindRecord(file);
        return record ? record->stateBits : 0u;
    });
}

extern "C" HVRUNX_API void HvHost_ForgetFile(const HostFile* file) {
    Guarded([&] { Process().files.erase(file); });
}

extern "C" HVRUNX_API int32_t HvHost_IsActive(const HostFile* file) {
    return Guarded(0, [&] {
        const FileRecord* record = FindRecord(file);
        return record && record->active ? 1 : 0;
    });
}

extern "C" HVRUNX_API uint32_t HvHost_ActivationMode(const HostFile* file) {
    return Guarded(0u, [&] {
        const FileRecord* record = FindRecord(file);
        return record ? record->mode : 0u;
    });
}

extern "C" HVRUNX_API uint32_t HvHost_ThreadedOpens(const HostFile* file) {
    return Guarded(0u, [&] {
        const FileRecord* record = FindRecord(file);
        return record ? record->threadedOpens : 0u;
    });
}

extern "C" HVRUNX_API uint32_t HvHost_ThreadedCloses(const HostFile* file) {
    return Guarded(0u, [&] {
        const FileRecord* record = FindRecord(file);
        return record ? record->threadedCloses : 0u;
    });
}

extern "C" HVRUNX_API uintptr_t HvHost_FileThread(const HostFile* file) {
    return Guarded(uintptr_t{0}, [&] {
        const FileRecord* record = FindRecord(file);
        return record ? record->thread : uintptr_t{0};
    });
}
