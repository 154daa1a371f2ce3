// TreeEntry: one entry of the record tree in memory, key then value, and the
// size-balanced binary tree that orders the entries of one page.
//
// An entry is one heap block: the fixed fields below followed by totalLength
// bytes (keyLength key bytes, then the value). Keys compare as unsigned bytes
// over the shorter length, the shorter key first on a common prefix; values
// never take part. keyLength + valueLength stays below 15094 (internal error
// 824 otherwise).
//
// Each page's entries form a binary search tree whose nodes hold their subtree
// sizes; the empty node (one per file: subtree size 0, left and right pointing
// at itself) stands for every missing subtree. Parent links run upward; a
// page's root has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace pwk {

constexpr uint32_t kMaxEntryLength = 15094;  // key + value must stay below

struct TreeEntry {
    TreeEntry* left;
    TreeEntry* right;
    int32_t childPage;     // upper levels: the child page whose first key this is
    uint32_t subtreeSize;  // 0 only in the empty node
    TreeEntry* parent;
    uint16_t totalLength;  // key + value
    uint16_t keyLength;
    // 0 for an entry allocated on its own; else the entry lies in a block that
    // holds all the entries of a decoded page, this many 8-byte units after the
    // block's start (see EntryBlock).
    uint32_t blockOffset;

    uint8_t* Bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* Bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* Key() { return Bytes(); }
    const uint8_t* Key() const { return Bytes(); }
    uint8_t* Value() { return Bytes() + keyLength; }
    const uint8_t* Value() const { return Bytes() + keyLength; }
    uint16_t ValueLength() const { return static_cast<uint16_t>(totalLength - keyLength); }
};

// The entries of a decoded page share one allocation, which starts with this
// header and is released when the last of its entries is freed; entries that
// move to other pages or are removed keep it (or leave it) as any entry would.
struct EntryBlock {
    uint32_t live;   // entries of the block not freed yet
    uint32_t bytes;  // the whole allocation, this header included
};
// The block an entry lies in, or null for an entry allocated on its own.
inline EntryBlock* BlockOf(TreeEntry* entry) {
    if (entry == nullptr || entry->blockOffset == 0) return nullptr;
    return reinterpret_cast<EntryBlock*>(reinterpret_cast<char*>(entry) - uint64_t{entry->blockOffset} * 8);
}
// Frees a tree, at once when it is known to consist of exactly the live
// entries of `block` (a page that has not changed since it was decoded).
void FreePageEntries(TreeEntry* root, TreeEntry* empty, EntryBlock* block);
// Bytes an entry of this length takes inside an EntryBlock.
inline size_t EntryFootprint(uint32_t totalLength) {
    return (sizeof(TreeEntry) + totalLength + 7) & ~size_t{7};
}

// A new entry with room for the key and the value (bytes zeroed); links,
// child page and size 0. Internal error 824 when key + value >= 15094.
TreeEntry* NewEntry(uint32_t keyLength, uint32_t valueLength);
TreeEntry* NewEntry(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength);
// A new entry holding only the key bytes of the given one.
TreeEntry* CopyKey(const TreeEntry* entry);
// A new entry with the same key and value.
TreeEntry* Clone(const TreeEntry* entry);
void FreeEntry(TreeEntry* entry);
// The empty node of a file: subtree size 0, left and right pointing at itself.
TreeEntry* NewEmptyNode();
void FreeEmptyNode(TreeEntry* empty);

// <0, 0, >0 by key order.
int CompareKeys(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength);
inline int CompareKeys(const TreeEntry* a, const TreeEntry* b) {
    return CompareKeys(a->Key(), a->keyLength, b->Key(), b->keyLength);
}

// Entry tree of one page. `root` is the page's root slot; `empty` the file's
// empty node. Results are null when there is no such entry.
TreeEntry* Floor(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength);
TreeEntry* Higher(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength);
TreeEntry* Lower(TreeEntry* root, const TreeEntry* empty, const uint8_t* key, uint32_t keyLength);
TreeEntry* First(TreeEntry* root, const TreeEntry* empty);
TreeEntry* Last(TreeEntry* root, const TreeEntry* empty);
TreeEntry* Successor(TreeEntry* entry, const TreeEntry* empty);
TreeEntry* Predecessor(TreeEntry* entry, const TreeEntry* empty);
// Inserts x into the tree held in *slot, rebalancing by subtree sizes on the
// way back up. Internal error 706 when the tree already holds an equal key.
void EntryTreeInsert(TreeEntry** slot, TreeEntry* x, TreeEntry* empty);
// Removes the node x (the same object) from the tree held in *slot; internal
// error 780 when it is not there. x is not freed.
void EntryTreeRemove(TreeEntry** slot, TreeEntry* x, TreeEntry* empty);
// Sets x's size to 1 + its subtrees' sizes, points their parent links at x and
// clears x's own parent link.
void FixNode(TreeEntry* x, TreeEntry* empty);
// Frees every entry of the tree (not the empty node).
void FreeEntryTree(TreeEntry* root, TreeEntry* empty);

// Grows with every change that may move or unlink an entry of any page
// (inserts, removals, splits): a pointer to an entry taken at one value is
// still a node of the same page while the value is the same and that page is
// still cached. Single-threaded as the host calls the driver.
inline uint64_t entryShapeEpoch = 0;
inline void EntryShapeChanged() { ++entryShapeEpoch; }
// The entries of a tree in key order. The nodes are visited level by level and
// each one is placed by the subtree sizes, so that the cache misses of a cold
// tree overlap instead of queueing behind each other as a walk by parent links
// makes them; the bytes of each entry are requested too. Internal error 2423
// when the subtree sizes do not describe the nodes reached. Changes nothing.
std::vector<TreeEntry*> EntriesInKeyOrder(TreeEntry* root, const TreeEntry* empty);
// Visits the entries in key order.
template <typename F>
void ForEachEntry(TreeEntry* root, const TreeEntry* empty, F&& f) {
    for (TreeEntry* e = First(root, empty); e != nullptr; e = Successor(e, empty)) f(e);
}

}  // namespace pwk
