#include "keybuild/key_build.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks/operations.h"
#include "hvrunx/collation.h"
#include "hvrunx/expressions.h"
#include "hvrunx/services.h"
#include "keybuild/external_sorter.h"
#include "storage/allocation.h"
#include "storage/commit.h"
#include "storage/internal_error.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"
#include "tables/key_encoding.h"
#include "tables/records.h"
#include "tables/table_open.h"

namespace pwk {

namespace {

// A stored data record whose value is not the record length.
constexpr int32_t kBadDataRecord = 2610;
// The record tree's own code for an insert of a key it holds.
constexpr int32_t kEqualKeyInserted = 706;
// The code with which a build abandons its operation when the host closed
// the file during a progress event.
constexpr int32_t kAbandoned = -1;

bool ProgressMode(const Drv_FCB* table) { return (table->stateWord & STATE_DEFERRED_RUNNING) != 0; }

// One key build. It is also the context through which the host binds the
// filter's names: a field is accepted when it lies inside this table's
// record buffer.
struct BuildContext : HostExprContext {
    Drv_FCB* table = nullptr;
    Drv_KCB* key = nullptr;
    int32_t error = 0;
    uint32_t entryCount = 0;
    uint32_t duplicateRecord = 0;
    uint32_t startRecord = 0;
    HostParsed* filter = nullptr;
    // A commit that failed rolled the file back to the last checkpoint,
    // which then stands: nothing more of this build is written.
    bool commitFailed = false;

    BuildContext();
    ~BuildContext() { Hol$FreeParsed(filter); }
    BuildContext(const BuildContext&) = delete;
    BuildContext& operator=(const BuildContext&) = delete;
};

int32_t AcceptsField(HostExprContext* context, HostUfo* field) {
    const auto* build = static_cast<const BuildContext*>(context);
    const auto* address = static_cast<const uint8_t*>(Hol$AddressUfo(field));
    const uint8_t* start = build->table->recordBuffer;
    return address != nullptr && start != nullptr && address >= start &&
                   address < start + build->table->recordLength
               ? 1
               : 0;
}
void Unused(HostExprContext*) {}
void ReleaseField(HostExprContext*, HostUfo* field) { Hol$FreeUfo(field); }

constexpr HostExprContextOps kContextOps = {&AcceptsField, &Unused, &Unused, &ReleaseField};

BuildContext::BuildContext() { ops = &kContextOps; }

// Opens the table for a build that found it closed; false with the error in
// *error when it could not be opened (the failed open closed again).
bool OpenForBuild(Drv_FCB* table, bool* opened, int32_t* error) {
    *opened = false;
    *error = 0;
    if ((table->openFlags & OPEN_TABLE_OPEN) != 0) return true;
    const uint32_t result = OpenTableByName(table, kModeBuild, false);
    if (result != 0) {
        CloseTable(table);
        *error = static_cast<int32_t>(result);
        return false;
    }
    *opened = true;
    return true;
}

int32_t CloseAfterBuild(Drv_FCB* table, bool opened, int32_t result) {
    if (!opened) return result;
    const uint32_t closed = CloseTable(table);
    return result != 0 ? result : static_cast<int32_t>(closed);
}

// Raises the progress event with the table counting as open to the host; a
// host that closed it meanwhile abandons the operation. True for a cancel.
bool ProgressCancels(Drv_FCB* table) {
    const bool markedOpen = (table->stateWord & STATE_OPEN) == 0;
    if (markedOpen) table->stateWord = table->stateWord | STATE_OPEN;
    const int32_t answer = Wsl$DoEvent(kEventBuildProgress, 0);
    if ((table->stateWord & STATE_OPEN) == 0) throw InternalError{kAbandoned};
    if (markedOpen) table->stateWord = table->stateWord & ~STATE_OPEN;
    return answer != 0;
}

// The pacing of the progress events: every so many records, as the table's
// progress rate R (1..100) says: (R - 1) * 256 + 127 in 16 bits masks a
// counter that runs down from all bits set.
uint32_t ProgressMask(const Drv_FCB* table) {
    const uint16_t rate = table->progressRate;
    return static_cast<uint16_t>((rate - 1) * 256 + 127);
}

// The count, the rebuild-from number and the commit of a build's state: at
// the end and at each checkpoint.
void FinishBuild(BuildContext& build) {
    Drv_FCB* table = build.table;
    Drv_KCB* key = build.key;
    AdjustCount(table, key->number, build.entryCount, false);
    if ((key->flags & KEY_DYNAMIC_INDEX) != 0) return;
    const uint32_t start = build.startRecord;
    const uint32_t duplicate = build.duplicateRecord;
    uint32_t pending = start != 0 ? start : duplicate;
    if (duplicate != 0 && duplicate < pending) pending = duplicate;
    SetRebuildFrom(table, key->number, pending, false);
    if (const uint32_t error = Commit(*key->file)) {
        build.error = static_cast<int32_t>(error);
        build.commitFailed = true;
    }
}

// Inserts the entry of one sorted item, or drops it when the key has it
// already; a unique key that has the value for another record remembers the
// smallest such record. The items come in ascending order, so the appender
// finds their place without a search for most of them, and tells at the same
// time whether the entry is there already.
void InsertItem(BuildContext& build, TreeAppender& appender, const uint8_t* item, uint32_t valueBytes) {
    Drv_KCB* key = build.key;
    OwnedEntry entry(BuildKeyEntry(build.table, key, nullptr));
    std::memcpy(entry->Key() + kKeyEntryPrefixLength, item, valueBytes);
    std::memcpy(KeyEntryRecordNumber(entry.get()), item + valueBytes, kRawNumberLength);
    const TreeEntry* found = AppendEntry(*key->file, appender, entry.release());
    if (found == nullptr) {
        ++build.entryCount;
        return;
    }
    const bool duplicates = (key->flags & KEY_DUPLICATES) != 0;
    // An index with duplicates inserts without looking first: an entry that
    // is there already is the tree's equal key inserted.
    if (duplicates && (key->flags & KEY_INDEX) != 0) RaiseInternalError(kEqualKeyInserted);
    if (duplicates || found->totalLength < kRawNumberLength ||
        std::memcmp(KeyEntryRecordNumber(found), item + valueBytes, kRawNumberLength) == 0) {
        return;
    }
    const uint32_t record = RawToNative(item + valueBytes);
    if (build.duplicateRecord == 0 || record < build.duplicateRecord) build.duplicateRecord = record;
}

// Reads the records from the start record on into the sorter, then inserts
// the sorted entries.
void RunPass(BuildContext& build) {
    Drv_FCB* table = build.table;
    Drv_KCB* key = build.key;
    const uint32_t valueBytes = KeyComponentBytes(key);
    const uint32_t itemSize = valueBytes + kRawNumberLength;
    FixedItemTraits traits(itemSize, itemSize);
    ExternalSorter sorter(traits);
    PwkFile& data = *table->file;
    const uint32_t length = table->recordLength;
    uint8_t* buffer = table->recordBuffer;
    const uint32_t mask = ProgressMask(table);
    // A dynamic index is never committed: its pages stay in memory.
    const bool dynamic = (key->flags & KEY_DYNAMIC_INDEX) != 0;
    uint32_t counter = 0xFFFFFFFFu;
    std::vector<uint8_t> item(itemSize);
    TreeAppender appender;

    uint8_t position[4];
    NativeToRaw(build.startRecord - 1, position);
    for (TreeEntry* record = NextDataRecord(data, table->tableNumber, position); record != nullptr;
         record = NextDataRecord(data, table->tableNumber, position)) {
        std::memcpy(position, EntryRecordNumber(record), sizeof position);
        if (record->ValueLength() != length) RaiseInternalError(kBadDataRecord);
        if (!IsNullKey(key, record->Value())) {
            std::memcpy(buffer, record->Value(), length);
            ConvertRecordStrings(table, buffer, 0);
            if (build.filter == nullptr || Hol$EvalS(build.filter, 1) != 1) {
                EncodeKey(table, key, item.data(), buffer);
                std::memcpy(item.data() + valueBytes, position, sizeof position);
                if (!sorter.AddCopy(item.data())) {
                    build.error = ERR_NO_MEMORY;
                    return;
                }
            }
        }
        --counter;
        if (ProgressMode(table) && (counter & mask) == 0 && ProgressCancels(table)) {
            build.error = ERR_CANCELLED;
            return;
        }
    }
    if (sorter.Finish() != kSorterOk) {
        build.error = SorterError(sorter);
        return;
    }
    while (build.error == 0) {
        const uint8_t* sorted = sorter.NextInPlace();
        if (sorted == nullptr) break;
        InsertItem(build, appender, sorted, valueBytes);
        if (!dynamic && key->file->dirtyCount >= kCheckpointDirtyPages) FinishBuild(build);
    }
    if (sorter.status() != kSorterOk && build.error == 0) build.error = SorterError(sorter);
}

// A fresh private file for a dynamic index, with its statistics record.
void RenewDynamicIndex(Drv_FCB* table, Drv_KCB* key) {
    delete key->statisticsCursor;
    key->statisticsCursor = nullptr;
    delete key->file;
    key->file = nullptr;
    auto* file = new PwkFile;
    file->readMode = false;
    key->file = file;
    auto* cursor = new TreeCursor;
    CursorInit(*cursor, *file);
    key->statisticsCursor = cursor;
    SetRebuildFrom(table, key->number, 0, false);
}

int32_t BuildProper(Drv_FCB* table, Drv_KCB* key, const char* filter) {
    BuildContext build;
    build.table = table;
    build.key = key;
    // An empty filter text selects every record, as no filter does.
    if (filter != nullptr && filter[0] != '\0') {
        build.filter = Hol$ParseCString(filter);
        if (build.filter == nullptr || Hol$AnnotateParsed(build.filter, &build) != 0)
            return ERR_BAD_COMPONENTS;
    }
    table->currentKey = key;
    build.startRecord = 1;
    const bool full = (table->openFlags & OPEN_FULL_BUILD) != 0;
    const bool dynamic = (key->flags & KEY_DYNAMIC_INDEX) != 0;
    if (dynamic) {
        RenewDynamicIndex(table, key);
    } else if (!full) {
        build.startRecord = SetRebuildFrom(table, key->number, 0, true);
        if (build.startRecord == 0) return 0;
    }
    if ((key->flags & KEY_INDEX) != 0 || full) {
        build.entryCount = TruncateKey(table, key, build.startRecord);
    } else {
        build.entryCount = RecordCount(table, key->number);
    }
    RunPass(build);
    // Read, sorted and inserted to the end: the key is complete (unless a
    // duplicate keeps it pending). Otherwise it stays pending from the start.
    if (build.error == 0) build.startRecord = 0;
    if (!build.commitFailed) FinishBuild(build);
    if (build.error == 0 && build.duplicateRecord != 0) return ERR_DUPLICATE_KEY;
    return build.error;
}

}  // namespace

int32_t NotifyBuildEnd(Drv_FCB* table, int32_t result) {
    if (!ProgressMode(table)) return result;
    if (result != 0) Hol$seterror(result);
    if (Wsl$DoEvent(kEventBuildEnd, 1) != 0 && result == 0) return ERR_CANCELLED;
    return result;
}

void RewriteCollation(Drv_FCB* table) {
    PwkFile& file = *table->file;
    if (TreeEntry* old = FindCollationRecord(file, table->tableNumber)) DeleteEntry(file, old);
    OwnedEntry record = NewCollationEntry(table->tableNumber, 0, nullptr);
    StoreCollation(table, record.get());
    InsertEntry(file, record.release());
}

int32_t BuildKey(Drv_FCB* table, Drv_KCB* key, const char* filter, bool insideBuildAll) {
    bool opened = false;
    int32_t result = 0;
    if (OpenForBuild(table, &opened, &result)) {
        if ((result = CheckRecordAccess(table)) == 0) {
            table->file->EnterWriteMode();
            if (key->componentCount != 0) result = BuildProper(table, key, filter);
        }
        result = CloseAfterBuild(table, opened, result);
    }
    if (!insideBuildAll) result = NotifyBuildEnd(table, result);
    return result;
}

int32_t BuildAllKeys(Drv_FCB* table, bool shrink) {
    bool opened = false;
    int32_t result = 0;
    if (OpenForBuild(table, &opened, &result)) {
        if ((result = CheckRecordAccess(table)) == 0) {
            table->file->EnterWriteMode();
            if ((table->openFlags & OPEN_FULL_BUILD) != 0) RewriteCollation(table);
            for (uint32_t i = 0; i < table->keyCount && result == 0; ++i) {
                Drv_KCB* key = table->keys + i;
                if ((key->flags & KEY_INDEX) == 0) result = BuildKey(table, key, nullptr, true);
            }
            if (shrink && result == 0) TruncateToDataEnd(*table->file);
        }
        result = CloseAfterBuild(table, opened, result);
    }
    return NotifyBuildEnd(table, result);
}

int32_t ParseKeyComponents(Drv_FCB* table, Drv_KCB* key, const char* text) {
    if (text == nullptr) return ERR_NO_MEMORY;
    if ((key->flags & KEY_DYNAMIC_INDEX) == 0) return ERR_NOT_SUPPORTED;
    std::vector<KeyComponent> parsed;
    if (text[0] != '\0') {
        const char* p = text;
        for (;;) {
            while (*p == ' ') ++p;
            uint32_t descending = 0;
            if (*p == '-') {
                descending = 1;
                ++p;
            } else if (*p == '+') {
                ++p;
            }
            const char* end = std::strchr(p, ',');
            const size_t nameLength = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
            FieldDesc* match = nullptr;
            for (uint32_t f = 0; f < table->fieldCount && match == nullptr; ++f) {
                const char* name = table->fields[f].name;
                if (name == nullptr || std::strlen(name) != nameLength) continue;
                bool same = true;
                for (size_t i = 0; i < nameLength && same; ++i) {
                    same = Hol$isftoupper(static_cast<uint8_t>(name[i])) ==
                           Hol$isftoupper(static_cast<uint8_t>(p[i]));
                }
                if (same) match = table->fields + f;
            }
            if (match == nullptr) return ERR_BAD_COMPONENTS;
            parsed.push_back(KeyComponent{match, descending});
            if (end == nullptr) break;
            p = end + 1;
        }
    }
    KeyComponent* components = nullptr;
    if (!parsed.empty()) {
        components = static_cast<KeyComponent*>(std::calloc(parsed.size(), sizeof(KeyComponent)));
        if (components == nullptr) return ERR_NO_MEMORY;
        std::memcpy(static_cast<void*>(components), parsed.data(), parsed.size() * sizeof(KeyComponent));
    }
    std::free(key->components);
    key->components = components;
    key->componentCount = static_cast<uint32_t>(parsed.size());
    // The entries made from the old components no longer fit the key: an
    // open index starts empty, whatever becomes of the build that follows.
    if ((table->openFlags & OPEN_TABLE_OPEN) != 0 && key->file != nullptr) RenewDynamicIndex(table, key);
    return 0;
}

}  // namespace pwk
