// Commit, rollback and crash recovery.
//
// Why a crash cannot corrupt a file. The committed state is the header at
// offset 0 and the blocks below its data end; a commit never writes into that
// space before a complete copy of the new state is safe on disk:
//
//   PrepareCommit  1. every dirty page gets its block of the right class; the
//                     regions are compacted (in memory only);
//                  2. pages whose block lies at or above the committed data end
//                     are written home at once: no committed block lies there;
//                  3. pages whose block lies below it are written one after the
//                     other into the shadow area, which starts past both the old
//                     and the new data end; then a copy of the new header;
//                  4. flush; only then the header at offset 0 is rewritten as the
//                     committed one plus the shadow area's start and end (the
//                     mark); flush.
//   ApplyCommit    5. the shadowed pages are written home, the new header at 0;
//                  6. CloseShadowArea: flush, then the header at 0 loses its mark
//                     and its change counter grows; flush.
//
// A crash before the mark reaches the disk leaves the committed state: the
// blocks written in 2 and 3 lie past its data end and nothing refers to them.
// A crash after it leaves a marked header and a complete shadow area, which the
// recovery copies home (or drops, when the transaction check says the commit
// belongs to an unfinished transaction): copying home is idempotent, so a crash
// during the recovery leaves the same choice for the next process. A crash
// after 6 leaves the new state. The header is one 512-byte sector, so its own
// write is never torn. The recovery accepts a shadow area only when its walk
// ends exactly at the shadow end on a 512-byte block whose home position is 0
// (the header copy) and that copy names the same shadow area; anything else is
// rolled back, which is safe because nothing home was touched before the mark.
//
// What the two phases alone do not settle, decided here:
// - What the committed state uses is the header as last loaded or committed,
//   not the in-memory one: freeing a page during an operation shortens a region
//   in memory, and the blocks it gave up still belong to the committed state
//   until the mark is on disk. The old data end is therefore the larger of the
//   two data ends, and the mark is the committed header plus the shadow area.
// - A write that fails while the mark itself is written leaves no pending
//   commit; PrepareCommit reports it and rolls back instead of going on.
// - A write that fails in ApplyCommit leaves the mark on disk and the pages of
//   the commit complete only in the shadow area. The failing process keeps
//   reading them there: the shadow positions of its own commit become its shadow
//   map, and its in-memory signature is cleared, so that its next header load
//   runs the recovery (which rolls the commit forward). While a process reads
//   through a shadow map it commits nothing: its commit is refused and rolled
//   back, because the pending commit must be copied home first.
// - A process that loaded a pending commit in read mode sees it through the
//   shadow map. Entering write mode clears its in-memory signature, so the next
//   SyncHeader loads the header again and the recovery runs in write mode,
//   copying the commit home before this process changes the file. Such a reader
//   keeps the marked header's change counter, so that it reloads as soon as a
//   writer has rolled the commit forward or back.
// - A commit that stopped after its mark leaves the change counter as it was,
//   so SyncHeader also loads a marked header that it has not judged yet; a
//   process that was running all along then recovers it like a new one.
// - The recovery of a writer in shared (or deny-write) mode locks every reader
//   slot while it repairs, as a commit does: no reader is inside an operation
//   while home blocks change or a shadow area is given up, and each reader then
//   reloads at its next operation. So no process ever reads through a shadow
//   area that may already be reused or truncated, and truncating to the data
//   end (never while this process's own header is marked) cuts nothing in use.
// Known limit: until the transactions subsystem installs its check, a complete
// shadow area is always rolled forward.
#include "storage/commit.h"

#include <algorithm>
#include <cstring>

#include "platform/os.h"
#include "storage/allocation.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/page_format.h"

namespace pwk {
namespace {

TransactionCheck transactionCheck = nullptr;

uint32_t RoundToUnit(uint32_t length) { return (length + 255) & ~255u; }

uint32_t HomePosition(int32_t pageNumber) { return kHeaderLength + 256u * static_cast<uint32_t>(pageNumber); }

void WriteHeaderAt(PwkFile& file, uint32_t position, const FileHeader& header) {
    uint8_t bytes[kHeaderLength];
    EncodeHeader(header, bytes);
    file.osFile->WriteAt(position, bytes, kHeaderLength);
}

void EncodeIfNeeded(PwkFile& file, CachedPage* page) {
    if (page->image.empty()) {
        page->image = EncodePage(page->entries, file.emptyNode, page->level, page->sizeEstimate);
    }
}

// Writes of one phase that continue one another reach the file as one write,
// of at most kGatherBytes: a commit's shadow blocks lie one after the other,
// and so, mostly, do the new pages it writes home. What reaches the disk before
// each flush is the same as block by block, and a crash or a failed write in
// the middle of a gathered write leaves what one between two blocks leaves:
// nothing of it is used before the next flush.
class WriteGather {
public:
    explicit WriteGather(PwkFile& file) : file_(file) {}
    void Add(uint32_t at, const uint8_t* bytes, uint32_t length) {
        if (!bytes_.empty() && (start_ + bytes_.size() != at || bytes_.size() + length > kGatherBytes))
            Write();
        if (bytes_.empty()) start_ = at;
        bytes_.insert(bytes_.end(), bytes, bytes + length);
    }
    // Writes what was gathered; called before each flush.
    void Write() {
        if (bytes_.empty()) return;
        file_.osFile->WriteAt(start_, bytes_.data(), static_cast<uint32_t>(bytes_.size()));
        bytes_.clear();
    }

private:
    static constexpr size_t kGatherBytes = size_t{1} << 20;
    PwkFile& file_;
    uint64_t start_ = 0;
    std::vector<uint8_t> bytes_;
};

// Writes a page for the first phase (to the shadow area when its home lies in
// space the committed state may use) or the second (home). A page that went
// home is clean on disk and leaves the cache.
void WritePage(PwkFile& file, CachedPage* page, bool firstPhase, WriteGather& shadow, WriteGather& home) {
    EncodeIfNeeded(file, page);
    FillPageForWrite(page->image, page->entries, file.emptyNode, page->pageNumber);
    uint32_t homePosition = HomePosition(page->pageNumber);
    uint32_t length = static_cast<uint32_t>(page->image.size());
    if (firstPhase && homePosition < file.oldDataEnd) {
        uint32_t at = file.header.shadowEnd;
        shadow.Add(at, page->image.data(), length);
        file.commitShadow.push_back({homePosition, at});
        file.header.shadowEnd += length;
        return;
    }
    home.Add(homePosition, page->image.data(), length);
    // Retained tentatively: a commit that does not finish forgets the store.
    Retire(page);
}

// The tests both phases begin with: true when the phase has nothing to do,
// with its result in *result.
bool NothingToCommit(PwkFile& file, uint32_t* result) {
    *result = 0;
    if (file.joined || !file.changed) return true;
    if (!file.usable) {
        *result = file.osFile ? file.osFile->lastWriteError : 0;
        Rollback(file);
        return true;
    }
    return false;
}

uint32_t FailCommit(PwkFile& file, uint32_t error) {
    Rollback(file);
    return error;
}

// Every written block fits its region exactly and the shadow area stays below
// the lock area: checked before the first write, so a refusal writes nothing.
uint32_t CheckWriteTargets(PwkFile& file, const std::vector<CachedPage*>& pages, uint32_t shadowStart) {
    uint64_t shadowBytes = kHeaderLength;
    for (CachedPage* page : pages) {
        EncodeIfNeeded(file, page);
        if (page->pageNumber < 0 ||
            ClassOfLength(static_cast<uint32_t>(page->image.size())) != ClassOf(file, page->pageNumber)) {
            RaiseInternalError(2411);
        }
        if (HomePosition(page->pageNumber) < file.oldDataEnd) shadowBytes += page->image.size();
    }
    if (shadowStart + shadowBytes > kDataLimit) return os::kErrorDiskFull;
    return 0;
}

// While a writer repairs a file that others may read, no reader may be inside
// an operation (see the top of this file). In deny-write mode the writer byte
// is taken first, as the lock order asks. 0, or the error of a lock that
// failed; the repair then counts as a failed write (nothing is written).
uint32_t LockForRepair(PwkFile& file, bool* slotsLocked) {
    *slotsLocked = false;
    uint32_t error = file.denyWrite ? file.Lock(0, PwkFile::kWriterLock, true) : 0;
    if (error == 0 && (file.shared || file.denyWrite) && !file.commitLockHeld) {
        error = file.Lock(0, PwkFile::kAllSlotsLock, true);
        *slotsLocked = error == 0;
    }
    return error;
}

void UnlockAfterRepair(PwkFile& file, bool slotsLocked) {
    if (slotsLocked) file.Unlock(0, PwkFile::kAllSlotsLock);
    if (file.denyWrite) file.Unlock(0, PwkFile::kWriterLock);
}

// Walks the shadow area named by the header at offset 0. Complete only when
// every block reads in full, lies inside the area with a sound length and home
// position, and the walk ends exactly at the shadow end on the 512-byte header
// copy (home position 0).
bool WalkShadowArea(PwkFile& file, const FileHeader& marked, std::vector<ShadowMapping>* walk) {
    uint64_t position = marked.shadowStart;
    uint64_t end = marked.shadowEnd;
    bool endsOnHeader = false;
    while (position != end) {
        uint8_t first[kHeaderLength];
        if (file.osFile->ReadAt(static_cast<uint32_t>(position), first, kHeaderLength) < kHeaderLength) {
            return false;
        }
        uint32_t home = LoadLE32(first);
        uint32_t length = RoundToUnit(LoadLE16(first + 4));
        if (length == 0 || length > kMaxBlockLength || position + length > end) return false;
        if (home == 0) {
            if (length != kHeaderLength || position + length != end) return false;
        } else if (home < kHeaderLength || (home - kHeaderLength) % 256 != 0 ||
                   static_cast<uint64_t>(home) + length > marked.shadowStart) {
            return false;
        }
        walk->push_back({home, static_cast<uint32_t>(position)});
        position += length;
        endsOnHeader = home == 0;
    }
    return endsOnHeader;
}

// Reads the header copy that ends the walk; false when it is not a sound
// header naming the same shadow area.
bool ReadHeaderCopy(PwkFile& file, const FileHeader& marked, uint32_t at, FileHeader* copy) {
    uint8_t bytes[kHeaderLength];
    if (file.osFile->ReadAt(at, bytes, kHeaderLength) < kHeaderLength) return false;
    *copy = DecodeHeader(bytes);
    return HasSignature(*copy) && HeaderValid(*copy) && copy->shadowStart == marked.shadowStart &&
           copy->shadowEnd == marked.shadowEnd;
}

void CopyShadowAreaHome(PwkFile& file) {
    uint64_t position = file.header.shadowStart;
    uint64_t end = file.header.shadowEnd;
    std::vector<uint8_t> block;
    while (position != end) {
        uint8_t first[256];
        file.osFile->ReadExactAt(static_cast<uint32_t>(position), first, sizeof first);
        uint32_t length = RoundToUnit(LoadLE16(first + 4));
        // The walk checked these bytes; they are checked again because they are
        // read again.
        if (length == 0 || length > kMaxBlockLength || position + length > end) RaiseInternalError(2412);
        block.assign(first, first + sizeof first);
        block.resize(length);
        if (length > sizeof first) {
            file.osFile->ReadExactAt(static_cast<uint32_t>(position) + 256, block.data() + 256, length - 256);
        }
        file.osFile->WriteAt(LoadLE32(block.data()), block.data(), length);
        position += length;
    }
}

// After the header at 0 lost its mark: the in-memory header is the committed one.
void AdoptAsCommitted(PwkFile& file) {
    uint32_t end = DataEnd(file);
    file.header.shadowStart = end;
    file.header.shadowEnd = end;
    file.committed = file.header;
}

}  // namespace

void SetTransactionCheck(TransactionCheck check) { transactionCheck = check; }

uint32_t Commit(PwkFile& file) {
    uint32_t result = PrepareCommit(file);
    if (result == 0) ApplyCommit(file);
    return result;
}

namespace {

// Runs a commit phase; pages retained during a phase that is cut short by an
// internal error may describe a state that never reached the disk.
template <typename Phase>
uint32_t ForgetRetainedOnError(PwkFile& file, Phase phase) {
    try {
        return phase();
    } catch (...) {
        ForgetRetained(file);
        throw;
    }
}

uint32_t PrepareCommitPhase(PwkFile& file) {
    uint32_t result = 0;
    if (NothingToCommit(file, &result)) return result;
    file.cache.retained.commitUnderWay = true;
    // A pending commit seen through the shadow map must reach home first.
    if (!file.cache.shadowMap.empty()) {
        uint32_t error = file.osFile->lastWriteError;
        return FailCommit(file, error != 0 ? error : os::kErrorGenFailure);
    }
    if ((file.shared || file.denyWrite) && !file.commitLockHeld) {
        const uint32_t error = file.Lock(0, PwkFile::kAllSlotsLock, true);
        if (error != 0) return FailCommit(file, error);
        file.commitLockHeld = true;
    }
    // The committed state decides what must be shadowed: blocks freed during
    // the operation shortened the regions in memory only.
    FileHeader oldHeader = file.committed;
    oldHeader.changeCounter = file.header.changeCounter;
    file.oldDataEnd = std::max(HeaderDataEnd(file.committed), DataEnd(file));

    for (CachedPage* page : DirtyPages(file)) {
        EncodeIfNeeded(file, page);
        GiveBlock(file, page, ClassOfLength(static_cast<uint32_t>(page->image.size())));
    }
    Compact(file);

    uint32_t shadowStart = std::max(DataEnd(file), file.oldDataEnd);
    std::vector<CachedPage*> pages = DirtyPages(file);
    uint32_t refusal = CheckWriteTargets(file, pages, shadowStart);
    if (refusal != 0) return FailCommit(file, refusal);
    file.header.shadowStart = shadowStart;
    file.header.shadowEnd = shadowStart;
    ++file.header.changeCounter;

    file.osFile->lastWriteError = 0;
    file.commitShadow.clear();
    if (!file.headerOnDisk) {
        // A new file gets its empty committed header first, so that a crash in
        // the middle of its first commit leaves a file that opens, empty.
        FileHeader initial = file.committed;
        initial.shadowStart = initial.shadowEnd = HeaderDataEnd(initial);
        WriteHeaderAt(file, 0, initial);
        file.osFile->Flush();
    }
    WriteGather shadow(file);
    WriteGather home(file);
    for (CachedPage* page : pages) WritePage(file, page, true, shadow, home);
    // The header copy records the final shadow end, its own block included.
    uint32_t copyAt = file.header.shadowEnd;
    file.header.shadowEnd += kHeaderLength;
    uint8_t copy[kHeaderLength];
    EncodeHeader(file.header, copy);
    shadow.Add(copyAt, copy, kHeaderLength);
    file.commitShadow.push_back({0, copyAt});
    shadow.Write();
    home.Write();
    if (file.osFile->lastWriteError != 0) return FailCommit(file, file.osFile->lastWriteError);
    file.osFile->Flush();

    oldHeader.shadowStart = shadowStart;
    oldHeader.shadowEnd = file.header.shadowEnd;
    WriteHeaderAt(file, 0, oldHeader);
    file.osFile->Flush();
    // A mark that did not reach the disk leaves the committed state: the commit
    // did not happen and must not be reported as done.
    if (file.osFile->lastWriteError != 0) return FailCommit(file, file.osFile->lastWriteError);
    return 0;
}

uint32_t ApplyCommitPhase(PwkFile& file) {
    uint32_t result = 0;
    if (NothingToCommit(file, &result)) return result;
    WriteGather unused(file);
    WriteGather home(file);
    for (CachedPage* page : DirtyPages(file)) WritePage(file, page, false, unused, home);
    home.Write();
    WriteHeaderAt(file, 0, file.header);
    uint32_t counterOnDisk = CloseShadowArea(file);
    if (file.osFile->lastWriteError != 0) {
        // The mark stays on disk and the commit is complete in its shadow area:
        // read it there until the next header load recovers it.
        DiscardAll(file);
        for (const ShadowMapping& mapping : file.commitShadow) AddMapping(file, mapping.home, mapping.shadow);
        std::memset(file.header.signature, 0, 4);
    } else {
        AdoptAsCommitted(file);
        file.headerOnDisk = true;
        // What the store retained before and during this commit is the state
        // on disk now (a store that was not valid took nothing).
        RetainedPages& retained = file.cache.retained;
        bool keep = retained.valid && retained.commitUnderWay;
        if (!keep) ForgetRetained(file);
        retained.commitUnderWay = false;
        RetainedValidFor(file, counterOnDisk);
    }
    file.commitShadow.clear();
    ReleaseCommitLock(file);
    file.changed = false;
    return 0;
}

}  // namespace

uint32_t PrepareCommit(PwkFile& file) {
    return ForgetRetainedOnError(file, [&] { return PrepareCommitPhase(file); });
}

uint32_t ApplyCommit(PwkFile& file) {
    return ForgetRetainedOnError(file, [&] { return ApplyCommitPhase(file); });
}

uint32_t CloseShadowArea(PwkFile& file) {
    file.osFile->Flush();
    uint8_t bytes[kHeaderLength];
    file.osFile->ReadExactAt(0, bytes, kHeaderLength);
    FileHeader onDisk = DecodeHeader(bytes);
    if (!RegionsValid(onDisk)) RaiseInternalError(2417);
    uint32_t end = HeaderDataEnd(onDisk);
    StoreLE32(bytes + 0x06, end);
    StoreLE32(bytes + 0x0a, end);
    StoreLE32(bytes + 0x18, onDisk.changeCounter + 1);
    file.osFile->WriteAt(0, bytes, kHeaderLength);
    file.osFile->Flush();
    return onDisk.changeCounter + 1;
}

void Rollback(PwkFile& file) {
    if (file.changed) {
        file.changed = false;
        std::memset(file.header.signature, 0, 4);
        Commit(file);
        DiscardAll(file);
        file.commitShadow.clear();
        file.EndOperation();
    }
    ReleaseCommitLock(file);
}

void ReleaseCommitLock(PwkFile& file) {
    if ((file.shared || file.denyWrite) && file.commitLockHeld) {
        file.Unlock(0, PwkFile::kAllSlotsLock);
        file.commitLockHeld = false;
    }
}

void RecoverPendingCommit(PwkFile& file) {
    const FileHeader marked = file.header;
    std::vector<ShadowMapping> walk;
    bool complete = WalkShadowArea(file, marked, &walk);
    FileHeader copy;
    if (complete) complete = ReadHeaderCopy(file, marked, walk.back().shadow, &copy);
    if (complete) {
        // The check sees the tree as the interrupted commit left it.
        file.header = copy;
        for (const ShadowMapping& mapping : walk) AddMapping(file, mapping.home, mapping.shadow);
        if (transactionCheck != nullptr && transactionCheck(file)) complete = false;
    }

    if (!complete) {
        DiscardAll(file);
        uint8_t bytes[kHeaderLength];
        file.osFile->ReadExactAt(0, bytes, kHeaderLength);
        file.header = DecodeHeader(bytes);
        if (!HasSignature(file.header) || !HeaderValid(file.header)) RaiseInternalError(2417);
        file.committed = file.header;
        if (file.readMode) return;
        bool slotsLocked = false;
        file.osFile->lastWriteError = LockForRepair(file, &slotsLocked);
        CloseShadowArea(file);
        UnlockAfterRepair(file, slotsLocked);
        if (file.osFile->lastWriteError == 0) AdoptAsCommitted(file);
        return;
    }

    if (file.readMode) {
        // Reading through the shadow map; the marked header's counter makes the
        // next header load notice any repair by a writer.
        file.header.changeCounter = marked.changeCounter;
        file.committed = file.header;
        return;
    }

    DiscardAll(file);
    bool slotsLocked = false;
    file.osFile->lastWriteError = LockForRepair(file, &slotsLocked);
    CopyShadowAreaHome(file);
    CloseShadowArea(file);
    UnlockAfterRepair(file, slotsLocked);
    if (file.osFile->lastWriteError != 0) {
        // The shadow area is still whole: keep reading through it, refuse
        // commits, and try again at the next header load.
        for (const ShadowMapping& mapping : walk) AddMapping(file, mapping.home, mapping.shadow);
        std::memset(file.header.signature, 0, 4);
        return;
    }
    AdoptAsCommitted(file);
}

}  // namespace pwk
