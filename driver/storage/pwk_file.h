// PwkFile: one open Pinewick file in the process, shared by every table on it.
//
// A PwkFile owns its OsFile, the in-memory copy of the FileHeader, the page
// cache (page_cache.h) with the shadow map, the file's empty node and the
// byte-range locks it takes. Every operation on the file runs from SyncHeader
// (operation lock taken, header current) to EndOperation (commit, lock
// released).
//
// The FileHeader is the first 512 bytes of the file; numbers little-endian
// except the number counter, which is big-endian:
//
//   offset  width     field
//   0x00    u32       home position of this block: 0
//   0x04    u16       block length: 0x200
//   0x06    u32       shadow start (= data end of the last commit)
//   0x0a    u32       shadow end (= shadow start unless a commit is pending)
//   0x0e    4 bytes   signature "pInE"
//   0x12    u16       reserved, written back as read
//   0x14    4 bytes   number counter, big-endian
//   0x18    u32       change counter; 0 = no record tree yet
//   0x1c    u32       page number of the root page
//   0x20    60 x u32  region start per size class 0..59, in 256-byte units
//   0x110   60 x u32  region end per size class 0..59
//
// Region invariants (checked whenever a header is loaded from disk): start[0]
// = end[0] = start[1] = 0; 0 <= start[1] <= end[1] <= start[2] <= ... <=
// end[59]; end[s] - start[s] is a multiple of s; the data end stays below the
// lock area. A loaded header with a pending commit also has shadow start >= its
// data end and shadow end > shadow start, below the lock area. A change
// counter of 0 (no tree) comes with every region empty; a header whose regions
// hold blocks names a root page that starts a block of one of them. (A header
// with a counter but no block at all is the state a new file's first commit
// marks, and leaves when it is rolled back: it holds no tree to lose.)
//
// The change counter tells processes that the file changed: it grows by one
// at each step of a commit and each repair, skips 0 when it wraps, and two
// counters are compared by their signed difference (NewerCounter), so that the
// order survives the wrap past 2^31 and 2^32.
//
// Lock area (64-bit offsets from 0x80000000, where no data byte ever lies):
//
//   base + 0..1022    reader slots: a reader holds one for each operation
//   base + 1023       the writer byte: held for each write-mode operation
//   base + 1024       the commit gate (this driver's own, see below)
//   base + 1024 + m   hold lock m >= 1: record holds and table locks
//
// A commit (and a recovery's repair) locks all reader slots, waiting until
// every reader has left its operation. Waits have no limit but pause between
// tries (os::Backoff), so a waiting process costs next to nothing.
//
// The commit gate gives a waiting commit priority over new readers: a steady
// stream of readers, each holding some slot at almost every moment, would
// otherwise keep the commit from ever finding all slots free. The committer
// takes the gate (exclusive, waiting) before it waits for the slots and keeps
// it until it releases them; our readers test it (as a shared lock would,
// without taking one) before they try a slot in every kGateProbeInterval-th
// operation, and in every try after a test found it held, and back off while
// a committer has it. Priority needs no more: a reader that keeps the slots
// busy meets its next test within that many operations, and every reader then
// waits, holding no slot, until the commit is done; a reader that tests
// seldom leaves the slots free between its operations anyway. So an operation
// makes two lock calls (its slot and its unlock) and a test only now and
// then. The gate is no hold lock (hold numbers start at 1), so other
// implementations of the format never touch it: their readers ignore it and
// simply compete as before, their writers never meet it. Lock order: the
// writer byte, then the gate, then the slots. No deadlock comes of it: a reader tests the gate only while
// it holds no slot, and never waits on it while holding one; a process in
// write mode holds no reader slot; and whoever holds the gate is a committer
// or repairer that already holds the writer byte (shared mode) or is the
// file's only writer (deny-write mode).
//
// On Linux a process that may only read the file takes every lock shared
// (os.h): it still conflicts with every process that may write.
//
// Errors raised: 1163 (number asked for in read mode), 1164 (header check
// failed while asking for a number), 2328 /
// 2352 (lock / unlock with both a hold number and a kind), 2418 (a lock kind
// that names no range).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "storage/os_file.h"
#include "storage/page_cache.h"

namespace pwk {

struct TreeEntry;

constexpr uint32_t kHeaderLength = 512;
constexpr int kSizeClasses = 60;  // 0..59; class 0 holds nothing
constexpr int kLargestClass = 59;
constexpr uint64_t kLockBase = 0x80000000u;
constexpr uint32_t kReaderSlots = 1023;
constexpr uint64_t kWriterByte = kLockBase + kReaderSlots;
constexpr uint64_t kCommitGate = kLockBase + 1024;
// Reader-slot locks per test of the commit gate (above).
constexpr uint32_t kGateProbeInterval = 16;
// Data, shadow areas and header copies stay below the lock area.
constexpr uint64_t kDataLimit = kLockBase;
// The number counter has issued its last number: an ordinary error, not
// damage (a file that took four billion tables and records is sound). Reported
// as the Windows code for a full disk, as a commit that would reach the lock
// area is; the tables are copied into a new file to go on, which numbers them
// afresh.
constexpr uint32_t kErrorNumbersExhausted = 112;

struct FileHeader {
    uint32_t homePosition = 0;
    uint16_t blockLength = kHeaderLength;
    uint32_t shadowStart = 0;
    uint32_t shadowEnd = 0;
    uint8_t signature[4] = {};
    uint16_t reserved = 0;
    uint8_t numberCounter[4] = {};  // big-endian, as on disk
    uint32_t changeCounter = 0;
    int32_t rootPage = 0;
    int32_t regionStart[kSizeClasses] = {};
    int32_t regionEnd[kSizeClasses] = {};
};

void EncodeHeader(const FileHeader& header, uint8_t out[kHeaderLength]);
FileHeader DecodeHeader(const uint8_t in[kHeaderLength]);
bool HasSignature(const FileHeader& header);
void SetSignature(FileHeader& header);
// True when the region table keeps the invariants above.
bool RegionsValid(const FileHeader& header);
// The region invariants and the shadow fields of a header read from disk.
bool HeaderValid(const FileHeader& header);
// 512 + 256 x end[s] for the greatest s whose region is not empty; 512 when
// every region is empty. Meaningful only for a header whose regions are valid.
uint32_t HeaderDataEnd(const FileHeader& header);
// The change counter that follows c.
inline uint32_t NextChangeCounter(uint32_t c) { return c + 1 != 0 ? c + 1 : 1; }
// Whether counter a was written after counter b.
inline bool NewerCounter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// The default limits of batched writes: 40 dirty pages, 5000 operations.
inline constexpr uint32_t kBatchDirtyPageLimit = 40;
inline constexpr uint32_t kBatchOperationLimit = 5000;

class PwkFile {
public:
    PwkFile();
    // Releases memory only: a file that is still open is closed without a commit.
    ~PwkFile();
    PwkFile(const PwkFile&) = delete;
    PwkFile& operator=(const PwkFile&) = delete;

    // 0, 36 (the first block is not a valid header) or the error of the open.
    // On success the file is in read mode and holds the operation lock until
    // the next EndOperation. An internal error raised while the header is
    // loaded leaves the file closed, as a failed open does.
    uint32_t Open(const char* name, uint32_t mode, const char* password);
    void Close();
    // 0 when the header is current (recovering a pending commit first), 1 when
    // the file's first block is not a valid header, else the error with which
    // the operation lock failed (not a conflict: that is waited for).
    uint32_t SyncHeader();
    uint32_t EndOperation();
    void EnterWriteMode();
    void EnterReadMode();
    // Increments the number counter and stores it in file order at out: 0,
    // or kErrorNumbersExhausted (the counter and out left as they were) once
    // the counter has issued its largest number, 0xFDFFFFFF.
    uint32_t NextNumber(uint8_t out[4]);
    void SetTableNumber(const uint8_t number[4]);
    uint32_t Hold(uint32_t n);
    void ReleaseHold(uint32_t n);
    // Whether this process holds hold n (through this file's handle, which
    // every block of the process on this file shares): a wait for it could
    // only end when this process lets it go.
    bool HoldTakenHere(uint32_t n) const;
    // Releases every lock of the protocol, and the table lock n unless an
    // owner of this process holds it through LockTable (an owner releases its
    // own with UnlockTable).
    void ReleaseAllLocks(uint32_t n);
    // The table lock of table n (hold n) for an owner of this process (a
    // control block): 0 when the owner holds it, taken now or before;
    // kErrorSharingViolation (32) when another owner in this process holds it,
    // which no wait can end; kErrorLockViolation (33) while another process
    // holds it; else the error of the lock.
    uint32_t LockTable(uint32_t n, const void* owner);
    // Releases the table lock n when the owner holds it; false otherwise.
    bool UnlockTable(uint32_t n, const void* owner);
    uint32_t Size();
    uint32_t Remove();

    // Lock kinds with hold number 0: the writer byte, one reader slot (the
    // OsFile's current index, advanced on each failure), all reader slots.
    enum LockKind : int { kWriterLock = 0, kReaderSlotLock = 1, kAllSlotsLock = 2 };
    // 0 when locked, else the error code: kErrorLockViolation (33) while
    // another holder has it, which a wait retries until it is free; any other
    // error ends a wait too. Hold number n != 0 locks hold lock n and requires
    // kind 0 (2328). The reader slot and all slots go through the commit gate
    // (above). Nothing is locked, and 0 returned, while the OsFile is not open.
    uint32_t Lock(uint64_t n, int kind, bool wait);
    void Unlock(uint64_t n, int kind);

    uint32_t dirtyCount = 0;
    // The limits of batched writes on this file (tables/finish.h): their
    // commit waits while the file has fewer dirty pages and fewer operations
    // have passed. Not part of the file: no other process sees how large a
    // writer's commits are.
    uint32_t batchDirtyPageLimit = kBatchDirtyPageLimit;
    uint32_t batchOperationLimit = kBatchOperationLimit;
    // The transaction this file has joined (transactions/): the next file of
    // its list, whether the file is joined (its commits wait for the
    // transaction's), and whether it lost, through a rollback while joined,
    // changes the transaction had made (commit.h, Rollback).
    PwkFile* nextJoined = nullptr;
    bool joined = false;
    bool transactionLost = false;
    // Set by a PrepareCommit that failed after writing its mark, when the
    // committed header could not be written back over it either: the header
    // at offset 0 may still mark that commit, which a recovery would then roll
    // forward.
    bool markMayRemain = false;
    bool commitLockHeld = false;
    TreeEntry* emptyNode = nullptr;
    std::unique_ptr<OsFile> osFile;
    bool shared = false;
    bool denyWrite = false;
    bool readMode = true;
    bool usable = false;
    bool changed = false;
    bool synced = false;
    uint32_t oldDataEnd = 0;
    int32_t lastTemporaryPage = 0;
    FileHeader header;
    // The header of the state committed on disk, as last loaded or committed:
    // the in-memory header may differ from it before a commit (numbers issued,
    // blocks freed), and a commit must shadow every block that this state uses.
    FileHeader committed;
    // False while the file has no header on disk (it was empty when loaded).
    bool headerOnDisk = false;
    PageCache cache;
    // The entry that NextEntry or PreviousEntry returned last, its leaf, and
    // the entry shape epoch it was found at (record_tree.cpp).
    TreeEntry* lastNeighbour = nullptr;
    CachedPage* lastNeighbourPage = nullptr;
    uint64_t lastNeighbourEpoch = 0;
    // The entries that the last exact searches found, each with its leaf (none
    // once forgotten), the oldest replaced first: a search for the same key, or
    // the removal of such an entry, needs no descent (record_tree.cpp).
    struct FoundEntry {
        TreeEntry* entry = nullptr;
        CachedPage* page = nullptr;
    };
    static constexpr uint32_t kFoundEntries = 4;
    FoundEntry found[kFoundEntries];
    uint32_t nextFound = 0;
    // The leaf where the last exact search ended without finding its key, the
    // entry shape epoch then, and the key: an insert of that key while no
    // entry has moved belongs in that leaf (none once forgotten).
    CachedPage* missLeaf = nullptr;
    uint64_t missEpoch = 0;
    std::vector<uint8_t> missKey;
    // The last header read from disk that passed the checks, as bytes and decoded.
    uint8_t lastHeaderBytes[kHeaderLength] = {};
    FileHeader lastHeader;
    bool lastHeaderValid = false;
    // Where the blocks of the commit under way went in its shadow area (home
    // position, shadow position), kept from PrepareCommit to ApplyCommit so that
    // a failed second phase can go on reading through them (commit.cpp).
    std::vector<ShadowMapping> commitShadow;
    // The owner of each table lock this process holds, by table number.
    std::map<uint32_t, const void*> tableLockOwners;

private:
    // After an open whose header check failed or raised: nothing open, nothing
    // locked, nothing cached.
    void ForgetFailedOpen();
    uint32_t TryLock(uint64_t n, int kind);
    // Reader-slot locks to go until the next one tests the commit gate.
    uint32_t locksUntilGateProbe_ = 0;
};

}  // namespace pwk
