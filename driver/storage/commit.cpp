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
// (the header copy), that copy names the same shadow area, and every other
// block goes home to the start of a block of its own class in the copy's
// region table, no two to the same home; anything else is rolled back, which
// is safe because nothing home was touched before the mark. Every flush before
// the mark must succeed: a flush that fails counts as a failed write.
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
// - A complete shadow area that the transaction check cannot decide is left
//   alone: nothing is rolled either way, in memory or on disk, and the
//   operation fails (UndecidedPendingCommit). Without an installed check every
//   complete shadow area rolls forward.
#include "storage/commit.h"

#include <algorithm>
#include <cstring>

#include "platform/os.h"
#include "storage/allocation.h"
#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/page_format.h"
#include "storage/savepoint.h"

namespace pwk {
namespace {

TransactionCheck transactionCheck = nullptr;
JoinedFileRelease joinedFileRelease = nullptr;

uint32_t RoundToUnit(uint32_t length) { return (length + 255) & ~255u; }

uint32_t HomePosition(int32_t pageNumber) { return kHeaderLength + 256u * static_cast<uint32_t>(pageNumber); }

// A header as the engine writes it. Its home position and block length are
// the format's, whatever a damaged header that was read held: the recovery
// finds the header copy of a shadow area by them.
void EncodeHeaderToWrite(FileHeader header, uint8_t bytes[kHeaderLength]) {
    header.homePosition = 0;
    header.blockLength = kHeaderLength;
    EncodeHeader(header, bytes);
}

void WriteHeaderAt(PwkFile& file, uint32_t position, const FileHeader& header) {
    uint8_t bytes[kHeaderLength];
    EncodeHeaderToWrite(header, bytes);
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

// A header without a pending commit: its shadow area is empty at its data end.
FileHeader Unmarked(FileHeader header) {
    header.shadowStart = header.shadowEnd = HeaderDataEnd(header);
    return header;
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
// is taken first, as the lock order asks. The locks go with the repair, also
// when it stops at an internal error: a slot lock left behind would keep every
// other process waiting. A lock that fails (a file this process may only
// read) is the repair's error: it then counts as a failed write, and nothing
// is written.
class RepairLock {
public:
    explicit RepairLock(PwkFile& file) : file_(file) {
        if (file.denyWrite) {
            error_ = file.Lock(0, PwkFile::kWriterLock, true);
            writerLocked_ = error_ == 0;
        }
        if (error_ == 0 && (file.shared || file.denyWrite) && !file.commitLockHeld) {
            error_ = file.Lock(0, PwkFile::kAllSlotsLock, true);
            slotsLocked_ = error_ == 0;
        }
    }
    ~RepairLock() {
        if (slotsLocked_) file_.Unlock(0, PwkFile::kAllSlotsLock);
        if (writerLocked_) file_.Unlock(0, PwkFile::kWriterLock);
    }
    RepairLock(const RepairLock&) = delete;
    RepairLock& operator=(const RepairLock&) = delete;
    // 0, or the error of the lock that failed.
    uint32_t Error() const { return error_; }

private:
    PwkFile& file_;
    uint32_t error_ = 0;
    bool writerLocked_ = false;
    bool slotsLocked_ = false;
};

// One block of a shadow area as the walk found it.
struct ShadowBlock {
    uint32_t home;
    uint32_t at;
    uint32_t length;
};

// Walks the shadow area named by the header at offset 0. Complete only when
// every block reads in full, lies inside the area with a sound length and home
// position, and the walk ends exactly at the shadow end on the 512-byte header
// copy (home position 0).
bool WalkShadowArea(PwkFile& file, const FileHeader& marked, std::vector<ShadowBlock>* walk) {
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
        walk->push_back({home, static_cast<uint32_t>(position), length});
        position += length;
        endsOnHeader = home == 0;
    }
    return endsOnHeader;
}

// Whether every block of the walk goes home to the start of a block of the
// region of its own class in the header copy (the state the commit leaves),
// and no two blocks go to the same home. Only then is copying home sound: a
// damaged home position would write its block over a live page.
bool BlocksFitTheirHomes(const FileHeader& copy, const std::vector<ShadowBlock>& walk) {
    std::vector<uint32_t> homes;
    homes.reserve(walk.size());
    for (const ShadowBlock& block : walk) {
        if (block.home == 0) continue;  // the header copy, which ends the walk
        const int64_t unit = (block.home - kHeaderLength) / 256;
        const int s = ClassOfLength(block.length);
        const int64_t start = copy.regionStart[s];
        if (unit < start || unit >= copy.regionEnd[s] || (unit - start) % s != 0) return false;
        homes.push_back(block.home);
    }
    std::sort(homes.begin(), homes.end());
    return std::adjacent_find(homes.begin(), homes.end()) == homes.end();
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

// Copies every block of the walk to its home. The blocks are read again, so
// what the walk checked is checked again: a block that no longer begins with
// the home and length the walk found raises 2412 before it is written.
void CopyShadowAreaHome(PwkFile& file, const std::vector<ShadowBlock>& walk) {
    std::vector<uint8_t> block;
    for (const ShadowBlock& shadow : walk) {
        block.resize(shadow.length);
        file.osFile->ReadExactAt(shadow.at, block.data(), shadow.length);
        if (LoadLE32(block.data()) != shadow.home ||
            RoundToUnit(LoadLE16(block.data() + 4)) != shadow.length) {
            RaiseInternalError(2412);
        }
        file.osFile->WriteAt(shadow.home, block.data(), shadow.length);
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

void SetJoinedFileRelease(JoinedFileRelease release) { joinedFileRelease = release; }

void ReleaseJoinedFile(PwkFile& file) {
    if (file.joined && joinedFileRelease != nullptr) joinedFileRelease(file);
}

uint32_t Commit(PwkFile& file) {
    uint32_t result = PrepareCommit(file);
    if (result == 0) ApplyCommit(file);
    return result;
}

namespace {

// Runs a commit phase. A phase cut short by an internal error leaves the
// commit lock (every reader slot) held, pages half moved between blocks and
// half written: the file is rolled back before the error goes on, which
// releases the lock and drops that state (the pages retained during the phase
// too, which may describe a state that never reached the disk), so that
// neither another process nor the next commit of this one meets it. A mark
// already on disk stays: its shadow area is complete, and the next header load
// recovers it.
template <typename Phase>
uint32_t RollBackOnError(PwkFile& file, Phase phase) {
    try {
        return phase();
    } catch (...) {
        Rollback(file);
        throw;
    }
}

uint32_t PrepareCommitPhase(PwkFile& file) {
    uint32_t result = 0;
    file.markMayRemain = false;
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
    file.header.changeCounter = NextChangeCounter(file.header.changeCounter);

    file.osFile->lastWriteError = 0;
    file.commitShadow.clear();
    if (!file.headerOnDisk) {
        // A new file gets its empty committed header first, so that a crash in
        // the middle of its first commit leaves a file that opens, empty.
        WriteHeaderAt(file, 0, Unmarked(file.committed));
        file.osFile->Flush();
    }
    WriteGather shadow(file);
    WriteGather home(file);
    for (CachedPage* page : pages) WritePage(file, page, true, shadow, home);
    // The header copy records the final shadow end, its own block included.
    uint32_t copyAt = file.header.shadowEnd;
    file.header.shadowEnd += kHeaderLength;
    uint8_t copy[kHeaderLength];
    EncodeHeaderToWrite(file.header, copy);
    shadow.Add(copyAt, copy, kHeaderLength);
    file.commitShadow.push_back({0, copyAt});
    shadow.Write();
    home.Write();
    // A failed flush may have lost writes that succeeded: the mark is written
    // only over a shadow area known to be on disk.
    file.osFile->Flush();
    if (file.osFile->lastWriteError != 0) return FailCommit(file, file.osFile->lastWriteError);

    oldHeader.shadowStart = shadowStart;
    oldHeader.shadowEnd = file.header.shadowEnd;
    WriteHeaderAt(file, 0, oldHeader);
    file.osFile->Flush();
    if (file.osFile->lastWriteError != 0) {
        // A mark that is not known to be on disk leaves the commit undone, and
        // it is reported so. The mark may still stand in the system's cache,
        // where a later recovery would roll the commit forward after all: the
        // committed header is written back over it.
        const uint32_t error = file.osFile->lastWriteError;
        file.osFile->lastWriteError = 0;
        WriteHeaderAt(file, 0, Unmarked(file.committed));
        file.osFile->Flush();
        // Noted after the rollback, which runs a commit of its own and so
        // starts this note afresh.
        const bool markMayRemain = file.osFile->lastWriteError != 0;
        FailCommit(file, error);
        file.markMayRemain = markMayRemain;
        return error;
    }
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
    ChangesSettled(file);
    return 0;
}

}  // namespace

uint32_t PrepareCommit(PwkFile& file) {
    return RollBackOnError(file, [&] { return PrepareCommitPhase(file); });
}

uint32_t ApplyCommit(PwkFile& file) {
    return RollBackOnError(file, [&] { return ApplyCommitPhase(file); });
}

uint32_t CloseShadowArea(PwkFile& file) {
    file.osFile->Flush();
    uint8_t bytes[kHeaderLength];
    file.osFile->ReadExactAt(0, bytes, kHeaderLength);
    FileHeader onDisk = DecodeHeader(bytes);
    if (!RegionsValid(onDisk)) RaiseInternalError(2417);
    uint32_t end = HeaderDataEnd(onDisk);
    const uint32_t counter = NextChangeCounter(onDisk.changeCounter);
    StoreLE32(bytes + 0x00, 0);
    StoreLE16(bytes + 0x04, kHeaderLength);
    StoreLE32(bytes + 0x06, end);
    StoreLE32(bytes + 0x0a, end);
    StoreLE32(bytes + 0x18, counter);
    file.osFile->WriteAt(0, bytes, kHeaderLength);
    file.osFile->Flush();
    return counter;
}

namespace {

void DropChanges(PwkFile& file) {
    if (file.changed) {
        file.changed = false;
        std::memset(file.header.signature, 0, 4);
        Commit(file);
        DiscardAll(file);
        file.commitShadow.clear();
        file.EndOperation();
    }
    ReleaseCommitLock(file);
    ChangesSettled(file);
}

}  // namespace

void Rollback(PwkFile& file) {
    if (file.joined && file.changed) file.transactionLost = true;
    DropChanges(file);
}

void RollbackOwnChanges(PwkFile& file) { DropChanges(file); }

void ReleaseCommitLock(PwkFile& file) {
    if ((file.shared || file.denyWrite) && file.commitLockHeld) {
        file.Unlock(0, PwkFile::kAllSlotsLock);
        file.commitLockHeld = false;
    }
}

namespace {

void MapShadowBlocks(PwkFile& file, const std::vector<ShadowBlock>& walk) {
    for (const ShadowBlock& block : walk) AddMapping(file, block.home, block.at);
}

void Recover(PwkFile& file) {
    const FileHeader marked = file.header;
    std::vector<ShadowBlock> walk;
    bool complete = WalkShadowArea(file, marked, &walk);
    FileHeader copy;
    if (complete) complete = ReadHeaderCopy(file, marked, walk.back().at, &copy);
    if (complete) complete = BlocksFitTheirHomes(copy, walk);
    if (complete) {
        // The check sees the tree as the interrupted commit left it.
        file.header = copy;
        MapShadowBlocks(file, walk);
        const PendingCommitDecision decision =
            transactionCheck != nullptr ? transactionCheck(file) : PendingCommitDecision::kRollForward;
        // Left as it is: the handler below drops what was loaded for the check.
        if (decision == PendingCommitDecision::kUndecided)
            throw UndecidedPendingCommit{kErrorUndecidedCommit};
        if (decision == PendingCommitDecision::kRollBack) complete = false;
    }

    if (!complete) {
        DiscardAll(file);
        uint8_t bytes[kHeaderLength];
        file.osFile->ReadExactAt(0, bytes, kHeaderLength);
        file.header = DecodeHeader(bytes);
        if (!HasSignature(file.header) || !HeaderValid(file.header)) RaiseInternalError(2417);
        file.committed = file.header;
        if (file.readMode) return;
        {
            RepairLock lock(file);
            file.osFile->lastWriteError = lock.Error();
            CloseShadowArea(file);
        }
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
    {
        RepairLock lock(file);
        file.osFile->lastWriteError = lock.Error();
        CopyShadowAreaHome(file, walk);
        CloseShadowArea(file);
    }
    if (file.osFile->lastWriteError != 0) {
        // The shadow area is still whole: keep reading through it, refuse
        // commits, and try again at the next header load.
        MapShadowBlocks(file, walk);
        std::memset(file.header.signature, 0, 4);
        return;
    }
    AdoptAsCommitted(file);
}

}  // namespace

void RecoverPendingCommit(PwkFile& file) {
    try {
        Recover(file);
    } catch (...) {
        // A recovery cut short (or undecided) leaves the mark on disk, or a
        // header half judged in memory: nothing of it is kept, and the next
        // header load runs the recovery again.
        DiscardAll(file);
        std::memset(file.header.signature, 0, 4);
        throw;
    }
}

}  // namespace pwk
