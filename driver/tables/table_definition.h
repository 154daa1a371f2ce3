// The table definition (TableDef): the description of a table that the file
// keeps beside its records, and the one traversal that writes it, compares it
// with a program's declaration and reads it into a Drv_FCB.
//
// The TableDef is a byte stream cut into 512-byte definition blocks (key T,
// FA, b with b low byte first; every block full except the last, which holds
// 1..512 bytes). Primitives: a byte; a number is 2 bytes, low byte first (the
// low 16 bits of the in-memory value); a string is its bytes and 00 when not
// empty, 00 00 when empty, 00 01 when absent (a null text).
//
//   version            number   1, or 2 when a memo is a BLOB (flag 0x4)
//   record length      number
//   field count        number
//   memo count         number
//   key count          number
//   per field          type byte, offset number, name string, element count
//                      number, size number, overlaid number, field number
//                      number; types 0A, 0B: digits byte, element size byte;
//                      types 12, 13, 14: element size number, picture string
//   per memo           name string, label string, size number, flags number
//   per key            name string, label string, flags byte, component count
//                      number, then per component its field number (0-based)
//                      and its descending flag, both numbers
//
// A block missing from the file reads as 512 zero bytes, so a truncated
// TableDef reads as zero counts and empty names instead of failing.
//
// Comparison (kCompareDefinition): a difference in names, labels, digit
// counts, element sizes or pictures is minor (result 1) and the comparison
// goes on; a difference in any count, the version, a field's type, offset,
// element count, size, overlay flag or number, a memo's size (unless the
// declared memo is a BLOB), a memo's BLOB flag (0x4), its raw flag (0x2) when
// the table stores its strings in the OEM set (its collation record says so,
// or, without one, the declaration), a key's flags (bit 0x10 aside) or a
// component ends it at once (result 2): stored content read with another of
// those flags would read as damage or in the wrong character set. The other
// memo flag bits are not compared.
//
// Reading (kReadDefinition) replaces the block's description (its field,
// memo and key arrays, with their texts and component lists) by the stored
// one. A declaration that was there is released first as deactivation releases
// it, including the links of host keys and memo records to it; memo buffers
// of a read description are not allocated (a table opened without a record
// buffer reads no records). Stored bytes are checked before the Drv_FCB
// trusts them; a stored definition that fails a check is refused with an
// internal error and leaves the block with no description at all (record
// length 0, no fields, memos or keys):
//   2502  record length above 15000, more than 240 keys, more than 255 memos
//         or a key longer than kLongestKeyEntryKey (5 + its components' sizes,
//         4 more with duplicates)
//   2503  a field that does not lie inside the record (offset + size beyond the
//         record length) or whose number is not its position
//   2504  a key component whose field number is outside the field array
//   2505  a memo larger than 64000 bytes
// Writing raises 2506 for a key component whose field is not in the block's
// field array.
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "tables/entry_layout.h"

namespace pwk {

enum DefinitionMode : uint8_t {
    kWriteDefinition = 0,
    kCompareDefinition = 1,
    kReadDefinition = 2,
};

// Results of kCompareDefinition.
enum : uint32_t {
    kDefinitionSame = 0,
    kDefinitionNamesDiffer = 1,
    kDefinitionDiffers = 2,
};

// One pass over a table's definition blocks. The owner's file and table
// number must be set (an open table, or one being created); writing needs the
// file in write mode and no definition blocks of the table in it.
class DefinitionStream {
public:
    DefinitionStream(Drv_FCB* owner, DefinitionMode mode);
    DefinitionStream(const DefinitionStream&) = delete;
    DefinitionStream& operator=(const DefinitionStream&) = delete;

    DefinitionMode Mode() const { return mode_; }
    Drv_FCB* Owner() const { return owner_; }

    void PutByte(uint8_t byte);
    uint8_t GetByte();
    // Each transfer writes the in-memory value (write), reads the stored one
    // into it (read), or reads the stored one and reports whether it differs
    // (compare; the value is left as it is). The result is that report, always
    // false when not comparing.
    bool TransferByte(uint8_t& value);
    bool TransferNumber(uint32_t& value);
    // Read gives a new heap text (or null for an absent string) that replaces
    // the pointer; the caller owns it. The old pointer is not freed.
    bool TransferString(char*& text);
    // Write: the last block, however full. Nothing in the other modes.
    void Finish();

private:
    void Flush();
    void Load();

    Drv_FCB* owner_;
    PwkFile* file_;
    uint8_t table_[kRawNumberLength];
    uint32_t position_ = 0;
    uint32_t blockNumber_ = 0;
    DefinitionMode mode_;
    uint8_t buffer_[kDefinitionBlockLength] = {};
};

// Write: 0. Compare: kDefinitionSame, kDefinitionNamesDiffer or
// kDefinitionDiffers. Read: 0 (or an internal error for a damaged definition).
uint32_t TransferDefinition(Drv_FCB* block, DefinitionMode mode);

// Frees the block's field, memo and key arrays with everything they own (texts,
// component lists, memo buffers), clears the links of host keys and memo
// records to them, and leaves the block with no fields, memos or keys.
void ReleaseDescription(Drv_FCB* block);

}  // namespace pwk
