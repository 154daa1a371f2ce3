// The page image: how one page of the record tree is stored in a block.
//
//   offset  width          field
//   0       u32            home position of the block: 512 + 256 x page number
//   4       u16            stored length: bytes from 0 to the end of the (possibly
//                          compressed) entry area
//   6       u16            unencoded length: 0 to the end of the entry area before compression
//   8       u16            size estimate of the page when it was written
//   10      u16            entry count
//   12      u8             level: 0 for a leaf
//   13      4 x count      child table (upper levels only): child page of each entry, in key order
//   h       ...            entry area (h = 13, + 4 x count on upper levels)
//   stored  ... block end  padding 0xB0
//
// Numbers are little-endian. The block length is the stored length rounded up to
// 256 and at most 15104 (size class 59).
//
// Encoded entry, in key order: flags (0x80 a u16 total length follows, 0x40 a
// u16 key length follows, bits 0-5 leading bytes shared with the previous
// entry, at most 63), the lengths present, then the tail (total length - shared
// bytes). A missing length repeats the previous entry's. The first entry of a
// page carries both lengths and shares nothing; a first entry that does not is
// a damaged page (internal error 2400).
//
// Compressed entry area: groups of a literal count L, L literal bytes and a
// repeat count R (R copies of the last byte written); the last group ends after
// its literals. Counts are little-endian base-128 (7 bits a byte, low first,
// 0x80 = more follows). Used only when it saves a 256-byte unit.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/tree_entry.h"

namespace pwk {

constexpr uint32_t kPageHeaderLength = 13;
constexpr uint32_t kMaxBlockLength = 15104;
constexpr uint8_t kPaddingByte = 0xB0;

// Size estimate of a page: 13 + sum(total length + 5), + 4 per entry on upper levels.
uint32_t EntryCost(const TreeEntry* entry, int level);
// The size estimate of a page recomputed from its entries (13 for none).
uint32_t PageSizeEstimate(TreeEntry* root, const TreeEntry* empty, int level);

// Encodes a page whose entry tree is `root` into a block image (block length
// bytes, padded). The home position and child table are left zero: they are
// filled when the page is written (FillPageForWrite). Internal errors 1659
// (longer than the size estimate) and 1678 (block longer than 15104); 2404
// when the entry count or the unencoded length does not fit its u16 field.
std::vector<uint8_t> EncodePage(TreeEntry* root, const TreeEntry* empty, int level, uint32_t sizeEstimate);
// Sets the home position and, on upper levels, the child table from the
// entries' child pages in key order. Internal error 2406 when the image is not
// one that EncodePage made from these entries (too short, or another count).
void FillPageForWrite(std::vector<uint8_t>& image, TreeEntry* root, const TreeEntry* empty,
                      int32_t pageNumber);

// Decodes the entry area of an unencoded image (`area`, `areaLength` bytes;
// decompressed already) holding `count` entries into a perfectly balanced entry
// tree, reading the entries strictly in order. Returns the root (the empty node
// for 0 entries) and stores the number of bytes consumed in *consumed.
// Nothing is read outside the area: a damaged first entry raises 2400, an
// entry running past the area or sharing more bytes than it or its predecessor
// holds 2402, a key length above the total length 2403; no entry is leaked.
// With `ordered`, stores there whether the keys strictly ascend (the tree is a
// search tree only then; deciding it is left to the caller); with
// `totalLengths`, the sum of the entries' total lengths.
TreeEntry* DecodeEntries(const uint8_t* area, uint32_t areaLength, uint32_t count, TreeEntry* empty,
                         uint32_t* consumed, bool* ordered = nullptr, uint64_t* totalLengths = nullptr);

// A page decoded from its block.
struct DecodedPage {
    TreeEntry* entries;  // root of the entry tree; the empty node for none
    int level;           // the level byte
    // As written with the page, or what its entries cost (PageSizeEstimate)
    // when that is more: the estimate always bounds the page's encoding.
    uint32_t sizeEstimate;
    bool ordered;  // the keys strictly ascend
};
// Decodes a block as read from disk (`blockLength` bytes, the block length of
// its size class): the stored length rounded up to 256 must be the block
// length (1477); the header and child table must fit the stored and unencoded
// lengths (2405); a compressed area is expanded first; the entries must end
// exactly at the unencoded length (1602); on upper levels the entries take the
// child table's page numbers in key order.
DecodedPage DecodePage(const uint8_t* block, uint32_t blockLength, TreeEntry* empty);

// The compressed form of n bytes: the number of bytes written to out (which
// must hold n + 10 bytes), or n when no run of four equal bytes exists (the
// caller then stores the area unencoded). Output never passes n + 10 bytes.
uint32_t Compress(const uint8_t* in, uint32_t n, uint8_t* out);
// Expands `inLength` compressed bytes into exactly n bytes. Internal errors 522
// (literal count too large) and 530 (repeat count too large); a compressed area
// that ends early or runs past its input is damaged too (2401).
void Decompress(const uint8_t* in, uint32_t inLength, uint8_t* out, uint32_t n);

}  // namespace pwk
