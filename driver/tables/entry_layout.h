// Entry layouts: the key and value of every kind of entry that the tables
// layer keeps in a file's record tree.
//
// Notation: T table number, R record number (4 bytes each, most significant
// first: the raw form); k key number, m memo number (1 byte); c chunk number
// (2 bytes, big-endian); b definition block number (2 bytes, LOW BYTE FIRST).
//
//   first bytes   kind               key                     key length  value
//   T, 00..EF     key entry          T, k, components[, R]   5 + n [+ 4] R (unique) / empty (duplicates)
//   T, F3         data record        T, F3, R                9           the record image
//   T, F6         statistics record  T, F6, s                6           count u32 LE, rebuild-from u32 LE
//                                     (s = F3 for the table, k for key k)
//   T, FA         definition block   T, FA, b                7           <= 512 bytes of the TableDef
//   T, FB         collation record   T, FB, 01               6           OEM flag byte, 1152-byte table
//   T, FC         memo chunk         T, FC, R, m, c          12          <= 256 bytes (+ 4 in front for
//                                                                        the first chunk of a BLOB)
//   FE            table name record  FE, NAME (upper case)   1 + length  T
//   FF            transaction mark   FF                      1           number u32 LE, control-file
//                                                                        name, NUL-terminated
//
// Resulting order: the empty-key entry; then each table in ascending T: its
// keys' entries (key 0, key 1, ...; duplicates by ascending R), data records
// by R, statistics records (the keys' before the table's own, s = F3), the
// definition blocks, the collation record, the memo chunks by R, m, c; then
// the table name records by name; last the transaction mark.
//
// Invariants the layouts rely on: the number counter never issues a number
// whose first byte is above FD (the storage engine answers
// kErrorNumbersExhausted instead), so no entry of a table ever begins with FE
// or FF; a table has at most 240 keys, so a key
// entry's kind byte never reaches F3. The last 4 bytes of every key entry
// (key plus value) are its record number, for unique and duplicate keys alike.
// Definition block numbers are little-endian and so do not sort in block order:
// blocks are only ever fetched by exact key.
//
// Entries read from a file are not trusted: ClassifyEntry checks that an
// entry's key and value lengths fit its kind before any field is read, and the
// accessors below are only for entries it classified as that kind.
//
// Errors raised: 2500 (a table entry that does not have the layout of its kind
// met while renumbering), 2501 (a renumbered record number or rebuild-from
// number outside the numbers the counter can issue), 2507 (a search for data
// records met an entry of kind F3 whose key is not 9 bytes), 2547 (a record
// number to renumber that the numbering was not built with).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "storage/page_format.h"
#include "storage/pwk_file.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"

namespace pwk {

// ------------------------------------------------------------------ layout

constexpr uint32_t kRawNumberLength = 4;
constexpr uint32_t kKindOffset = 4;    // the kind byte follows T
constexpr uint32_t kRecordOffset = 5;  // R in data records and memo chunks

constexpr uint8_t kLastKeyKind = 0xEF;
constexpr uint8_t kDataKind = 0xF3;
constexpr uint8_t kStatisticsKind = 0xF6;
constexpr uint8_t kDefinitionKind = 0xFA;
constexpr uint8_t kCollationKind = 0xFB;
constexpr uint8_t kMemoChunkKind = 0xFC;
constexpr uint8_t kTableNameByte = 0xFE;
constexpr uint8_t kTransactionMarkByte = 0xFF;

constexpr uint8_t kTableStatistics = kDataKind;  // s of the table's own statistics record
constexpr uint8_t kCollationSubKey = 0x01;

constexpr uint32_t kKeyEntryPrefixLength = 5;
constexpr uint32_t kDataKeyLength = 9;
constexpr uint32_t kStatisticsKeyLength = 6;
constexpr uint32_t kStatisticsValueLength = 8;
constexpr uint32_t kDefinitionKeyLength = 7;
constexpr uint32_t kDefinitionBlockLength = 512;
constexpr uint32_t kCollationKeyLength = 6;
constexpr uint32_t kCollationTableLength = 1152;
constexpr uint32_t kCollationValueLength = 1 + kCollationTableLength;
constexpr uint32_t kChunkKeyLength = 12;
constexpr uint32_t kChunkContentLength = 256;
constexpr uint32_t kBlobLengthPrefix = 4;
constexpr uint32_t kTransactionMarkKeyLength = 1;

// The longest key of a key entry. An upper page holds key-only copies of its
// children's first keys, each costing its key length + 9 bytes of the page's
// size estimate. A root split moves the root's separators into a new page and
// splits that in two at once, leaving the root with the empty key and the
// right half's first key; when the right half still holds two separators
// that exceed the split threshold together, it splits once more, and each of
// its halves sends a separator to the root, which splits again: the tree grows
// a level at every round until it reaches its limit. Two separators fit in a
// page when 13 + 2 * (L + 9) <= 15094, so L <= 7531. Every other kind of entry
// has a key of at most 12 bytes, or a table name, which is shorter still.
constexpr uint32_t kUpperEntryOverhead = 9;
constexpr uint32_t kLongestKeyEntryKey = (kSplitAlways - kPageHeaderLength) / 2 - kUpperEntryOverhead;
static_assert(kLongestKeyEntryKey == 7531, "two separators of the longest key fill one page");

// The largest number the counter issues: numbers beginning with FE or FF are
// reserved for name records and the transaction mark.
constexpr uint32_t kLargestNumber = 0xFDFFFFFFu;

// ------------------------------------------------------------------ raw form

inline uint32_t RawToNative(const uint8_t raw[4]) {
    return (static_cast<uint32_t>(raw[0]) << 24) | (static_cast<uint32_t>(raw[1]) << 16) |
           (static_cast<uint32_t>(raw[2]) << 8) | static_cast<uint32_t>(raw[3]);
}
inline void NativeToRaw(uint32_t value, uint8_t raw[4]) {
    raw[0] = static_cast<uint8_t>(value >> 24);
    raw[1] = static_cast<uint8_t>(value >> 16);
    raw[2] = static_cast<uint8_t>(value >> 8);
    raw[3] = static_cast<uint8_t>(value);
}

// ------------------------------------------------------------------ owned entries

// An entry the caller owns until it hands it to the tree (release()).
struct EntryDeleter {
    void operator()(TreeEntry* entry) const { FreeEntry(entry); }
};
using OwnedEntry = std::unique_ptr<TreeEntry, EntryDeleter>;

// ------------------------------------------------------------------ builders
// Each returns a new entry with the kind's key; value bytes not given are zero.

OwnedEntry NewDataEntry(const uint8_t table[4], const uint8_t record[4], const uint8_t* image,
                        uint32_t length);
OwnedEntry NewStatisticsEntry(const uint8_t table[4], uint8_t subject, uint32_t count, uint32_t rebuildFrom);
OwnedEntry NewDefinitionEntry(const uint8_t table[4], uint16_t block, const uint8_t* bytes, uint32_t length);
// The collation table may be null (left zero for the caller to fill).
OwnedEntry NewCollationEntry(const uint8_t table[4], uint8_t oemFlag, const uint8_t* collation);
// valueLength bytes of zero content for the caller to fill.
OwnedEntry NewChunkEntry(const uint8_t table[4], const uint8_t record[4], uint8_t memo, uint16_t chunk,
                         uint32_t valueLength);
// The name is stored as given: callers pass it in upper case.
OwnedEntry NewTableNameEntry(const char* name, uint32_t nameLength, const uint8_t table[4]);
OwnedEntry NewTransactionMark(uint32_t transaction, const char* controlFileName);

// ------------------------------------------------------------------ parsers

enum class EntryKind {
    kEmptyKey,  // the tree's own first entry
    kKeyEntry,
    kDataRecord,
    kStatistics,
    kDefinitionBlock,
    kCollation,
    kMemoChunk,
    kTableName,
    kTransactionMark,
    kOtherTableEntry,  // begins with a table number, kind byte unused by any layout
    kMalformed,        // its kind byte promises a layout its lengths do not have
};

EntryKind ClassifyEntry(const TreeEntry* entry);

// Whether the entry's key begins with T (and, for the second, continues with
// the kind byte).
bool BelongsToTable(const TreeEntry* entry, const uint8_t table[4]);
bool IsTableEntryOfKind(const TreeEntry* entry, const uint8_t table[4], uint8_t kind);

// Accessors, for entries that ClassifyEntry gave the matching kind.
// Data record, memo chunk: R at key bytes 5..8.
inline const uint8_t* EntryRecordNumber(const TreeEntry* entry) { return entry->Key() + kRecordOffset; }
inline uint8_t ChunkMemoNumber(const TreeEntry* entry) { return entry->Key()[9]; }
inline uint16_t ChunkNumber(const TreeEntry* entry) {
    return static_cast<uint16_t>((entry->Key()[10] << 8) | entry->Key()[11]);
}
// Key entry: the last 4 bytes of key plus value, wherever they lie.
inline uint8_t* KeyEntryRecordNumber(TreeEntry* entry) { return entry->Bytes() + entry->totalLength - 4; }
inline const uint8_t* KeyEntryRecordNumber(const TreeEntry* entry) {
    return entry->Bytes() + entry->totalLength - 4;
}
// Statistics record.
inline uint8_t StatisticsSubject(const TreeEntry* entry) { return entry->Key()[5]; }
uint32_t StatisticsCount(const TreeEntry* entry);
uint32_t StatisticsRebuildFrom(const TreeEntry* entry);
// In place; the caller announces the change first (CursorWillChangeValue).
void SetStatisticsCount(TreeEntry* entry, uint32_t count);
void SetStatisticsRebuildFrom(TreeEntry* entry, uint32_t rebuildFrom);
// Definition block.
inline uint16_t DefinitionBlockNumber(const TreeEntry* entry) {
    return static_cast<uint16_t>(entry->Key()[5] | (entry->Key()[6] << 8));
}
// Table name record: the name follows the first byte; the value is T.
inline const uint8_t* TableNameBytes(const TreeEntry* entry) { return entry->Key() + 1; }
inline uint32_t TableNameLength(const TreeEntry* entry) { return entry->keyLength - 1u; }
inline const uint8_t* TableNameNumber(const TreeEntry* entry) { return entry->Value(); }
// Transaction mark: false when the value holds no number and terminated name.
bool ParseTransactionMark(const TreeEntry* entry, uint32_t* transaction, const char** controlFileName);

// ------------------------------------------------------------------ probes
// Probe entries (key only) for the tree's searches; a probe is never stored.

OwnedEntry TableProbe(const uint8_t table[4]);                     // T
OwnedEntry TableEndProbe(const uint8_t table[4]);                  // T + 1 (T below FFFFFFFF)
OwnedEntry KindProbe(const uint8_t table[4], uint8_t kind);        // T, x
OwnedEntry KindEndProbe(const uint8_t table[4], uint8_t kind);     // T, x + 1 (x below FF)
OwnedEntry TableNameProbe(const char* name, uint32_t nameLength);  // FE, name
OwnedEntry FirstTableNameProbe();                                  // FE

// The searches of the probes, each accepting only what its probe is for;
// null when there is none. The data record searches (FirstOfKind and
// LastOfKind of kind F3 among them) raise 2507 for an entry of kind F3 whose
// key is not 9 bytes, so that a walk by record number always advances.
TreeEntry* FirstOfKind(PwkFile& file, const uint8_t table[4], uint8_t kind);
TreeEntry* LastOfKind(PwkFile& file, const uint8_t table[4], uint8_t kind);
TreeEntry* FindDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4]);
// The same, with the leaf that holds it (null when the tree is empty).
TreeEntry* FindDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4], CachedPage** leaf);
// The data records just after and just before record R (which need not exist).
TreeEntry* NextDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4]);
TreeEntry* PreviousDataRecord(PwkFile& file, const uint8_t table[4], const uint8_t record[4]);
TreeEntry* FirstOfTable(PwkFile& file, const uint8_t table[4]);
TreeEntry* NextOfTable(PwkFile& file, const uint8_t table[4], const TreeEntry* entry);
TreeEntry* LastOfTable(PwkFile& file, const uint8_t table[4]);
// The table's collation record, when it has one with the collation layout.
TreeEntry* FindCollationRecord(PwkFile& file, const uint8_t table[4]);
TreeEntry* FindTableName(PwkFile& file, const char* name, uint32_t nameLength);
TreeEntry* FirstTableName(PwkFile& file);
// The name record after the one with the given name (which need not exist).
TreeEntry* TableNameAfter(PwkFile& file, const char* name, uint32_t nameLength);

// ------------------------------------------------------------------ whole tables

// Removes every entry whose key begins with T, of every kind, and nothing else
// (the table's name record does not begin with T).
void DropTableEntries(PwkFile& file, const uint8_t table[4]);

// The record numbers of a table's copy: the record numbers that the source
// table's entries carry (its data records' and, in a sound table, nothing
// else), the i-th smallest of them becoming base + i. Compact, so that a copy
// uses as many numbers of the target's counter as it has records, and
// order-preserving, so that key entries and memo chunks, which follow their
// record through the same map, keep their order. A key entry or chunk that
// names no data record (the stale entries of a key out of date) keeps a number
// of its own that no record of the copy has.
class RecordNumbering {
public:
    // numbers in any order, repeats allowed.
    RecordNumbering(uint32_t base, std::vector<uint32_t> numbers);
    uint32_t Base() const { return base_; }
    uint32_t Count() const { return static_cast<uint32_t>(numbers_.size()); }
    // The new number of a number that the source carries; internal error 2547
    // for one it does not carry.
    uint32_t Renumbered(uint32_t record) const;
    // The new number from which records may lack key entries: base plus the
    // count of carried numbers below the old one, so that records added to the
    // copy later, above every copied number, are covered too.
    uint32_t RenumberedFrom(uint32_t rebuildFrom) const;

private:
    uint32_t base_;
    std::vector<uint32_t> numbers_;  // ascending, distinct
};

// A copy of an entry of some table, renumbered for the table numbered
// newTable: data records, memo chunks and key entries get their record's new
// number, a statistics record the new form of a non-zero rebuild-from;
// definition blocks, the collation record and entries of unused kinds only
// change T. *newRecord receives the new record number of data records, memo
// chunks and key entries, and 0 for the other kinds. Internal error 2501 for a
// new number beyond the ones the counter can issue.
OwnedEntry RenumberedCopy(const TreeEntry* entry, const uint8_t newTable[4], const RecordNumbering& numbering,
                          uint32_t* newRecord);

}  // namespace pwk
