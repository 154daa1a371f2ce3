// PwkFile: the header, its loading, and the lock protocol between processes.
//
// Every operation is bracketed by SyncHeader and EndOperation. In shared mode
// SyncHeader takes the operation lock (a reader slot in read mode, the writer
// byte in write mode) and reloads the header when the change counter on disk
// grew, which is how a process notices another's commit; EndOperation commits
// and releases the lock. A commit additionally locks every reader slot, so no
// reader is inside an operation while blocks change. A process in write mode
// never holds a reader slot, so its commit never waits for itself. The commit
// gate in front of the slots and the pauses of a wait are explained with the
// lock area in pwk_file.h.
#include "storage/pwk_file.h"

#include <cstring>

#include "platform/os.h"
#include "storage/coding.h"
#include "storage/commit.h"
#include "storage/internal_error.h"
#include "storage/savepoint.h"
#include "storage/tree_entry.h"

namespace pwk {
namespace {

constexpr uint8_t kSignature[4] = {'p', 'I', 'n', 'E'};

// Units of the last region end that keep the data end below the lock area.
constexpr int64_t kMaxUnits = (static_cast<int64_t>(kDataLimit) - kHeaderLength) / 256;

bool Marked(const FileHeader& header) { return header.shadowStart != header.shadowEnd; }

void ReleaseJoinedFileQuietly(PwkFile& file) noexcept {
    try {
        ReleaseJoinedFile(file);
    } catch (...) {
        // Its pages go with it all the same.
    }
}

}  // namespace

void EncodeHeader(const FileHeader& header, uint8_t out[kHeaderLength]) {
    std::memset(out, 0, kHeaderLength);
    StoreLE32(out + 0x00, header.homePosition);
    StoreLE16(out + 0x04, header.blockLength);
    StoreLE32(out + 0x06, header.shadowStart);
    StoreLE32(out + 0x0a, header.shadowEnd);
    std::memcpy(out + 0x0e, header.signature, 4);
    StoreLE16(out + 0x12, header.reserved);
    std::memcpy(out + 0x14, header.numberCounter, 4);
    StoreLE32(out + 0x18, header.changeCounter);
    StoreLE32(out + 0x1c, static_cast<uint32_t>(header.rootPage));
    for (int s = 0; s < kSizeClasses; ++s) {
        StoreLE32(out + 0x20 + 4 * s, static_cast<uint32_t>(header.regionStart[s]));
        StoreLE32(out + 0x110 + 4 * s, static_cast<uint32_t>(header.regionEnd[s]));
    }
}

FileHeader DecodeHeader(const uint8_t in[kHeaderLength]) {
    FileHeader header;
    header.homePosition = LoadLE32(in + 0x00);
    header.blockLength = LoadLE16(in + 0x04);
    header.shadowStart = LoadLE32(in + 0x06);
    header.shadowEnd = LoadLE32(in + 0x0a);
    std::memcpy(header.signature, in + 0x0e, 4);
    header.reserved = LoadLE16(in + 0x12);
    std::memcpy(header.numberCounter, in + 0x14, 4);
    header.changeCounter = LoadLE32(in + 0x18);
    header.rootPage = static_cast<int32_t>(LoadLE32(in + 0x1c));
    for (int s = 0; s < kSizeClasses; ++s) {
        header.regionStart[s] = static_cast<int32_t>(LoadLE32(in + 0x20 + 4 * s));
        header.regionEnd[s] = static_cast<int32_t>(LoadLE32(in + 0x110 + 4 * s));
    }
    return header;
}

bool HasSignature(const FileHeader& header) { return std::memcmp(header.signature, kSignature, 4) == 0; }

void SetSignature(FileHeader& header) { std::memcpy(header.signature, kSignature, 4); }

bool RegionsValid(const FileHeader& header) {
    if (header.regionStart[0] != 0 || header.regionEnd[0] != 0 || header.regionStart[1] != 0) return false;
    int64_t previousEnd = 0;
    for (int s = 1; s < kSizeClasses; ++s) {
        int64_t start = header.regionStart[s];
        int64_t end = header.regionEnd[s];
        if (start < previousEnd || end < start || end > kMaxUnits) return false;
        if ((end - start) % s != 0) return false;
        previousEnd = end;
    }
    return true;
}

namespace {

bool EveryRegionEmpty(const FileHeader& header) {
    for (int s = 1; s < kSizeClasses; ++s) {
        if (header.regionStart[s] != header.regionEnd[s]) return false;
    }
    return true;
}

// Counter 0 means no tree: a header that says so over blocks would let the
// next write start a new, empty tree and lose every entry. A tree's root
// starts a block of its class. Regions must be valid.
bool TreeFieldsValid(const FileHeader& header) {
    if (EveryRegionEmpty(header)) return true;
    if (header.changeCounter == 0) return false;
    const int64_t root = header.rootPage;
    for (int s = 1; s < kSizeClasses; ++s) {
        if (header.regionStart[s] <= root && root < header.regionEnd[s]) {
            return (root - header.regionStart[s]) % s == 0;
        }
    }
    return false;
}

}  // namespace

bool HeaderValid(const FileHeader& header) {
    if (!RegionsValid(header) || !TreeFieldsValid(header)) return false;
    if (header.shadowEnd < header.shadowStart || header.shadowEnd > kDataLimit) return false;
    // A pending commit's shadow area lies past the data that the header uses.
    if (Marked(header) && header.shadowStart < HeaderDataEnd(header)) return false;
    return true;
}

uint32_t HeaderDataEnd(const FileHeader& header) {
    for (int s = kLargestClass; s >= 1; --s) {
        if (header.regionStart[s] != header.regionEnd[s]) {
            return kHeaderLength + 256u * static_cast<uint32_t>(header.regionEnd[s]);
        }
    }
    return kHeaderLength + 256u * static_cast<uint32_t>(header.regionEnd[0]);
}

PwkFile::PwkFile() : emptyNode(NewEmptyNode()), osFile(std::make_unique<OsFile>()) {}

PwkFile::~PwkFile() {
    ReleaseJoinedFileQuietly(*this);
    ForgetInSavepoints(*this);
    DiscardAll(*this);
    if (emptyNode != nullptr) FreeEmptyNode(emptyNode);
}

uint32_t PwkFile::Open(const char* name, uint32_t mode, const char* password) {
    readMode = true;
    shared = (mode & 0x30) == 0x00;
    denyWrite = (mode & 0x30) == 0x20;
    uint32_t error = osFile->Open(name, mode, password);
    if (error != 0) return error;
    uint32_t check = 1;
    try {
        check = SyncHeader();
    } catch (const UndecidedPendingCommit& undecided) {
        ForgetFailedOpen();
        return undecided.code;
    } catch (...) {
        // An internal error while the first header is loaded (a recovery that
        // met damage) leaves nothing open and no lock taken.
        ForgetFailedOpen();
        throw;
    }
    if (check != 0) {
        // An invalid header (1), or the error of a lock the check could not take.
        ForgetFailedOpen();
        return check == 1 ? 36 : check;
    }
    usable = true;
    return 0;
}

// Replacing the OsFile closes the handle, which drops every lock taken through
// it: the operation lock of the header check, and the slots of a recovery.
void PwkFile::ForgetFailedOpen() {
    osFile = std::make_unique<OsFile>();
    synced = false;
    commitLockHeld = false;
    DiscardAll(*this);
    header = FileHeader();
    committed = FileHeader();
    lastHeaderValid = false;
}

void PwkFile::Close() {
    // A joined file's changes would otherwise wait for a commit of a
    // transaction that no longer knows the file.
    ReleaseJoinedFile(*this);
    EndOperation();
    Commit(*this);
    DiscardAll(*this);
    if (emptyNode != nullptr) FreeEmptyNode(emptyNode);
    emptyNode = nullptr;
    if (osFile) osFile->Close();
    osFile.reset();
}

uint32_t PwkFile::SyncHeader() {
    if (synced) return 0;
    if (!osFile) return 1;
    if (shared) {
        const uint32_t error = Lock(0, readMode ? kReaderSlotLock : kWriterLock, true);
        if (error != 0) return error;
    }
    synced = true;
    // A file that no other process may change is read once.
    if (!shared && HasSignature(header)) return 0;

    // Through the view of the file's first page on a local file, so that an
    // operation that finds the header unchanged makes no call for it.
    static_assert(kHeaderLength == os::kHeadViewLength);
    uint8_t work[kHeaderLength] = {};
    uint32_t count = osFile->ReadHead(work);
    if (count == 0) {
        // An empty file: its header is written by the first commit. A header
        // that was dropped (a rolled-back first commit) describes nothing on
        // disk and starts afresh.
        if (!HasSignature(header)) {
            DiscardAll(*this);
            header = FileHeader();
        }
        SetSignature(header);
        committed = FileHeader();
        SetSignature(committed);
        headerOnDisk = false;
        return 0;
    }
    if (count < kHeaderLength) return 1;
    // Most operations find the very header they found last time: it was
    // decoded and checked then.
    FileHeader loaded;
    if (lastHeaderValid && std::memcmp(work, lastHeaderBytes, kHeaderLength) == 0) {
        loaded = lastHeader;
    } else {
        loaded = DecodeHeader(work);
        if (!HasSignature(loaded) || !HeaderValid(loaded)) return 1;
        std::memcpy(lastHeaderBytes, work, kHeaderLength);
        lastHeader = loaded;
        lastHeaderValid = true;
    }
    headerOnDisk = true;

    // Nothing changed unless the counter grew. A marked header that this
    // process has not judged yet (it neither reads through that commit's shadow
    // area nor keeps that very header after rolling it back in read mode) is a
    // commit that stopped after marking without moving the counter: it is
    // loaded and recovered.
    bool judged = !cache.shadowMap.empty() ||
                  (Marked(header) && header.shadowStart == loaded.shadowStart &&
                   header.shadowEnd == loaded.shadowEnd && header.changeCounter == loaded.changeCounter);
    bool pendingUnseen = Marked(loaded) && !judged;
    if (!NewerCounter(loaded.changeCounter, header.changeCounter) && HasSignature(header) && !pendingUnseen) {
        return 0;
    }
    // The state that this process's own commit left (see RetainedPages): the
    // cache starts empty all the same, but what it held stays retained.
    const RetainedPages& retained = cache.retained;
    bool ownState = retained.valid && !retained.commitUnderWay && !Marked(loaded) &&
                    loaded.changeCounter == retained.validCounter && cache.shadowMap.empty();
    if (ownState) {
        DiscardAllAfterOwnCommit(*this);
    } else {
        DiscardAll(*this);
    }
    header = loaded;
    committed = loaded;
    if (!Marked(header)) {
        RetainedValidFor(*this, loaded.changeCounter);
        return 0;
    }
    try {
        RecoverPendingCommit(*this);
    } catch (const UndecidedPendingCommit&) {
        // The operation ends here, without its lock; the header is loaded
        // again by the next one.
        synced = false;
        if (shared) Unlock(0, readMode ? kReaderSlotLock : kWriterLock);
        throw;
    }
    return 0;
}

uint32_t PwkFile::EndOperation() {
    uint32_t result = Commit(*this);
    if (synced) {
        synced = false;
        if (shared) Unlock(0, readMode ? kReaderSlotLock : kWriterLock);
    }
    return result;
}

void PwkFile::EnterWriteMode() {
    if (readMode) EndOperation();
    // A pending commit loaded in read mode is seen only through the shadow
    // map (or was rolled back in memory only); it must be repaired before this
    // process changes the file, so the header is loaded again and the recovery
    // runs in write mode.
    if (!cache.shadowMap.empty() || Marked(header)) std::memset(header.signature, 0, 4);
    readMode = false;
}

void PwkFile::EnterReadMode() {
    if (joined) return;
    EndOperation();
    readMode = true;
}

uint32_t PwkFile::NextNumber(uint8_t out[4]) {
    if (readMode) RaiseInternalError(1163);
    if (SyncHeader() != 0) RaiseInternalError(1164);
    // Numbers beginning with 0xFE or 0xFF are never issued: keys that begin
    // with them are the table name records and the transaction mark.
    uint8_t next[4];
    std::memcpy(next, header.numberCounter, 4);
    for (int i = 3; i >= 0; --i) {
        if (++next[i] != 0) break;
    }
    if (next[0] >= 0xFE) return kErrorNumbersExhausted;
    // The call's savepoint keeps the counter as it was before it moves.
    JournalOf(*this);
    changed = true;
    std::memcpy(header.numberCounter, next, 4);
    std::memcpy(out, next, 4);
    return 0;
}

void PwkFile::SetTableNumber(const uint8_t number[4]) {
    // The call's savepoint keeps the counter as it was before it moves.
    JournalOf(*this);
    std::memcpy(header.numberCounter, number, 4);
}

uint32_t PwkFile::Hold(uint32_t n) { return Lock(static_cast<uint64_t>(n) + 1, kWriterLock, false); }

void PwkFile::ReleaseHold(uint32_t n) { Unlock(static_cast<uint64_t>(n) + 1, kWriterLock); }

bool PwkFile::HoldTakenHere(uint32_t n) const {
    return osFile && osFile->HoldsRange(kLockBase + 1024 + static_cast<uint64_t>(n) + 1, 1);
}

void PwkFile::ReleaseAllLocks(uint32_t n) {
    Unlock(0, kWriterLock);
    Unlock(0, kReaderSlotLock);
    Unlock(0, kAllSlotsLock);
    ReleaseCommitLock(*this);
    if (tableLockOwners.count(n) == 0) ReleaseHold(n);
}

// Table locks are hold locks, which belong to the handle that all control
// blocks of this process share: the owner map tells which block took one, so
// that another block's lock is refused at once instead of waiting for ever
// (the handle would refuse it for as long as this process holds the lock).
uint32_t PwkFile::LockTable(uint32_t n, const void* owner) {
    const auto held = tableLockOwners.find(n);
    if (held != tableLockOwners.end()) return held->second == owner ? 0 : os::kErrorSharingViolation;
    const uint32_t error = Hold(n);
    if (error == 0) tableLockOwners.emplace(n, owner);
    return error;
}

bool PwkFile::UnlockTable(uint32_t n, const void* owner) {
    const auto held = tableLockOwners.find(n);
    if (held == tableLockOwners.end() || held->second != owner) return false;
    tableLockOwners.erase(held);
    ReleaseHold(n);
    return true;
}

uint32_t PwkFile::Size() { return osFile ? osFile->Length() : 0; }

uint32_t PwkFile::Remove() {
    changed = false;
    return osFile ? osFile->Delete() : 0;
}

namespace {

// The byte range of a lock: a hold lock, the writer byte, the current reader
// slot or the whole slot area. 2418 for a kind that names none of them.
void LockRangeOf(uint64_t n, int kind, uint32_t readerSlot, uint64_t* offset, uint64_t* length) {
    *length = 1;
    if (n != 0) {
        *offset = kLockBase + 1024 + n;
    } else if (kind == PwkFile::kWriterLock) {
        *offset = kWriterByte;
    } else if (kind == PwkFile::kReaderSlotLock) {
        *offset = kLockBase + readerSlot;
    } else if (kind == PwkFile::kAllSlotsLock) {
        *offset = kLockBase;
        *length = kReaderSlots;
    } else {
        RaiseInternalError(2418);
    }
}

}  // namespace

// One try, without waiting. A reader first passes the commit gate when it is
// its turn to test it (pwk_file.h): while a committer waits for the slots (or
// holds them) the gate is locked, and the reader takes no slot and tests again
// at its next try.
uint32_t PwkFile::TryLock(uint64_t n, int kind) {
    uint64_t offset = 0;
    uint64_t length = 0;
    LockRangeOf(n, kind, osFile->readerSlot, &offset, &length);
    const bool readerSlot = n == 0 && kind == kReaderSlotLock;
    if (readerSlot && locksUntilGateProbe_-- == 0) {
        const uint32_t gate = osFile->ProbeSharedRange(kCommitGate, 1);
        locksUntilGateProbe_ = gate == 0 ? kGateProbeInterval - 1 : 0;
        if (gate != 0) return gate;
    }
    const uint32_t error = osFile->LockRange(offset, length);
    // Another process holds this slot (or a commit holds them all): the next
    // try takes the next slot.
    if (readerSlot && error == os::kErrorLockViolation) {
        osFile->readerSlot = (osFile->readerSlot + 1) % kReaderSlots;
    }
    return error;
}

// Only a conflict (33) is waited for; any other failure of a lock would fail
// every try alike and is returned. All slots are taken behind the commit gate,
// which is kept with them (Unlock drops both) and given up when no wait takes
// them.
uint32_t PwkFile::Lock(uint64_t n, int kind, bool wait) {
    if (n != 0 && kind != 0) RaiseInternalError(2328);
    if (!osFile || !osFile->IsOpen()) return 0;
    const bool allSlots = n == 0 && kind == kAllSlotsLock;
    bool gateHeld = false;
    os::Backoff backoff;
    for (;;) {
        uint32_t error = 0;
        if (allSlots && !gateHeld) {
            error = osFile->LockRange(kCommitGate, 1);
            gateHeld = error == 0;
        }
        if (error == 0) error = TryLock(n, kind);
        if (error == 0) return 0;
        if (error != os::kErrorLockViolation || !wait) {
            if (gateHeld) osFile->UnlockRange(kCommitGate, 1);
            return error;
        }
        backoff.Wait();
    }
}

void PwkFile::Unlock(uint64_t n, int kind) {
    if (n != 0 && kind != 0) RaiseInternalError(2352);
    if (!osFile || !osFile->IsOpen()) return;
    uint64_t offset = 0;
    uint64_t length = 0;
    LockRangeOf(n, kind, osFile->readerSlot, &offset, &length);
    osFile->UnlockRange(offset, length);
    if (n == 0 && kind == kAllSlotsLock) osFile->UnlockRange(kCommitGate, 1);
}

}  // namespace pwk
