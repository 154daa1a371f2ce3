// The record tree: searches, cursors and updates.
//
// Pages reached on the way down are used only until the next few fetches: the
// trim keeps the 19 most recently fetched clean pages, and every page that is
// changed is marked dirty before anything else is fetched, so it stays. Where a
// search must go on after other pages were fetched, it works from a copy of
// the key, never from an entry of a page that may have left the cache.
#include "storage/record_tree.h"

#include <memory>
#include <vector>

#include "storage/allocation.h"
#include "storage/internal_error.h"
#include "storage/page_cache.h"
#include "storage/page_format.h"
#include "storage/savepoint.h"

namespace pwk {
namespace {

struct EntryDeleter {
    void operator()(TreeEntry* entry) const { FreeEntry(entry); }
};
using OwnedEntry = std::unique_ptr<TreeEntry, EntryDeleter>;

// The child under a separator; levels fall by one on the way down, so a
// damaged child table cannot lead a search in circles.
CachedPage* FetchChild(PwkFile& file, int parentLevel, int32_t childPage) {
    CachedPage* child = FetchPage(file, childPage);
    if (child->level != parentLevel - 1) RaiseInternalError(2419);
    return child;
}

// The separator of an upper page to descend under; a sound tree always has one.
TreeEntry* FloorSeparator(PwkFile& file, CachedPage* page, const uint8_t* key, uint32_t keyLength) {
    TreeEntry* separator = Floor(page->entries, file.emptyNode, key, keyLength);
    if (separator == nullptr) RaiseInternalError(2420);
    return separator;
}

void Pin(TreeCursor& cursor, CachedPage* page) {
    cursor.page = page;
    cursor.next = page->cursors;
    page->cursors = &cursor;
}

void Unpin(TreeCursor& cursor) {
    for (TreeCursor** link = &cursor.page->cursors; *link != nullptr; link = &(*link)->next) {
        if (*link == &cursor) {
            *link = cursor.next;
            break;
        }
    }
    cursor.page = nullptr;
    cursor.next = nullptr;
    cursor.entry = nullptr;
}

// Drops whatever position the cursor holds.
void Release(TreeCursor& cursor) {
    if (cursor.page != nullptr) {
        Unpin(cursor);
    } else {
        FreeEntry(cursor.entry);
        cursor.entry = nullptr;
    }
}

void Detach(TreeCursor* cursor) {
    cursor->page = nullptr;
    cursor->next = nullptr;
    cursor->entry = cursor->entry != nullptr ? CopyKey(cursor->entry) : nullptr;
}

void SubtractCost(CachedPage* page, const TreeEntry* entry, TreeEntry* empty) {
    uint32_t cost = EntryCost(entry, page->level);
    // An estimate read from a damaged block may be smaller than its entries.
    if (page->sizeEstimate >= cost + kPageHeaderLength) {
        page->sizeEstimate -= cost;
    } else {
        page->sizeEstimate = PageSizeEstimate(page->entries, empty, page->level);
    }
}

// Takes the entry out of the page's own entries; the page's cursors let go,
// as the entry's neighbours have changed.
void RemoveFromPage(CachedPage* page, TreeEntry* entry, TreeEntry* empty) {
    EntryTreeRemove(&page->entries, entry, empty);
    MarkDirty(page);
    SubtractCost(page, entry, empty);
    DetachCursors(page);
}

TreeEntry* HigherInSubtree(PwkFile& file, CachedPage* page, const uint8_t* k, uint32_t length,
                           CachedPage** leaf) {
    if (page->level == 0) {
        *leaf = page;
        return Higher(page->entries, file.emptyNode, k, length);
    }
    TreeEntry* floor = Floor(page->entries, file.emptyNode, k, length);
    TreeEntry* higher = Higher(page->entries, file.emptyNode, k, length);
    int level = page->level;
    int32_t higherChild = higher != nullptr ? higher->childPage : 0;
    if (floor != nullptr) {
        TreeEntry* found = HigherInSubtree(file, FetchChild(file, level, floor->childPage), k, length, leaf);
        if (found != nullptr) return found;
    }
    if (higher == nullptr) return nullptr;
    return HigherInSubtree(file, FetchChild(file, level, higherChild), k, length, leaf);
}

void InsertSeparator(PwkFile& file, CachedPage* page) {
    const TreeEntry* first = First(page->entries, file.emptyNode);
    if (first == nullptr) RaiseInternalError(1364);
    TreeEntry* separator = CopyKey(first);
    separator->childPage = page->pageNumber;
    InsertAtLevel(file, separator, page->level + 1);
}

bool SplitCheck(PwkFile& file, CachedPage* page);

// Splits the page at the root node of its entry tree: the page keeps the left
// subtree, `right` takes the right one, and the root node joins the smaller
// half (the right one on a tie). The page keeps its first key.
void SplitInto(PwkFile& file, CachedPage* page, CachedPage* right) {
    EntryShapeChanged();
    TreeEntry* empty = file.emptyNode;
    TreeEntry* middle = page->entries;
    TreeEntry* leftHalf = middle->left;
    TreeEntry* rightHalf = middle->right;
    page->entries = leftHalf;
    if (leftHalf != empty) leftHalf->parent = nullptr;
    right->entries = rightHalf;
    if (rightHalf != empty) rightHalf->parent = nullptr;
    middle->parent = nullptr;
    if (leftHalf->subtreeSize < rightHalf->subtreeSize) {
        EntryTreeInsert(&page->entries, middle, empty);
    } else {
        EntryTreeInsert(&right->entries, middle, empty);
    }
    page->sizeEstimate = PageSizeEstimate(page->entries, empty, page->level);
    right->sizeEstimate = PageSizeEstimate(right->entries, empty, right->level);
    InsertSeparator(file, right);
    SplitCheck(file, page);
    SplitCheck(file, right);
}

bool SplitCheck(PwkFile& file, CachedPage* page) {
    if (!NeedsSplit(page)) return false;
    if (page->entries->subtreeSize < 2) RaiseInternalError(1364);
    DetachCursors(page);
    CachedPage* fresh = NewPage(file, page->level);
    MarkDirty(page);
    if (page->pageNumber == file.header.rootPage) {
        // The root stays the root: its entries move down into the new page,
        // which is split at once.
        fresh->entries = page->entries;
        fresh->sizeEstimate = page->sizeEstimate;
        page->entries = file.emptyNode;
        if (page->level >= 127) RaiseInternalError(2419);
        ++page->level;
        page->sizeEstimate = kPageHeaderLength;
        InsertSeparator(file, fresh);
        page = fresh;
        fresh = NewPage(file, page->level);
    }
    SplitInto(file, page, fresh);
    return true;
}

// The page at `level` on the path to the key.
CachedPage* DescendToLevel(PwkFile& file, const uint8_t* key, uint32_t keyLength, int level) {
    CachedPage* page = FetchRoot(file);
    while (page->level > level) {
        TreeEntry* separator = FloorSeparator(file, page, key, keyLength);
        page = FetchChild(file, page->level, separator->childPage);
    }
    if (page->level != level) RaiseInternalError(2421);
    return page;
}

// Removes x from the subtree of `page` down to `level`. Returns the page when it
// changed (it is dirty then, so it stays cached), null when it did not.
//
// An upper page that must change after its child's removal is found again from
// the root: the removal below may have fetched many pages (moving blocks when a
// page is freed) and so evicted this page while it was still clean. Nothing
// above the child has changed by then, so the path to the page is the same.
CachedPage* Removal(PwkFile& file, TreeEntry* x, CachedPage* page, int level) {
    TreeEntry* empty = file.emptyNode;
    if (page->level <= level) {
        RemoveFromPage(page, x, empty);
        return page;
    }
    int pageLevel = page->level;
    TreeEntry* separator = Floor(page->entries, empty, x->Key(), x->keyLength);
    if (separator == nullptr) RaiseInternalError(780);
    std::vector<uint8_t> separatorKey(separator->Key(), separator->Key() + separator->keyLength);
    const uint8_t* key = separatorKey.data();
    uint32_t keyLength = static_cast<uint32_t>(separatorKey.size());

    CachedPage* child = Removal(file, x, FetchChild(file, pageLevel, separator->childPage), level);
    if (child == nullptr) return nullptr;
    bool childEmpty = child->entries == empty;
    if (!childEmpty && CompareKeys(First(child->entries, empty)->Key(),
                                   First(child->entries, empty)->keyLength, key, keyLength) <= 0) {
        return nullptr;
    }

    page = DescendToLevel(file, key, keyLength, pageLevel);
    separator = Floor(page->entries, empty, key, keyLength);
    if (separator == nullptr || CompareKeys(separator->Key(), separator->keyLength, key, keyLength) != 0) {
        RaiseInternalError(780);
    }
    MarkDirty(page);
    if (childEmpty) {
        Free(file, child->pageNumber);
        Removal(file, separator, page, pageLevel);
        FreeEntry(separator);
        Destroy(child);
    } else {
        Removal(file, separator, page, pageLevel);
        FreeEntry(separator);
        InsertSeparator(file, child);
    }
    return page;
}

}  // namespace

// The split rule for a page of the given size estimate and entry count.
static bool TooFull(uint32_t sizeEstimate, uint32_t entries) {
    return sizeEstimate > kSplitAlways || (sizeEstimate > kSplitCrowded && entries > kCrowdedEntries);
}

bool NeedsSplit(const CachedPage* page) { return TooFull(page->sizeEstimate, page->entries->subtreeSize); }

TreeCursor::~TreeCursor() { Release(*this); }

// A file without a record tree yet (a new file, or one whose first commit a
// crash cut short) holds no entry: read mode, which may not create the tree,
// searches an empty tree and finds nothing.
// Whether the header names no record tree: a change counter of 0, or a root
// on disk although no region holds a block. The second is the header that a
// new file's first commit marks on disk, and the one it leaves when that
// commit is rolled back: its counter has moved, but there is no tree to read.
// (A tree created in memory has a temporary root until its commit.)
static bool NamesNoTree(const FileHeader& header) {
    return header.changeCounter == 0 || (header.rootPage >= 0 && HeaderDataEnd(header) == kHeaderLength);
}

static bool NoTreeToRead(PwkFile& file) {
    if (file.SyncHeader() != 0) RaiseInternalError(1013);
    return file.readMode && NamesNoTree(file.header);
}

CachedPage* FetchRoot(PwkFile& file) {
    if (file.SyncHeader() != 0) RaiseInternalError(1013);
    if (NamesNoTree(file.header)) {
        // Creating the tree inserts the empty-key entry, which read mode
        // refuses; refusing first leaves the header as it was.
        if (file.readMode) RaiseInternalError(1194);
        // A counter that has moved stays where it is: other processes tell
        // commits apart by it.
        if (file.header.changeCounter == 0) file.header.changeCounter = 1;
        --file.lastTemporaryPage;
        file.header.rootPage = file.lastTemporaryPage;
    }
    CachedPage* root = FetchPage(file, file.header.rootPage);
    // The root begins with the empty-key entry (or holds nothing yet, while a
    // tree is made or its root splits). A root that does not is another page,
    // which a damaged header names: searches would take its entries for the
    // whole tree and answer "none" for every key outside them.
    const TreeEntry* first = First(root->entries, file.emptyNode);
    if (first != nullptr && first->keyLength != 0) RaiseInternalError(2424);
    return root;
}

// A record is usually found by its key and then read, changed or removed by
// further operations that search for it again. An entry stays a node of its
// leaf until an entry leaves that leaf (a removal, a split) or the leaf leaves
// the cache, and every one of those detaches the leaf's cursors first: so a
// found entry is remembered as a cursor would be, and DetachCursors forgets
// it. While it is remembered, it is known without a descent.
static TreeEntry* RememberFound(PwkFile& file, TreeEntry* found, CachedPage* leaf) {
    if (found == nullptr) return nullptr;
    PwkFile::FoundEntry& slot = file.found[file.nextFound];
    file.nextFound = (file.nextFound + 1) % PwkFile::kFoundEntries;
    slot.entry = found;
    slot.page = leaf;
    return found;
}

static void ForgetFoundOn(PwkFile& file, const CachedPage* page) {
    for (PwkFile::FoundEntry& slot : file.found) {
        if (slot.page == page) slot = {};
    }
    if (file.missLeaf == page) file.missLeaf = nullptr;
}

// A search that misses its key is often followed by the insert of that key
// (a unique key is checked, then added). While no entry of any page has moved
// since (the entry shape epoch is unchanged), every separator is as it was, so
// the key still belongs in the leaf where the search ended.
static void RememberMiss(PwkFile& file, CachedPage* leaf, const uint8_t* key, uint32_t keyLength) {
    file.missLeaf = leaf;
    file.missEpoch = entryShapeEpoch;
    file.missKey.assign(key, key + keyLength);
}

// The leaf for an insert of the key when the last search missed that key and
// nothing moved since, fetched again as a descent would fetch it; none
// otherwise, or when the fetch let the leaf go.
static CachedPage* LeafOfMiss(PwkFile& file, const TreeEntry* entry) {
    CachedPage* leaf = file.missLeaf;
    if (leaf == nullptr || file.missEpoch != entryShapeEpoch ||
        CompareKeys(file.missKey.data(), static_cast<uint32_t>(file.missKey.size()), entry->Key(),
                    entry->keyLength) != 0) {
        return nullptr;
    }
    if (file.SyncHeader() != 0) RaiseInternalError(1013);
    if (FetchPage(file, leaf->pageNumber) != leaf || file.missLeaf != leaf) return nullptr;
    return leaf;
}

static PwkFile::FoundEntry* FoundSlotOf(PwkFile& file, const TreeEntry* entry) {
    for (PwkFile::FoundEntry& slot : file.found) {
        if (slot.page != nullptr && slot.entry == entry) return &slot;
    }
    return nullptr;
}

// The remembered entry with the key, its leaf fetched again as a descent would
// fetch it (so that the leaf is the most recently used page, which the trim
// rule keeps as it keeps a leaf a search just reached); none when no entry
// with the key is remembered or the fetch let its leaf go.
static TreeEntry* FoundWithKey(PwkFile& file, const uint8_t* key, uint32_t keyLength, CachedPage** leaf) {
    for (PwkFile::FoundEntry& slot : file.found) {
        if (slot.page == nullptr) continue;
        TreeEntry* entry = slot.entry;
        if (CompareKeys(entry->Key(), entry->keyLength, key, keyLength) != 0) continue;
        CachedPage* page = slot.page;
        if (FetchPage(file, page->pageNumber) != page || slot.page != page) return nullptr;
        *leaf = page;
        return entry;
    }
    return nullptr;
}

TreeEntry* FindExactWithPage(PwkFile& file, const uint8_t* key, uint32_t keyLength, CachedPage** leaf) {
    *leaf = nullptr;
    if (NoTreeToRead(file)) return nullptr;
    if (TreeEntry* known = FoundWithKey(file, key, keyLength, leaf)) return known;
    CachedPage* page = FetchRoot(file);
    while (page->level > 0) {
        TreeEntry* separator = FloorSeparator(file, page, key, keyLength);
        page = FetchChild(file, page->level, separator->childPage);
    }
    *leaf = page;
    TreeEntry* entry = Floor(page->entries, file.emptyNode, key, keyLength);
    if (entry == nullptr || CompareKeys(entry->Key(), entry->keyLength, key, keyLength) != 0) {
        RememberMiss(file, page, key, keyLength);
        return nullptr;
    }
    return RememberFound(file, entry, page);
}

TreeEntry* FindExact(PwkFile& file, const uint8_t* key, uint32_t keyLength) {
    CachedPage* leaf = nullptr;
    return FindExactWithPage(file, key, keyLength, &leaf);
}

// Reading in key order asks for the neighbour of the entry it returned last,
// by a copy of its key. While no entry has moved since and its leaf is still
// cached, that entry is found again without a search, and its neighbour inside
// its leaf is the answer.
static TreeEntry* RememberNeighbour(PwkFile& file, TreeEntry* found, CachedPage* leaf) {
    file.lastNeighbour = found;
    file.lastNeighbourPage = found != nullptr ? leaf : nullptr;
    file.lastNeighbourEpoch = entryShapeEpoch;
    return found;
}

static TreeEntry* LastNeighbourWithKey(PwkFile& file, const uint8_t* key, uint32_t keyLength) {
    if (file.SyncHeader() != 0) RaiseInternalError(1013);
    TreeEntry* last = file.lastNeighbour;
    if (last == nullptr || file.lastNeighbourEpoch != entryShapeEpoch) return nullptr;
    return CompareKeys(last->Key(), last->keyLength, key, keyLength) == 0 ? last : nullptr;
}

TreeEntry* NextEntry(PwkFile& file, const uint8_t* key, uint32_t keyLength) {
    if (TreeEntry* last = LastNeighbourWithKey(file, key, keyLength)) {
        if (TreeEntry* successor = Successor(last, file.emptyNode)) {
            return RememberNeighbour(file, successor, file.lastNeighbourPage);
        }
    }
    if (NoTreeToRead(file)) return nullptr;
    CachedPage* leaf = nullptr;
    TreeEntry* found = HigherInSubtree(file, FetchRoot(file), key, keyLength, &leaf);
    return RememberNeighbour(file, found, leaf);
}

TreeEntry* NextEntry(PwkFile& file, const TreeEntry* entry) {
    // A probe built by the caller is no node of any page: it has no links,
    // and its bytes stay where they are while the search fetches pages.
    if (entry->left == nullptr || entry->right == nullptr)
        return NextEntry(file, entry->Key(), entry->keyLength);
    TreeEntry* successor = Successor(const_cast<TreeEntry*>(entry), file.emptyNode);
    if (successor != nullptr) return successor;
    // The last entry of its leaf: the search goes by a copy of its key, on
    // the stack, since the pages it fetches may push that leaf out.
    uint8_t key[kMaxEntryLength];
    std::memcpy(key, entry->Key(), entry->keyLength);
    if (NoTreeToRead(file)) return nullptr;
    CachedPage* leaf = nullptr;
    TreeEntry* found = HigherInSubtree(file, FetchRoot(file), key, entry->keyLength, &leaf);
    return RememberNeighbour(file, found, leaf);
}

TreeEntry* PreviousEntry(PwkFile& file, const uint8_t* key, uint32_t keyLength) {
    if (TreeEntry* last = LastNeighbourWithKey(file, key, keyLength)) {
        if (TreeEntry* predecessor = Predecessor(last, file.emptyNode)) {
            return predecessor->keyLength == 0 ? nullptr
                                               : RememberNeighbour(file, predecessor, file.lastNeighbourPage);
        }
    }
    if (NoTreeToRead(file)) return nullptr;
    CachedPage* page = FetchRoot(file);
    for (;;) {
        TreeEntry* lower = Lower(page->entries, file.emptyNode, key, keyLength);
        if (page->level == 0) {
            return lower == nullptr || lower->keyLength == 0 ? nullptr : RememberNeighbour(file, lower, page);
        }
        if (lower == nullptr) return nullptr;
        page = FetchChild(file, page->level, lower->childPage);
    }
}

void CursorInit(TreeCursor& cursor, PwkFile& file) {
    Release(cursor);
    cursor.file = &file;
}

TreeEntry* CursorCurrent(TreeCursor& cursor) {
    PwkFile& file = *cursor.file;
    if (file.SyncHeader() != 0) RaiseInternalError(256);
    if (cursor.page == nullptr) {
        if (cursor.entry == nullptr) return nullptr;
        OwnedEntry copy(cursor.entry);
        cursor.entry = nullptr;
        CachedPage* leaf = nullptr;
        TreeEntry* found = FindExactWithPage(file, copy->Key(), copy->keyLength, &leaf);
        if (leaf != nullptr) Pin(cursor, leaf);
        cursor.entry = found;
    }
    TreeEntry* entry = cursor.entry;
    return entry != nullptr && entry->keyLength == 0 ? nullptr : entry;
}

void CursorPark(TreeCursor& cursor, TreeEntry* entry, bool insert) {
    Release(cursor);
    if (!insert) {
        cursor.entry = entry;
        return;
    }
    OwnedEntry copy(CopyKey(entry));
    InsertEntry(*cursor.file, entry);
    cursor.entry = copy.release();
}

void CursorReset(TreeCursor& cursor) { CursorPark(cursor, nullptr, false); }

void CursorPinAt(TreeCursor& cursor, CachedPage* leaf, TreeEntry* entry) {
    Release(cursor);
    if (leaf == nullptr) return;
    Pin(cursor, leaf);
    cursor.entry = entry;
}

void DetachCursors(CachedPage* page) {
    ForgetFoundOn(*page->owner, page);
    for (TreeCursor* cursor = page->cursors; cursor != nullptr;) {
        TreeCursor* next = cursor->next;
        Detach(cursor);
        cursor = next;
    }
    page->cursors = nullptr;
}

void CursorWillChangeValue(TreeCursor& cursor) {
    if (cursor.file->readMode) RaiseInternalError(337);
    if (cursor.page == nullptr) RaiseInternalError(2414);
    if (cursor.entry != nullptr) {
        if (FileChanges* changes = JournalOf(*cursor.file)) {
            changes->Reserve();
            changes->Record(FileChanges::kValueChanged, Clone(cursor.entry));
        }
    }
    MarkDirty(cursor.page);
}

void InsertEntry(PwkFile& file, TreeEntry* entry) {
    OwnedEntry owned(entry);
    if (file.readMode) RaiseInternalError(1194);
    FileChanges* changes = JournalOf(file);
    file.changed = true;
    if (changes == nullptr) {
        InsertAtLevel(file, owned.release(), 0);
        return;
    }
    OwnedEntry key(CopyKey(entry));
    changes->Reserve();
    Journaled(changes, [&] { InsertAtLevel(file, owned.release(), 0); });
    changes->Record(FileChanges::kInserted, key.release());
}

void InsertAtLevel(PwkFile& file, TreeEntry* entry, int level) {
    OwnedEntry owned(entry);
    CachedPage* page = level == 0 ? LeafOfMiss(file, entry) : nullptr;
    if (page == nullptr) {
        page = FetchRoot(file);
        while (page->level > level) {
            TreeEntry* separator = FloorSeparator(file, page, entry->Key(), entry->keyLength);
            page = FetchChild(file, page->level, separator->childPage);
        }
    }
    // A separator for a level the tree does not have: the tree is damaged.
    if (page->level != level) RaiseInternalError(2421);
    EntryTreeInsert(&page->entries, entry, file.emptyNode);
    owned.release();
    MarkDirty(page);
    page->sizeEstimate += EntryCost(entry, page->level);
    SplitCheck(file, page);
}

// The leaf on the path to the key, with the least separator above the key
// on the way down (the tightest bound is met last) as the fence.
static CachedPage* DescendForAppend(PwkFile& file, TreeAppender& appender, const TreeEntry* key) {
    appender.fenceOpen = true;
    CachedPage* page = FetchRoot(file);
    while (page->level > 0) {
        TreeEntry* separator = FloorSeparator(file, page, key->Key(), key->keyLength);
        if (const TreeEntry* next = Higher(page->entries, file.emptyNode, key->Key(), key->keyLength)) {
            appender.fence.assign(next->Key(), next->Key() + next->keyLength);
            appender.fenceOpen = false;
        }
        page = FetchChild(file, page->level, separator->childPage);
    }
    return page;
}

// Whether the entry belongs in the appender's leaf right after its last
// entry.
static bool FollowsLast(TreeAppender& appender, const TreeEntry* entry, TreeEntry* empty) {
    TreeEntry* last = appender.last.entry;
    if (appender.last.page == nullptr || last == nullptr || CompareKeys(entry, last) <= 0) return false;
    if (const TreeEntry* successor = Successor(last, empty)) return CompareKeys(entry, successor) < 0;
    return appender.fenceOpen || CompareKeys(entry->Key(), entry->keyLength, appender.fence.data(),
                                             static_cast<uint32_t>(appender.fence.size())) < 0;
}

TreeEntry* AppendEntry(PwkFile& file, TreeAppender& appender, TreeEntry* entry) {
    OwnedEntry owned(entry);
    if (file.readMode) RaiseInternalError(1194);
    TreeEntry* empty = file.emptyNode;
    if (appender.last.file != &file) CursorInit(appender.last, file);
    if (JournalOf(file) != nullptr) {
        Release(appender.last);
        if (TreeEntry* found = FindExact(file, entry)) return found;
        InsertEntry(file, owned.release());
        return nullptr;
    }
    if (file.SyncHeader() != 0) RaiseInternalError(232);
    CachedPage* leaf = appender.last.page;
    if (!FollowsLast(appender, entry, empty)) {
        Release(appender.last);
        leaf = DescendForAppend(file, appender, entry);
        TreeEntry* floor = Floor(leaf->entries, empty, entry->Key(), entry->keyLength);
        if (floor != nullptr && CompareKeys(floor, entry) == 0) return floor;
    }
    Release(appender.last);
    file.changed = true;
    const uint32_t cost = EntryCost(entry, 0);
    const uint32_t estimate = leaf->sizeEstimate + cost;
    const bool full = TooFull(estimate, leaf->entries->subtreeSize + 1);
    const TreeEntry* lastOfLeaf = Last(leaf->entries, empty);
    if (full && leaf->pageNumber != file.header.rootPage && lastOfLeaf != nullptr &&
        CompareKeys(entry, lastOfLeaf) > 0) {
        // A new leaf after this one, which stays as it is: its keys and the
        // fence are unchanged, and the new leaf's separator lies between.
        CachedPage* fresh = NewPage(file, 0);
        EntryTreeInsert(&fresh->entries, owned.release(), empty);
        fresh->sizeEstimate += cost;
        InsertSeparator(file, fresh);
        leaf = fresh;
    } else {
        EntryTreeInsert(&leaf->entries, owned.release(), empty);
        MarkDirty(leaf);
        leaf->sizeEstimate = estimate;
        // A split moves entries between leaves: the next entry descends.
        if (SplitCheck(file, leaf)) return nullptr;
    }
    Pin(appender.last, leaf);
    appender.last.entry = entry;
    return nullptr;
}

// Removes an entry that an exact search found, in its leaf, when that
// is all the removal from the root would do: the entry is not its leaf's
// first, so the leaf neither empties nor changes the first key that its
// separator above repeats. False, and nothing changed, otherwise.
static bool RemoveFromKnownLeaf(PwkFile& file, TreeEntry* entry) {
    const PwkFile::FoundEntry* slot = FoundSlotOf(file, entry);
    if (slot == nullptr) return false;
    TreeEntry* empty = file.emptyNode;
    if (Predecessor(entry, empty) == nullptr) return false;
    RemoveFromPage(slot->page, entry, empty);
    return true;
}

void DeleteEntry(PwkFile& file, TreeEntry* entry) {
    if (entry == nullptr) return;
    if (file.readMode) RaiseInternalError(1203);
    // The empty-key entry keeps the left edge of the tree; it never goes.
    if (entry->keyLength == 0) RaiseInternalError(2410);
    FileChanges* changes = JournalOf(file);
    file.changed = true;
    if (changes != nullptr) changes->Reserve();
    Journaled(changes, [&] {
        if (!RemoveFromKnownLeaf(file, entry)) Removal(file, entry, FetchRoot(file), 0);
    });
    if (changes != nullptr) {
        changes->Record(FileChanges::kDeleted, entry);
    } else {
        FreeEntry(entry);
    }
}

bool ReplaceValue(PwkFile& file, CachedPage* leaf, TreeEntry* entry, const uint8_t* value, uint32_t length) {
    if (file.readMode) RaiseInternalError(1203);
    if (entry->ValueLength() != length) return false;
    if (FileChanges* changes = JournalOf(file)) {
        changes->Reserve();
        changes->Record(FileChanges::kValueChanged, Clone(entry));
    }
    file.changed = true;
    MarkDirty(leaf);
    std::memcpy(entry->Value(), value, length);
    return true;
}

void CursorInsert(TreeCursor& cursor, TreeEntry* entry) {
    OwnedEntry owned(entry);
    PwkFile& file = *cursor.file;
    if (file.readMode) RaiseInternalError(231);
    if (file.SyncHeader() != 0) RaiseInternalError(232);
    if (cursor.page == nullptr) {
        OwnedEntry copy(CopyKey(entry));
        InsertEntry(file, owned.release());
        CursorPark(cursor, copy.release(), false);
        CursorCurrent(cursor);
        return;
    }
    FileChanges* changes = JournalOf(file);
    OwnedEntry key(changes != nullptr ? CopyKey(entry) : nullptr);
    if (changes != nullptr) changes->Reserve();
    CachedPage* page = cursor.page;
    Journaled(changes, [&] {
        EntryTreeInsert(&page->entries, entry, file.emptyNode);
        owned.release();
        MarkDirty(page);
        page->sizeEstimate += EntryCost(entry, page->level);
        if (SplitCheck(file, page)) {
            CursorPark(cursor, CopyKey(entry), false);
            CursorCurrent(cursor);
        } else {
            cursor.entry = entry;
        }
    });
    if (changes != nullptr) changes->Record(FileChanges::kInserted, key.release());
}

void CursorDeleteBack(TreeCursor& cursor) {
    PwkFile& file = *cursor.file;
    if (cursor.page == nullptr || cursor.entry == nullptr) RaiseInternalError(2414);
    TreeEntry* x = cursor.entry;
    CachedPage* page = cursor.page;
    TreeEntry* empty = file.emptyNode;
    if (x->keyLength == 0) RaiseInternalError(2410);
    TreeEntry* previous = Predecessor(x, empty);

    if (previous == nullptr) {
        if (file.readMode) RaiseInternalError(1203);
        // The search for the previous entry may evict x's page: x is found
        // again by its key before it is deleted.
        OwnedEntry key(CopyKey(x));
        TreeEntry* before = PreviousEntry(file, key.get());
        CursorPark(cursor, before != nullptr ? CopyKey(before) : NewEntry(0, 0), false);
        DeleteEntry(file, FindExact(file, key.get()));
        return;
    }

    if (file.readMode) RaiseInternalError(337);
    TreeEntry* parent = x->parent;
    TreeEntry** slot = &page->entries;
    if (parent != nullptr) {
        if (parent->left == x) {
            slot = &parent->left;
        } else if (parent->right == x) {
            slot = &parent->right;
        } else {
            RaiseInternalError(300);
        }
    } else if (page->entries != x) {
        RaiseInternalError(300);
    }
    FileChanges* changes = JournalOf(file);
    if (changes != nullptr) changes->Reserve();
    Journaled(changes, [&] {
        cursor.entry = previous;
        EntryTreeRemove(slot, x, empty);
        if (parent != nullptr) {
            if (*slot != empty) (*slot)->parent = parent;
            for (TreeEntry* above = parent; above != nullptr; above = above->parent) --above->subtreeSize;
        }
        SubtractCost(page, x, empty);
        // Other cursors on the page let go, as after any removal; those on x keep its key.
        for (TreeCursor* other = page->cursors; other != nullptr;) {
            TreeCursor* next = other->next;
            if (other != &cursor) Detach(other);
            other = next;
        }
        page->cursors = &cursor;
        cursor.next = nullptr;
        ForgetFoundOn(file, page);
        MarkDirty(page);
    });
    if (changes != nullptr) {
        changes->Record(FileChanges::kDeleted, x);
    } else {
        FreeEntry(x);
    }
}

}  // namespace pwk
