#include "tables/table_open.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "boundary/operations.h"
#include "hvrunx/name_services.h"
#include "storage/allocation.h"
#include "storage/commit.h"
#include "storage/internal_error.h"
#include "storage/record_tree.h"
#include "tables/entry_layout.h"
#include "tables/key_encoding.h"
#include "tables/memos.h"
#include "tables/table_definition.h"

namespace pwk {

namespace {

constexpr char kSeparator[] = "\\!";
constexpr size_t kSeparatorLength = 2;
// A table name record's key (0xFE and the name) must stay far below the entry
// limit; longer names are refused as the host refuses a file name too long.
constexpr size_t kMaxTableNameLength = 255;

// ------------------------------------------------------------------ open-file list

struct OpenFileEntry {
    std::string name;
    PwkFile* file;
    uint32_t useCount;
    OpenFileEntry* next;
};

// Process-wide, new entries at the head. Single-threaded as the host calls the
// driver. Entries are plain allocations: files still open when the process
// ends stay reachable from the head.
OpenFileEntry* openFiles = nullptr;

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// File names compare as the platform compares them: without case on Windows,
// exactly on Linux, where a.PWK and A.PWK are two files.
bool SameFileName(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (UpperAscii(a[i]) != UpperAscii(b[i])) return false;
    }
    return true;
#else
    return a == b;
#endif
}

OpenFileEntry* FindOpenFile(const std::string& name) {
    for (OpenFileEntry* entry = openFiles; entry != nullptr; entry = entry->next) {
        if (SameFileName(entry->name, name)) return entry;
    }
    return nullptr;
}

// ------------------------------------------------------------------ names

// The normalized form of a file name, or the host name check's error.
uint32_t NormalizeFileName(const char* name, std::string* out) {
    char buffer[HOST_NAME_BUFFER];
    const int32_t error = _drv_ChkName(name, buffer, kDefaultExtension, 0);
    if (error != 0) return static_cast<uint32_t>(error);
    *out = buffer;
    return 0;
}

// Whether a name holds a table separator, searched from its end; a separator
// at the very start is not seen.
bool HasTablePart(const char* name) {
    const size_t length = std::strlen(name);
    for (size_t at = length; at-- > 1;) {
        if (name[at - 1] == '\\' && name[at] == '!') return true;
    }
    return false;
}

// ------------------------------------------------------------------ per-open state

TreeCursor* NewCursor(PwkFile& file) {
    TreeCursor* cursor = new TreeCursor;
    CursorInit(*cursor, file);
    return cursor;
}

uint8_t* NewImage(uint32_t length) {
    void* image = std::calloc(length != 0 ? length : 1, 1);
    if (image == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(image);
}

// Frees a buffer of the block; the caller stores the null it returns in the
// field (fields of the packed block are only read and written by value).
uint8_t* Freed(uint8_t* bytes) {
    std::free(bytes);
    return nullptr;
}

// The per-open state that the reading and writing of records need (see the
// header). Each piece is stored in the block as soon as it exists, so that
// CloseTable finds it whatever fails later.
void AllocateOpenState(Drv_FCB* block) {
    block->savedImage = NewImage(block->recordLength);
    block->scratchImage = NewImage(block->recordLength);
    PwkFile* file = block->file;
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        Drv_KCB* key = block->keys + i;
        key->kind = i;
        if ((key->flags & KEY_DYNAMIC_INDEX) != 0) {
            // Never opened on disk: its entries live in its page cache only,
            // changed without a write mode of its own.
            PwkFile* privateFile = new PwkFile;
            privateFile->readMode = false;
            key->file = privateFile;
        } else {
            key->file = file;
        }
        key->statisticsCursor = NewCursor(*key->file);
    }
    for (uint32_t m = 0; m < block->memoCount; ++m) {
        MemoDesc* memo = block->memos + m;
        memo->chunkCursor = NewCursor(*file);
        memo->blobLength = 0;
        memo->blobData = nullptr;
        memo->blobHandle = nullptr;
        memo->blobChanged = 0;
    }
}

// Drops every cursor position of the table: the entries they name are about to
// go.
void ResetTableCursors(Drv_FCB* block) {
    if (block->statisticsCursor != nullptr) CursorReset(*block->statisticsCursor);
    if (block->insertCursor != nullptr) CursorReset(*block->insertCursor);
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        TreeCursor* cursor = block->keys[i].statisticsCursor;
        if (cursor != nullptr) CursorReset(*cursor);
    }
    for (uint32_t m = 0; m < block->memoCount; ++m) {
        TreeCursor* cursor = block->memos[m].chunkCursor;
        if (cursor != nullptr) CursorReset(*cursor);
    }
}

void CollationKey(const uint8_t table[4], uint8_t key[kCollationKeyLength]) {
    std::memcpy(key, table, kRawNumberLength);
    key[kKindOffset] = kCollationKind;
    key[kKindOffset + 1] = kCollationSubKey;
}

// The table number a name record holds.
void TakeTableNumber(const TreeEntry* record, uint8_t table[4]) {
    if (record->ValueLength() != kRawNumberLength) RaiseInternalError(2540);
    std::memcpy(table, TableNameNumber(record), kRawNumberLength);
}

void InsertNameRecord(PwkFile& file, const std::string& table, const uint8_t number[4]) {
    OwnedEntry record = NewTableNameEntry(table.c_str(), static_cast<uint32_t>(table.size()), number);
    InsertEntry(file, record.release());
}

// Replaces the block's file name by the normalized one, with the table part
// unless the table is the default one.
void SetOpenedName(Drv_FCB* block, const TableName& name) {
    std::string text = name.file;
    if (name.table != kDefaultTableName) text += kSeparator + name.table;
    // Heap texts of a block come from the C heap (as the host's copies do).
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    std::free(block->fileName);
    block->fileName = copy;
}

}  // namespace

// ------------------------------------------------------------------ names

uint32_t ParseTableName(const char* name, TableName* out) {
    const std::string text = name != nullptr ? name : "";
    size_t from = 0;
    size_t cut = std::string::npos;
    for (;;) {
        const size_t at = text.find(kSeparator, from);
        if (at == std::string::npos) break;
        // A separator whose left part is a directory belongs to the file part.
        if (_drv_PathIsDirectory(text.substr(0, at).c_str()) != 0) {
            from = at + 1;
            continue;
        }
        cut = at;
        break;
    }
    std::string filePart = text;
    out->table = kDefaultTableName;
    if (cut != std::string::npos) {
        filePart = text.substr(0, cut);
        std::string table = text.substr(cut + kSeparatorLength);
        // An empty table part names the default table: a name record of no
        // name would have the key of the probe that finds the first table.
        if (!table.empty()) {
            if (table.size() > kMaxTableNameLength) return HOST_NAME_TOO_LONG;
            for (char& c : table) c = UpperAscii(c);
            out->table = table;
        }
    }
    return NormalizeFileName(filePart.c_str(), &out->file);
}

// ------------------------------------------------------------------ open-file list

uint32_t AcquireFile(const std::string& name, const char* password, uint32_t mode, PwkFile** file) {
    if (OpenFileEntry* entry = FindOpenFile(name)) {
        ++entry->useCount;
        *file = entry->file;
        return 0;
    }
    OpenFileEntry* entry = new OpenFileEntry{name, new PwkFile, 1, openFiles};
    openFiles = entry;
    *file = entry->file;
    return entry->file->Open(name.c_str(), mode, password);
}

void ReleaseFile(PwkFile* file) {
    for (OpenFileEntry** link = &openFiles; *link != nullptr; link = &(*link)->next) {
        OpenFileEntry* entry = *link;
        if (entry->file != file) continue;
        if (--entry->useCount != 0) {
            file->EnterReadMode();
            return;
        }
        *link = entry->next;
        file->Close();
        delete file;
        delete entry;
        return;
    }
}

bool IsFileOpen(const std::string& name) { return FindOpenFile(name) != nullptr; }

// ------------------------------------------------------------------ open and close

uint32_t OpenTableByName(Drv_FCB* block, uint32_t mode, bool removeFlag) {
    TableName name;
    uint32_t error = ParseTableName(block->fileName, &name);
    const bool create = (mode & kModeCreateTable) != 0;
    if (error != 0) return error;

    block->openFlags = static_cast<uint16_t>(block->openFlags | OPEN_TABLE_OPEN);
    PwkFile* file = nullptr;
    error = AcquireFile(name.file, block->ownerText, mode, &file);
    block->file = file;
    if (error != 0) return error;
    if (removeFlag || create) file->EnterWriteMode();

    block->statisticsCursor = NewCursor(*file);
    block->insertCursor = NewCursor(*file);

    uint8_t table[kRawNumberLength] = {};
    TreeEntry* record = FindTableName(*file, name.table.c_str(), static_cast<uint32_t>(name.table.size()));
    const bool found = record != nullptr;
    if (found) {
        TakeTableNumber(record, table);
        // A create replaces the record too: an open that creates (mode bit
        // 0x100 without the remove flag) would otherwise insert its new name
        // record beside the old one, which has the same key.
        if (removeFlag || create) DeleteEntry(*file, record);
    }
    std::memcpy(block->tableNumber, table, kRawNumberLength);

    if (create) {
        AllocateOpenState(block);
        if (found) DropTable(block);
        file->NextNumber(table);
        std::memcpy(block->tableNumber, table, kRawNumberLength);
        InsertNameRecord(*file, name.table, table);
        WriteTableFrame(block, true);
    } else {
        if (!found) return ERR_TABLE_NOT_FOUND;
        if (block->recordBuffer == nullptr || block->recordLength == 0) {
            TransferDefinition(block, kReadDefinition);
        } else if (TransferDefinition(block, kCompareDefinition) == kDefinitionDiffers) {
            error = ERR_DECLARATION;
        }
        AllocateOpenState(block);
        WriteTableFrame(block, false);
    }

    if (error == 0) SetOpenedName(block, name);

    uint8_t collationKey[kCollationKeyLength];
    CollationKey(table, collationKey);
    if (TreeEntry* collation = FindExact(*file, collationKey, kCollationKeyLength)) {
        LoadCollation(block, collation);
        if (removeFlag) DeleteEntry(*file, collation);
    }
    if (create) {
        OwnedEntry collation = NewCollationEntry(table, 0, nullptr);
        StoreCollation(block, collation.get());
        InsertEntry(*file, collation.release());
    }
    return error;
}

uint32_t CloseTable(Drv_FCB* block) {
    if ((block->openFlags & OPEN_TABLE_OPEN) == 0) return 0;
    block->openFlags = static_cast<uint16_t>(block->openFlags & ~OPEN_TABLE_OPEN);

    if (block->positionEntry != nullptr) FreeEntry(block->positionEntry);
    block->positionEntry = nullptr;
    block->savedImage = Freed(block->savedImage);
    block->scratchImage = Freed(block->scratchImage);
    block->positionBuffer = Freed(block->positionBuffer);

    PwkFile* file = block->file;
    uint32_t result = 0;
    if (file != nullptr) {
        // A hold this block still has on its current record would outlive it
        // on the shared handle.
        if ((block->openFlags & OPEN_CURRENT_HELD) != 0) file->ReleaseHold(RawToNative(block->currentRecord));
        // So would its table lock; another block's stays.
        file->UnlockTable(RawToNative(block->tableNumber), block);
        if (block->caughtError != 0) {
            // The failed operation's changes are not trustworthy: they are
            // discarded, never committed.
            Rollback(*file);
            file->ReleaseAllLocks(RawToNative(block->tableNumber));
            block->caughtError = 0;
        } else {
            result = Commit(*file);
            TruncateToDataEnd(*file);
        }
    }
    block->openFlags = static_cast<uint16_t>(block->openFlags & ~(OPEN_CURRENT_HELD | OPEN_WATCH_VALID));

    TreeCursor* statisticsCursor = block->statisticsCursor;
    delete statisticsCursor;
    block->statisticsCursor = nullptr;
    TreeCursor* insertCursor = block->insertCursor;
    delete insertCursor;
    block->insertCursor = nullptr;
    block->collationBuffer = Freed(block->collationBuffer);
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        Drv_KCB* key = block->keys + i;
        TreeCursor* cursor = key->statisticsCursor;
        delete cursor;
        key->statisticsCursor = nullptr;
        if ((key->flags & KEY_DYNAMIC_INDEX) != 0) delete key->file;
        key->file = nullptr;
    }
    for (uint32_t m = 0; m < block->memoCount; ++m) {
        MemoDesc* memo = block->memos + m;
        TreeCursor* cursor = memo->chunkCursor;
        delete cursor;
        memo->chunkCursor = nullptr;
        FreeBlob(memo);
        memo->watchCopy = Freed(memo->watchCopy);
    }

    block->file = nullptr;
    if (file != nullptr) ReleaseFile(file);
    return result;
}

void DropTable(Drv_FCB* block) {
    ResetTableCursors(block);
    DropTableEntries(*block->file, block->tableNumber);
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        const Drv_KCB* key = block->keys + i;
        if ((key->flags & KEY_DYNAMIC_INDEX) != 0 && key->file != nullptr) Rollback(*key->file);
    }
}

void WriteTableFrame(Drv_FCB* block, bool write) {
    if (write) TransferDefinition(block, kWriteDefinition);
    auto place = [&](TreeCursor* cursor, uint8_t subject) {
        OwnedEntry statistics = NewStatisticsEntry(block->tableNumber, subject, 0, 0);
        if (!write) {
            // Only the key serves: the cursor finds the stored record by it.
            OwnedEntry key(CopyKey(statistics.get()));
            CursorPark(*cursor, key.release(), false);
            return;
        }
        CursorPark(*cursor, statistics.release(), true);
    };
    place(block->statisticsCursor, kTableStatistics);
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        place(block->keys[i].statisticsCursor, static_cast<uint8_t>(i));
    }
}

// ------------------------------------------------------------------ table operations

uint32_t EmptyTable(Drv_FCB* block) {
    block->file->EnterWriteMode();
    DropTable(block);
    WriteTableFrame(block, true);
    return 0;
}

uint32_t RemoveTable(Drv_FCB* block) {
    uint32_t error = OpenTableByName(block, kModeChange, true);
    if (error == ERR_DECLARATION) error = 0;
    if (error != 0) {
        CloseTable(block);
        return error;
    }
    PwkFile* file = block->file;
    uint32_t result = 0;
    if (FirstTableName(*file) == nullptr) {
        result = file->Remove();
    } else {
        file->EnterWriteMode();
        DropTable(block);
    }
    CloseTable(block);
    return result;
}

namespace {

// The whole-file case of a copy or rename: both names without a table part.
// True when the host copied or renamed the file. A file this process has open
// is left to the table case, which goes through its shared PwkFile: copying
// over it or renaming it away underneath would bypass that file's cache and
// locks.
bool CopyWholeFile(Drv_FCB* block, const char* newName, bool rename) {
    const char* current = block->fileName;
    if (current == nullptr || HasTablePart(newName) || HasTablePart(current)) return false;
    std::string oldName;
    if (NormalizeFileName(current, &oldName) != 0 || IsFileOpen(oldName)) return false;
    const bool directory = _drv_PathIsDirectory(newName) != 0;
    std::string target;
    if (!directory) {
        if (NormalizeFileName(newName, &target) != 0 || IsFileOpen(target)) return false;
    }
    return _drv_CopyOrRenameFile(oldName.c_str(), directory ? newName : target.c_str(), rename ? 1 : 0) == 0;
}

// Copies every entry of the source table into the target as the table N with
// record numbers shifted by the base B; a rename deletes each source entry.
// Returns M, the greatest number the copy used (B when the table is empty).
uint32_t CopyEntries(PwkFile& source, const uint8_t sourceTable[4], PwkFile& target,
                     const uint8_t newTable[4], uint32_t base, bool rename) {
    uint32_t greatest = base;
    TreeEntry* entry = FirstOfTable(source, sourceTable);
    while (entry != nullptr) {
        uint32_t newRecord = 0;
        OwnedEntry copy = RenumberedCopy(entry, newTable, base, &newRecord);
        if (newRecord > greatest) greatest = newRecord;
        // Searches return entries that a later change may move: the walk goes
        // on from a key copy.
        OwnedEntry position(CopyKey(entry));
        InsertEntry(target, copy.release());
        if (rename) DeleteEntry(source, FindExact(source, position.get()));
        entry = NextOfTable(source, sourceTable, position.get());
    }
    return greatest;
}

}  // namespace

namespace {

uint32_t CopyOrRenameTable(Drv_FCB* block, const char* newName, bool rename) {
    if (newName == nullptr) return 0;
    if (CopyWholeFile(block, newName, rename)) return 0;

    TableName targetName;
    uint32_t error = ParseTableName(newName, &targetName);
    if (error != 0) return error;
    // A table copied or renamed onto itself would be dropped before it is read.
    TableName sourceName;
    if (ParseTableName(block->fileName, &sourceName) == 0 && SameFileName(sourceName.file, targetName.file) &&
        sourceName.table == targetName.table) {
        return ERR_ACCESS_DENIED;
    }

    PwkFile* target = nullptr;
    error = AcquireFile(targetName.file, block->ownerText, kModeCreate, &target);
    if (error != 0) {
        ReleaseFile(target);
        return error;
    }
    target->EnterWriteMode();

    const char* tableText = targetName.table.c_str();
    const uint32_t tableLength = static_cast<uint32_t>(targetName.table.size());
    if (TreeEntry* existing = FindTableName(*target, tableText, tableLength)) {
        if (rename) {
            ReleaseFile(target);
            return ERR_ACCESS_DENIED;
        }
        uint8_t oldTable[kRawNumberLength];
        TakeTableNumber(existing, oldTable);
        DeleteEntry(*target, existing);
        DropTableEntries(*target, oldTable);
    }

    error = OpenTableByName(block, kModeChange, rename);
    if (error != 0) {
        // Nothing of this operation may reach either file: the source open
        // may already have deleted the source's name record.
        Rollback(*target);
        if (block->file != nullptr && block->file != target) Rollback(*block->file);
        CloseTable(block);
        ReleaseFile(target);
        return error;
    }
    PwkFile* source = block->file;

    uint8_t number[kRawNumberLength];
    std::memcpy(number, block->tableNumber, kRawNumberLength);
    if (!rename || target != source) {
        uint8_t baseRaw[kRawNumberLength];
        target->NextNumber(number);
        target->NextNumber(baseRaw);
        const uint32_t greatest =
            CopyEntries(*source, block->tableNumber, *target, number, RawToNative(baseRaw), rename);
        uint8_t counter[kRawNumberLength];
        NativeToRaw(greatest, counter);
        target->SetTableNumber(counter);
    }
    InsertNameRecord(*target, targetName.table, number);

    const uint32_t result = Commit(*target);
    if (result != 0) Rollback(*source);
    CloseTable(block);
    ReleaseFile(target);
    return result;
}

}  // namespace

uint32_t CopyTable(Drv_FCB* block, const char* newName) { return CopyOrRenameTable(block, newName, false); }

uint32_t RenameTable(Drv_FCB* block, const char* newName) { return CopyOrRenameTable(block, newName, true); }

}  // namespace pwk
