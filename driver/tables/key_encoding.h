// Key value encoding: the bytes of a key entry's components, whose plain
// unsigned byte order is the order the program expects; the null-key test;
// the table's collation record; OEM conversion of record images.
//
// Each component takes exactly its field's size in bytes, so a key's
// components have fixed places. Numbers in a record image are little-endian;
// per field type the component holds:
//
//   type            encoding
//   2, 6            the bytes most significant first, first byte XOR 0x80
//   3, 4, 5, 7      the bytes most significant first
//   8, 9 (reals)    most significant first; a positive value (or +0) gets its
//                   top bit set, a negative one is complemented instead
//   10 (decimal)    the bytes as they are; a nonzero sign nibble (negative) is
//                   cleared and the component complemented; first byte XOR 0x80
//   18, 22          the bytes, then the string step
//   19              the bytes before the first zero, zeros to the field size,
//                   then the string step
//   20              the content bytes after the length byte, zeros to the
//                   field size, then the string step
//   other           the bytes as they are
//
// String step: a case-insensitive key lowers the bytes (Hol$isfxlower), then
// every string key rewrites them into collating bytes (Hol$isfxconvert with the
// table's OEM flag and collation buffer; hvrunx/collation.h). A descending
// component is complemented (every byte b becomes 0xFF - b); for a negative
// real or decimal the complement rule is reversed.
//
// The encoding is computed from a record image in the program's character set
// and never decoded. Every field a component or conversion touches lies inside
// the record (internal error 2520 otherwise), and a length byte of a type 20
// string never makes the encoder or the conversion leave its field.
//
// Collation record value (1153 bytes): the OEM flag (0 or 1), then the 1152
// bytes of the collation table. The collation buffer of a Drv_FCB is 1152
// bytes from the C heap (malloc), released with free().
#pragma once

#include <cstdint>

#include "blocks/control_blocks.h"
#include "storage/tree_entry.h"

namespace pwk {

inline constexpr uint32_t kCollationTableSize = 1152;
inline constexpr uint32_t kCollationRecordValueLength = 1 + kCollationTableSize;

// The sum of the component field sizes of the key.
uint32_t KeyComponentBytes(const Drv_KCB* key);
// The key length of the key's entries: 5 + KeyComponentBytes, and 4 more for
// a key that allows duplicates (the record number ends its key).
uint32_t KeyEntryKeyLength(const Drv_KCB* key);

// Writes each component's encoding, in component order, one after the other:
// KeyComponentBytes(key) bytes at output, from the record image of the table.
void EncodeKey(const Drv_FCB* table, const Drv_KCB* key, uint8_t* output, const uint8_t* image);

// A new key entry of the key: table number, kind byte, then the encoded
// components of the image (with no image they stay zero for the caller to
// fill). A unique key has key length 5 + KeyComponentBytes and a 4-byte value;
// a key that allows duplicates has the 4 bytes at the end of its key and an
// empty value. Either way the record number belongs in the entry's last 4
// bytes, which the caller stores. The caller owns the entry (FreeEntry).
TreeEntry* BuildKeyEntry(const Drv_FCB* table, const Drv_KCB* key, const uint8_t* image);

// True when the key excludes null keys (flag 0x2) and every component is
// blank in the image: all spaces for types 18 and 22, a first byte of 0 for
// types 19 and 20, all zero bytes for every other type.
bool IsNullKey(const Drv_KCB* key, const uint8_t* image);

// Fills a collation record's value (kCollationRecordValueLength bytes) from the
// program's current collation table, which also becomes the table's collation
// buffer (allocated when it has none), and the table's OEM flag. Internal
// error 2521 when the record's value is not kCollationRecordValueLength bytes.
void StoreCollation(Drv_FCB* table, TreeEntry* record);

// Takes the table's collation buffer (allocated when it has none) and its OEM
// flag from a stored collation record. Internal error 2521 when the record's
// value is not kCollationRecordValueLength bytes.
void LoadCollation(Drv_FCB* table, const TreeEntry* record);

// When the table's OEM flag is set, converts the strings of a record image in
// place: to OEM for direction 1, back to the program's set for direction 0.
// Only fields of types 18, 19 and 20 with storage of their own, each element
// of an array on its own: all bytes of a type 18 element, the bytes before the
// first zero of a type 19 element, the content bytes after the length byte of
// a type 20 element.
void ConvertRecordStrings(const Drv_FCB* table, uint8_t* image, int direction);

}  // namespace pwk
