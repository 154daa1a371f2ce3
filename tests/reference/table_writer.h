// An independent writer of whole tables, for tests.
//
// From a small description of tables (layout, keys, memos) and their records
// it builds every entry a table consists of, in the file's order, and hands
// them to the reference writer for a file image:
//
//   key                          value
//   T 00..EF components [R]      R (unique key) or empty (duplicates allowed)
//   T F3 R                       the record image
//   T F6 s                       count (u32 LE), rebuild-from (u32 LE, 0)
//   T FA b(LE16)                 512-byte blocks of the serialized definition
//   T FB 01                      OEM flag byte, then the 1152-byte collation
//   T FC R m c(BE16)             up to 256 content bytes; a BLOB's chunk 0
//                                starts with the BLOB's length (u32 LE)
//   FE NAME (upper case)         T
//
// T and R are 4 bytes, most significant first. Like the reference writer it
// shares no code with the engine: the key encoding is written here from the
// format alone, and the string weights come from the collation table the
// caller passes (the host's table bytes, applied by their documented layout:
// weights at 0 for program text, the lower-case map at 256, the OEM weights
// at 768, the program-to-OEM map of the bytes 0x80..0xFF at 1024).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reference/reference_writer.h"

namespace pwk::reference {

using Bytes = std::vector<uint8_t>;

constexpr size_t kCollationSize = 1152;

// Field type codes as the host declares them.
enum FieldTypeCode : uint8_t {
    kTypeByte = 1,
    kTypeInt16 = 2,
    kTypeUInt16 = 3,
    kTypeUInt32 = 4,
    kTypeDate = 5,
    kTypeInt32 = 6,
    kTypeTime = 7,
    kTypeReal32 = 8,
    kTypeReal64 = 9,
    kTypeDecimal = 10,
    kTypeString = 18,
    kTypeCString = 19,
    kTypePString = 20,
    kTypeGroup = 22,
};

// Key flags as the table's definition stores them.
enum KeyFlag : uint8_t {
    kKeyDuplicates = 0x1,
    kKeyExcludeNull = 0x2,
    kKeyNoCase = 0x4,
    kKeyIndex = 0x20,
    kKeyDynamicIndex = 0x40,
};

enum MemoFlag : uint32_t { kMemoRaw = 0x2, kMemoBlob = 0x4 };

// A scalar field of the record (no arrays, groups or overlays).
struct TableField {
    std::string name;
    uint8_t type = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint8_t digits = 0;  // decimals
};

struct TableComponent {
    uint32_t field = 0;  // 0-based position in the field list
    bool descending = false;
};

struct TableKey {
    std::string name;
    uint8_t flags = 0;  // KeyFlag bits
    std::vector<TableComponent> components;
};

struct TableMemo {
    std::string name;
    uint32_t size = 0;   // memos: the maximum length; 0 for a BLOB
    uint32_t flags = 0;  // MemoFlag bits
};

struct TableLayout {
    std::string name;
    uint32_t recordLength = 0;
    std::vector<TableField> fields;
    std::vector<TableMemo> memos;
    std::vector<TableKey> keys;
};

struct TableRecord {
    uint32_t number = 0;
    Bytes image;               // record-length bytes as stored (OEM strings in an OEM table)
    std::vector<Bytes> memos;  // per memo: a memo's text (trailing spaces are not stored) or a BLOB's bytes
};

struct TableContent {
    TableLayout layout;
    uint32_t number = 0;  // the table number
    Bytes collation;      // 1152 bytes
    bool oem = false;     // stored as the collation record's flag byte
    std::vector<TableRecord> records;
};

// The encoded components of a key over a record image (the bytes after T and
// k), through the collation table; for a table with the OEM flag the image's
// strings are in the OEM set. Throws std::invalid_argument when a component
// names no field or a field lies outside the image.
Bytes EncodeKeyValue(const TableLayout& layout, const TableKey& key, const Bytes& image,
                     const Bytes& collation, bool oem);

// Whether the key leaves the record out: it excludes null keys and every
// component is blank.
bool IsNullKeyValue(const TableLayout& layout, const TableKey& key, const Bytes& image);

// The serialized definition of a table (before it is cut into blocks).
Bytes SerializeDefinition(const TableLayout& layout);

// Every entry of the tables and their name records, in key order. Throws
// std::invalid_argument on a description the format cannot hold (an index
// key, a record of the wrong length, two records with one value in a unique
// key, a memo longer than its size, numbers that collide).
std::vector<Entry> TableEntries(const std::vector<TableContent>& tables);

// The file image of the tables; the number counter is the largest table or
// record number used.
FileImage BuildTableFile(const std::vector<TableContent>& tables, Options options = {});

}  // namespace pwk::reference
