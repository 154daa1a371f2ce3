#include "tables/records.h"

#include <cstring>

#include "blocks/operations.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"
#include "tables/finish.h"
#include "tables/key_encoding.h"
#include "tables/memos.h"
#include "tables/table_open.h"

namespace pwk {

namespace {

// A stored data record whose value is not the record length.
constexpr int32_t kBadDataRecord = 2560;
// All bits set: a relative count change of minus one.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

bool TableOpen(const Drv_FCB* block) {
    return (block->openFlags & OPEN_TABLE_OPEN) != 0 && block->file != nullptr;
}

// 0 when the block can write records: open, with a record buffer of the
// record length and the images of its open state. A table declared without a
// record takes its record length from the stored definition, but the
// program's buffer is no longer than it was declared: record operations on it
// are refused rather than read past the buffer's end. A delete, which takes
// the record from the file, needs no buffer.
int32_t RecordAccess(const Drv_FCB* block, bool needsBuffer = true) {
    if (!TableOpen(block)) return ERR_NOT_OPEN;
    const uint32_t length = block->recordLength;
    if (length == 0 || block->savedImage == nullptr || block->scratchImage == nullptr) {
        return ERR_NOT_SUPPORTED;
    }
    if (!needsBuffer) return 0;
    const HostFile* host = block->hostFile;
    if (block->recordBuffer == nullptr || host == nullptr || host->recordBuffer != block->recordBuffer ||
        host->recordLength < length) {
        return ERR_NOT_SUPPORTED;
    }
    return 0;
}

void SetFlags(Drv_FCB* block, uint16_t flags) {
    block->openFlags = static_cast<uint16_t>(block->openFlags | flags);
}
void ClearFlags(Drv_FCB* block, uint16_t flags) {
    block->openFlags = static_cast<uint16_t>(block->openFlags & ~flags);
}

uint32_t CurrentNative(const Drv_FCB* block) {
    uint8_t raw[4];
    std::memcpy(raw, block->currentRecord, sizeof raw);
    return RawToNative(raw);
}

// The statistics cursor of s (in the key's own file for a key); none for a
// key number the table does not have.
TreeCursor* StatisticsCursorOf(Drv_FCB* block, uint32_t s) {
    if (s == kTableSubject) return block->statisticsCursor;
    if (s >= block->keyCount) return nullptr;
    return block->keys[s].statisticsCursor;
}

bool IsStatisticsOf(const TreeEntry* entry, const uint8_t table[4], uint32_t s) {
    return entry != nullptr && IsTableEntryOfKind(entry, table, kStatisticsKind) &&
           entry->keyLength == kStatisticsKeyLength && StatisticsSubject(entry) == s &&
           entry->ValueLength() == kStatisticsValueLength;
}

// The statistics record of s, with the cursor pinned to it; none when it
// cannot be found. A cursor that lost its position (its record was dropped
// and written again, or never placed) is placed on the record's key afresh.
TreeEntry* StatisticsRecord(Drv_FCB* block, uint32_t s) {
    TreeCursor* cursor = StatisticsCursorOf(block, s);
    if (cursor == nullptr || cursor->file == nullptr) return nullptr;
    TreeEntry* entry = CursorCurrent(*cursor);
    if (IsStatisticsOf(entry, block->tableNumber, s)) return entry;
    OwnedEntry key = NewStatisticsEntry(block->tableNumber, static_cast<uint8_t>(s), 0, 0);
    CursorPark(*cursor, CopyKey(key.get()), false);
    entry = CursorCurrent(*cursor);
    return IsStatisticsOf(entry, block->tableNumber, s) ? entry : nullptr;
}

// Data records go in through the insert cursor: when it stands on the data
// record just before the new one, the new record belongs in the same page
// next to it, and no search from the root is needed. Consecutive adds, whose
// numbers only grow, take this path. Otherwise (first add, another block
// inserted in between, the page went) the insert searches.
void InsertDataRecord(Drv_FCB* block, OwnedEntry record) {
    TreeCursor& cursor = *block->insertCursor;
    TreeEntry* before = CursorCurrent(cursor);
    bool adjacent = before != nullptr && cursor.page != nullptr &&
                    IsTableEntryOfKind(before, block->tableNumber, kDataKind) &&
                    CompareKeys(before, record.get()) < 0;
    if (adjacent) {
        const TreeEntry* after = NextEntry(*block->file, before);
        // The search for the next entry may have evicted the cursor's page.
        adjacent = cursor.page != nullptr && (after == nullptr || CompareKeys(after, record.get()) > 0);
    }
    if (!adjacent) CursorReset(cursor);
    CursorInsert(cursor, record.release());
}

OwnedEntry StoredForm(const Drv_FCB* block, const uint8_t record[4], const uint8_t* image) {
    OwnedEntry data = NewDataEntry(block->tableNumber, record, image, block->recordLength);
    ConvertRecordStrings(block, data->Value(), 1);
    return data;
}

// The stored data record of R copied into image in the program's character
// set; false when there is none.
bool ReadStored(Drv_FCB* block, const uint8_t record[4], uint8_t* image, TreeEntry** stored,
                CachedPage** leaf) {
    TreeEntry* data = FindDataRecord(*block->file, block->tableNumber, record, leaf);
    *stored = data;
    if (data == nullptr) return false;
    if (data->ValueLength() != block->recordLength) RaiseInternalError(kBadDataRecord);
    std::memcpy(image, data->Value(), block->recordLength);
    ConvertRecordStrings(block, image, 0);
    return true;
}

// The key entry of an image for record R, or none for a null key.
OwnedEntry KeyEntryOf(const Drv_FCB* block, const Drv_KCB* key, const uint8_t* image,
                      const uint8_t record[4]) {
    if (image == nullptr || IsNullKey(key, image)) return nullptr;
    OwnedEntry entry(BuildKeyEntry(block, key, image));
    std::memcpy(KeyEntryRecordNumber(entry.get()), record, kRawNumberLength);
    return entry;
}

bool SameKey(const TreeEntry* a, const TreeEntry* b) {
    return a->keyLength == b->keyLength && std::memcmp(a->Key(), b->Key(), a->keyLength) == 0;
}

// Takes the hold of the current record unless the block has it already;
// false when another holder has it. The block marks the hold as its own, so
// that a close after an internal error releases it.
bool HoldCurrent(Drv_FCB* block, bool* tookHold) {
    *tookHold = false;
    if ((block->openFlags & OPEN_CURRENT_HELD) != 0) return true;
    if (block->file->Hold(CurrentNative(block)) != 0) return false;
    *tookHold = true;
    SetFlags(block, OPEN_CURRENT_HELD);
    return true;
}

void DropCurrentHold(Drv_FCB* block) {
    block->file->ReleaseHold(CurrentNative(block));
    ClearFlags(block, OPEN_CURRENT_HELD);
}

}  // namespace

int32_t CheckRecordAccess(const Drv_FCB* block) { return RecordAccess(block); }

// ------------------------------------------------------------------ statistics

uint32_t AdjustCount(Drv_FCB* block, uint32_t s, uint32_t value, bool relative) {
    if (!TableOpen(block)) return 0;
    TreeEntry* record = StatisticsRecord(block, s);
    if (record == nullptr) return 0;
    const uint32_t count = StatisticsCount(record);
    const uint32_t updated = relative ? count + value : value;
    if (updated != count) {
        CursorWillChangeValue(*StatisticsCursorOf(block, s));
        SetStatisticsCount(record, updated);
    }
    return updated;
}

uint32_t SetRebuildFrom(Drv_FCB* block, uint32_t s, uint32_t recordNumber, bool lower) {
    if (!TableOpen(block)) return 0;
    TreeCursor* cursor = StatisticsCursorOf(block, s);
    if (cursor == nullptr) return 0;
    TreeEntry* record = StatisticsRecord(block, s);
    if (record == nullptr && !cursor->file->readMode) {
        // A key whose statistics record went missing gets a fresh one, which
        // says nothing is out of date yet.
        CursorPark(*cursor, NewStatisticsEntry(block->tableNumber, static_cast<uint8_t>(s), 0, 0).release(),
                   true);
        record = StatisticsRecord(block, s);
    }
    if (record == nullptr) return 0;
    const uint32_t stored = StatisticsRebuildFrom(record);
    // 0 stands for "complete", above every number: compared as n - 1.
    const uint32_t result = !lower || recordNumber - 1 < stored - 1 ? recordNumber : stored;
    if (result != stored) {
        CursorWillChangeValue(*cursor);
        SetStatisticsRebuildFrom(record, result);
    }
    return result;
}

uint32_t RecordCount(Drv_FCB* block, uint32_t s) { return AdjustCount(block, s, 0, true); }

// ------------------------------------------------------------------ keys

int32_t MaintainKeys(Drv_FCB* block, const uint8_t* newImage, const uint8_t* oldImage,
                     const uint8_t record[4], bool deferred, uint32_t keyLimit) {
    const uint32_t recordNumber = RawToNative(record);
    const uint32_t limit = keyLimit < block->keyCount ? keyLimit : block->keyCount;
    for (uint32_t i = 0; i < limit; ++i) {
        Drv_KCB* key = block->keys + i;
        const uint8_t flags = key->flags;
        if ((flags & KEY_DYNAMIC_INDEX) != 0) continue;
        const bool onDemand = deferred || (flags & KEY_INDEX) != 0;
        if (onDemand) {
            // Records at or above the rebuild-from number are rebuilt anyway.
            const uint32_t from = SetRebuildFrom(block, i, 0, true);
            if (from != 0 && recordNumber - 1 >= from - 1) continue;
        }
        OwnedEntry oldEntry = KeyEntryOf(block, key, oldImage, record);
        OwnedEntry newEntry = KeyEntryOf(block, key, newImage, record);
        if (oldEntry && newEntry && SameKey(oldEntry.get(), newEntry.get())) continue;
        if (onDemand) {
            SetRebuildFrom(block, i, recordNumber, true);
            continue;
        }
        PwkFile& file = *key->file;
        int32_t delta = 0;
        if (newEntry) {
            if ((flags & KEY_DUPLICATES) == 0 && FindExact(file, newEntry.get()) != nullptr) {
                // Restore keys 0..i-1 to the values they had.
                MaintainKeys(block, oldImage, newImage, record, false, i);
                return ERR_DUPLICATE_KEY;
            }
            InsertEntry(file, newEntry.release());
            delta = 1;
        }
        if (oldEntry) {
            // An entry that is missing or belongs to another record is left
            // alone: reading skips entries whose data record is gone.
            TreeEntry* stored = FindExact(file, oldEntry.get());
            if (stored != nullptr && stored->totalLength >= kRawNumberLength &&
                std::memcmp(KeyEntryRecordNumber(stored), record, kRawNumberLength) == 0) {
                DeleteEntry(file, stored);
                delta -= 1;
            }
        }
        if (delta != 0) AdjustCount(block, i, static_cast<uint32_t>(delta), true);
    }
    return 0;
}

// From the key's last entry backwards: a removal at the end of a page leaves
// its first key, and so its separator, alone, and goes on in the same page
// without a search; only a page's last entry left is removed through a
// search (freeing the page). Ascending removals took the first entry of a page
// each time, replacing its separator.
uint32_t TruncateKey(Drv_FCB* block, Drv_KCB* key, uint32_t n) {
    PwkFile& file = *key->file;
    const uint8_t kind = static_cast<uint8_t>(key->kind);
    OwnedEntry end = KindEndProbe(block->tableNumber, kind);
    TreeCursor cursor;
    CursorInit(cursor, file);
    const TreeEntry* last = PreviousEntry(file, end.get());
    CursorPark(cursor, last != nullptr ? CopyKey(last) : nullptr, false);
    uint32_t kept = 0;
    for (;;) {
        TreeEntry* entry = CursorCurrent(cursor);
        if (entry == nullptr || !IsTableEntryOfKind(entry, block->tableNumber, kind) ||
            entry->totalLength < kKeyEntryPrefixLength + kRawNumberLength) {
            break;
        }
        if (static_cast<int32_t>(RawToNative(KeyEntryRecordNumber(entry))) >= static_cast<int32_t>(n)) {
            CursorDeleteBack(cursor);
            continue;
        }
        ++kept;
        const TreeEntry* previous = PreviousEntry(file, entry);
        CursorPark(cursor, previous != nullptr ? CopyKey(previous) : nullptr, false);
    }
    return kept;
}

void IsDuplicate(Drv_FCB* block, Drv_KCB* key, intptr_t* result, bool excludeCurrent) {
    if (RecordAccess(block) != 0 || key->file == nullptr) return;
    uint8_t current[4] = {};
    if (excludeCurrent) std::memcpy(current, block->currentRecord, sizeof current);
    if ((key->flags & KEY_DUPLICATES) != 0 || IsNullKey(key, block->recordBuffer)) return;
    OwnedEntry probe(BuildKeyEntry(block, key, block->recordBuffer));
    const TreeEntry* found = FindExact(*key->file, probe.get());
    *result = found != nullptr && found->totalLength >= kRawNumberLength &&
                      std::memcmp(KeyEntryRecordNumber(found), current, sizeof current) != 0
                  ? 1
                  : 0;
}

void AnyDuplicate(Drv_FCB* block, intptr_t* result, bool excludeCurrent) {
    *result = 0;
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        IsDuplicate(block, block->keys + i, result, excludeCurrent);
        if (*result != 0) return;
    }
}

// ------------------------------------------------------------------ records

int32_t AddRecord(Drv_FCB* block, bool append) {
    if (const int32_t refused = RecordAccess(block)) return refused;
    PwkFile& file = *block->file;
    file.EnterWriteMode();
    uint8_t record[4];
    if (const uint32_t exhausted = IssueNumber(file, record)) return static_cast<int32_t>(exhausted);
    if (const int32_t error =
            MaintainKeys(block, block->recordBuffer, nullptr, record, append, block->keyCount)) {
        return error;
    }
    ReleaseCurrent(block);
    std::memcpy(block->savedImage, block->recordBuffer, block->recordLength);
    InsertDataRecord(block, StoredForm(block, record, block->recordBuffer));
    std::memcpy(block->currentRecord, record, sizeof record);
    if (AdjustCount(block, kTableSubject, 1, true) == 0) {
        // The table is gone (another process removed it): nothing of this
        // add may stay behind under its number.
        DropTable(block);
        std::memset(block->currentRecord, 0, sizeof block->currentRecord);
        return ERR_ACCESS_DENIED;
    }
    WriteNewMemos(block, record);
    return 0;
}

int32_t UpdateRecord(Drv_FCB* block) {
    if (const int32_t refused = RecordAccess(block)) return refused;
    block->file->EnterWriteMode();
    if (CurrentNative(block) == 0) {
        ClearFlags(block, OPEN_WATCH_VALID);
        return ERR_NO_RECORD;
    }
    bool tookHold = false;
    if (!HoldCurrent(block, &tookHold)) {
        ClearFlags(block, OPEN_WATCH_VALID);
        return ERR_ACCESS_DENIED;
    }
    uint8_t record[4];
    std::memcpy(record, block->currentRecord, sizeof record);
    const uint32_t length = block->recordLength;

    int32_t result = 0;
    TreeEntry* stored = nullptr;
    CachedPage* leaf = nullptr;
    // The stored record stays where a cursor pinned to it is, through the key
    // maintenance below, unless its page changes shape or leaves the cache.
    TreeCursor storedAt;
    CursorInit(storedAt, *block->file);
    if (!ReadStored(block, record, block->scratchImage, &stored, &leaf)) {
        result = ERR_NO_RECORD;
    } else if ((block->openFlags & OPEN_WATCH_VALID) != 0 &&
               (std::memcmp(block->scratchImage, block->savedImage, length) != 0 ||
                ((block->openFlags & OPEN_MEMOS_NOT_LOADED) == 0 && MemosChanged(block)))) {
        result = ERR_CHANGED;
    } else {
        if (std::memcmp(block->recordBuffer, block->scratchImage, length) != 0) {
            CursorPinAt(storedAt, leaf, stored);
            result =
                MaintainKeys(block, block->recordBuffer, block->scratchImage, record, false, block->keyCount);
            if (result == 0) {
                std::memcpy(block->savedImage, block->recordBuffer, length);
                // The searches of the key maintenance may have evicted the
                // stored record's page: the cursor then finds it again. A
                // stored form of the same length takes the old one's place.
                PwkFile& file = *block->file;
                OwnedEntry replacement = StoredForm(block, record, block->recordBuffer);
                TreeEntry* current = CursorCurrent(storedAt);
                if (current == nullptr || !ReplaceValue(file, storedAt.page, current, replacement->Value(),
                                                        replacement->ValueLength())) {
                    DeleteEntry(file, current);
                    InsertEntry(file, replacement.release());
                }
            }
        }
        if (result == 0) {
            if ((block->openFlags & OPEN_MEMOS_NOT_LOADED) == 0) MemoIO(block, record, kMemoRewrite);
            result = static_cast<int32_t>(FinishOperation(block, 0));
        }
    }
    DropCurrentHold(block);
    ClearFlags(block, OPEN_WATCH_VALID);
    return result;
}

int32_t DeleteRecord(Drv_FCB* block) {
    if (const int32_t refused = RecordAccess(block, false)) return refused;
    block->file->EnterWriteMode();
    if (CurrentNative(block) == 0) return ERR_NO_RECORD;
    bool tookHold = false;
    if (!HoldCurrent(block, &tookHold)) return ERR_NO_RECORD;
    uint8_t record[4];
    std::memcpy(record, block->currentRecord, sizeof record);
    TreeEntry* stored = nullptr;
    CachedPage* leaf = nullptr;
    // The saved image takes the stored record in the form its keys were
    // built from.
    if (!ReadStored(block, record, block->savedImage, &stored, &leaf)) {
        // A hold taken only for this delete does not outlive it.
        if (tookHold) DropCurrentHold(block);
        return ERR_NO_RECORD;
    }
    DeleteEntry(*block->file, stored);
    MaintainKeys(block, nullptr, block->savedImage, record, false, block->keyCount);
    AdjustCount(block, kTableSubject, kMinusOne, true);
    MemoIO(block, record, kMemoDelete);
    ReleaseCurrent(block);
    return 0;
}

// ------------------------------------------------------------------ holds

void ReleaseHold(Drv_FCB* block) {
    if ((block->openFlags & OPEN_CURRENT_HELD) == 0) return;
    if (block->file != nullptr) block->file->ReleaseHold(CurrentNative(block));
    ClearFlags(block, OPEN_CURRENT_HELD);
}

void ReleaseCurrent(Drv_FCB* block) {
    ReleaseHold(block);
    ClearFlags(block, OPEN_WATCH_VALID | OPEN_MEMOS_NOT_LOADED);
    std::memset(block->currentRecord, 0, sizeof block->currentRecord);
}

void RequestWatch(Drv_FCB* block) { SetFlags(block, OPEN_WATCH_REQUESTED); }

}  // namespace pwk
