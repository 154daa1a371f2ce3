// The record tree: the one B-tree of a file that holds every entry of every
// table, ordered by key (unsigned bytes, the shorter key first on a common
// prefix; values never take part; keys are unique).
//
// Shape: the header names the root page; a change counter of 0 means the tree
// does not exist yet (searches in read mode find nothing; the first write in
// write mode creates it). Leaves (level 0) hold the entries with their values; a
// page of level k >= 1 holds one key-only separator per child of level k - 1,
// equal to that child's first key, whose childPage names the child. The tree
// always holds the empty-key entry, first in the leftmost leaf, and every upper
// page on the left edge starts with an empty-key separator: a search always
// finds a separator not greater than its key, and an insert never changes the
// first key of a page.
//
// Pages split when their size estimate exceeds 15094 bytes, or 4096 bytes while
// they hold more than 20 entries; a root split moves the root's entries into a
// new page and raises the root by one level. Pages are never merged; a page that
// loses its last entry is freed and its separator removed. The root is never
// freed (the empty-key path keeps it), and the tree never becomes lower.
//
// Entries returned by searches live in cached pages and belong to the tree:
// callers never free them, and a pointer stays valid only until a later fetch
// may evict its page or a change removes the entry. Positions kept across
// operations are TreeCursors.
//
// Errors raised: 231 / 232 (insert through a cursor in read mode / header check
// failed), 256 (header check failed for a cursor's entry), 300 (a parent link
// that does not lead back), 337 (page marked dirty in read mode), 706 (equal
// key inserted), 780 (entry to remove not in its page), 1013 (header check
// failed fetching the root), 1194 / 1203 (insert / delete in read mode), 1364
// (a page to split holds fewer than two entries); 2410 (the empty-key entry
// asked to be deleted), 2414 (a cursor asked to delete or mark dirty while not
// pinned to an entry), 2419 (a child page whose level is not one below its
// parent's), 2420 (an upper page without a separator for a key), 2421 (an
// insert at a level the tree does not have), 2424 (a root that does not begin
// with the empty-key entry: the header names another page).
#pragma once

#include <cstdint>
#include <vector>

#include "storage/pwk_file.h"
#include "storage/tree_entry.h"

namespace pwk {

constexpr uint32_t kSplitAlways = 15094;  // split above this estimate
constexpr uint32_t kSplitCrowded = 4096;  // ... or above this one
constexpr uint32_t kCrowdedEntries = 20;  // ... with more entries than this

// A position in the tree that survives page changes. Pinned: page set and entry
// a node of that page (or none). Detached: page none and entry a key-only copy
// owned by the cursor (or none).
struct TreeCursor {
    PwkFile* file = nullptr;
    CachedPage* page = nullptr;
    TreeCursor* next = nullptr;  // next cursor pinned to the same page
    TreeEntry* entry = nullptr;

    TreeCursor() = default;
    // Unpins the cursor or releases its key copy.
    ~TreeCursor();
    TreeCursor(const TreeCursor&) = delete;
    TreeCursor& operator=(const TreeCursor&) = delete;
};

// ------------------------------------------------------------------ search

CachedPage* FetchRoot(PwkFile& file);
TreeEntry* FindExact(PwkFile& file, const uint8_t* key, uint32_t keyLength);
inline TreeEntry* FindExact(PwkFile& file, const TreeEntry* key) {
    return FindExact(file, key->Key(), key->keyLength);
}
// The entry with the key, or none, and the leaf where it is or would be.
TreeEntry* FindExactWithPage(PwkFile& file, const uint8_t* key, uint32_t keyLength, CachedPage** leaf);
// The entry with the least key greater than the given entry's key, or none.
// The entry is one of this file's tree or a probe in no tree (a new entry or
// key copy): a stored entry is followed inside its page without a search.
TreeEntry* NextEntry(PwkFile& file, const TreeEntry* entry);
// The same for a key given by its bytes, which stay in place during the call.
TreeEntry* NextEntry(PwkFile& file, const uint8_t* key, uint32_t keyLength);
// The entry with the greatest key less than the given key, or none; never the
// empty-key entry.
TreeEntry* PreviousEntry(PwkFile& file, const uint8_t* key, uint32_t keyLength);
inline TreeEntry* PreviousEntry(PwkFile& file, const TreeEntry* key) {
    return PreviousEntry(file, key->Key(), key->keyLength);
}

// ------------------------------------------------------------------ cursors

void CursorInit(TreeCursor& cursor, PwkFile& file);
// The cursor's entry, finding its key copy again when detached; none for the
// empty-key entry and for a cursor that holds no position.
TreeEntry* CursorCurrent(TreeCursor& cursor);
// Drops the cursor's position; with insert, inserts the entry (the tree takes
// it) and keeps a key copy of it; without, the given key copy (owned from now
// on by the cursor, or none) becomes the position.
void CursorPark(TreeCursor& cursor, TreeEntry* entry, bool insert);
void CursorReset(TreeCursor& cursor);
// Drops the cursor's position and pins it to an entry that a search has just
// found in `leaf` (or to none there).
void CursorPinAt(TreeCursor& cursor, CachedPage* leaf, TreeEntry* entry);
// Unpins every cursor of the page, each keeping a key copy of its entry, and
// forgets the entries that exact searches found on it.
void DetachCursors(CachedPage* page);
// Before the value bytes of the cursor's entry change in place (with its
// lengths unchanged): marks its page dirty, and keeps the entry as it was for
// the call's savepoint (savepoint.h).
void CursorWillChangeValue(TreeCursor& cursor);

// ------------------------------------------------------------------ update

// Inserts an entry that the tree takes over: also when the insert fails with
// an internal error, the entry is the tree's (it is freed then). The same holds
// for InsertAtLevel, CursorInsert and CursorPark with insert.
void InsertEntry(PwkFile& file, TreeEntry* entry);
void InsertAtLevel(PwkFile& file, TreeEntry* entry, int level);
// Removes a stored entry (the object a search returned), which is freed or
// kept for the call's savepoint; nothing for none.
void DeleteEntry(PwkFile& file, TreeEntry* entry);
// Overwrites the value of a stored entry (found in `leaf`) in place when the
// new value has the length of the old one, keeping the entry as it was for
// the call's savepoint: no entry moves, so no descent, removal or split is
// needed. False, and nothing changed, for a value of another length.
bool ReplaceValue(PwkFile& file, CachedPage* leaf, TreeEntry* entry, const uint8_t* value, uint32_t length);
// Inserts next to the cursor, which ends on the new entry.
void CursorInsert(TreeCursor& cursor, TreeEntry* entry);
// Removes the cursor's entry and moves the cursor to the previous entry.
void CursorDeleteBack(TreeCursor& cursor);

// ------------------------------------------------------------------ appending

// Inserts entries that come in ascending key order without a descent for
// each: the leaf of the last entry inserted is kept (pinned by a cursor, so
// any change that could move it lets go) with the least key that belongs to
// a later leaf, and an entry between the two goes straight into that leaf.
// An entry past the end of a full leaf starts a new leaf after it instead of
// splitting it in the middle, so that leaves filled in order stay full. The
// pages end as valid as InsertEntry leaves them: below the split thresholds,
// each separator the first key of its child. While the call keeps a journal
// for the file, every entry goes through InsertEntry.
struct TreeAppender {
    TreeCursor last;             // on the last entry inserted, pinned to its leaf
    std::vector<uint8_t> fence;  // the least key beyond that leaf
    bool fenceOpen = true;       // no key is: the leaf is the tree's last
};
// Inserts the entry (the tree takes it) and returns null, or, when the tree
// holds an entry with its key, frees it and returns that entry.
TreeEntry* AppendEntry(PwkFile& file, TreeAppender& appender, TreeEntry* entry);

// Whether the page exceeds a split threshold.
bool NeedsSplit(const CachedPage* page);

}  // namespace pwk
