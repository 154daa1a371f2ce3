#include "tables/table_open.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "blocks/operations.h"
#include "hvrunx/collation.h"
#include "hvrunx/name_services.h"
#include "hvrunx/services.h"
#include "platform/file_names.h"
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
// The probe that a whole-file copy holds its reader slot through: read only,
// others may read and write (the host's open, which never creates the file).
constexpr uint32_t kModeProbe = 0x40;

constexpr char kNumbersExhaustedText[] =
    "No table or record numbers left in file: copy its tables into a new file to go on";

// ------------------------------------------------------------------ open-file list

struct OpenFileEntry {
    std::string name;
    PwkFile* file;
    uint32_t useCount;
    OpenFileEntry* next;
    // Whether identity is the open file's; false while its open failed (the
    // entry then waits only for the release that follows that open).
    bool identified = false;
    os::FileIdentity identity;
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

bool IdentityOfOpenFile(const PwkFile& file, os::FileIdentity* identity) {
    const os::File* handle = file.osFile ? file.osFile->Handle() : nullptr;
    return handle != nullptr && os::IdentityOfFile(*handle, identity) == 0;
}

// The entry of the file a normalized name leads to. Names do not tell whether
// two opens are one file (a link, a mapped drive, a short name): an existing
// file is found by its identity; a name that leads to no file yet can only be
// the name of an entry whose open failed.
OpenFileEntry* FindOpenFile(const std::string& name) {
    os::FileIdentity identity;
    const bool exists = os::IdentityOfName(name.c_str(), &identity) == 0;
    for (OpenFileEntry* entry = openFiles; entry != nullptr; entry = entry->next) {
        if (exists ? entry->identified && entry->identity == identity
                   : !entry->identified && SameFileName(entry->name, name)) {
            return entry;
        }
    }
    return nullptr;
}

OpenFileEntry* EntryOf(const PwkFile* file) {
    for (OpenFileEntry* entry = openFiles; entry != nullptr; entry = entry->next) {
        if (entry->file == file) return entry;
    }
    return nullptr;
}

uint32_t UsersOf(const PwkFile* file) {
    const OpenFileEntry* entry = EntryOf(file);
    return entry != nullptr ? entry->useCount : 0;
}

// ReleaseFile for the paths that leave on a failure and must not raise again:
// a release whose commit raises has that commit rolled back, so that a file
// that stays open for other blocks holds no half-done change and no lock of
// this operation. (A file released by its last user is destroyed by
// ReleaseFile whatever happens.)
void ReleaseFileQuietly(PwkFile* file) noexcept {
    if (file == nullptr) return;
    const bool othersStay = UsersOf(file) > 1;
    try {
        ReleaseFile(file);
        return;
    } catch (...) {
    }
    if (!othersStay) return;
    try {
        Rollback(*file);
        file->EndOperation();
    } catch (...) {
    }
}

// The ordinary error of a file whose counter cannot issue the numbers asked
// for, with the file error text that tells the user what to do.
uint32_t NumbersExhausted() {
    Hol$setfileerror(std::to_string(kErrorNumbersExhausted).c_str(), kNumbersExhaustedText);
    return kErrorNumbersExhausted;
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

// Table names are upper-cased as the program's character set does it (the
// host's case map), so that "café" and "CAFÉ" name one table. ASCII letters
// keep their fixed rule whatever collation a program installs, so that every
// name record written for an ASCII name stays the one its name finds.
char UpperTableNameChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) return UpperAscii(c);
    return static_cast<char>(Hol$isftoupper(byte));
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

TreeCursor* Deleted(TreeCursor* cursor) {
    delete cursor;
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

// Frees everything an open allocated and releases the block's share of the
// file: the second half of CloseTable, which runs whatever its first half did.
void FreeOpenState(Drv_FCB* block) noexcept {
    if (block->positionEntry != nullptr) FreeEntry(block->positionEntry);
    block->positionEntry = nullptr;
    block->savedImage = Freed(block->savedImage);
    block->scratchImage = Freed(block->scratchImage);
    block->positionBuffer = Freed(block->positionBuffer);
    block->statisticsCursor = Deleted(block->statisticsCursor);
    block->insertCursor = Deleted(block->insertCursor);
    block->collationBuffer = Freed(block->collationBuffer);
    for (uint32_t i = 0; i < block->keyCount; ++i) {
        Drv_KCB* key = block->keys + i;
        key->statisticsCursor = Deleted(key->statisticsCursor);
        if ((key->flags & KEY_DYNAMIC_INDEX) != 0) delete key->file;
        key->file = nullptr;
    }
    for (uint32_t m = 0; m < block->memoCount; ++m) {
        MemoDesc* memo = block->memos + m;
        memo->chunkCursor = Deleted(memo->chunkCursor);
        FreeBlob(memo);
        memo->watchCopy = Freed(memo->watchCopy);
    }
    PwkFile* file = block->file;
    block->file = nullptr;
    ReleaseFileQuietly(file);
}

// CloseTable for the paths that leave on a failure: frees and releases all the
// same, and never raises.
void CloseTableQuietly(Drv_FCB* block) noexcept {
    try {
        CloseTable(block);
    } catch (...) {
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

// Writes the table's collation record again from the table as it is open: its
// loaded collation table and OEM flag, so that records added later are stored
// and keyed as the earlier ones were. A table opened without a record keys its
// strings by the default table, which its new record then holds.
void InsertCollationOfOpenTable(Drv_FCB* block) {
    uint8_t table[kCollationTableSize];
    if (block->collationBuffer != nullptr) {
        std::memcpy(table, block->collationBuffer, kCollationTableSize);
    } else {
        Hol$AccessColSeqInfo(table, HOST_COLSEQ_DEFAULT);
    }
    const uint8_t oem = (block->attributes & ATTR_OEM) != 0 ? 1 : 0;
    InsertEntry(*block->file, NewCollationEntry(block->tableNumber, oem, table).release());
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

TreeEntry* FindNameRecord(PwkFile& file, const std::string& table) {
    return FindTableName(file, table.c_str(), static_cast<uint32_t>(table.size()));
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
            for (char& c : table) c = UpperTableNameChar(c);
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
    OpenFileEntry* entry = new OpenFileEntry{name, new PwkFile, 1, openFiles, false, {}};
    openFiles = entry;
    *file = entry->file;
    const uint32_t error = entry->file->Open(name.c_str(), mode, password);
    if (error == 0) entry->identified = IdentityOfOpenFile(*entry->file, &entry->identity);
    return error;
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
        // Destroyed even when the closing commit raises: the handle closes with
        // the file, and every lock with the handle.
        std::unique_ptr<OpenFileEntry> unlinked(entry);
        std::unique_ptr<PwkFile> last(file);
        file->Close();
        return;
    }
}

bool IsFileOpen(const std::string& name) { return FindOpenFile(name) != nullptr; }

uint32_t IssueNumber(PwkFile& file, uint8_t out[4]) {
    return file.NextNumber(out) == 0 ? 0 : NumbersExhausted();
}

// ------------------------------------------------------------------ open and close

namespace {

uint32_t OpenTableSteps(Drv_FCB* block, uint32_t mode, bool removeFlag) {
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

    // A create takes its number before it changes anything: a file whose
    // numbers are exhausted keeps the table it has.
    uint8_t table[kRawNumberLength] = {};
    uint8_t newTable[kRawNumberLength] = {};
    if (create && (error = IssueNumber(*file, newTable)) != 0) return error;

    TreeEntry* record = FindNameRecord(*file, name.table);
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
        std::memcpy(table, newTable, kRawNumberLength);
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

    // The collation record stays with the table: a rename keeps it, a copy
    // carries it, and a removal drops it with the table's other entries.
    uint8_t collationKey[kCollationKeyLength];
    CollationKey(table, collationKey);
    if (TreeEntry* collation = FindExact(*file, collationKey, kCollationKeyLength)) {
        LoadCollation(block, collation);
    }
    if (create) {
        OwnedEntry collation = NewCollationEntry(table, 0, nullptr);
        StoreCollation(block, collation.get());
        InsertEntry(*file, collation.release());
    }
    return error;
}

}  // namespace

uint32_t OpenTableByName(Drv_FCB* block, uint32_t mode, bool removeFlag) {
    // A pending commit that the transaction check cannot decide yet ends the
    // open as an ordinary error, which every caller answers by closing what
    // the open began.
    try {
        return OpenTableSteps(block, mode, removeFlag);
    } catch (const UndecidedPendingCommit& undecided) {
        return undecided.code;
    }
}

uint32_t CloseTable(Drv_FCB* block) {
    if ((block->openFlags & OPEN_TABLE_OPEN) == 0) return 0;
    block->openFlags = static_cast<uint16_t>(block->openFlags & ~OPEN_TABLE_OPEN);
    // Whatever the final commit does (on a damaged file it raises), the open's
    // state is freed and the block's share of the file released on the way out.
    struct OpenStateRelease {
        Drv_FCB* block;
        ~OpenStateRelease() { FreeOpenState(block); }
    } release{block};

    PwkFile* file = block->file;
    uint32_t result = 0;
    if (file != nullptr) {
        // A hold this block still has on its current record would outlive it
        // on the shared handle.
        if ((block->openFlags & OPEN_CURRENT_HELD) != 0) file->ReleaseHold(RawToNative(block->currentRecord));
        // So would its table lock; another block's stays.
        file->UnlockTable(RawToNative(block->tableNumber), block);
        if (block->caughtError != 0) {
            // The failing call's own changes were taken back when it failed;
            // what the file holds uncommitted is other blocks' work, and its
            // operation and commit locks are theirs too: nothing of either is
            // dropped. The table closes without a commit.
            block->caughtError = 0;
        } else {
            result = Commit(*file);
            TruncateToDataEnd(*file);
        }
    }
    block->openFlags = static_cast<uint16_t>(block->openFlags & ~(OPEN_CURRENT_HELD | OPEN_WATCH_VALID));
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
    // The collation record went with the other entries.
    InsertCollationOfOpenTable(block);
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
    DropTable(block);
    uint32_t result = 0;
    // The operating-system file goes with its last table, unless another block
    // of this process holds it: deleting it would pull it from under that
    // block. The drop is committed first, so that a file that another process
    // has open, which cannot be deleted, stays without tables.
    if (FirstTableName(*file) == nullptr && UsersOf(file) == 1) {
        result = Commit(*file);
        if (result == 0) result = file->Remove();
        if (result == os::kErrorSharingViolation) result = 0;
    }
    // Otherwise the drop is committed by the close: its failure is the
    // removal's, which did not happen.
    const uint32_t closed = CloseTable(block);
    return result != 0 ? result : closed;
}

namespace {

// ------------------------------------------------------------------ whole files

// Copies or renames the whole file oldName (normalized) to newName, as the
// host does it, without ever turning the operation into a table copy.
//
// A file this process has open is committed and copied whole; it is never
// renamed away from under its blocks (5), nor copied while it is joined to a
// transaction (its changes are not the file's until the transaction ends) or
// opened without sharing. A file this process has open is never the target
// of a copy (5): replacing it would bypass that file's cache and locks.
//
// A copy is one committed state of the file: the copy holds a reader slot on
// the source from before its first read to after its last, and every commit
// of every process waits for all reader slots. A header marked by a pending
// commit is copied with the whole shadow area it names, which no process may
// reuse or truncate while a reader slot is held (a repair locks every slot
// too): opening the copy recovers that commit as opening the source would.
uint32_t TransferWholeFile(const std::string& oldName, const std::string& newName, bool rename) {
    PwkFile* open = nullptr;
    if (OpenFileEntry* entry = FindOpenFile(oldName)) open = entry->file;
    if (open != nullptr && (rename || open->joined || (!open->shared && !open->denyWrite))) {
        return ERR_ACCESS_DENIED;
    }
    if (!_drv_PathIsDirectory(newName.c_str()) && IsFileOpen(newName)) return ERR_ACCESS_DENIED;
    if (rename) return static_cast<uint32_t>(_drv_CopyOrRenameFile(oldName.c_str(), newName.c_str(), 1));

    if (open != nullptr) {
        // What the file's blocks changed is the file from now on (a batch goes
        // on after the copy as it would after any commit).
        const uint32_t committed = Commit(*open);
        if (committed != 0) return committed;
    }
    // The slot is taken through a handle of its own, whatever the source's
    // password: the locks of the protocol lie outside the enciphered data. It
    // goes with that handle when the probe does.
    PwkFile probe;
    uint32_t error = probe.osFile->Open(oldName.c_str(), kModeProbe, nullptr);
    if (error == 0) error = probe.Lock(0, PwkFile::kReaderSlotLock, true);
    if (error != 0) return error;
    return static_cast<uint32_t>(_drv_CopyOrRenameFile(oldName.c_str(), newName.c_str(), 0));
}

// The whole-file case of a copy or rename: neither name has a table part.
// True when it applies, with the result in *result.
bool WholeFileCase(Drv_FCB* block, const char* newName, bool rename, uint32_t* result) {
    const char* current = block->fileName;
    if (current == nullptr || HasTablePart(newName) || HasTablePart(current)) return false;
    std::string oldName;
    *result = NormalizeFileName(current, &oldName);
    if (*result != 0) return true;
    std::string target = newName;
    if (_drv_PathIsDirectory(newName) == 0) {
        *result = NormalizeFileName(newName, &target);
        if (*result != 0) return true;
    }
    *result = TransferWholeFile(oldName, target, rename);
    return true;
}

// ------------------------------------------------------------------ tables

// Every record number that the entries of table T carry: data records, key
// entries and memo chunks (the chunks of one record follow each other).
std::vector<uint32_t> CarriedRecordNumbers(PwkFile& file, const uint8_t table[4]) {
    std::vector<uint32_t> numbers;
    for (TreeEntry* entry = FirstOfTable(file, table); entry != nullptr;
         entry = NextOfTable(file, table, entry)) {
        uint32_t record = 0;
        switch (ClassifyEntry(entry)) {
            case EntryKind::kDataRecord:
            case EntryKind::kMemoChunk:
                record = RawToNative(EntryRecordNumber(entry));
                break;
            case EntryKind::kKeyEntry:
                record = RawToNative(KeyEntryRecordNumber(entry));
                break;
            default:
                continue;
        }
        if (numbers.empty() || numbers.back() != record) numbers.push_back(record);
    }
    return numbers;
}

// Copies every entry of the source table into the target as the table N,
// renumbered compactly; a rename deletes each source entry. Returns the
// greatest number the copy used.
//
// The walk must meet the table's statistics record and at least as many
// records as it counts: keys out of order (a damaged byte) lead a walk past
// entries, which the copy would otherwise lose without a word. Internal error
// 2548 says so, and the copy changes nothing.
uint32_t CopyEntries(PwkFile& source, const uint8_t sourceTable[4], PwkFile& target,
                     const uint8_t newTable[4], const RecordNumbering& numbering, bool rename) {
    uint32_t greatest = numbering.Base();
    uint32_t records = 0;
    bool counted = false;
    uint32_t count = 0;
    TreeEntry* entry = FirstOfTable(source, sourceTable);
    while (entry != nullptr) {
        switch (ClassifyEntry(entry)) {
            case EntryKind::kDataRecord:
                ++records;
                break;
            case EntryKind::kStatistics:
                if (StatisticsSubject(entry) == kTableStatistics) {
                    counted = true;
                    count = StatisticsCount(entry);
                }
                break;
            default:
                break;
        }
        uint32_t newRecord = 0;
        OwnedEntry copy = RenumberedCopy(entry, newTable, numbering, &newRecord);
        if (newRecord > greatest) greatest = newRecord;
        // Searches return entries that a later change may move: the walk goes
        // on from a key copy.
        OwnedEntry position(CopyKey(entry));
        InsertEntry(target, copy.release());
        if (rename) DeleteEntry(source, FindExact(source, position.get()));
        entry = NextOfTable(source, sourceTable, position.get());
    }
    if (!counted || records < count) RaiseInternalError(2548);
    return greatest;
}

// One table copy or rename under way: the source table open in the block and
// the target file held. Until Finish, leaving (by an error or an internal
// error) closes the source table, releases the target and removes a target
// file the operation created; once Changing was called, it also first rolls
// both files back, so that no change of the operation stays in either.
class TableTransfer {
public:
    explicit TableTransfer(Drv_FCB* block) : block_(block) {}
    ~TableTransfer() {
        if (finished_) return;
        PwkFile* source = block_->file;
        try {
            if (changing_ && target_ != nullptr && target_ != source) Rollback(*target_);
            if (changing_ && source != nullptr) Rollback(*source);
        } catch (...) {
        }
        CloseTableQuietly(block_);
        ReleaseFileQuietly(target_);
        if (createdTarget_ && !IsFileOpen(targetName_)) os::RemoveFile(targetName_.c_str());
    }
    TableTransfer(const TableTransfer&) = delete;
    TableTransfer& operator=(const TableTransfer&) = delete;

    uint32_t AcquireTarget(const std::string& name, const char* password) {
        os::FileIdentity identity;
        createdTarget_ = os::IdentityOfName(name.c_str(), &identity) != 0;
        targetName_ = name;
        return AcquireFile(name, password, kModeCreate, &target_);
    }
    PwkFile* target() const { return target_; }
    // From now on the operation changes the files. Every refusal that can be
    // known before comes before this, so that a refused operation discards
    // nothing (rolling back discards what other blocks have not committed).
    void Changing() { changing_ = true; }

    // The end of a transfer whose target committed: the source's own changes
    // (a rename's deletions) are committed by its close. A rename to another
    // file whose source then fails to commit leaves the table in both files,
    // never in neither.
    uint32_t Finish() {
        finished_ = true;
        PwkFile* target = target_;
        target_ = nullptr;
        uint32_t closed = 0;
        try {
            closed = CloseTable(block_);
        } catch (...) {
            ReleaseFileQuietly(target);
            throw;
        }
        ReleaseFile(target);
        return closed;
    }

private:
    Drv_FCB* block_;
    PwkFile* target_ = nullptr;
    std::string targetName_;
    bool createdTarget_ = false;
    bool changing_ = false;
    bool finished_ = false;
};

// Whether both names lead to one file that exists (through links too).
bool SameExistingFile(const std::string& one, const std::string& other) {
    os::FileIdentity first;
    os::FileIdentity second;
    return os::IdentityOfName(one.c_str(), &first) == 0 && os::IdentityOfName(other.c_str(), &second) == 0 &&
           first == second;
}

uint32_t CopyOrRenameTable(Drv_FCB* block, const char* newName, bool rename) {
    if (newName == nullptr) return 0;
    uint32_t result = 0;
    if (WholeFileCase(block, newName, rename, &result)) return result;

    TableName targetName;
    uint32_t error = ParseTableName(newName, &targetName);
    if (error != 0) return error;
    TableName sourceName;
    error = ParseTableName(block->fileName, &sourceName);
    if (error != 0) return error;

    // The source first: a copy or rename whose source is missing or differs
    // from the declaration creates nothing. A copy to another file only reads
    // its source, which is opened read-only, so that a table can be copied out
    // of a file the user may only read; a rename changes its source, and a
    // copy within one file writes the source's file.
    TableTransfer transfer(block);
    const bool sourceWritten = rename || SameExistingFile(sourceName.file, targetName.file);
    error = OpenTableByName(block, sourceWritten ? kModeChange : kModeRead, false);
    if (error != 0) return error;
    PwkFile* source = block->file;
    error = transfer.AcquireTarget(targetName.file, block->ownerText);
    if (error != 0) return error;
    PwkFile& target = *transfer.target();

    // One file under any two names is one PwkFile: a table copied or renamed
    // onto itself would be dropped before it is read.
    if (&target == source && targetName.table == sourceName.table) return ERR_ACCESS_DENIED;
    if (rename || &target == source) source->EnterWriteMode();
    target.EnterWriteMode();
    // In write mode no other process changes the source: its table is looked
    // up again, as another process may have removed or replaced it since the
    // open looked.
    if (!source->readMode) {
        const TreeEntry* record = FindNameRecord(*source, sourceName.table);
        uint8_t number[kRawNumberLength] = {};
        if (record != nullptr) TakeTableNumber(record, number);
        if (record == nullptr || std::memcmp(number, block->tableNumber, kRawNumberLength) != 0) {
            return ERR_TABLE_NOT_FOUND;
        }
    }

    const bool replaces = FindNameRecord(target, targetName.table) != nullptr;
    if (replaces && rename) return ERR_ACCESS_DENIED;

    // The copy's numbers: its table number N, then the base B of its records,
    // numbered B, B + 1, ... in record order. Taken before anything changes, so
    // that a target whose counter cannot hold them is left as it was.
    uint8_t number[kRawNumberLength];
    std::memcpy(number, block->tableNumber, kRawNumberLength);
    const bool moves = !rename || &target != source;
    std::optional<RecordNumbering> numbering;
    if (moves) {
        uint8_t counter[kRawNumberLength];
        std::memcpy(counter, target.header.numberCounter, kRawNumberLength);
        uint8_t base[kRawNumberLength];
        error = IssueNumber(target, number);
        if (error == 0) error = IssueNumber(target, base);
        if (error == 0) {
            numbering.emplace(RawToNative(base), CarriedRecordNumbers(*source, block->tableNumber));
            // Room for every copied record, and for the number after them
            // that a rebuild-from may name.
            if (uint64_t{numbering->Base()} + numbering->Count() > kLargestNumber) error = NumbersExhausted();
        }
        if (error != 0) {
            target.SetTableNumber(counter);
            return error;
        }
    }

    transfer.Changing();
    if (TreeEntry* existing = replaces ? FindNameRecord(target, targetName.table) : nullptr) {
        uint8_t oldTable[kRawNumberLength];
        TakeTableNumber(existing, oldTable);
        DeleteEntry(target, existing);
        DropTableEntries(target, oldTable);
    }
    if (rename) DeleteEntry(*source, FindNameRecord(*source, sourceName.table));
    if (moves) {
        const uint32_t greatest =
            CopyEntries(*source, block->tableNumber, target, number, *numbering, rename);
        uint8_t counter[kRawNumberLength];
        NativeToRaw(greatest, counter);
        target.SetTableNumber(counter);
    }
    InsertNameRecord(target, targetName.table, number);

    error = Commit(target);
    if (error != 0) return error;
    return transfer.Finish();
}

}  // namespace

uint32_t CopyTable(Drv_FCB* block, const char* newName) { return CopyOrRenameTable(block, newName, false); }

uint32_t RenameTable(Drv_FCB* block, const char* newName) { return CopyOrRenameTable(block, newName, true); }

}  // namespace pwk
