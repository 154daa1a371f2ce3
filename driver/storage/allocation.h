// Space allocation by size class.
//
// After the header the file is cut into 256-byte units (unit n at byte 512 +
// 256 n), and each page lives in a block of 1 to 59 units. All blocks of one
// length, its size class, lie side by side in that class's region, and the
// regions follow each other in class order, so a page number alone gives a
// page's place and, through the region that holds it, its length. There is no
// free list: regions are kept dense by moving a region's last block into every
// hole, and neighbouring regions slide to make room. A page is moved by
// renumbering its cached page and mending its parent's child page (or the
// header's root page number); the commit writes it at its new place, so the old
// block is untouched until then.
//
// The region table changes only in memory, between the start of a commit and
// its writing, and when an empty page is freed; it reaches the disk with the
// commit's header.
//
// Errors raised: 1143 (header check failed before truncating), 1735 (a page
// number in no region), 1781 (room asked above a region for more units than its
// block length), 1891 (a page to move holds no entry), 1894 (a moved page's
// parent not found), 2419 (a child page whose level is not one below its
// parent's, met while looking for that parent).
#pragma once

#include <cstdint>

#include "storage/pwk_file.h"

namespace pwk {

// 0 for a negative page number, else the class of the region holding it.
int ClassOf(const PwkFile& file, int32_t pageNumber);
// The class of an encoded block of `length` bytes.
inline int ClassOfLength(uint32_t length) { return static_cast<int>((length + 255) / 256); }
int32_t Allocate(PwkFile& file, int sizeClass);
void Free(PwkFile& file, int32_t pageNumber);
void GiveBlock(PwkFile& file, CachedPage* page, int sizeClass);
void MovePage(PwkFile& file, int32_t from, int32_t to);
bool RoomBySlidingDown(PwkFile& file, int k, int32_t need);
void RoomByPushingUp(PwkFile& file, int k, int32_t need);
void Compact(PwkFile& file);
uint32_t DataEnd(const PwkFile& file);
void TruncateToDataEnd(PwkFile& file);

}  // namespace pwk
