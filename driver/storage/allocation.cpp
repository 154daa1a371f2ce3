// Space allocation by size class: regions kept dense by moving blocks, never by
// copying them. Every move goes through MovePage, which renumbers the cached
// page (marking it dirty, so it stays cached until the commit writes it at its
// new place) and mends the one reference to it. The region of the page being
// moved still holds its old number while MovePage reads it, so a block is
// always read with its own length.
#include "storage/allocation.h"

#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/record_tree.h"
#include "storage/tree_entry.h"

namespace pwk {
namespace {

int32_t& Start(PwkFile& file, int s) { return file.header.regionStart[s]; }
int32_t& End(PwkFile& file, int s) { return file.header.regionEnd[s]; }

void ShiftRegion(PwkFile& file, int s, int32_t units) {
    Start(file, s) += units;
    End(file, s) += units;
}

}  // namespace

int ClassOf(const PwkFile& file, int32_t pageNumber) {
    if (pageNumber < 0) return 0;
    for (int s = 1; s <= kLargestClass; ++s) {
        if (file.header.regionStart[s] <= pageNumber && pageNumber < file.header.regionEnd[s]) return s;
    }
    RaiseInternalError(1735);
}

void MovePage(PwkFile& file, int32_t from, int32_t to) {
    if (from == to) return;
    CachedPage* page = FetchPage(file, from);
    MarkDirty(page);
    Renumber(page, to);
    if (file.header.rootPage == from) {
        file.header.rootPage = to;
        return;
    }
    // The parent is found by the page's first key; the page is dirty now, so
    // it and its first entry stay in memory during the search.
    const TreeEntry* first = First(page->entries, file.emptyNode);
    if (first == nullptr) RaiseInternalError(1891);
    CachedPage* parent = FetchPage(file, file.header.rootPage);
    for (;;) {
        if (parent->level == 0) RaiseInternalError(1894);
        TreeEntry* separator = Floor(parent->entries, file.emptyNode, first->Key(), first->keyLength);
        if (separator == nullptr) RaiseInternalError(1894);
        if (separator->childPage == from) {
            separator->childPage = to;
            MarkDirty(parent);
            return;
        }
        int level = parent->level;
        parent = FetchPage(file, separator->childPage);
        // Levels fall by one on the way down; anything else is a damaged tree
        // (and would let the search run in circles).
        if (parent->level != level - 1) RaiseInternalError(2419);
    }
}

bool RoomBySlidingDown(PwkFile& file, int k, int32_t need) {
    if (k == 0) return false;
    int32_t gap = Start(file, k + 1) - End(file, k);
    if (gap >= need) return true;
    int32_t blocks = (need - gap + k - 1) / k;
    if (!RoomBySlidingDown(file, k - 1, blocks * k)) return false;
    while (Start(file, k + 1) - End(file, k) < need) {
        MovePage(file, End(file, k) - k, Start(file, k) - k);
        ShiftRegion(file, k, -k);
    }
    return true;
}

void RoomByPushingUp(PwkFile& file, int k, int32_t need) {
    if (need > k) RaiseInternalError(1781);
    if (k >= kLargestClass) return;  // the file grows
    int32_t gap = Start(file, k + 1) - End(file, k);
    if (gap >= need) return;
    int next = k + 1;
    int32_t size = End(file, next) - Start(file, next);
    if (size == 0 || size == next) {
        int32_t shift = need - gap;
        RoomByPushingUp(file, next, shift);
        if (size == next) MovePage(file, Start(file, next), Start(file, next) + shift);
        ShiftRegion(file, next, shift);
    } else {
        RoomByPushingUp(file, next, next);
        MovePage(file, Start(file, next), End(file, next));
        ShiftRegion(file, next, next);
    }
}

int32_t Allocate(PwkFile& file, int sizeClass) {
    if (RoomBySlidingDown(file, sizeClass - 1, sizeClass)) {
        Start(file, sizeClass) -= sizeClass;
        return Start(file, sizeClass);
    }
    RoomByPushingUp(file, sizeClass, sizeClass);
    int32_t block = End(file, sizeClass);
    End(file, sizeClass) += sizeClass;
    return block;
}

void Free(PwkFile& file, int32_t pageNumber) {
    int s = ClassOf(file, pageNumber);
    if (s == 0) return;
    MovePage(file, End(file, s) - s, pageNumber);
    End(file, s) -= s;
}

void GiveBlock(PwkFile& file, CachedPage* page, int sizeClass) {
    if (ClassOf(file, page->pageNumber) == sizeClass) return;
    if (page->pageNumber >= 0) {
        int32_t old = page->pageNumber;
        --file.lastTemporaryPage;
        MovePage(file, old, file.lastTemporaryPage);
        Free(file, old);
    }
    if (sizeClass != 0) MovePage(file, page->pageNumber, Allocate(file, sizeClass));
}

void Compact(PwkFile& file) {
    for (int s = 2; s <= kLargestClass; ++s) {
        int32_t size = End(file, s) - Start(file, s);
        if (size == 0 || size == s) {
            if (size == s) MovePage(file, Start(file, s), End(file, s - 1));
            Start(file, s) = End(file, s - 1);
            End(file, s) = Start(file, s) + size;
        } else {
            while (Start(file, s) - End(file, s - 1) >= s) {
                MovePage(file, End(file, s) - s, Start(file, s) - s);
                ShiftRegion(file, s, -s);
            }
        }
    }
}

uint32_t DataEnd(const PwkFile& file) { return HeaderDataEnd(file.header); }

void TruncateToDataEnd(PwkFile& file) {
    if (file.joined) return;
    if (file.SyncHeader() != 0) RaiseInternalError(1143);
    // Blocks past the data end may still be needed: a pending commit this
    // process reads through its shadow map, or one it has not yet applied or
    // recovered (its in-memory header is then marked).
    if (!file.cache.shadowMap.empty() || file.header.shadowStart != file.header.shadowEnd) return;
    if (file.commitLockHeld) return;
    // Only ever shortens: a file that never had a commit has no header yet.
    uint32_t end = DataEnd(file);
    if (file.Size() > end) file.osFile->Truncate(end);
}

}  // namespace pwk
