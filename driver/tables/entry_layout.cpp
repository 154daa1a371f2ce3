/*
 * Turns table, record, memo and block numbers into entry keys and values, and reads them back. The
 * builders and probes write a table number and kind byte first, so that comparing keys bytewise
 * groups entries by table and then by kind. The searches make such a key, ask the record tree for
 * its neighbour or exact match, and check that the result still belongs to the range asked for.
 * Copying a table classifies each source entry, clones it, then rewrites its table number and any
 * record number through one shared RecordNumbering. That numbering must therefore be built from
 * the source's record numbers before the first entry is copied.
 */
#include "tables/entry_layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "storage/coding.h"
#include "storage/internal_error.h"
#include "storage/record_tree.h"

namespace pwk {
namespace {

// A data record of the table whose key is not 9 bytes.
constexpr int32_t kErrorDataKeyLength = 2507;

// Writes T and the kind byte at the start of a key.
void PutTableKind(uint8_t* key, const uint8_t table[4], uint8_t kind) {
    std::memcpy(key, table, kRawNumberLength);
    key[kKindOffset] = kind;
}

// A new entry with the key and, when given, the value; a value not given is
// left zero.
OwnedEntry NewKeyed(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength) {
    OwnedEntry entry(NewEntry(keyLength, valueLength));
    std::memcpy(entry->Key(), key, keyLength);
    // A null value with a non-zero length is a legal request for room only: the collation builder
    // and the chunk builder use it and fill the bytes later.
    if (value != nullptr && valueLength > 0) std::memcpy(entry->Value(), value, valueLength);
    return entry;
}

OwnedEntry NewKeyOnly(const uint8_t* key, uint32_t length) { return NewKeyed(key, length, nullptr, 0); }

// T + 1 in raw form; T is below FFFFFFFF (the counter never issues more than
// kLargestNumber).
void NextTableNumber(const uint8_t table[4], uint8_t out[4]) { NativeToRaw(RawToNative(table) + 1, out); }

// A new number must stay one the counter could have issued: a copy whose
// numbers passed it would collide with the reserved first bytes once the
// counter is set to them.
uint32_t Issuable(uint64_t number) {
    // The sum arrives in 64 bits so that it cannot wrap before this test: base FDFFFFFE plus 1
    // gives FDFFFFFF and passes, plus 2 gives FE000000 and raises 2501.
    if (number > kLargestNumber) RaiseInternalError(2501);
    return static_cast<uint32_t>(number);
}

// Rewrites the four raw bytes in place, so raw must point into the copy and not into the source
// entry. newRecord receives the same number in native form.
void RenumberRaw(uint8_t raw[4], const RecordNumbering& numbering, uint32_t* newRecord) {
    *newRecord = numbering.Renumbered(RawToNative(raw));
    NativeToRaw(*newRecord, raw);
}

// The kind byte promises this layout: do the lengths keep it?
EntryKind ClassifyTableEntry(const TreeEntry* entry) {
    // The caller has already checked that the key has at least five bytes, so the kind byte can be
    // read.
    const uint32_t keyLength = entry->keyLength;
    const uint32_t valueLength = entry->ValueLength();
    const uint8_t kind = entry->Key()[kKindOffset];
    if (kind <= kLastKeyKind) {
        // Unique: R is the 4-byte value; duplicates: R ends the key.
        const bool fits = (valueLength == kRawNumberLength && keyLength >= kKeyEntryPrefixLength) ||
                          (valueLength == 0 && keyLength >= kKeyEntryPrefixLength + kRawNumberLength);
        // A duplicate's key needs nine bytes or more: with eight and an empty value, the last four
        // bytes would start at offset 4 and take the kind byte for part of R. A value of any
        // length other than 0 or 4 fits neither form.
        return fits ? EntryKind::kKeyEntry : EntryKind::kMalformed;
    }
    switch (kind) {
        case kDataKind:
            // Only the key is checked here; the image may have any length, which is for the reader
            // of the record to compare with its table.
            return keyLength == kDataKeyLength ? EntryKind::kDataRecord : EntryKind::kMalformed;
        case kStatisticsKind:
            return keyLength == kStatisticsKeyLength && valueLength == kStatisticsValueLength
                       ? EntryKind::kStatistics
                       : EntryKind::kMalformed;
        case kDefinitionKind:
            // A shorter value is accepted, since a definition need not fill its last block.
            return keyLength == kDefinitionKeyLength && valueLength <= kDefinitionBlockLength
                       ? EntryKind::kDefinitionBlock
                       : EntryKind::kMalformed;
        case kCollationKind:
            // The length test comes first because byte 5 exists only in a key of at least six
            // bytes.
            return keyLength == kCollationKeyLength && entry->Key()[5] == kCollationSubKey &&
                           valueLength == kCollationValueLength
                       ? EntryKind::kCollation
                       : EntryKind::kMalformed;
        case kMemoChunkKind:
            // The limit is 260 bytes whatever the chunk number, so this does not tell whether the
            // BLOB length prefix is present.
            return keyLength == kChunkKeyLength && valueLength <= kChunkContentLength + kBlobLengthPrefix
                       ? EntryKind::kMemoChunk
                       : EntryKind::kMalformed;
        default:
            // Kind bytes between the known ones, such as F0 or F4, are not damage: RenumberedCopy
            // carries such entries over with only T changed.
            return EntryKind::kOtherTableEntry;
    }
}

}  // namespace

// ------------------------------------------------------------------ builders

OwnedEntry NewDataEntry(const uint8_t table[4], const uint8_t record[4], const uint8_t* image,
                        uint32_t length) {
    uint8_t key[kDataKeyLength];
    PutTableKind(key, table, kDataKind);
    std::memcpy(key + kRecordOffset, record, kRawNumberLength);
    return NewKeyed(key, kDataKeyLength, image, length);
}

OwnedEntry NewStatisticsEntry(const uint8_t table[4], uint8_t subject, uint32_t count, uint32_t rebuildFrom) {
    uint8_t key[kStatisticsKeyLength];
    PutTableKind(key, table, kStatisticsKind);
    key[5] = subject;
    uint8_t value[kStatisticsValueLength];
    // Both numbers are little-endian, unlike those in keys. Values take no part in the ordering,
    // so their byte order does not affect where the entry sorts.
    StoreLE32(value, count);
    StoreLE32(value + 4, rebuildFrom);
    return NewKeyed(key, kStatisticsKeyLength, value, kStatisticsValueLength);
}

OwnedEntry NewDefinitionEntry(const uint8_t table[4], uint16_t block, const uint8_t* bytes, uint32_t length) {
    uint8_t key[kDefinitionKeyLength];
    PutTableKind(key, table, kDefinitionKind);
    // Low byte first: block 1 is stored as 01 00 and block 256 as 00 01, so block 256 sorts before
    // block 1.
    StoreLE16(key + 5, block);
    return NewKeyed(key, kDefinitionKeyLength, bytes, length);
}

OwnedEntry NewCollationEntry(const uint8_t table[4], uint8_t oemFlag, const uint8_t* collation) {
    uint8_t key[kCollationKeyLength];
    PutTableKind(key, table, kCollationKind);
    key[5] = kCollationSubKey;
    // Reserves 1153 bytes, the flag plus the table, even when no collation is given, so that the
    // entry has the length ClassifyEntry expects.
    OwnedEntry entry = NewKeyed(key, kCollationKeyLength, nullptr, kCollationValueLength);
    entry->Value()[0] = oemFlag;
    if (collation != nullptr) std::memcpy(entry->Value() + 1, collation, kCollationTableLength);
    return entry;
}

OwnedEntry NewChunkEntry(const uint8_t table[4], const uint8_t record[4], uint8_t memo, uint16_t chunk,
                         uint32_t valueLength) {
    uint8_t key[kChunkKeyLength];
    PutTableKind(key, table, kMemoChunkKind);
    std::memcpy(key + kRecordOffset, record, kRawNumberLength);
    key[9] = memo;
    // High byte first keeps a memo's chunks in reading order under bytewise comparison: 255 is 00
    // FF and comes before 256, which is 01 00.
    key[10] = static_cast<uint8_t>(chunk >> 8);
    key[11] = static_cast<uint8_t>(chunk);
    return NewKeyed(key, kChunkKeyLength, nullptr, valueLength);
}

OwnedEntry NewTableNameEntry(const char* name, uint32_t nameLength, const uint8_t table[4]) {
    // The name has no terminator; its length is the key length less one.
    OwnedEntry entry(NewEntry(1 + nameLength, kRawNumberLength));
    entry->Key()[0] = kTableNameByte;
    if (nameLength > 0) std::memcpy(entry->Key() + 1, name, nameLength);
    std::memcpy(entry->Value(), table, kRawNumberLength);
    return entry;
}

OwnedEntry NewTransactionMark(uint32_t transaction, const char* controlFileName) {
    const uint32_t nameLength = static_cast<uint32_t>(std::strlen(controlFileName));
    // The value is the number, the name and its terminator: a name of 8 characters takes 4 + 8 + 1
    // = 13 bytes. ParseTransactionMark looks for that terminator.
    OwnedEntry entry(NewEntry(kTransactionMarkKeyLength, 4 + nameLength + 1));
    entry->Key()[0] = kTransactionMarkByte;
    StoreLE32(entry->Value(), transaction);
    std::memcpy(entry->Value() + 4, controlFileName, nameLength + 1);
    return entry;
}

// ------------------------------------------------------------------ parsers

EntryKind ClassifyEntry(const TreeEntry* entry) {
    const uint32_t keyLength = entry->keyLength;
    // An empty key has no first byte, so this test must precede the read below.
    if (keyLength == 0) return EntryKind::kEmptyKey;
    const uint8_t first = entry->Key()[0];
    // Name records and the mark are told apart before the five-byte minimum is applied, because
    // their keys can be shorter than that. No table number starts with FE or FF, so the first byte
    // decides.
    if (first == kTableNameByte) {
        return entry->ValueLength() == kRawNumberLength ? EntryKind::kTableName : EntryKind::kMalformed;
    }
    if (first == kTransactionMarkByte) {
        return keyLength == kTransactionMarkKeyLength ? EntryKind::kTransactionMark : EntryKind::kMalformed;
    }
    if (keyLength < kKeyEntryPrefixLength) return EntryKind::kMalformed;
    return ClassifyTableEntry(entry);
}

// The length is tested first so that the comparison stays inside a key shorter than a table
// number, such as the empty key or the transaction mark.
bool BelongsToTable(const TreeEntry* entry, const uint8_t table[4]) {
    return entry->keyLength >= kRawNumberLength && std::memcmp(entry->Key(), table, kRawNumberLength) == 0;
}

// Tests the prefix only. A result of true says nothing about the lengths, which ClassifyEntry
// checks.
bool IsTableEntryOfKind(const TreeEntry* entry, const uint8_t table[4], uint8_t kind) {
    return entry->keyLength > kKindOffset && BelongsToTable(entry, table) &&
           entry->Key()[kKindOffset] == kind;
}

uint32_t StatisticsCount(const TreeEntry* entry) { return LoadLE32(entry->Value()); }
uint32_t StatisticsRebuildFrom(const TreeEntry* entry) { return LoadLE32(entry->Value() + 4); }
void SetStatisticsCount(TreeEntry* entry, uint32_t count) { StoreLE32(entry->Value(), count); }
void SetStatisticsRebuildFrom(TreeEntry* entry, uint32_t rebuildFrom) {
    StoreLE32(entry->Value() + 4, rebuildFrom);
}

bool ParseTransactionMark(const TreeEntry* entry, uint32_t* transaction, const char** controlFileName) {
    const uint32_t valueLength = entry->ValueLength();
    // Five bytes are the least a mark can hold: the number and the terminator of an empty name. On
    // any false return the two outputs are left as they were.
    if (ClassifyEntry(entry) != EntryKind::kTransactionMark || valueLength < 5) return false;
    const uint8_t* value = entry->Value();
    // The search is bounded by the value's length, so a name without a terminator is refused
    // instead of being read past the entry. The pointer handed out lies inside the entry and lasts
    // only as long as it does.
    if (std::memchr(value + 4, 0, valueLength - 4) == nullptr) return false;
    *transaction = LoadLE32(value);
    *controlFileName = reinterpret_cast<const char*>(value + 4);
    return true;
}

// ------------------------------------------------------------------ probes

OwnedEntry TableProbe(const uint8_t table[4]) { return NewKeyOnly(table, kRawNumberLength); }

// For table 000000FF the probe is 00000100. A shorter key sorts before longer ones that begin with
// it, so the probe stands after the whole of T and before the entries of T + 1.
OwnedEntry TableEndProbe(const uint8_t table[4]) {
    uint8_t next[kRawNumberLength];
    NextTableNumber(table, next);
    return NewKeyOnly(next, kRawNumberLength);
}

// The bare prefix sorts ahead of the longer keys that begin with it, so the entry following the
// probe is the first candidate of that kind.
OwnedEntry KindProbe(const uint8_t table[4], uint8_t kind) {
    uint8_t key[kKeyEntryPrefixLength];
    PutTableKind(key, table, kind);
    return NewKeyOnly(key, kKeyEntryPrefixLength);
}

// For data records the probe ends in F4, which places it behind all keys beginning T, F3; the
// entry before it is then the last candidate.
OwnedEntry KindEndProbe(const uint8_t table[4], uint8_t kind) {
    return KindProbe(table, static_cast<uint8_t>(kind + 1));
}

OwnedEntry TableNameProbe(const char* name, uint32_t nameLength) {
    OwnedEntry entry(NewEntry(1 + nameLength, 0));
    entry->Key()[0] = kTableNameByte;
    if (nameLength > 0) std::memcpy(entry->Key() + 1, name, nameLength);
    return entry;
}

OwnedEntry FirstTableNameProbe() {
    const uint8_t key = kTableNameByte;
    return NewKeyOnly(&key, 1);
}

// ------------------------------------------------------------------ searches

namespace {

// A search result of kind x of table T, or none. A data record is only ever
// read at key bytes 5..8 and walked by the probe T, F3, R: a key of any other
// length would be read past its end (shorter) or found again by the probe of
// its own number (longer), so such an entry is damage, not a record.
TreeEntry* AcceptOfKind(TreeEntry* entry, const uint8_t table[4], uint8_t kind) {
    // The tree returns the nearest entry whatever it is, possibly one of another kind or table,
    // and that means the range is empty.
    if (entry == nullptr || !IsTableEntryOfKind(entry, table, kind)) return nullptr;
    if (kind == kDataKind && entry->keyLength != kDataKeyLength) RaiseInternalError(kErrorDataKeyLength);
    return entry;
}

}  // namespace

TreeEntry* FirstOfKind(PwkFile& file, const uint8_t table[4], uint8_t kind) {
    OwnedEntry probe = KindProbe(table, kind);
    return AcceptOfKind(NextEntry(file, probe.get()), table, kind);
}

// Searches backwards from the end of the kind, so no walk over its entries is needed.
TreeEntry* LastOfKind(PwkFile& file, const uint8_t table[4], uint8_t kind) {
    OwnedEntry probe = KindEndProbe(table, kind);
    return AcceptOfKind(PreviousEntry(file, probe.get()), table, kind);
}

namespace {
void PutDataKey(uint8_t key[kDataKeyLength], const uint8_t table[4], const uint8_t record[4]) {
    PutTableKind(key, table, kDataKind);
    std::memcpy(key + kRecordOffset, record, kRawNumberLength);
}
}  // namespace

TreeEntry* FindDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4]) {
    CachedPage* leaf = nullptr;
    return FindDataRecord(file, table, record, &leaf);
}

// An exact match needs no layout check: the nine key bytes compared are the whole key.
TreeEntry* FindDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4], CachedPage** leaf) {
    uint8_t key[kDataKeyLength];
    PutDataKey(key, table, record);
    return FindExactWithPage(file, key, kDataKeyLength, leaf);
}

TreeEntry* NextDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4]) {
    uint8_t key[kDataKeyLength];
    PutDataKey(key, table, record);
    return AcceptOfKind(NextEntry(file, key, kDataKeyLength), table, kDataKind);
}

TreeEntry* PreviousDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4]) {
    uint8_t key[kDataKeyLength];
    PutDataKey(key, table, record);
    return AcceptOfKind(PreviousEntry(file, key, kDataKeyLength), table, kDataKind);
}

TreeEntry* FirstOfTable(PwkFile& file, const uint8_t table[4]) {
    OwnedEntry probe = TableProbe(table);
    return NextOfTable(file, table, probe.get());
}

// The entry passed may be a stored one or a probe; FirstOfTable starts the walk with a probe. Null
// marks the end of the table as well as the end of the tree.
TreeEntry* NextOfTable(PwkFile& file, const uint8_t table[4], const TreeEntry* entry) {
    TreeEntry* next = NextEntry(file, entry);
    return next != nullptr && BelongsToTable(next, table) ? next : nullptr;
}

TreeEntry* LastOfTable(PwkFile& file, const uint8_t table[4]) {
    OwnedEntry probe = TableEndProbe(table);
    TreeEntry* entry = PreviousEntry(file, probe.get());
    return entry != nullptr && BelongsToTable(entry, table) ? entry : nullptr;
}

TreeEntry* FindCollationRecord(PwkFile& file, const uint8_t table[4]) {
    uint8_t key[kCollationKeyLength];
    PutTableKind(key, table, kCollationKind);
    key[5] = kCollationSubKey;
    TreeEntry* entry = FindExact(file, key, kCollationKeyLength);
    // The key matched, but the value may still have the wrong length; such a record counts as
    // absent, so callers can read all 1153 bytes.
    return entry != nullptr && ClassifyEntry(entry) == EntryKind::kCollation ? entry : nullptr;
}

TreeEntry* FindTableName(PwkFile& file, const char* name, uint32_t nameLength) {
    OwnedEntry probe = TableNameProbe(name, nameLength);
    return FindExact(file, probe.get());
}

namespace {
TreeEntry* NameRecordAfter(PwkFile& file, const TreeEntry* probe) {
    TreeEntry* entry = NextEntry(file, probe);
    // An entry after the probe sorts above a key starting with FE, so its key is not empty and
    // byte 0 can be read. The transaction mark, FF, is what this test turns away.
    return entry != nullptr && entry->Key()[0] == kTableNameByte ? entry : nullptr;
}
}  // namespace

TreeEntry* FirstTableName(PwkFile& file) {
    OwnedEntry probe = FirstTableNameProbe();
    return NameRecordAfter(file, probe.get());
}

TreeEntry* TableNameAfter(PwkFile& file, const char* name, uint32_t nameLength) {
    OwnedEntry probe = TableNameProbe(name, nameLength);
    return NameRecordAfter(file, probe.get());
}

// ------------------------------------------------------------------ whole tables

void DropTableEntries(PwkFile& file, const uint8_t table[4]) {
    TreeEntry* last = LastOfTable(file, table);
    // A table without entries needs no cursor.
    if (last == nullptr) return;
    TreeCursor cursor;
    CursorInit(cursor, file);
    // The cursor is placed by a copy of the key, since the stored entry is itself the first to be
    // removed.
    CursorPark(cursor, CopyKey(last), false);
    // Deleting backwards from the table's last entry: the cursor always
    // stands on the entry before the one removed, so the walk ends on the
    // previous table's last entry (or the empty key, which reads as none).
    for (TreeEntry* entry = CursorCurrent(cursor); entry != nullptr && BelongsToTable(entry, table);
         entry = CursorCurrent(cursor)) {
        CursorDeleteBack(cursor);
    }
    CursorReset(cursor);
}

RecordNumbering::RecordNumbering(uint32_t base, std::vector<uint32_t> numbers)
    : base_(base), numbers_(std::move(numbers)) {
    // Sorting must come first: std::unique drops only adjacent repeats, and the searches below
    // need ascending order. The numbers 7, 3, 7, 5 become 3, 5, 7, and with base 100 they map to
    // 100, 101 and 102.
    std::sort(numbers_.begin(), numbers_.end());
    numbers_.erase(std::unique(numbers_.begin(), numbers_.end()), numbers_.end());
}

uint32_t RecordNumbering::Renumbered(uint32_t record) const {
    const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), record);
    // lower_bound gives the first number not below the one asked for, so equality must be tested
    // too: with 3, 5, 7 carried, 4 lands on 5 and raises 2547.
    if (at == numbers_.end() || *at != record) RaiseInternalError(2547);
    return Issuable(uint64_t{base_} + static_cast<uint64_t>(at - numbers_.begin()));
}

// Unlike Renumbered, accepts numbers the source does not carry. With base 100 and 3, 5, 7 carried,
// 6 gives 102 and 8 gives 103, one past the last copied record. That extra step can raise 2501
// even when each record's own number still fits.
uint32_t RecordNumbering::RenumberedFrom(uint32_t rebuildFrom) const {
    const auto at = std::lower_bound(numbers_.begin(), numbers_.end(), rebuildFrom);
    return Issuable(uint64_t{base_} + static_cast<uint64_t>(at - numbers_.begin()));
}

OwnedEntry RenumberedCopy(const TreeEntry* entry, const uint8_t newTable[4], const RecordNumbering& numbering,
                          uint32_t* newRecord) {
    *newRecord = 0;
    // The kind is settled on the source, before any byte is written, and holds for the copy
    // because only T and record numbers change, not lengths or the kind byte.
    const EntryKind kind = ClassifyEntry(entry);
    switch (kind) {
        case EntryKind::kEmptyKey:
        case EntryKind::kTableName:
        case EntryKind::kTransactionMark:
        case EntryKind::kMalformed:
            // These entries either carry no table number at the front of the key or have lengths
            // that do not fit, so overwriting four bytes of their key would damage them.
            RaiseInternalError(2500);
        default:
            break;
    }
    OwnedEntry copy(Clone(entry));
    // The key has at least five bytes here, as ClassifyEntry requires for the kinds that get this
    // far.
    std::memcpy(copy->Key(), newTable, kRawNumberLength);
    switch (kind) {
        case EntryKind::kDataRecord:
        case EntryKind::kMemoChunk:
            RenumberRaw(copy->Key() + kRecordOffset, numbering, newRecord);
            break;
        case EntryKind::kKeyEntry:
            // The same call serves both forms: R is the value of a unique entry and the end of the
            // key of a duplicate. With an 8-byte key and a 4-byte value it lies at bytes 8..11,
            // with a 9-byte key and no value at 5..8.
            RenumberRaw(KeyEntryRecordNumber(copy.get()), numbering, newRecord);
            break;
        case EntryKind::kStatistics: {
            const uint32_t rebuildFrom = StatisticsRebuildFrom(copy.get());
            // Zero has to stay zero: the mapping would turn it into the base number. The count is
            // carried over unchanged by the clone.
            if (rebuildFrom != 0) SetStatisticsRebuildFrom(copy.get(), numbering.RenumberedFrom(rebuildFrom));
            break;
        }
        default:
            break;
    }
    return copy;
}

}  // namespace pwk
