// Navigation: positioning, sequential reading in record and key order, direct
// reads, positions and the wait for held records (see navigation.h).
//
// Pointers into the tree. Entries returned by searches live in cached pages
// and stay valid only until the next search may evict their page. Whatever a
// read needs from a key entry (its record number) is copied out before the
// data record is searched, and the position entry is always the block's own
// copy, never a stored entry.
//
// Key entries live in the key's file (the table's file, or the private file of
// a dynamic index); data records always in the table's file.
#include "tables/navigation.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "blocks/operations.h"
#include "hvrunx/services.h"
#include "platform/os.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"
#include "tables/finish.h"
#include "tables/key_encoding.h"
#include "tables/memos.h"
#include "tables/records.h"

namespace pwk {

namespace {

constexpr int32_t kErrorBadDataRecord = 2580;
constexpr int32_t kErrorBadKeyEntry = 2581;
constexpr int32_t kErrorNoProgress = 2582;

constexpr uint16_t kReadRequests = OPEN_HOLD_REQUESTED | OPEN_WATCH_REQUESTED | OPEN_NO_MEMOS_REQUESTED;
constexpr uint32_t kClockPerSecond = 100;
constexpr int32_t kWaitWithoutLimit = -1;

enum SequenceState : uint32_t {
    kAtRecord = 0,
    kAtKeyEntry = 1,
    kRecordEnds = 2,
    kAtGivenRecord = 3,
    kLocateThenRecords = 4,
    kKeyEnds = 5,
    kAtGivenKeyValue = 6,
    kLocateThenKey = 7,
    kAtKeyOfRecord = 8,
};

void ClearReadRequests(Drv_FCB* block) {
    block->openFlags = static_cast<uint16_t>(block->openFlags & ~kReadRequests);
}

void SetFlags(Drv_FCB* block, uint16_t flags) {
    block->openFlags = static_cast<uint16_t>(block->openFlags | flags);
}

bool Requested(const Drv_FCB* block, uint16_t flag) { return (block->openFlags & flag) != 0; }

// A table that can be read: open, on a file, with a record buffer.
bool Readable(const Drv_FCB* block) {
    return (block->openFlags & OPEN_TABLE_OPEN) != 0 && block->file != nullptr &&
           block->recordBuffer != nullptr && block->recordLength != 0;
}

void ReplacePositionEntry(Drv_FCB* block, TreeEntry* entry) {
    if (block->positionEntry != nullptr) FreeEntry(block->positionEntry);
    block->positionEntry = entry;
}

// A copy of source (key, value and lengths; no links) in place of held,
// which is reused when it has the same lengths and was allocated on its own,
// else freed. The candidates of a read in sequence all have one shape, so the
// read allocates nothing per record. (By value: the control block that holds
// the position is packed, so no pointer to its field is taken.)
TreeEntry* CopyEntryOver(TreeEntry* held, const TreeEntry* source) {
    if (held != nullptr && held->blockOffset == 0 && held->totalLength == source->totalLength &&
        held->keyLength == source->keyLength) {
        std::memcpy(held->Bytes(), source->Bytes(), source->totalLength);
        return held;
    }
    TreeEntry* copy = Clone(source);
    if (held != nullptr) FreeEntry(held);
    return copy;
}

// The copy of the candidate that a sequential read works on, kept from read
// to read for its room (see CopyEntryOver). One sequential read runs at a
// time: the driver is never entered on two threads, and a read raises no
// host event that could start another. Freed when the library is unloaded.
struct CandidateCopy {
    TreeEntry* entry = nullptr;
    ~CandidateCopy() { FreeEntry(entry); }
} candidateCopy;

bool IsDataRecord(const TreeEntry* entry, const uint8_t table[4]) {
    return entry->keyLength == kDataKeyLength && IsTableEntryOfKind(entry, table, kDataKind);
}

// The record number of a candidate: R of a data record, the last 4 bytes of a
// key entry.
void CandidateRecord(const TreeEntry* entry, const uint8_t table[4], uint8_t record[4]) {
    const uint8_t* source =
        IsDataRecord(entry, table) ? EntryRecordNumber(entry) : KeyEntryRecordNumber(entry);
    std::memcpy(record, source, kRawNumberLength);
}

// The position's record number: R at key bytes 5..8 in record order, the last
// 4 bytes of the key entry in key order.
uint8_t* PositionRecord(Drv_FCB* block) {
    TreeEntry* position = block->positionEntry;
    return block->orderKey == nullptr ? position->Bytes() + kRecordOffset : KeyEntryRecordNumber(position);
}

// ------------------------------------------------------------------ candidates

// A key entry of the order key found by a search, or none: entries of another
// table or kind count as none, and one of the wrong length is damage.
TreeEntry* AcceptKeyEntry(const Drv_FCB* block, const Drv_KCB* key, TreeEntry* entry) {
    if (entry == nullptr || !IsTableEntryOfKind(entry, block->tableNumber, static_cast<uint8_t>(key->kind))) {
        return nullptr;
    }
    if (entry->totalLength != block->positionEntry->totalLength ||
        entry->keyLength != block->positionEntry->keyLength) {
        RaiseInternalError(kErrorBadKeyEntry);
    }
    return entry;
}

TreeEntry* KeyEntryAfter(Drv_FCB* block, const TreeEntry* probe, int direction) {
    Drv_KCB* key = block->orderKey;
    PwkFile& file = *key->file;
    TreeEntry* entry = direction == kForwards ? NextEntry(file, probe) : PreviousEntry(file, probe);
    return AcceptKeyEntry(block, key, entry);
}

// The entry equal to the position entry; for a unique key only, since the
// record number belongs to the key of a duplicate key's entries.
TreeEntry* KeyEntryEqual(Drv_FCB* block) {
    Drv_KCB* key = block->orderKey;
    return AcceptKeyEntry(block, key, FindExact(*key->file, block->positionEntry));
}

TreeEntry* RecordAfter(Drv_FCB* block, const uint8_t record[4], int direction) {
    PwkFile& file = *block->file;
    return direction == kForwards ? NextDataRecord(file, block->tableNumber, record)
                                  : PreviousDataRecord(file, block->tableNumber, record);
}

TreeEntry* RecordAtEnd(Drv_FCB* block, int direction) {
    PwkFile& file = *block->file;
    return direction == kForwards ? FirstOfKind(file, block->tableNumber, kDataKind)
                                  : LastOfKind(file, block->tableNumber, kDataKind);
}

// States 4 and 7: the first entry with the position's value in the reading
// direction (for a duplicate key, the lowest record number forwards and the
// highest backwards), else the next one beyond it.
TreeEntry* LocateCandidate(Drv_FCB* block, int direction) {
    NativeToRaw(direction == kForwards ? 0u : 0xFFFFFFFFu, KeyEntryRecordNumber(block->positionEntry));
    if ((block->orderKey->flags & KEY_DUPLICATES) == 0) {
        if (TreeEntry* equal = KeyEntryEqual(block)) return equal;
    }
    return KeyEntryAfter(block, block->positionEntry, direction);
}

TreeEntry* FindCandidate(Drv_FCB* block, int direction, uint32_t* newState) {
    const uint8_t* table = block->tableNumber;
    switch (block->sequenceState) {
        case kRecordEnds:
            *newState = kAtRecord;
            return RecordAtEnd(block, direction);
        case kAtRecord:
            *newState = kAtRecord;
            return RecordAfter(block, PositionRecord(block), direction);
        case kAtGivenRecord: {
            *newState = kAtRecord;
            const uint8_t* record = PositionRecord(block);
            if (TreeEntry* exact = FindDataRecord(*block->file, table, record)) return exact;
            if (TreeEntry* near = RecordAfter(block, record, direction)) return near;
            return LastOfKind(*block->file, table, kDataKind);
        }
        case kKeyEnds: {
            *newState = kAtKeyEntry;
            Drv_KCB* key = block->orderKey;
            const uint8_t kind = static_cast<uint8_t>(key->kind);
            TreeEntry* end = direction == kForwards ? FirstOfKind(*key->file, table, kind)
                                                    : LastOfKind(*key->file, table, kind);
            return AcceptKeyEntry(block, key, end);
        }
        case kAtKeyEntry:
            *newState = kAtKeyEntry;
            return KeyEntryAfter(block, block->positionEntry, direction);
        case kLocateThenRecords:
            *newState = kAtRecord;
            return LocateCandidate(block, direction);
        case kAtGivenKeyValue:
            *newState = kAtKeyEntry;
            if (TreeEntry* equal = KeyEntryEqual(block)) return equal;
            return KeyEntryAfter(block, block->positionEntry, direction);
        case kLocateThenKey:
            *newState = kAtKeyEntry;
            return LocateCandidate(block, direction);
        case kAtKeyOfRecord: {
            *newState = kAtKeyEntry;
            if (TreeEntry* data =
                    FindDataRecord(*block->file, table, block->positionEntry->Bytes() + kRecordOffset)) {
                return data;
            }
            Drv_KCB* key = block->orderKey;
            return AcceptKeyEntry(block, key, LastOfKind(*key->file, table, static_cast<uint8_t>(key->kind)));
        }
        default:
            RaiseInternalError(kErrorBadKeyEntry);
    }
}

// From a position that is a place in the tree (states 0 and 1) a read moves
// strictly beyond it in its direction: the position then takes the
// candidate's key, so a walk passes every entry at most once and ends. The
// searches only ever return keys beyond their probe, and the candidates keep
// the position's layout (data records of 9-byte keys, key entries of the
// key's length); a candidate that is not beyond is damage.
void RequireProgress(const Drv_FCB* block, const TreeEntry* candidate, int direction) {
    const int order = CompareKeys(candidate, block->positionEntry);
    if (direction == kForwards ? order <= 0 : order >= 0) RaiseInternalError(kErrorNoProgress);
}

// The stored image of a data record in the program's character set.
std::vector<uint8_t> ProgramImage(const Drv_FCB* block, const TreeEntry* data) {
    if (data->ValueLength() != block->recordLength) RaiseInternalError(kErrorBadDataRecord);
    std::vector<uint8_t> image(data->Value(), data->Value() + block->recordLength);
    ConvertRecordStrings(block, image.data(), 0);
    return image;
}

// Step 5 of a sequential read: the position moves to the candidate.
void MoveToCandidate(Drv_FCB* block, const TreeEntry* candidate, uint32_t state, uint32_t newState) {
    uint8_t record[4];
    CandidateRecord(candidate, block->tableNumber, record);
    if (state == kLocateThenRecords) {
        SetOrder(block, nullptr);
        std::memcpy(PositionRecord(block), record, kRawNumberLength);
    } else if (state == kAtKeyOfRecord && IsDataRecord(candidate, block->tableNumber)) {
        // Built from the candidate's own image, not from the record buffer: a
        // skip does not read the record, and the buffer may hold another one.
        std::vector<uint8_t> image = ProgramImage(block, candidate);
        TreeEntry* entry = BuildKeyEntry(block, block->orderKey, image.data());
        std::memcpy(KeyEntryRecordNumber(entry), record, kRawNumberLength);
        ReplacePositionEntry(block, entry);
    } else {
        block->positionEntry = CopyEntryOver(block->positionEntry, candidate);
    }
    block->sequenceState = newState;
}

// The answer of a read whose record another block of this process holds. The
// process waits only inside this call, so no wait can see that hold end:
// the wait loop ends at once with 43, as when the wait expired. Never posted.
constexpr int32_t kHeldInThisProcess = -ERR_HELD;

// The hold of a record for a read that asked for it: 0, or 43 after ending
// the operation when another holder has it (kHeldInThisProcess when that
// holder is another block of this process). A hold that failed for any other
// reason would fail every retry alike: its error ends the read.
int32_t TakeRequestedHold(Drv_FCB* block, const uint8_t record[4]) {
    if (!Requested(block, OPEN_HOLD_REQUESTED)) return 0;
    PwkFile& file = *block->file;
    const uint32_t error = file.Hold(RawToNative(record));
    if (error != 0) {
        const bool here = error == os::kErrorLockViolation && file.HoldTakenHere(RawToNative(record));
        FinishOperation(block, 0);
        if (here) return kHeldInThisProcess;
        return error == os::kErrorLockViolation ? ERR_HELD : static_cast<int32_t>(error);
    }
    SetFlags(block, OPEN_CURRENT_HELD);
    return 0;
}

// A read that answered 43 ran FinishOperation first, so that the process
// that holds the record is not kept out of the file while this one pauses.
template <typename Read>
int32_t WaitLoop(Drv_FCB* block, Read read) {
    StartWait(block);
    os::Backoff backoff;
    for (;;) {
        const int32_t result = read();
        if (result == kHeldInThisProcess) {
            ClearReadRequests(block);
            return ERR_HELD;
        }
        if (result != ERR_HELD || WaitExpired(block)) return result;
        backoff.Wait();
    }
}

}  // namespace

// ------------------------------------------------------------------ reading one record

namespace {

// FetchRecord without the end of the read.
int32_t ReadRecordImage(Drv_FCB* block, TreeEntry* entry) {
    ReleaseCurrent(block);
    if (entry == nullptr) return ERR_RECORD_NOT_FOUND;
    const uint8_t* table = block->tableNumber;
    TreeEntry* data = entry;
    uint8_t record[4];
    CandidateRecord(entry, table, record);
    if (!IsDataRecord(entry, table)) {
        data = FindDataRecord(*block->file, table, record);
        if (data == nullptr) return ERR_RECORD_NOT_FOUND;
    }
    if (data->ValueLength() != block->recordLength) RaiseInternalError(kErrorBadDataRecord);

    const int32_t held = TakeRequestedHold(block, record);
    if (held != 0) return held;

    uint8_t* buffer = block->recordBuffer;
    std::memcpy(buffer, data->Value(), block->recordLength);
    ConvertRecordStrings(block, buffer, 0);
    std::memcpy(block->savedImage, buffer, block->recordLength);
    std::memcpy(block->currentRecord, record, kRawNumberLength);

    if (Requested(block, OPEN_WATCH_REQUESTED)) {
        SetFlags(block, OPEN_WATCH_VALID);
        PrepareWatchCopies(block);
    }
    return 0;
}

}  // namespace

int32_t FetchRecord(Drv_FCB* block, TreeEntry* entry, bool withMemos) {
    const int32_t result = ReadRecordImage(block, entry);
    if (withMemos) {
        if (result == 0) {
            FetchMemos(block);
        } else if (result != ERR_HELD) {
            ClearReadRequests(block);
        }
    }
    return result;
}

void FetchMemos(Drv_FCB* block) {
    if (Requested(block, OPEN_NO_MEMOS_REQUESTED)) {
        SetFlags(block, OPEN_MEMOS_NOT_LOADED);
    } else if (block->memoCount != 0) {
        uint8_t record[4];
        std::memcpy(record, block->currentRecord, kRawNumberLength);
        static_cast<void>(MemoIO(block, record, kMemoRead));
    }
    ClearReadRequests(block);
}

// ------------------------------------------------------------------ positioning

void SetOrder(Drv_FCB* block, Drv_KCB* key) {
    block->orderKey = key;
    if (key != nullptr) {
        ReplacePositionEntry(block, BuildKeyEntry(block, key, block->recordBuffer));
        return;
    }
    TreeEntry* probe = NewEntry(kDataKeyLength, 0);
    std::memcpy(probe->Key(), block->tableNumber, kRawNumberLength);
    probe->Key()[kKindOffset] = kDataKind;
    ReplacePositionEntry(block, probe);
}

namespace {

// A key that is pending is read as its entries stand: an index is brought up
// to date by a build, which the program asks for (key_build.h).
int32_t ReadableThrough(Drv_FCB* block) { return Readable(block) ? 0 : ERR_NOT_OPEN; }

int32_t Position(Drv_FCB* block, Drv_KCB* key, uint32_t state) {
    if (const int32_t refused = ReadableThrough(block)) return refused;
    SetOrder(block, key);
    block->sequenceState = state;
    return 0;
}

}  // namespace

int32_t OrderRecords(Drv_FCB* block) { return Position(block, nullptr, kRecordEnds); }

int32_t OrderRecordsAt(Drv_FCB* block, int32_t record) {
    if (record <= 0) return OrderRecords(block);
    const int32_t result = Position(block, nullptr, kAtGivenRecord);
    if (result == 0) NativeToRaw(static_cast<uint32_t>(record), PositionRecord(block));
    return result;
}

int32_t OrderRecordsFromPosition(Drv_FCB* block, const uint8_t* position, uint32_t length) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    if (position == nullptr || length < kRawNumberLength) return ERR_RECORD_NOT_FOUND;
    Position(block, nullptr, kAtGivenRecord);
    std::memcpy(PositionRecord(block), position, kRawNumberLength);
    return 0;
}

int32_t LocateThenRecords(Drv_FCB* block, Drv_KCB* key) { return Position(block, key, kLocateThenRecords); }

int32_t OrderKey(Drv_FCB* block, Drv_KCB* key) { return Position(block, key, kKeyEnds); }

int32_t LocateThenKey(Drv_FCB* block, Drv_KCB* key) { return Position(block, key, kLocateThenKey); }

int32_t OrderKeyAtRecord(Drv_FCB* block, Drv_KCB* key, int32_t record) {
    if (record <= 0) return OrderKey(block, key);
    const int32_t result = Position(block, key, kAtKeyOfRecord);
    // Key bytes 5..8 carry the record number until the first read replaces the
    // entry; every key entry has at least 9 bytes (5 + components + 4).
    if (result == 0)
        NativeToRaw(static_cast<uint32_t>(record), block->positionEntry->Bytes() + kRecordOffset);
    return result;
}

int32_t OrderKeyAtValue(Drv_FCB* block, Drv_KCB* key, int32_t record) {
    const int32_t result = Position(block, key, kAtGivenKeyValue);
    if (result == 0) NativeToRaw(static_cast<uint32_t>(record), PositionRecord(block));
    return result;
}

int32_t OrderKeyFromPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t* position, uint32_t length) {
    if (const int32_t refused = ReadableThrough(block)) return refused;
    const uint32_t components = KeyComponentBytes(key);
    if (position == nullptr || length < kRawNumberLength + components) return ERR_RECORD_NOT_FOUND;
    Position(block, key, kAtGivenKeyValue);
    TreeEntry* entry = block->positionEntry;
    std::memcpy(entry->Bytes() + kKeyEntryPrefixLength, position + kRawNumberLength, components);
    std::memcpy(KeyEntryRecordNumber(entry), position, kRawNumberLength);
    return 0;
}

// ------------------------------------------------------------------ sequential reading

int32_t ReadSequential(Drv_FCB* block, int mode, int direction) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    // Before the first positioning of this open the sequence starts as after
    // operation 41: record order from the first record, or backwards from the
    // last.
    if (block->positionEntry == nullptr) OrderRecords(block);
    for (;;) {
        const uint32_t state = block->sequenceState;
        uint32_t newState = state;
        TreeEntry* candidate = FindCandidate(block, direction, &newState);
        if (candidate != nullptr && (state == kAtRecord || state == kAtKeyEntry)) {
            RequireProgress(block, candidate, direction);
        }
        if (mode == kTestOnly) return candidate == nullptr ? 1 : 0;
        if (candidate == nullptr) {
            ClearReadRequests(block);
            return ERR_NO_RECORD;
        }
        // The candidate may lie in a page that the data record search evicts:
        // the position takes its copy first when the record turns out missing.
        candidateCopy.entry = CopyEntryOver(candidateCopy.entry, candidate);
        TreeEntry* const kept = candidateCopy.entry;
        if (mode == kReadRecord) {
            const int32_t result = FetchRecord(block, kept, false);
            if (result == ERR_HELD) return result;
            if (result != 0 && result != ERR_RECORD_NOT_FOUND) {
                ClearReadRequests(block);
                return result;
            }
            MoveToCandidate(block, kept, state, newState);
            if (result == ERR_RECORD_NOT_FOUND) continue;
            FetchMemos(block);
            return 0;
        }
        MoveToCandidate(block, kept, state, newState);
        return 0;
    }
}

int32_t ReadNext(Drv_FCB* block, int direction) {
    return WaitLoop(block, [&] { return ReadSequential(block, kReadRecord, direction); });
}

int32_t SkipRecords(Drv_FCB* block, int32_t count) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    const int direction = count < 0 ? kBackwards : kForwards;
    // Counted in 64 bits: the magnitude of the most negative count.
    int64_t moves = count < 0 ? -static_cast<int64_t>(count) : count;
    for (; moves > 0; --moves) {
        if (ReadSequential(block, kMoveOnly, direction) != 0) break;
    }
    return 0;
}

// ------------------------------------------------------------------ direct reads

namespace {

int32_t FetchDataRecord(Drv_FCB* block, const uint8_t record[4]) {
    return FetchRecord(block, FindDataRecord(*block->file, block->tableNumber, record), true);
}

// Operation 15's entry: for a unique key the entry equal to the record
// buffer's; for a duplicate key the one with the lowest record number among
// those with the buffer's value.
int32_t FetchByKey(Drv_FCB* block, Drv_KCB* key) {
    OwnedEntry probe(BuildKeyEntry(block, key, block->recordBuffer));
    PwkFile& file = *key->file;
    TreeEntry* found = nullptr;
    if ((key->flags & KEY_DUPLICATES) == 0) {
        found = FindExact(file, probe.get());
    } else {
        NativeToRaw(0, KeyEntryRecordNumber(probe.get()));
        TreeEntry* next = NextEntry(file, probe.get());
        const uint32_t valueBytes = probe->keyLength - kRawNumberLength;
        if (next != nullptr && next->keyLength == probe->keyLength &&
            std::memcmp(next->Key(), probe->Key(), valueBytes) == 0) {
            found = next;
        }
    }
    return FetchRecord(block, found, true);
}

int32_t FetchByKeyPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t* position) {
    const uint32_t components = KeyComponentBytes(key);
    OwnedEntry probe(BuildKeyEntry(block, key, nullptr));
    std::memcpy(probe->Bytes() + kKeyEntryPrefixLength, position + kRawNumberLength, components);
    std::memcpy(KeyEntryRecordNumber(probe.get()), position, kRawNumberLength);
    TreeEntry* found = FindExact(*key->file, probe.get());
    // The key value changed since the position was taken when the entry is
    // gone or now belongs to another record.
    if (found != nullptr && (found->totalLength != probe->totalLength ||
                             std::memcmp(KeyEntryRecordNumber(found), position, kRawNumberLength) != 0)) {
        found = nullptr;
    }
    return FetchRecord(block, found, true);
}

}  // namespace

int32_t ReadByNumber(Drv_FCB* block, int32_t record) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    uint8_t raw[4];
    NativeToRaw(static_cast<uint32_t>(record), raw);
    return WaitLoop(block, [&] { return FetchDataRecord(block, raw); });
}

int32_t ReadByKey(Drv_FCB* block, Drv_KCB* key) {
    if (const int32_t refused = ReadableThrough(block)) return refused;
    return WaitLoop(block, [&] { return FetchByKey(block, key); });
}

int32_t ReadByPosition(Drv_FCB* block, const uint8_t* position, uint32_t length) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    if (position == nullptr || length < kRawNumberLength) return ERR_RECORD_NOT_FOUND;
    uint8_t raw[4];
    std::memcpy(raw, position, kRawNumberLength);
    return WaitLoop(block, [&] { return FetchDataRecord(block, raw); });
}

int32_t ReadByKeyPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t* position, uint32_t length) {
    if (const int32_t refused = ReadableThrough(block)) return refused;
    if (position == nullptr || length < kRawNumberLength + KeyComponentBytes(key))
        return ERR_RECORD_NOT_FOUND;
    return WaitLoop(block, [&] { return FetchByKeyPosition(block, key, position); });
}

// ------------------------------------------------------------------ positions and requests

namespace {

uint8_t* PositionBuffer(Drv_FCB* block, uint32_t length) {
    void* bytes = std::realloc(block->positionBuffer, length);
    if (bytes == nullptr) throw std::bad_alloc();
    block->positionBuffer = static_cast<uint8_t*>(bytes);
    return block->positionBuffer;
}

}  // namespace

int32_t GetPosition(Drv_FCB* block, const uint8_t** text, uint32_t* length) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    uint8_t* buffer = PositionBuffer(block, kRawNumberLength);
    std::memcpy(buffer, block->currentRecord, kRawNumberLength);
    *text = buffer;
    *length = kRawNumberLength;
    return 0;
}

int32_t GetKeyPosition(Drv_FCB* block, Drv_KCB* key, const uint8_t** text, uint32_t* length) {
    if (!Readable(block)) return ERR_NOT_OPEN;
    const uint32_t total = kRawNumberLength + KeyComponentBytes(key);
    uint8_t* buffer = PositionBuffer(block, total);
    std::memcpy(buffer, block->currentRecord, kRawNumberLength);
    EncodeKey(block, key, buffer + kRawNumberLength, block->savedImage);
    *text = buffer;
    *length = total;
    return 0;
}

uint32_t CurrentRecordNumber(const Drv_FCB* block) {
    uint8_t raw[4];
    std::memcpy(raw, block->currentRecord, kRawNumberLength);
    return RawToNative(raw);
}

void RequestHold(Drv_FCB* block, int32_t seconds) {
    SetFlags(block, OPEN_HOLD_REQUESTED);
    block->holdWait = seconds;
}

void RequestNoMemos(Drv_FCB* block) { SetFlags(block, OPEN_NO_MEMOS_REQUESTED); }

void StartWait(Drv_FCB* block) {
    if (Requested(block, OPEN_HOLD_REQUESTED) && block->holdWait != kWaitWithoutLimit) {
        block->waitStart = Hol$clock();
    }
}

bool WaitExpired(Drv_FCB* block) {
    const int32_t wait = block->holdWait;
    if (wait == kWaitWithoutLimit) return false;
    // The elapsed time is wrap-safe (the clock counts on past 2^32
    // hundredths) and the limit is 64 bits wide, so that a long wait cannot
    // wrap into a short one. A negative wait other than -1 counts as none.
    const uint64_t limit = wait > 0 ? static_cast<uint64_t>(wait) * kClockPerSecond : 0;
    const uint32_t elapsed = Hol$clock() - block->waitStart;
    if (elapsed <= limit) return false;
    ClearReadRequests(block);
    return true;
}

}  // namespace pwk
